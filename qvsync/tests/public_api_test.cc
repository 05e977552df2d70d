// The `Api` object keeps its workspace, its project and its two sub-objects
// in step. Scripts cannot hand it a project until `Project` is bound, so the
// project paths are driven from here.

#include "public_api.h"
#include "srvc/base/testing/temp_dir.h"
#include "tolmare/daemon_launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace qvsync;

namespace {

class PublicApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A project must spare the account lookup. Should one happen anyway, it
    // fails on a missing daemon in a private home instead of starting one.
    setenv("TOLMARE_HOME", dir_.c_str(), 1);
    DaemonLauncher::setDaemonPath((dir_ / "no-daemon").string());
    handle_ = std::make_shared<PyApi>("Test Client", "https://rest.test", "https://grpc.test", "");
  }

  static ProjectObject project(const std::string& id, const std::string& workspaceId) {
    ProjectObject p;
    p.id = id;
    p.workspaceId = workspaceId;
    p.name = "Film " + id;
    p.path = "/projects/" + id;
    return p;
  }

  srvc::base::TempDir home_{"qvsync-test"};
  const std::filesystem::path dir_ = home_.path();
  std::shared_ptr<PyApi> handle_;
};

TEST_F(PublicApiTest, AProjectSetsTheWorkspaceOfAllThree) {
  PyPublicApi api(handle_, project("p1", "ws-1"));
  EXPECT_EQ(api.getWorkspaceId(), "ws-1");
  ASSERT_TRUE(api.getProject());
  EXPECT_EQ(api.getProject()->id, "p1");
  EXPECT_EQ(api.getProject()->path, "/projects/p1");
  EXPECT_EQ(api.tasks()->workspaceId(), "ws-1");
  EXPECT_EQ(api.attributes()->workspaceId(), "ws-1");
  ASSERT_TRUE(api.attributes()->project());
  EXPECT_EQ(api.attributes()->project()->id, "p1");
  EXPECT_EQ(api.attributes()->api(), handle_);
}

TEST_F(PublicApiTest, ProjectAndWorkspaceChangesReachBothSubObjects) {
  PyPublicApi api(handle_, project("p1", "ws-1"));
  auto tasks = api.tasks();
  auto attributes = api.attributes();

  api.setProject(project("p2", "ws-2"));
  EXPECT_EQ(api.getWorkspaceId(), "ws-2");
  EXPECT_EQ(api.getProject()->id, "p2");
  EXPECT_EQ(tasks->workspaceId(), "ws-2");
  EXPECT_EQ(attributes->workspaceId(), "ws-2");
  EXPECT_EQ(attributes->project()->id, "p2");

  // Clearing the project keeps the workspace it brought.
  api.setProject(std::nullopt);
  EXPECT_FALSE(api.getProject());
  EXPECT_FALSE(attributes->project());
  EXPECT_EQ(api.getWorkspaceId(), "ws-2");
  EXPECT_EQ(tasks->workspaceId(), "ws-2");
  EXPECT_EQ(attributes->workspaceId(), "ws-2");

  api.setWorkspaceId("ws-3");
  EXPECT_EQ(api.getWorkspaceId(), "ws-3");
  EXPECT_EQ(tasks->workspaceId(), "ws-3");
  EXPECT_EQ(attributes->workspaceId(), "ws-3");
  EXPECT_EQ(api.tasks(), tasks);
  EXPECT_EQ(api.attributes(), attributes);
}

}  // namespace
