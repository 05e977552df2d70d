// Account, workspace and group services against a real gRPC server on
// loopback, backed by the stand-in backend.
#include "mirr/server/account.h"

#include "mirr/cache/cache.h"
#include "mirr/grpc_client/connection.h"
#include "mirr/info/info.h"
#include "mirr/params/params.h"
#include "mirr/server/server.h"
#include "mirr/session/session.h"
#include "mirrend/account.grpc.pb.h"
#include "mirrend/groups.grpc.pb.h"
#include "mirrend/workspaces.grpc.pb.h"
#include "srvc/base/testing/temp_dir.h"
#include "srvc/records/records.h"
#include "srvc/records/uuid.h"
#include "standin/backend/backend.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace mirr::server {
namespace {

// The message an offline session gets. The strings after it are keys into the backend's call log:
// verb and path for HTTP routes, the full method name for gRPC ones.
constexpr const char* kOffline = "err_offline_mode_unsupported";
constexpr const char* kAccountUser = "GET /api/v1/account/user";
constexpr const char* kProfile = "POST /api/v1/account/user/profile";
constexpr const char* kListWorkspaces = "/core.WorkspaceService/List";
constexpr const char* kListMembers = "/core.WorkspaceService/ListMembers";
constexpr const char* kListGroups = "/core.WorkspaceGroupService/List";
constexpr const char* kListAllGroups = "/core.WorkspaceGroupService/ListAll";
constexpr const char* kCreateGroup = "/core.WorkspaceGroupService/Create";

// The table pairs near misses with real loopback forms. "1270.0.0.1" starts with the text "127"
// but is no loopback address, "%5B::1%5D" is "[::1]" with its brackets percent-encoded, and an
// IPv4-mapped address counts by the IPv4 address inside it.
TEST(LoopbackPeer, OnlyLoopbackAddressesPass) {
  const struct {
    const char* peer;
    bool loopback;
  } cases[] = {
      {"ipv4:127.0.0.1:5000", true},
      {"ipv4:127.255.3.4:1", true},
      {"ipv6:[::1]:5000", true},
      {"ipv6:%5B::1%5D:5000", true},
      {"ipv6:%5B::2%5D:5000", false},
      {"ipv6:%5Bfe80::1%25lo%5D:5000", false},
      {"ipv6:[::ffff:127.0.0.1]:5000", true},
      {"ipv4:10.0.0.7:5000", false},
      {"ipv4:128.0.0.1:5000", false},
      {"ipv4:192.168.1.2:5000", false},
      {"ipv6:[::2]:5000", false},
      {"ipv6:[fe80::1%lo]:5000", false},
      {"ipv6:[::ffff:10.0.0.1]:5000", false},
      {"ipv4:1270.0.0.1:5000", false},
      {"ipv4:127.0.0.1", false},  // no port: the host text is "127.0.0"
      {"unix:/tmp/sock", false},
      {"ipv6:[::1", false},
      {"", false},
  };
  // The peer text is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackPeer(c.peer), c.loopback) << c.peer;
}

// The three services on one server (IPv4 and IPv6 loopback), a stand-in
// backend with a shared workspace and a group, and a session whose token was
// handed over through SetAuthToken.
class AccountServicesTest : public ::testing::Test {
 protected:
  // The order matters: the backend must run before its URLs go into the session, the server must
  // be built before its ports are known, and the token can be handed over only once server and
  // channel exist.
  void SetUp() override {
    grpc_client::ResetForTesting();
    // A process-wide setting, pointed at this test's own temporary directory, so that the info
    // file written during a test lands there.
    params::RootDir = dir_.string();
    fs::create_directories(params::ServerDir(params::RootDir));

    ASSERT_TRUE(backend_.Start().ok());
    static std::atomic<int> next{0};
    session_.ClientName = "tester";
    session_.API = backend_.HttpUrl();
    session_.GrpcAPI = backend_.GrpcUrl();
    session_.Account = "acct" + std::to_string(next++) + "@" + std::to_string(::getpid()) + ".test";
    cache_.Enable();

    grpc::ServerBuilder builder;
    ConfigureBuilder(builder);
    // Port 0 lets the system pick a free port, which BuildAndStart writes to port4_ or port6_.
    // Tests running side by side therefore don't collide.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port4_);
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port6_);
    builder.RegisterService(&account_);
    builder.RegisterService(&workspaces_);
    builder.RegisterService(&groups_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // Possible only now, as port4_ is still 0 before the server starts. SetAuthToken writes this
    // address into the info file.
    account_.SetServerAddress("127.0.0.1:" + std::to_string(port4_));
    channel_ = Channel("127.0.0.1:" + std::to_string(port4_));

    // Workspace and group are made on the backend directly, not through the services under test,
    // so cache_ plays no part in the setup.
    auto ws = backend_.CreateSharedWorkspace("Shared");
    ASSERT_TRUE(ws.ok());
    ws_ = *ws;
    core::CreateGroupRequest create;
    create.set_workspace_id(ws_);
    create.mutable_group()->set_name("Team");
    core::CreateGroupResponse created;
    ASSERT_TRUE(backend_.As(backend_.User()).Call(&standin::backend::State::CreateGroup, create, &created).ok());
    group_ = created.group().id();

    // Not sent through Call(), but with the same session metadata, which tells the server whose
    // token this is.
    grpc::ClientContext ctx;
    WithSession(ctx);
    mirrend::SetAuthTokenRequest request;
    request.set_token(backend_.User().token);
    mirrend::SetAuthTokenResponse response;
    ASSERT_TRUE(Account().SetAuthToken(&ctx, request, &response).ok());
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, and server_ may then still be null. The
    // deadline cancels calls that are still open after two seconds, so a stuck call can't hang the
    // test run.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  // With proxy support off, a proxy configured in the environment can't capture the loopback
  // calls.
  static std::shared_ptr<grpc::Channel> Channel(const std::string& target) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  }
  // These four values identify the session to the server. They must match session_ exactly,
  // because the tests also use session_ to look up the same entry in the store directly.
  void WithSession(grpc::ClientContext& ctx) const {
    ctx.AddMetadata("qv-session-client", session_.ClientName);
    ctx.AddMetadata("qv-session-api", session_.API);
    ctx.AddMetadata("qv-session-grpc-api", session_.GrpcAPI);
    ctx.AddMetadata("qv-session-account", session_.Account);
  }
  // Changes the store in place instead of calling the server, which works because both live in one
  // process. The offline user is reset first, so going back online leaves none behind.
  void SetOffline(bool offline) {
    session::Sessions().Update(session_, [&](session::SessionData& d) {
      d.Offline = offline;
      d.OfflineUser = nullptr;
      if (offline) {
        auto user = std::make_shared<srvc::records::User>();
        user->Email = "offline@example.com";
        user->Profile.Nickname = "away";
        d.OfflineUser = user;
      }
    });
  }

  // The stub is made on first use and then kept. It needs channel_, so it must not be called
  // before SetUp has created the channel; the two accessors below work the same way.
  mirrend::AccountService::Stub& Account() {
    if (!account_stub_) account_stub_ = mirrend::AccountService::NewStub(channel_);
    return *account_stub_;
  }
  mirrend::WorkspaceService::Stub& Workspaces() {
    if (!workspace_stub_) workspace_stub_ = mirrend::WorkspaceService::NewStub(channel_);
    return *workspace_stub_;
  }
  mirrend::WorkspaceGroupService::Stub& Groups() {
    if (!group_stub_) group_stub_ = mirrend::WorkspaceGroupService::NewStub(channel_);
    return *group_stub_;
  }

  // One call of `method` on `stub` for the session.
  template <class Stub, class Req, class Resp>
  grpc::Status Call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& request, Resp* response = nullptr) {
    // A ClientContext serves a single call, so each call gets a new one with the metadata added
    // again.
    grpc::ClientContext ctx;
    WithSession(ctx);
    Resp ignored;
    // Callers that care only about the status pass no response, and the reply then goes to a local
    // that is thrown away.
    return (stub.*method)(&ctx, request, response ? response : &ignored);
  }

  // Sends the same request each time, so a repeated call can be answered from the cache. The
  // member list tests rely on this when they count backend calls.
  grpc::Status ListMembers(core::ListWorkspaceMembersResponse* response = nullptr) {
    core::ListWorkspaceMembersRequest request;
    request.set_workspace_id(ws_);
    return Call(Workspaces(), &mirrend::WorkspaceService::Stub::ListMembers, request, response);
  }
  // Counts what reached the backend. An answer from the cache leaves the number unchanged, which
  // is how the tests tell a hit from a miss.
  size_t Calls(const std::string& method) { return backend_.Calls().Count(method); }

  // Members are destroyed in reverse order, so the directory, declared first, goes last, after
  // everything that may still use files in it.
  srvc::base::TempDir temp_{"mirr-account"};
  const fs::path dir_ = temp_.path();
  standin::backend::Backend backend_;
  // Declared before the three services, which are constructed with it, and therefore destroyed
  // after them.
  cache::BackendCache cache_;
  session::Session session_;
  std::string ws_, group_;
  AccountServer account_{cache_};
  WorkspaceServer workspaces_{cache_};
  WorkspaceGroupServer groups_{cache_};
  // Declared after the services registered on it, so the server is destroyed first and can't call
  // into a service that is already gone.
  std::unique_ptr<grpc::Server> server_;
  int port4_ = 0, port6_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mirrend::AccountService::Stub> account_stub_;
  std::unique_ptr<mirrend::WorkspaceService::Stub> workspace_stub_;
  std::unique_ptr<mirrend::WorkspaceGroupService::Stub> group_stub_;
};

using AccountStub = mirrend::AccountService::Stub;
using WorkspaceStub = mirrend::WorkspaceService::Stub;
using GroupStub = mirrend::WorkspaceGroupService::Stub;

// Account methods refused offline answer the offline error before they look
// at their parameter, and reach neither the backend nor the cache.
TEST_F(AccountServicesTest, AccountOfflineRefusalComesBeforeTheParameterCheck) {
  using Case = std::pair<const char*, std::function<grpc::Status()>>;
  // The requests are empty on purpose: a method that checked its parameter first would answer with
  // a parameter error instead of the offline one. The order of the rows matters too, since the
  // online checks below pick rows by index.
  const std::vector<Case> cases = {
      {"GetAccess", [&] { return Call(Account(), &AccountStub::GetAccess, mirrend::GetAccountAccessRequest()); }},
      {"UpdateUserProfile",
       [&] { return Call(Account(), &AccountStub::UpdateUserProfile, mirrend::UpdateUserProfileRequest()); }},
      {"UpdateUserAvatar",
       [&] { return Call(Account(), &AccountStub::UpdateUserAvatar, mirrend::UpdateUserAvatarRequest()); }},
      {"DeleteAccount", [&] { return Call(Account(), &AccountStub::DeleteAccount, mirrend::DeleteAccountRequest()); }},
      {"ListInvites", [&] { return Call(Account(), &AccountStub::ListInvites, mirrend::ListAccountInvitesRequest()); }},
      {"AcceptInvite", [&] { return Call(Account(), &AccountStub::AcceptInvite, mirrend::AcceptInviteRequest()); }},
      {"RejectInvite", [&] { return Call(Account(), &AccountStub::RejectInvite, mirrend::RejectInviteRequest()); }},
      {"SubscribeNewsletter",
       [&] { return Call(Account(), &AccountStub::SubscribeNewsletter, mirrend::SubscribeNewsletterRequest()); }},
      {"ListSystemMessages",
       [&] { return Call(Account(), &AccountStub::ListSystemMessages, core::ListAccountSystemMessagesRequest()); }},
      {"MarkSystemMessage",
       [&] { return Call(Account(), &AccountStub::MarkSystemMessage, core::MarkSystemMessageRequest()); }},
      {"GetSettings", [&] { return Call(Account(), &AccountStub::GetSettings, core::GetAccountSettingsRequest()); }},
      {"UpdateSettings",
       [&] { return Call(Account(), &AccountStub::UpdateSettings, core::UpdateAccountSettingsRequest()); }},
  };
  SetOffline(true);
  // Drops what SetUp may have caused, so the zero below speaks only for the refused calls.
  backend_.Calls().Clear();
  for (const auto& [name, call] : cases) {
    const grpc::Status st = call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << name;
    EXPECT_EQ(st.error_message(), kOffline) << name;
  }
  EXPECT_EQ(backend_.Calls().Count(), 0u);

  // Online, the same requests fail their parameter check.
  SetOffline(false);
  // The index counts rows of the table above from 0: 1 is UpdateUserProfile, 2 is UpdateUserAvatar
  // and 9 is MarkSystemMessage. A row added or moved before these shifts the numbers.
  const struct {
    size_t index;
    const char* message;
  } checks[] = {{1, "missing parameter: profile"}, {2, "missing parameter: path"}, {9, "missing parameter: msg_id"}};
  for (const auto& c : checks) {
    const grpc::Status st = cases[c.index].second();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << cases[c.index].first;
    EXPECT_EQ(st.error_message(), c.message);
  }
  // The log has not been cleared since going online, so zero also shows that the parameter checks
  // come before any backend call.
  EXPECT_EQ(backend_.Calls().Count(), 0u);
}

// Handing over a token is allowed offline, unlike the account methods in the test above, and must
// store the token without ending offline mode.
TEST_F(AccountServicesTest, SetAuthTokenWorksOfflineAndMarksTheInfoFile) {
  SetOffline(true);
  // Starts from a file with the flag false, no API and a different address, so the comparison
  // below can match only if SetAuthToken rewrites it.
  ASSERT_TRUE(info::WriteInfoFile(false, "", "127.0.0.1:1").ok());
  grpc::ClientContext ctx;
  WithSession(ctx);
  mirrend::SetAuthTokenRequest request;
  request.set_token("fresh-token-value");
  mirrend::SetAuthTokenResponse response;
  ASSERT_TRUE(Account().SetAuthToken(&ctx, request, &response).ok());
  EXPECT_TRUE(response.result());

  // Read straight from the store, which shows that the session was built from the metadata and the
  // token from the request.
  const session::SessionData data = session::Sessions().Get(session_);
  EXPECT_EQ(data.Token, "fresh-token-value");
  EXPECT_EQ(data.API, session_.API);
  EXPECT_EQ(data.GrpcAPI, session_.GrpcAPI);
  EXPECT_EQ(data.Account, session_.Account);
  EXPECT_TRUE(data.Offline);

  std::ifstream in(params::InfoFile(params::RootDir));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), info::EncodeInfoFile(true, session_.API, "127.0.0.1:" + std::to_string(port4_)));
  // The file may say that a token exists but must not contain it.
  EXPECT_EQ(text.str().find("fresh-token-value"), std::string::npos);

  // Without session metadata the token is not stored anywhere.
  grpc::ClientContext bare;
  EXPECT_EQ(Account().SetAuthToken(&bare, request, &response).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

// Loopback callers over IPv4 and IPv6 get every registered session without
// sending any metadata.
TEST_F(AccountServicesTest, AuthenticatedUsersServeLoopbackPeers) {
  for (const std::string& target : {"127.0.0.1:" + std::to_string(port4_), "[::1]:" + std::to_string(port6_)}) {
    auto stub = mirrend::AccountService::NewStub(Channel(target));
    // Left without WithSession on purpose, as this method goes by the peer address and needs no
    // session.
    grpc::ClientContext ctx;
    mirrend::GetAuthenticatedUsersResponse response;
    ASSERT_TRUE(stub->GetAuthenticatedUsers(&ctx, {}, &response).ok()) << target;
    // The store may still hold sessions of earlier tests in this process, so the expected size is
    // read from it instead of being fixed at 1. For the same reason the loop below searches for
    // this test's account.
    ASSERT_EQ(static_cast<size_t>(response.users_size()), session::Sessions().GetAll().size());
    bool found = false;
    for (const auto& user : response.users()) {
      if (user.email() != session_.Account) continue;
      found = true;
      EXPECT_EQ(user.token(), backend_.User().token);
      EXPECT_EQ(user.api(), session_.API);
      EXPECT_EQ(user.grpcapi(), session_.GrpcAPI);
    }
    // Without this check the loop would pass even if the account were absent, because its
    // expectations run only on a match.
    EXPECT_TRUE(found) << target;
  }
}

TEST_F(AccountServicesTest, GetUserAnswersTheOfflineUserWithoutTheBackend) {
  SetOffline(true);
  mirrend::GetAccountUserResponse response;
  ASSERT_TRUE(Call(Account(), &AccountStub::GetUser, mirrend::GetAccountUserRequest(), &response).ok());
  EXPECT_EQ(response.user().email(), "offline@example.com");
  EXPECT_EQ(Calls(kAccountUser), 0u);

  SetOffline(false);
  // The first round has to fetch the user. Getting the backend's email there also shows that the
  // offline answer was not left in the cache.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Call(Account(), &AccountStub::GetUser, mirrend::GetAccountUserRequest(), &response).ok());
    EXPECT_EQ(response.user().email(), backend_.User().email);
  }
  EXPECT_EQ(Calls(kAccountUser), 1u);  // the second came from the cache
}

// The cached user goes before the backend call, so even a failed change
// makes the next GetUser ask again; the backend's error comes back unchanged.
TEST_F(AccountServicesTest, ProfileAndAvatarChangesDropTheCachedUserFirst) {
  // Asks for the user and drops the reply; what matters is whether the call reaches the backend or
  // the cache.
  auto get_user = [&] { return Call(Account(), &AccountStub::GetUser, mirrend::GetAccountUserRequest()); };
  ASSERT_TRUE(get_user().ok());
  ASSERT_EQ(Calls(kAccountUser), 1u);

  // Only the next call to this route fails, so the same profile request can be sent again further
  // down and succeed.
  backend_.Faults().FailNext(standin::backend::Transport::kAccount, kProfile,
                             grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "profile locked"));
  mirrend::UpdateUserProfileRequest profile;
  profile.mutable_profile()->set_nickname("Neo");
  const grpc::Status failed = Call(Account(), &AccountStub::UpdateUserProfile, profile);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error_message().find("profile locked"), std::string::npos) << failed.error_message();
  ASSERT_TRUE(get_user().ok());
  // One call filled the cache and one followed the failed update. If the cached user were dropped
  // only after a success, the count would still be 1.
  EXPECT_EQ(Calls(kAccountUser), 2u);

  mirrend::UpdateUserProfileResponse updated;
  ASSERT_TRUE(Call(Account(), &AccountStub::UpdateUserProfile, profile, &updated).ok());
  EXPECT_TRUE(updated.result());
  mirrend::GetAccountUserResponse user;
  ASSERT_TRUE(Call(Account(), &AccountStub::GetUser, mirrend::GetAccountUserRequest(), &user).ok());
  // The user was cached again after the failed update, so the new nickname can show up only if
  // this update dropped that copy too.
  EXPECT_EQ(user.user().profile().nickname(), "Neo");

  // The server reads the file by its path, so it has to exist on disk. Its bytes need not be a
  // real image for the upload to succeed here.
  const std::string picture = (dir_ / "me.png").string();
  std::ofstream(picture, std::ios::binary) << "not really a picture";
  mirrend::UpdateUserAvatarRequest avatar;
  avatar.set_path(picture);
  mirrend::UpdateUserAvatarResponse uploaded;
  ASSERT_TRUE(Call(Account(), &AccountStub::UpdateUserAvatar, avatar, &uploaded).ok());
  EXPECT_TRUE(uploaded.url().starts_with(backend_.HttpUrl() + "/avatars")) << uploaded.url();
  ASSERT_TRUE(Call(Account(), &AccountStub::GetUser, mirrend::GetAccountUserRequest(), &user).ok());
  // The profile has to carry the URL returned by the upload, which again takes a fresh fetch
  // instead of the user cached above.
  EXPECT_EQ(user.user().profile().picture(), uploaded.url());

  // The explicit length keeps the NUL inside the string: 6 characters of "me.png", the NUL and 3
  // more make 10. Without it the path would end at "me.png". Such a path is refused as an invalid
  // argument.
  avatar.set_path(std::string("me.png\0.txt", 10));
  EXPECT_EQ(Call(Account(), &AccountStub::UpdateUserAvatar, avatar).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

// Accepting an invite drops the cached workspaces and groups; a failed accept
// keeps them.
TEST_F(AccountServicesTest, AcceptInviteDropsWorkspacesAndGroups) {
  // A second user owns the workspace and sends the invite, both directly on the backend, so that
  // the session's user has something to accept.
  core::CreateWorkspaceRequest create;
  create.set_name("Theirs");
  core::CreateWorkspaceResponse created;
  ASSERT_TRUE(backend_.AnotherUser().Call(&standin::backend::State::CreateWorkspace, create, &created).ok());
  core::AddWorkspaceInviteRequest invite;
  invite.set_workspace_id(created.workspace().id());
  invite.set_email(backend_.User().email);
  invite.set_level(1);
  core::AddWorkspaceInviteResponse invited;
  ASSERT_TRUE(backend_.AnotherUser().Call(&standin::backend::State::AddWorkspaceInvite, invite, &invited).ok());

  mirrend::ListAccountInvitesResponse invites;
  ASSERT_TRUE(Call(Account(), &AccountStub::ListInvites, mirrend::ListAccountInvitesRequest(), &invites).ok());
  ASSERT_EQ(invites.invites_size(), 1);

  core::ListGroupsRequest groups;
  groups.set_workspace_id(ws_);
  // Both lists are asked for together, since an accept must drop both. A failed ASSERT in here
  // leaves only the lambda, not the test.
  auto list_both = [&] {
    ASSERT_TRUE(Call(Workspaces(), &WorkspaceStub::List, core::ListWorkspacesRequest()).ok());
    ASSERT_TRUE(Call(Groups(), &GroupStub::List, groups).ok());
  };
  list_both();
  // The second round must come from the cache, which the counts of 1 below confirm. Without a
  // filled cache, the later counts would prove nothing.
  list_both();
  ASSERT_EQ(Calls(kListWorkspaces), 1u);
  ASSERT_EQ(Calls(kListGroups), 1u);

  mirrend::AcceptInviteRequest accept;
  accept.set_workspace_id("00000000-0000-4000-8000-000000000000");  // not invited there
  EXPECT_FALSE(Call(Account(), &AccountStub::AcceptInvite, accept).ok());
  list_both();
  // Still 1 after another listing, so the refused accept left both lists cached.
  EXPECT_EQ(Calls(kListWorkspaces), 1u);
  EXPECT_EQ(Calls(kListGroups), 1u);

  accept.set_workspace_id(created.workspace().id());
  mirrend::AcceptInviteResponse accepted;
  ASSERT_TRUE(Call(Account(), &AccountStub::AcceptInvite, accept, &accepted).ok());
  EXPECT_TRUE(accepted.result());
  core::ListWorkspacesResponse workspaces;
  ASSERT_TRUE(Call(Workspaces(), &WorkspaceStub::List, core::ListWorkspacesRequest(), &workspaces).ok());
  ASSERT_TRUE(Call(Groups(), &GroupStub::List, groups).ok());
  EXPECT_EQ(Calls(kListWorkspaces), 2u);
  EXPECT_EQ(Calls(kListGroups), 2u);
  // The "Shared" workspace from SetUp and the newly joined "Theirs". A stale list would lack the
  // second.
  EXPECT_EQ(workspaces.workspaces_size(), 2);
}

// Looks at the request the backend received, not at the outcome. The status is not asserted and
// serves only as a hint when no call was logged.
TEST_F(AccountServicesTest, SystemMessageRequestsPassUnchanged) {
  core::MarkSystemMessageRequest mark;
  mark.set_msg_id("msg-1");
  mark.set_flag(static_cast<core::SystemMessage::Flags>(2));
  mark.set_clear(true);
  const grpc::Status st = Call(Account(), &AccountStub::MarkSystemMessage, mark);
  const auto calls = backend_.Calls().Calls("/core.AccountService/MarkSystemMessage");
  ASSERT_FALSE(calls.empty()) << st.error_message();
  const auto* sent = calls.back().RequestAs<core::MarkSystemMessageRequest>();
  ASSERT_NE(sent, nullptr);
  // Comparing the serialized bytes covers every field at once, including the numeric flag and the
  // clear switch.
  EXPECT_EQ(sent->SerializeAsString(), mark.SerializeAsString());
}

// Every implemented workspace and group method refuses an offline session
// before any cache or backend access; the two methods left to the base answer
// UNIMPLEMENTED for anyone, even without metadata.
TEST_F(AccountServicesTest, WorkspaceAndGroupMethodsRefuseOfflineSessions) {
  ASSERT_TRUE(ListMembers().ok());  // cached before going offline
  // Asks for the same list that was just cached. A method that looked in the cache before checking
  // for offline mode would answer OK here and fail the test.
  core::ListWorkspaceMembersRequest members;
  members.set_workspace_id(ws_);
  core::AddWorkspaceMemberRequest add_member;
  add_member.set_workspace_id(ws_);
  // Create appears twice in the table, with a group and without one, so the offline error has to
  // win over the missing parameter as well.
  core::CreateGroupRequest create_group;
  create_group.set_workspace_id(ws_);
  create_group.mutable_group()->set_name("x");
  using Case = std::pair<const char*, std::function<grpc::Status()>>;
  auto& w = Workspaces();
  auto& g = Groups();
  // The lambdas capture the stubs and requests above by reference, so the table must not outlive
  // this test body.
  const std::vector<Case> cases = {
      {"List", [&] { return Call(w, &WorkspaceStub::List, core::ListWorkspacesRequest()); }},
      {"Create", [&] { return Call(w, &WorkspaceStub::Create, core::CreateWorkspaceRequest()); }},
      {"Get", [&] { return Call(w, &WorkspaceStub::Get, core::GetWorkspaceRequest()); }},
      {"Delete", [&] { return Call(w, &WorkspaceStub::Delete, core::DeleteWorkspaceRequest()); }},
      {"SetName", [&] { return Call(w, &WorkspaceStub::SetName, core::SetWorkspaceNameRequest()); }},
      {"ListMembers", [&] { return Call(w, &WorkspaceStub::ListMembers, members); }},
      {"AddMember", [&] { return Call(w, &WorkspaceStub::AddMember, add_member); }},
      {"SetMemberLevel",
       [&] { return Call(w, &WorkspaceStub::SetMemberLevel, core::SetWorkspaceMemberLevelRequest()); }},
      {"RemoveMember", [&] { return Call(w, &WorkspaceStub::RemoveMember, core::RemoveWorkspaceMemberRequest()); }},
      {"ListInvites", [&] { return Call(w, &WorkspaceStub::ListInvites, core::ListWorkspaceInvitesRequest()); }},
      {"AddInvite", [&] { return Call(w, &WorkspaceStub::AddInvite, core::AddWorkspaceInviteRequest()); }},
      {"RemoveInvite", [&] { return Call(w, &WorkspaceStub::RemoveInvite, core::RemoveWorkspaceInviteRequest()); }},
      {"ListTokens", [&] { return Call(w, &WorkspaceStub::ListTokens, core::ListWorkspaceTokensRequest()); }},
      {"CreateToken", [&] { return Call(w, &WorkspaceStub::CreateToken, core::CreateWorkspaceTokenRequest()); }},
      {"RevokeToken", [&] { return Call(w, &WorkspaceStub::RevokeToken, core::RevokeWorkspaceTokenRequest()); }},
      {"group Create", [&] { return Call(g, &GroupStub::Create, create_group); }},
      {"group Create without group", [&] { return Call(g, &GroupStub::Create, core::CreateGroupRequest()); }},
      {"group List", [&] { return Call(g, &GroupStub::List, core::ListGroupsRequest()); }},
      {"group ListAll", [&] { return Call(g, &GroupStub::ListAll, core::ListAllGroupsRequest()); }},
      {"group Get", [&] { return Call(g, &GroupStub::Get, core::GetGroupRequest()); }},
      {"group Delete", [&] { return Call(g, &GroupStub::Delete, core::DeleteGroupRequest()); }},
      {"group ChangeKind", [&] { return Call(g, &GroupStub::ChangeKind, core::ChangeGroupKindRequest()); }},
      {"group ListMembers", [&] { return Call(g, &GroupStub::ListMembers, core::ListGroupMembersRequest()); }},
      {"group AddMember", [&] { return Call(g, &GroupStub::AddMember, core::AddGroupMemberRequest()); }},
      {"group RemoveMember", [&] { return Call(g, &GroupStub::RemoveMember, core::RemoveGroupMemberRequest()); }},
  };
  SetOffline(true);
  // Also forgets the member listing made above, which is why the last check of this test expects 0
  // calls and not 1.
  backend_.Calls().Clear();
  for (const auto& [name, call] : cases) {
    const grpc::Status st = call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << name;
    EXPECT_EQ(st.error_message(), kOffline) << name;
  }
  EXPECT_EQ(backend_.Calls().Count(), 0u);

  // Run while the session is still offline: with metadata the answer must not turn into the
  // offline error, and without it not into a complaint about a missing session.
  for (bool metadata : {false, true}) {
    // Two contexts, because each serves one call only.
    grpc::ClientContext a, b;
    if (metadata) WithSession(a), WithSession(b);
    core::GetWorkspaceAccessResponse access;
    const grpc::Status st1 = Workspaces().GetAccess(&a, core::GetWorkspaceAccessRequest(), &access);
    EXPECT_EQ(st1.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st1.error_message(), "method GetAccess not implemented");
    core::SetGroupMemberLevelResponse level;
    const grpc::Status st2 = Groups().SetMemberLevel(&b, core::SetGroupMemberLevelRequest(), &level);
    EXPECT_EQ(st2.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st2.error_message(), "method SetMemberLevel not implemented");
  }

  // The member list cached before is still there.
  SetOffline(false);
  ASSERT_TRUE(ListMembers().ok());
  // A listing that succeeds with no backend call since the log was cleared can only come from the
  // cache, so the refused AddMember did not drop the entry.
  EXPECT_EQ(Calls(kListMembers), 0u);
}

// A member change drops the member list even when the backend refuses it;
// RemoveInvite leaves it alone.
TEST_F(AccountServicesTest, MemberChangesDropTheMemberListFirst) {
  ASSERT_TRUE(ListMembers().ok());
  ASSERT_TRUE(ListMembers().ok());
  ASSERT_EQ(Calls(kListMembers), 1u);

  // The invite doesn't exist and the result is ignored on purpose: whatever the backend answers,
  // the member list has to stay cached.
  core::RemoveWorkspaceInviteRequest remove_invite;
  remove_invite.set_workspace_id(ws_);
  remove_invite.set_invite_id("no-such-invite");
  (void)Call(Workspaces(), &WorkspaceStub::RemoveInvite, remove_invite);
  ASSERT_TRUE(ListMembers().ok());
  EXPECT_EQ(Calls(kListMembers), 1u);

  // Added on the backend alone, so the user exists but is not yet a member of the workspace.
  const std::string user_id = backend_.AddUser("third@example.test").user_id;
  core::AddWorkspaceMemberRequest add;
  add.set_workspace_id(ws_);
  add.set_user_id(user_id);
  add.set_level(1);
  backend_.Faults().FailNext(standin::backend::Transport::kAny, "/core.WorkspaceService/AddMember",
                             grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "members locked"));
  const grpc::Status failed = Call(Workspaces(), &WorkspaceStub::AddMember, add);
  // The backend's status code passes through the server, and its message is still contained in the
  // reply.
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(failed.error_message().find("members locked"), std::string::npos) << failed.error_message();
  ASSERT_TRUE(ListMembers().ok());
  // The refused change alone caused this second fetch; if the list were dropped only after a
  // success, the count would stay at 1.
  EXPECT_EQ(Calls(kListMembers), 2u);

  core::ListWorkspaceMembersResponse listed;
  // The fault was used up by the call before, so the same request now goes through. It drops the
  // list that the previous check had cached again, which brings the count to 3.
  ASSERT_TRUE(Call(Workspaces(), &WorkspaceStub::AddMember, add).ok());
  ASSERT_TRUE(ListMembers(&listed).ok());
  EXPECT_EQ(Calls(kListMembers), 3u);
  bool found = false;
  for (const auto& m : listed.members()) found |= m.user_id() == user_id;
  EXPECT_TRUE(found);
}

TEST_F(AccountServicesTest, GroupCreateFillsAnEmptyId) {
  const std::string given = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  // The first round leaves the id empty and the server has to make one; the second sends an id
  // that must arrive untouched.
  for (const std::string& id : {std::string(), given}) {
    core::CreateGroupRequest request;
    request.set_workspace_id(ws_);
    request.mutable_group()->set_name("Group " + id);
    request.mutable_group()->set_id(id);
    core::CreateGroupResponse response;
    ASSERT_TRUE(Call(Groups(), &GroupStub::Create, request, &response).ok());
    const auto* sent = backend_.Calls().Calls(kCreateGroup).back().RequestAs<core::CreateGroupRequest>();
    ASSERT_NE(sent, nullptr);
    if (id.empty()) {
      // A UUID in text form has 32 hex digits and 4 dashes, 36 characters. The version digit opens
      // the third block, at index 8 + 1 + 4 + 1 = 14.
      ASSERT_EQ(sent->group().id().size(), 36u);
      EXPECT_EQ(sent->group().id()[14], '4');  // version 4
      auto parsed = srvc::records::UUID::Parse(sent->group().id());
      EXPECT_TRUE(parsed.ok());
    } else {
      EXPECT_EQ(sent->group().id(), given);
    }
    EXPECT_EQ(sent->group().name(), "Group " + id);
    // The caller must learn the id that was really used, which matters most when the server made
    // it up.
    EXPECT_EQ(response.group().id(), sent->group().id());
  }

  // Compared as a difference, since the rounds above have already logged calls to this route.
  const size_t before = Calls(kCreateGroup);
  core::CreateGroupRequest no_group;
  no_group.set_workspace_id(ws_);
  const grpc::Status st = Call(Groups(), &GroupStub::Create, no_group);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "missing parameter: group");
  // An unchanged count shows that the server itself refused the request, before asking the
  // backend.
  EXPECT_EQ(Calls(kCreateGroup), before);
}

// The user's groups and all groups are cached apart, and so are the group
// members; List of workspaces ignores its request.
TEST_F(AccountServicesTest, GroupListsAreCachedApart) {
  // Both requests name the same workspace, so a cache that went by the workspace id alone would
  // give one list in place of the other.
  core::ListGroupsRequest mine;
  mine.set_workspace_id(ws_);
  core::ListAllGroupsRequest all;
  all.set_workspace_id(ws_);
  core::ListGroupsResponse mine_reply;
  core::ListAllGroupsResponse all_reply;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Call(Groups(), &GroupStub::List, mine, &mine_reply).ok());
    ASSERT_TRUE(Call(Groups(), &GroupStub::ListAll, all, &all_reply).ok());
  }
  // Two rounds and one backend call for each list: the first round filled two separate entries and
  // the second read them.
  EXPECT_EQ(Calls(kListGroups), 1u);
  EXPECT_EQ(Calls(kListAllGroups), 1u);
  ASSERT_EQ(all_reply.groups_size(), 1);
  EXPECT_EQ(all_reply.groups(0).id(), group_);
  EXPECT_EQ(mine_reply.groups_size(), 1);

  core::ListWorkspacesResponse first, second;
  ASSERT_TRUE(Call(Workspaces(), &WorkspaceStub::List, core::ListWorkspacesRequest(), &first).ok());
  core::ListWorkspacesRequest odd;
  // An unknown field, number 9 with value 1, makes this request serialize to different bytes than
  // the empty one. If the cache entry depended on the request, this call would miss it and the
  // count below would be 2.
  odd.GetReflection()->MutableUnknownFields(&odd)->AddVarint(9, 1);
  ASSERT_TRUE(Call(Workspaces(), &WorkspaceStub::List, odd, &second).ok());
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
  EXPECT_EQ(Calls(kListWorkspaces), 1u);
}

}  // namespace
}  // namespace mirr::server
