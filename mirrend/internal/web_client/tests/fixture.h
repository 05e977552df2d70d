#pragma once
// What the web_client tests share: a private root directory with an info
// file (so that "marks the info file not authenticated" can be read back),
// and a session of the stand-in backend with its token.

#include "mirr/info/info.h"
#include "mirr/params/params.h"
#include "mirr/session/session.h"
#include "mirr/web_client/http_client.h"
#include "srvc/base/testing/temp_dir.h"
#include "standin/backend/backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mirr::web_client::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(root_ / "server");
    saved_root_ = params::RootDir;
    params::RootDir = root_.string();
    ASSERT_TRUE(info::WriteInfoFile(true, "", "127.0.0.1:1").ok());
    ResetHTTPClientForTesting();
  }
  void TearDown() override {
    ResetHTTPClientForTesting();
    params::RootDir = saved_root_;
  }

  bool InfoAuthenticated() const {
    return nlohmann::json::parse(ReadFile(root_ / "server" / "info.json"))["authenticated"].get<bool>();
  }

  // A session of `backend` whose token is the backend's first user's.
  session::Session SessionWithToken(const standin::backend::Backend& backend,
                                    const std::string& account = "user@example.com") {
    session::Session s{"test-client", backend.HttpUrl(), backend.GrpcUrl(), account};
    session::Sessions().Update(s, [&](session::SessionData& d) { d.Token = backend.User().token; });
    return s;
  }

  srvc::base::TempDir temp_{"web-client"};
  const std::filesystem::path root_ = temp_.path();
  std::string saved_root_;
};

// The same with a running stand-in, one shared workspace of its first user
// (ws_) and a session holding that user's token (session_).
class BackendTest : public WebClientTest {
 protected:
  explicit BackendTest(std::string workspace_name) : workspace_name_(std::move(workspace_name)) {}

  void SetUp() override {
    WebClientTest::SetUp();
    ASSERT_TRUE(backend_.Start().ok());
    auto ws = backend_.CreateSharedWorkspace(workspace_name_);
    ASSERT_TRUE(ws.ok());
    ws_ = *ws;
    session_ = SessionWithToken(backend_);
  }

  std::string workspace_name_;
  standin::backend::Backend backend_;
  std::string ws_;
  session::Session session_;
};

}  // namespace mirr::web_client::testing
