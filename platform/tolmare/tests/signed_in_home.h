#pragma once
// A temporary home whose library has the signed-in user ada@example.com,
// with an Api for her.

#include "temp_home.h"
#include "tolmare/projects_api.h"
#include "tolmare/testing/control.h"

#include <memory>
#include <string>

class SignedInHome : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto user = qvsync::control::addUser("ada@example.com");
    ASSERT_TRUE(user);
    user_ = user.value();
    workspace_ = user_.userspaceId;
    api_ = std::make_shared<qvsync::Api>("Test", "https://rest.test", "https://grpc.test", "ada@example.com");
  }

  // A project of the folder `name` in the temporary home.
  qvsync::ProjectObject project(const std::string& name) {
    auto p =
        qvsync::ProjectsApi(api_).createProject(qvsync::Url{(dir_ / name).string()}, name, std::nullopt, std::nullopt);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p.value() : qvsync::ProjectObject{};
  }

  qvsync::UserObject user_;
  std::string workspace_;
  std::shared_ptr<qvsync::Api> api_;
};
