// Rules of the member services and of the message service that the Python
// tests do not reach: level checks, group membership needing workspace
// membership, and handles the service does not hold.

#include "temp_home.h"
#include "tolmare/ipc_api.h"
#include "tolmare/members_api.h"
#include "tolmare/testing/control.h"

using namespace qvsync;

// Checks the exact error codes of the group, workspace and message services against a store filled
// through control. SetUp puts ada in the workspace and in group "g" and leaves bob out of both, so
// a test must add him before he counts as a member. The shared api_ acts as ada; the test for
// missing accounts builds a second Api with an empty account.
class MembershipTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto ada = control::addUser("ada@example.com");
    auto bob = control::addUser("bob@example.com");
    ASSERT_TRUE(ada && bob);
    ada_ = ada.value().id;
    bob_ = bob.value().id;
    auto ws = control::addWorkspace("Studio");
    ASSERT_TRUE(ws);
    ws_ = ws.value();
    ASSERT_TRUE(control::addWorkspaceMember(ws_, ada_, 0, false));
    // No separate call creates "g"; this membership is all that GroupsApi::list has to find later.
    ASSERT_TRUE(control::addGroupMember(ws_, "g", ada_, 0));
    api_ = std::make_shared<Api>("Test", "https://rest.test", "https://grpc.test", "ada@example.com");
  }

  std::shared_ptr<Api> api_;
  std::string ada_, bob_, ws_;
};

TEST_F(MembershipTest, GroupMembersNeedAValidLevelAndWorkspaceMembership) {
  GroupsApi groups(api_);
  EXPECT_EQ(groups.addMember(ws_, "g", bob_, 64).error(), make_error_code(SyncError::not_found));
  ASSERT_TRUE(control::addWorkspaceMember(ws_, bob_, 64, true));
  // Bob is in the workspace by now, so only the level can be refused. Being a multiple of 32 is
  // not enough: -32 fails, while 32 and 96 pass below.
  for (int64_t level : {-32, 16, 100, 65534})
    EXPECT_EQ(groups.addMember(ws_, "g", bob_, level).error(), make_error_code(SyncError::invalid_argument)) << level;
  ASSERT_TRUE(groups.addMember(ws_, "g", bob_, 96));
  ASSERT_TRUE(groups.addMember(ws_, "g", bob_, 32));  // a member's level is set anew
  auto members = groups.listMembers(ws_, "g");
  ASSERT_TRUE(members);
  // Ada from SetUp plus bob once: adding him twice made no second entry.
  ASSERT_EQ(members.value().size(), 2u);
  // Relies on bob being listed after ada.
  EXPECT_EQ(members.value()[1].accessLevel, 32);
  EXPECT_EQ(groups.removeMember(ws_, "no-group", bob_).error(), make_error_code(SyncError::not_found));
  ASSERT_TRUE(groups.removeMember(ws_, "g", bob_));
  // Removing twice is an error, not a silent success.
  EXPECT_EQ(groups.removeMember(ws_, "g", bob_).error(), make_error_code(SyncError::not_found));
}

TEST_F(MembershipTest, ListsNeedAnAccount) {
  auto anonymous = std::make_shared<Api>("Test", "", "", "");
  EXPECT_EQ(WorkspacesApi(anonymous).list().error(), make_error_code(SyncError::not_authenticated));
  EXPECT_EQ(GroupsApi(anonymous).list(ws_).error(), make_error_code(SyncError::not_authenticated));
  EXPECT_EQ(WorkspacesApi(anonymous).addInvite(ws_, "x@y", 64, "", "", "", "").error(),
            make_error_code(SyncError::not_authenticated));
  auto groups = GroupsApi(api_).list(ws_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups.value().size(), 1u);
  EXPECT_EQ(groups.value()[0].accessLevel, 0);
}

TEST_F(MembershipTest, MessageServiceWithoutDaemonAndWithForeignHandles) {
  api_->setAddress("127.0.0.1:1");  // nothing listens there
  IpcApi ipc(api_);
  EXPECT_EQ(ipc.subscribe("news").error(), make_error_code(SyncError::server_unavailable));
  // Made by hand, not by subscribe. The calls below answer not_found rather than
  // server_unavailable, although no daemon can be reached.
  IpcSubscription foreign{"news", "not-a-handle"};
  EXPECT_EQ(ipc.hasMessages(foreign).error(), make_error_code(SyncError::not_found));
  EXPECT_EQ(ipc.tryGetMessage(foreign).error(), make_error_code(SyncError::not_found));
  EXPECT_EQ(ipc.unsubscribe(foreign).error(), make_error_code(SyncError::not_found));
}
