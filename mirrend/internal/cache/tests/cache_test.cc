#include "mirr/cache/cache.h"

#include "core/events.pb.h"
#include "core/invites.pb.h"
#include "core/users.pb.h"
#include "mirr/grpc_client/connection.h"
#include "standin/backend/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

namespace mirr::cache {
namespace {

using namespace std::chrono_literals;

// The keys for counting calls and planning faults: the account user is an HTTP request, the others
// are full gRPC method names.
constexpr const char* kAccountUser = "GET /api/v1/account/user";
constexpr const char* kListWorkspaces = "/core.WorkspaceService/List";
constexpr const char* kListMembers = "/core.WorkspaceService/ListMembers";
constexpr const char* kListGroups = "/core.WorkspaceGroupService/List";
constexpr const char* kListAllGroups = "/core.WorkspaceGroupService/ListAll";
constexpr const char* kListGroupMembers = "/core.WorkspaceGroupService/ListMembers";
constexpr const char* kListRepos = "/core.DocumentService/ListRepos";

// A stand-in backend with two shared workspaces (A, B: the user and the
// other user), one of the user's own (C), a group in A, and an enabled cache
// on a manual clock.
class CacheTest : public ::testing::Test {
 protected:
  // The backend must run before its URLs are read, and the session must be complete before its
  // token is stored under it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    grpc_client::ResetForTesting();
    ASSERT_TRUE(backend_.Start().ok());
    static std::atomic<int> next{0};
    session_.API = backend_.HttpUrl();
    session_.GrpcAPI = backend_.GrpcUrl();
    session_.Account = "cache" + std::to_string(next++) + "@" + std::to_string(::getpid()) + ".test";
    session::Sessions().Update(session_, [&](session::SessionData& d) { d.Token = backend_.User().token; });

    auto a = backend_.CreateSharedWorkspace("A");
    auto b = backend_.CreateSharedWorkspace("B");
    ASSERT_TRUE(a.ok() && b.ok());
    ws_a_ = *a;
    ws_b_ = *b;
    core::CreateWorkspaceRequest create;
    create.set_name("C");
    core::CreateWorkspaceResponse created;
    ASSERT_TRUE(backend_.As(backend_.User()).Call(&standin::backend::State::CreateWorkspace, create, &created).ok());
    ws_c_ = created.workspace().id();
    group_ = CreateGroup(ws_a_, "Team");
    // A new BackendCache is off until enabled; without this every read would go to the backend and
    // the hit counts would fail.
    cache_.Enable();
  }

  // Goes straight to the backend, so the cache hears nothing of the new group. EXPECT is used
  // because ASSERT needs a function returning void; after a failure the returned id is empty.
  std::string CreateGroup(const std::string& workspace, const std::string& name) {
    core::CreateGroupRequest request;
    request.set_workspace_id(workspace);
    request.mutable_group()->set_name(name);
    core::CreateGroupResponse response;
    EXPECT_TRUE(backend_.As(backend_.User()).Call(&standin::backend::State::CreateGroup, request, &response).ok());
    return response.group().id();
  }

  // A running total for the test's own backend, so most checks compare it with a value taken just
  // before the read.
  size_t Calls(const std::string& method) { return backend_.Calls().Count(method); }

  srvc::base::Status Members(const std::string& workspace) {
    core::ListWorkspaceMembersRequest request;
    request.set_workspace_id(workspace);
    auto reply = cache_.ListWorkspaceMembers(ctx_, session_, request);
    return reply.ok() ? srvc::base::Status() : srvc::base::Status(reply.error());
  }
  // The workspace is fixed to A, where both groups used by the tests live; the cache keys this
  // list by group id alone.
  srvc::base::Status GroupMembers(const std::string& group) {
    core::ListGroupMembersRequest request;
    request.set_workspace_id(ws_a_);
    request.set_group_id(group);
    auto reply = cache_.ListGroupMembers(ctx_, session_, request);
    return reply.ok() ? srvc::base::Status() : srvc::base::Status(reply.error());
  }
  // Returns the whole reply rather than a status, because tests also look at the groups in it and
  // at the error code.
  srvc::base::Result<core::ListAllGroupsResponse> AllGroups(const std::string& workspace) {
    core::ListAllGroupsRequest request;
    request.set_workspace_id(workspace);
    return cache_.ListAllGroups(ctx_, session_, request);
  }
  srvc::base::Result<std::shared_ptr<const std::vector<std::string>>> Repos(const std::string& workspace) {
    core::ListDocumentReposRequest request;
    request.set_workspace_id(workspace);
    return cache_.ListDocumentRepos(ctx_, session_, request);
  }

  // Every cached read once; a test counts which of them reach the backend.
  struct Read {
    const char* name;
    // The backend counter that this read moves on a miss.
    std::string method;
    std::function<srvc::base::Status()> read;
  };
  std::vector<Read> Reads() {
    // Reduces results of different types to a plain status, so that all reads fit one function
    // type. The table's lambdas copy it, as they outlive this call.
    auto status = [](const auto& r) { return r.ok() ? srvc::base::Status() : srvc::base::Status(r.error()); };
    return {
        {"account user", kAccountUser, [=, this] { return status(cache_.GetAccountUser(ctx_, session_)); }},
        {"workspaces", kListWorkspaces, [=, this] { return status(cache_.ListWorkspaces(ctx_, session_)); }},
        {"members", kListMembers, [this] { return Members(ws_a_); }},
        {"groups", kListGroups,
         [=, this] {
           core::ListGroupsRequest request;
           request.set_workspace_id(ws_a_);
           return status(cache_.ListGroups(ctx_, session_, request));
         }},
        {"all groups", kListAllGroups, [=, this] { return status(AllGroups(ws_a_)); }},
        {"group members", kListGroupMembers, [this] { return GroupMembers(group_); }},
        {"repos", kListRepos, [=, this] { return status(Repos(ws_a_)); }},
    };
  }

  // Backend calls each read makes when run once more.
  std::map<std::string, size_t> CallsOfRereads() {
    // Keyed by the read's name. A value of 1 means the entry was gone, 0 that it was still cached:
    // a total going from 3 to 4 gives 1.
    std::map<std::string, size_t> out;
    for (auto& r : Reads()) {
      size_t before = Calls(r.method);
      EXPECT_TRUE(r.read().ok()) << r.name;
      out[r.name] = Calls(r.method) - before;
    }
    return out;
  }

  standin::backend::Backend backend_;
  // Declared before the cache, which keeps a pointer to it; members are destroyed in reverse
  // order, so the clock outlives the cache.
  srvc::base::ManualClock clock_;
  BackendCache cache_{&clock_};
  session::Session session_;
  srvc::base::ContextPtr ctx_ = srvc::base::Context::Background();
  std::string ws_a_, ws_b_, ws_c_, group_;
};

TEST_F(CacheTest, FirstReadAsksTheBackendAndTheSecondDoesNot) {
  for (auto& r : Reads()) {
    SCOPED_TRACE(r.name);
    const size_t before = Calls(r.method);
    ASSERT_TRUE(r.read().ok());
    EXPECT_EQ(Calls(r.method), before + 1);
    ASSERT_TRUE(r.read().ok());
    // Still one call after two reads. For the lists this depends on the set-up giving each at
    // least one element, since an empty list would be fetched again.
    EXPECT_EQ(Calls(r.method), before + 1);
  }
  // A hit answers the cached list.
  auto first = AllGroups(ws_a_);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->groups_size(), 1);
  EXPECT_EQ(first->groups(0).id(), group_);
  auto user = cache_.GetAccountUser(ctx_, session_);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ((*user)->Email, backend_.User().email);
}

TEST_F(CacheTest, DisabledCachePassesEveryReadThrough) {
  cache_.Disable();
  for (auto& r : Reads()) {
    SCOPED_TRACE(r.name);
    const size_t before = Calls(r.method);
    ASSERT_TRUE(r.read().ok());
    ASSERT_TRUE(r.read().ok());
    // Both reads are counted, so the first one left nothing behind for the second.
    EXPECT_EQ(Calls(r.method), before + 2);
  }
  // With the cache off there is nothing to clear, and that still counts as success.
  EXPECT_TRUE(cache_.InvalidateWorkspaces(session_).ok());
}

TEST_F(CacheTest, EmptyAndFailedAnswersAreNotKept) {
  // Workspace C has no groups: every read asks again.
  for (int i = 1; i <= 2; ++i) {
    auto reply = AllGroups(ws_c_);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->groups_size(), 0);
    // The total can be compared directly, because the set-up never lists all groups: 1 after the
    // first read, 2 after the second.
    EXPECT_EQ(Calls(kListAllGroups), size_t(i));
  }
  // A failed read keeps nothing and returns the error unchanged.
  // (planned on every transport, so a fallback to REST fails as well)
  backend_.Faults().FailNext(standin::backend::Transport::kAny, kListAllGroups,
                             grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "groups hidden"), 2);
  auto failed = AllGroups(ws_a_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Code(), grpc::StatusCode::PERMISSION_DENIED);
  // Taken after the failure, so the check below does not depend on how many attempts one failed
  // read makes.
  const size_t after_failure = Calls(kListAllGroups);
  // Two failures were planned and the read may have used fewer; one left over would hit the next
  // read.
  backend_.Faults().Clear();
  ASSERT_TRUE(AllGroups(ws_a_).ok());
  ASSERT_TRUE(AllGroups(ws_a_).ok());
  // The first good read fetches, so the failure was not cached; the second is a hit, so the good
  // answer was.
  EXPECT_EQ(Calls(kListAllGroups), after_failure + 1);

  standin::backend::Fault refuse;
  refuse.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "account down");
  backend_.Faults().Plan(standin::backend::Transport::kAccount, kAccountUser, refuse);
  EXPECT_FALSE(cache_.GetAccountUser(ctx_, session_).ok());
  ASSERT_TRUE(cache_.GetAccountUser(ctx_, session_).ok());
  ASSERT_TRUE(cache_.GetAccountUser(ctx_, session_).ok());
  // Three reads make two calls: the refused one is counted, the next fetches and stores the user,
  // the last is a hit.
  EXPECT_EQ(Calls(kAccountUser), 2u);
}

TEST_F(CacheTest, RepositoryNamesLiveTwentyFourHoursEvenWhenEmpty) {
  auto first = Repos(ws_a_);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)->empty());
  clock_.Advance(23h);
  ASSERT_TRUE(Repos(ws_a_).ok());
  EXPECT_EQ(Calls(kListRepos), 1u);
  // 23 h + 1 h puts the entry at exactly 24 h, which already counts as expired: it is served only
  // while strictly younger than the lifetime.
  clock_.Advance(1h);
  ASSERT_TRUE(Repos(ws_a_).ok());
  EXPECT_EQ(Calls(kListRepos), 2u);
}

TEST_F(CacheTest, ChangeNotificationsClearWhatTheyMakeStale) {
  // A second group in the same workspace shows whether a change drops one group's member list or
  // all of them.
  const std::string second_group = CreateGroup(ws_a_, "Second");

  core::UserProfileChangeNotification profile;
  // The other user belongs to A and B but not to C, so the member list of C has to survive this
  // change.
  profile.set_user_id(backend_.OtherUser().user_id);
  core::GroupMemberChangeNotification group_member;
  group_member.set_group_id(group_);
  core::WorkspaceMemberChangeNotification workspace_member;
  workspace_member.set_workspace_id(ws_b_);
  core::GroupChangeNotification group_change;
  core::WorkspaceChangeNotification workspace_change;
  core::WorkspaceInviteChangeNotification invite;
  invite.set_workspace_id(ws_a_);
  core::AccountInviteChangeNotification account_invite;
  core::EventChange object_change;

  // Which reads ask the backend again after the change (the reads of
  // Reads(), members of A, B and C, and the members of both groups).
  struct Case {
    const char* name;
    const google::protobuf::Message* change;
    // Reads missing from this map are expected to stay cached, that is to make 0 calls.
    std::map<std::string, size_t> refetched;
    std::vector<std::string> members_refetched;        // workspaces
    std::vector<std::string> group_members_refetched;  // groups
  };
  // A workspace member change names only a workspace, while group member lists are kept by group
  // id without one; hence both groups' lists are expected to go.
  const std::vector<Case> cases = {
      {"profile", &profile, {{"account user", 1}}, {ws_a_, ws_b_}, {}},
      {"group member", &group_member, {{"groups", 1}}, {}, {group_}},
      {"workspace member", &workspace_member, {{"workspaces", 1}}, {ws_b_}, {group_, second_group}},
      {"group", &group_change, {{"groups", 1}, {"all groups", 1}}, {}, {}},
      {"workspace", &workspace_change, {{"account user", 1}, {"workspaces", 1}}, {}, {}},
      {"invite", &invite, {{"workspaces", 1}}, {ws_a_}, {}},
      {"account invite", &account_invite, {{"workspaces", 1}}, {}, {}},
      {"event", &object_change, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Enabling again empties the cache, so no case sees what an earlier one left.
    cache_.Enable();
    (void)CallsOfRereads();
    // The table of reads covers only A and the first group. The other lists must be cached too, or
    // their first read below would count as a refetch although nothing was cleared.
    for (const auto& ws : {ws_a_, ws_b_, ws_c_}) ASSERT_TRUE(Members(ws).ok());
    for (const auto& g : {group_, second_group}) ASSERT_TRUE(GroupMembers(g).ok());

    ASSERT_TRUE(cache_.OnChange(session_, *c.change).ok());

    // Must come first after the change: it records the misses and at the same time refills the
    // lists of A and of the first group.
    auto refetched = CallsOfRereads();
    for (auto& [name, count] : refetched) {
      if (name == "members" || name == "group members") continue;  // counted below
      auto want = c.refetched.count(name) ? c.refetched.at(name) : 0;
      EXPECT_EQ(count, want) << name;
    }
    for (const auto& ws : {ws_a_, ws_b_, ws_c_}) {
      const size_t before = Calls(kListMembers);
      ASSERT_TRUE(Members(ws).ok());
      bool want = std::find(c.members_refetched.begin(), c.members_refetched.end(), ws) != c.members_refetched.end();
      // Workspace A's list was read again by CallsOfRereads already.
      if (ws == ws_a_) want = false;
      // In the profile case the reread above has already fetched A, so this loop sees 0 calls for
      // A, 1 for B and 0 for C.
      EXPECT_EQ(Calls(kListMembers) - before, want ? 1u : 0u) << "members of " << ws;
    }
    // A is judged by the count from the reread, the only place where its refetch shows.
    if (std::find(c.members_refetched.begin(), c.members_refetched.end(), ws_a_) != c.members_refetched.end()) {
      EXPECT_EQ(refetched.at("members"), 1u);
    } else {
      EXPECT_EQ(refetched.at("members"), 0u);
    }
    for (const auto& g : {group_, second_group}) {
      const size_t before = Calls(kListGroupMembers);
      ASSERT_TRUE(GroupMembers(g).ok());
      bool listed = std::find(c.group_members_refetched.begin(), c.group_members_refetched.end(), g) !=
                    c.group_members_refetched.end();
      if (g == group_) {
        // As with A above, the first group's refetch happened in the reread, so its own read below
        // must add nothing.
        EXPECT_EQ(refetched.at("group members"), listed ? 1u : 0u);
        listed = false;
      }
      EXPECT_EQ(Calls(kListGroupMembers) - before, listed ? 1u : 0u) << "members of group " << g;
    }
  }
}

TEST_F(CacheTest, StreamEndClearsEverythingAndUnknownKeysAreFine) {
  (void)CallsOfRereads();
  cache_.InvalidateOnStreamEnd(session_);
  // Unlike after a stream gap, the repository names are fetched again as well.
  for (auto& [name, count] : CallsOfRereads()) EXPECT_EQ(count, 1u) << name;

  session::Session stranger = session_;
  // Another account on the same backend makes another session key, one the cache has not seen yet.
  stranger.Account = "nobody-" + session_.Account;
  EXPECT_TRUE(cache_.InvalidateWorkspaceMembersFromUserId(stranger, "u").ok());
  EXPECT_TRUE(cache_.InvalidateGroupMembers(stranger, "g").ok());
  cache_.InvalidateOnStreamEnd(stranger);
  // The other session's entries are untouched.
  for (auto& [name, count] : CallsOfRereads()) EXPECT_EQ(count, 0u) << name;
}

// A gap of the change stream clears what a notification could have cleared:
// everything but the repository names, which no notification concerns.
TEST_F(CacheTest, StreamGapClearsAllButTheRepositoryNames) {
  (void)CallsOfRereads();
  cache_.InvalidateAfterStreamGap(session_);
  // The clock has not moved, so the repository names are still young and make 0 calls; the other
  // six reads make one each.
  for (auto& [name, count] : CallsOfRereads()) EXPECT_EQ(count, name == std::string("repos") ? 0u : 1u) << name;
}

}  // namespace
}  // namespace mirr::cache
