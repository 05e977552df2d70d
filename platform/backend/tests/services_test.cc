// Documents, events, workspaces, groups and the account side of the stand-in,
// driven over gRPC as a client would.
#include "standin/backend/backend.h"

#include "core/account.grpc.pb.h"
#include "core/changes.grpc.pb.h"
#include "core/documents.grpc.pb.h"
#include "core/events.grpc.pb.h"
#include "core/groups.grpc.pb.h"
#include "core/objects.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"
#include "standin/backend/ids.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>

namespace standin::backend {
namespace {

using grpc::StatusCode;
using ::standin::backend::testing::Ctx;
using ::standin::backend::testing::Dial;

// Adds a gRPC channel to the workspace that the base fixture prepares. Tests act as one of two
// users by choosing whose token goes into the call context.
class ServicesTest : public testing::SharedWorkspaceTest {
 protected:
  void SetUp() override {
    SharedWorkspaceTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the backend's address is used.
    if (HasFatalFailure()) return;
    channel_ = Dial(backend_.GrpcAddress());
  }
  std::string Token() const { return backend_.User().token; }
  std::string OtherToken() const { return backend_.OtherUser().token; }

  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServicesTest, DocumentsLiveInRepositoriesAndGoWithTheirObject) {
  auto docs = core::DocumentService::NewStub(channel_);
  auto object = backend_.As(backend_.User()).CreateObject(ws_, [] {
    core::Object o;
    o.set_kind("file.1");
    o.set_resource("/a");
    return o;
  }());
  ASSERT_TRUE(object.ok());

  core::UpdateDocumentsRequest update;
  update.set_workspace_id(ws_);
  update.set_repo_name("notes");
  // All three creations travel in one request, each command packed into an Any. The third document
  // has no "n", which the filters below rely on.
  for (const char* content : {R"({"title":"one","n":1})", R"({"title":"two","n":2})", R"({"title":"three"})"}) {
    core::CreateDocumentCommand create;
    create.mutable_document()->set_object_id(object->id());
    create.mutable_document()->set_content_data(content);
    update.add_commands()->PackFrom(create);
  }
  core::UpdateDocumentsResponse created;
  ASSERT_TRUE(docs->Update(Ctx(Token()).get(), update, &created).ok());
  ASSERT_EQ(created.documents_size(), 3);

  core::CreateDocumentCommand orphan;  // a document needs its object
  // Clears only the commands; the workspace and repository set above stay in the request, so the
  // absent object is the only thing wrong with it.
  update.clear_commands();
  update.add_commands()->PackFrom(orphan);
  core::UpdateDocumentsResponse refused;
  EXPECT_EQ(docs->Update(Ctx(Token()).get(), update, &refused).error_code(), StatusCode::FAILED_PRECONDITION);

  core::ListDocumentReposRequest repos_req;
  repos_req.set_workspace_id(ws_);
  core::ListDocumentReposResponse repos;
  ASSERT_TRUE(docs->ListRepos(Ctx(Token()).get(), repos_req, &repos).ok());
  // Three documents went into "notes", yet the name is listed once. No call creates the
  // repository; it appears with its documents.
  EXPECT_EQ(std::vector<std::string>(repos.repos().begin(), repos.repos().end()), std::vector<std::string>{"notes"});

  // Content filters match top-level members: strings by text, others by JSON.
  struct Case {
    const char* name;
    std::map<std::string, std::string> tags;
    int found;
  };
  // Tag values are always strings, so the number 1 is matched by its JSON text "1". The last
  // filter finds nothing, because "n" is 1, 2 or absent.
  const Case cases[] = {{"no filter", {}, 3},
                        {"string member", {{"title", "two"}}, 1},
                        {"number member", {{"n", "1"}}, 1},
                        {"missing member", {{"n", "3"}}, 0}};
  // With at most two documents per message, the three unfiltered matches cannot fit in one, so the
  // loop really reads a stream of several.
  backend_.Data().SetStreamChunkSize(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::SearchStreamDocumentsRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name("notes");
    for (const auto& [k, v] : c.tags) (*req.mutable_tags())[k] = v;
    // The context must outlive the reader, so it gets a name here. In the unary calls a temporary
    // is enough, as it lives until the call returns.
    auto ctx = Ctx(Token());
    auto reader = docs->SearchStream(ctx.get(), req);
    core::SearchDocumentsMessage msg;
    int found = 0;
    while (reader->Read(&msg)) {
      EXPECT_LE(msg.documents_size(), 2);
      for (const auto& any : msg.documents()) {
        core::Document d;
        ASSERT_TRUE(any.UnpackTo(&d));
        ++found;
      }
    }
    // Read returns false both at the end and on an error; only the status from Finish tells them
    // apart.
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(found, c.found);
  }

  // Deleting the object deletes its documents, visible from the last mark.
  int64_t mark = backend_.Data().SyncClock();
  core::DeleteObjectCommand del;
  del.set_object_id(object->id());
  ASSERT_TRUE(backend_.As(backend_.User()).UpdateObjects(ws_, {&del}).ok());
  core::SearchDocumentsRequest since;
  since.set_workspace_id(ws_);
  since.set_repo_name("notes");
  // The mark was taken after the creations and before the deletion, so what comes back is the
  // deletion itself: three documents flagged as deleted instead of an empty result.
  since.set_sync_at(mark);
  core::SearchDocumentsResponse gone;
  ASSERT_TRUE(docs->Search(Ctx(Token()).get(), since, &gone).ok());
  ASSERT_EQ(gone.documents_size(), 3);
  for (const auto& d : gone.documents()) EXPECT_TRUE(d.deleted());
}

TEST_F(ServicesTest, EventsGetIdsTimesAndMarks) {
  auto events = core::EventService::NewStub(channel_);
  core::CreateEventsRequest req;
  req.set_workspace_id(ws_);
  // The id and the times are left unset on purpose, since the test checks that the backend fills
  // them in.
  auto* e = req.add_events();
  e->set_subject_id(NewUuid());
  e->set_source_id(backend_.User().user_id);
  e->set_kind("comment");
  e->set_action("added");
  core::CreateEventsResponse created;
  ASSERT_TRUE(events->Create(Ctx(Token()).get(), req, &created).ok());
  ASSERT_EQ(created.events_size(), 1);
  EXPECT_TRUE(IsUuidText(created.events(0).id()));
  EXPECT_GT(created.events(0).created_at(), 0);
  EXPECT_GT(created.events(0).synced_at(), 0);

  *req.mutable_events(0) = created.events(0);  // the same id again
  core::CreateEventsResponse again;
  // An event that brings its own id keeps it, so sending the stored one back collides. The search
  // below still finds one event, so the refused call added nothing.
  EXPECT_EQ(events->Create(Ctx(Token()).get(), req, &again).error_code(), StatusCode::ALREADY_EXISTS);

  core::SearchEventsRequest search;
  search.set_workspace_id(ws_);
  core::SearchEventsResponse found;
  ASSERT_TRUE(events->Search(Ctx(OtherToken()).get(), search, &found).ok());
  ASSERT_EQ(found.events_size(), 1);
  // The mark is exclusive: a search from the event's own synced_at no longer returns it. A client
  // can therefore pass the last mark it saw without getting that event twice.
  search.set_sync_at(created.events(0).synced_at());
  // Reusing the response is fine, because parsing a message replaces its earlier content; the
  // count drops to 0 instead of staying at 1.
  ASSERT_TRUE(events->Search(Ctx(OtherToken()).get(), search, &found).ok());
  EXPECT_EQ(found.events_size(), 0);
}

TEST_F(ServicesTest, InviteAcceptMembersAndTokens) {
  auto ws = core::WorkspaceService::NewStub(channel_);
  auto account = core::AccountService::NewStub(channel_);
  // The account exists before the invite, so the invite can be resolved to a user id at once.
  Identity third = backend_.AddUser("third@standin.test");

  core::AddWorkspaceInviteRequest invite;
  invite.set_workspace_id(ws_);
  // Written in another case than the account's address, to check that the lookup ignores case.
  invite.set_email("THIRD@standin.test");
  invite.set_level(core::AccessRule::READER);
  core::AddWorkspaceInviteResponse invited;
  // Inviting takes an administrator.
  EXPECT_EQ(ws->AddInvite(Ctx(OtherToken()).get(), invite, &invited).error_code(), StatusCode::PERMISSION_DENIED);
  ASSERT_TRUE(ws->AddInvite(Ctx(Token()).get(), invite, &invited).ok());
  EXPECT_EQ(invited.invite().user_id(), third.user_id);

  // Lists the members anew at each call, as a map from user id to level and pending flag. It uses
  // EXPECT because ASSERT returns without a value, which does not compile in a lambda that returns
  // one.
  auto members = [&] {
    core::ListWorkspaceMembersRequest req;
    req.set_workspace_id(ws_);
    core::ListWorkspaceMembersResponse out;
    EXPECT_TRUE(ws->ListMembers(Ctx(Token()).get(), req, &out).ok());
    std::map<std::string, std::pair<uint32_t, bool>> by_user;
    for (const auto& m : out.members()) by_user[m.user_id()] = {m.level(), m.pending()};
    return by_user;
  };
  // READER is the level 96. The invited user is listed from the moment of the invite, but as
  // pending.
  EXPECT_EQ(members()[third.user_id], std::make_pair(uint32_t{96}, true));
  EXPECT_EQ(members()[backend_.User().user_id], std::make_pair(uint32_t{0}, false));
  EXPECT_EQ(members()[backend_.OtherUser().user_id], std::make_pair(uint32_t{64}, false));

  // A pending member sees the invite, not the workspace.
  core::ListAccountInvitesResponse mine;
  ASSERT_TRUE(account->ListInvites(Ctx(third.token).get(), core::ListAccountInvitesRequest(), &mine).ok());
  ASSERT_EQ(mine.invites_size(), 1);
  core::ListWorkspacesResponse listed;
  ASSERT_TRUE(ws->List(Ctx(third.token).get(), core::ListWorkspacesRequest(), &listed).ok());
  EXPECT_EQ(listed.workspaces_size(), 0);

  core::AcceptInviteRequest accept;
  accept.set_workspace_id(ws_);
  core::AcceptInviteResponse accepted;
  // The invited user accepts with their own token and names only the workspace; the level comes
  // from the invite.
  ASSERT_TRUE(account->AcceptInvite(Ctx(third.token).get(), accept, &accepted).ok());
  // Accepting clears the pending flag and leaves the level as it was.
  EXPECT_EQ(members()[third.user_id], std::make_pair(uint32_t{96}, false));
  ASSERT_TRUE(ws->List(Ctx(third.token).get(), core::ListWorkspacesRequest(), &listed).ok());
  ASSERT_EQ(listed.workspaces_size(), 1);
  EXPECT_EQ(listed.workspaces(0).level(), 96u);

  core::CreateWorkspaceTokenRequest create;
  create.set_workspace_id(ws_);
  create.set_name("ci");
  create.set_workspace_level(core::AccessRule::WRITER);
  core::CreateWorkspaceTokenResponse token;
  ASSERT_TRUE(ws->CreateToken(Ctx(Token()).get(), create, &token).ok());
  EXPECT_FALSE(token.secret().empty());
  // Token names are unique within a workspace, so the same request sent twice fails the second
  // time.
  EXPECT_EQ(ws->CreateToken(Ctx(Token()).get(), create, &token).error_code(), StatusCode::ALREADY_EXISTS);
  core::ListWorkspaceTokensRequest list;
  list.set_workspace_id(ws_);
  core::ListWorkspaceTokensResponse tokens;
  ASSERT_TRUE(ws->ListTokens(Ctx(Token()).get(), list, &tokens).ok());
  ASSERT_EQ(tokens.tokens_size(), 1);
  // The token belongs to the user who created it.
  EXPECT_EQ(tokens.tokens(0).owner_id(), backend_.User().user_id);
  core::RevokeWorkspaceTokenRequest revoke;
  revoke.set_workspace_id(ws_);
  revoke.set_name("ci");
  core::RevokeWorkspaceTokenResponse revoked;
  ASSERT_TRUE(ws->RevokeToken(Ctx(Token()).get(), revoke, &revoked).ok());
  // The second attempt finds nothing, which shows that the first one removed the token.
  EXPECT_EQ(ws->RevokeToken(Ctx(Token()).get(), revoke, &revoked).error_code(), StatusCode::NOT_FOUND);
}

TEST_F(ServicesTest, MemberChangesReachTheirListeners) {
  auto changes = core::ChangeNotificationService::NewStub(channel_);
  auto ctx = Ctx(OtherToken(), "other-client");
  auto reader = changes->Listen(ctx.get(), core::ChangeNotificationRequest());
  // Listen returns before the backend has necessarily registered the stream. Without this wait the
  // level change could come first, and the listener might miss it.
  ASSERT_TRUE(backend_.WaitForListeners(1, std::chrono::seconds(10)));

  core::ListActiveSessionsResponse sessions;
  ASSERT_TRUE(changes->ListActiveSessions(Ctx(OtherToken()).get(), core::ListActiveSessionsRequest(), &sessions).ok());
  ASSERT_EQ(sessions.sessions_size(), 1);
  // The session is named by the client id that Ctx puts into the metadata of the Listen call.
  EXPECT_EQ(sessions.sessions(0).client_id(), "other-client");

  auto ws = core::WorkspaceService::NewStub(channel_);
  core::SetWorkspaceMemberLevelRequest level;
  level.set_workspace_id(ws_);
  level.set_user_id(backend_.OtherUser().user_id);
  level.set_level(core::AccessRule::READER);
  core::SetWorkspaceMemberLevelResponse set;
  // The change is made by one user and heard by the other, the member whose level changes.
  ASSERT_TRUE(ws->SetMemberLevel(Ctx(Token()).get(), level, &set).ok());

  core::ChangeNotificationMessage msg;
  // Blocks until a message arrives; if none does, the 30 second deadline from Ctx ends the call
  // and Read returns false.
  ASSERT_TRUE(reader->Read(&msg));
  core::WorkspaceMemberChangeNotification note;
  ASSERT_TRUE(msg.changes(0).UnpackTo(&note));
  EXPECT_EQ(note.workspace_id(), ws_);
  EXPECT_EQ(note.user_id(), backend_.OtherUser().user_id);
  // The stream is not read to its end, so the client cancels it instead of leaving it open until
  // the deadline.
  ctx->TryCancel();
}

TEST_F(ServicesTest, ListenBacklogFindsWorkspacesKeyedByAnyCaseOfTheirId) {
  auto object = backend_.As(backend_.User()).CreateObject(ws_, [] {
    core::Object o;
    o.set_kind("file.1");
    o.set_resource("/backlog");
    return o;
  }());
  ASSERT_TRUE(object.ok());
  std::string upper = ws_;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made only of digits and dashes would have no upper-case form, and the loop below would
  // test the same key twice.
  ASSERT_NE(upper, ws_);

  auto changes = core::ChangeNotificationService::NewStub(channel_);
  // Each spelling gets its own stream, and both must lead to the same backlog.
  for (const std::string& key : {upper, ws_}) {
    SCOPED_TRACE(key);
    // The event mark is set to the largest value, so no event lies beyond it. The object mark
    // keeps its default, which leaves the object created above as the expected backlog.
    core::ChangeNotificationRequest req;
    (*req.mutable_workspace_sync())[key].set_event_sync(INT64_MAX);
    auto ctx = Ctx(Token());
    auto reader = changes->Listen(ctx.get(), req);
    core::ChangeNotificationMessage msg;
    ASSERT_TRUE(reader->Read(&msg));
    core::ObjectChange change;
    ASSERT_TRUE(msg.changes(0).UnpackTo(&change));
    // The answer carries the id as the workspace spells it, not as the request's key did.
    EXPECT_EQ(change.workspace_id(), ws_);
    ASSERT_EQ(change.objects_size(), 1);
    EXPECT_EQ(change.objects(0).id(), object->id());
    ctx->TryCancel();
  }
}

TEST_F(ServicesTest, GroupsAndTheirMembers) {
  auto groups = core::WorkspaceGroupService::NewStub(channel_);
  core::CreateGroupRequest create;
  create.set_workspace_id(ws_);
  create.mutable_group()->set_name("Artists");
  core::CreateGroupResponse created;
  ASSERT_TRUE(groups->Create(Ctx(Token()).get(), create, &created).ok());
  const std::string group = created.group().id();
  EXPECT_TRUE(IsUuidText(group));

  core::AddGroupMemberRequest add;
  add.set_workspace_id(ws_);
  add.set_group_id(group);
  add.set_user_id(backend_.OtherUser().user_id);
  add.set_level(core::AccessRule::WRITER);
  core::AddGroupMemberResponse added;
  ASSERT_TRUE(groups->AddMember(Ctx(Token()).get(), add, &added).ok());
  // Adding the same user again is an error, not a silent update of the level.
  EXPECT_EQ(groups->AddMember(Ctx(Token()).get(), add, &added).error_code(), StatusCode::ALREADY_EXISTS);
  // This account exists but was never added to the workspace, and a group takes only members of
  // its workspace.
  add.set_user_id(backend_.AddUser("outsider@standin.test").user_id);
  EXPECT_EQ(groups->AddMember(Ctx(Token()).get(), add, &added).error_code(), StatusCode::FAILED_PRECONDITION);

  core::ListGroupsRequest list;
  list.set_workspace_id(ws_);
  core::ListGroupsResponse theirs;
  ASSERT_TRUE(groups->List(Ctx(OtherToken()).get(), list, &theirs).ok());
  ASSERT_EQ(theirs.groups_size(), 1);
  EXPECT_EQ(theirs.groups(0).group().name(), "Artists");
  // The level in the list is the caller's own in that group: 64, which is the WRITER given to the
  // second user above.
  EXPECT_EQ(theirs.groups(0).level(), 64u);

  core::ListGroupMembersRequest members_req;
  members_req.set_workspace_id(ws_);
  members_req.set_group_id(group);
  core::ListGroupMembersResponse members;
  ASSERT_TRUE(groups->ListMembers(Ctx(Token()).get(), members_req, &members).ok());
  EXPECT_EQ(members.members_size(), 2);  // the creator and the added member
}

TEST_F(ServicesTest, SystemMessagesAndSettings) {
  auto account = core::AccountService::NewStub(channel_);
  core::SystemMessage message;
  // Puts the message straight into the backend's data, since the test needs one to exist before
  // the account calls can list it.
  std::string id = backend_.Data().AddSystemMessage(backend_.User().user_id, message);
  ASSERT_FALSE(id.empty());

  // Returns how many messages the account sees, with or without those already read.
  auto count = [&](bool show_read) {
    core::ListAccountSystemMessagesRequest req;
    req.set_show_read(show_read);
    core::ListAccountSystemMessagesResponse out;
    EXPECT_TRUE(account->ListSystemMessages(Ctx(Token()).get(), req, &out).ok());
    return out.messages_size();
  };
  EXPECT_EQ(count(false), 1);
  core::MarkSystemMessageRequest mark;
  mark.set_msg_id(id);
  mark.set_flag(core::SystemMessage::READ);
  core::MarkSystemMessageResponse marked;
  ASSERT_TRUE(account->MarkSystemMessage(Ctx(Token()).get(), mark, &marked).ok());
  // Marking a message as read hides it from the default list but does not delete it, as the next
  // count shows.
  EXPECT_EQ(count(false), 0);
  EXPECT_EQ(count(true), 1);
  // An empty id is refused as a bad argument before the question of whether such a message exists.
  mark.set_msg_id("");
  EXPECT_EQ(account->MarkSystemMessage(Ctx(Token()).get(), mark, &marked).error_code(), StatusCode::INVALID_ARGUMENT);

  core::UpdateAccountSettingsRequest update;
  update.mutable_settings()->set_enableofflinementionemails(true);
  core::UpdateAccountSettingsResponse updated;
  ASSERT_TRUE(account->UpdateSettings(Ctx(Token()).get(), update, &updated).ok());
  core::GetAccountSettingsResponse settings;
  ASSERT_TRUE(account->GetSettings(Ctx(Token()).get(), core::GetAccountSettingsRequest(), &settings).ok());
  EXPECT_TRUE(settings.settings().enableofflinementionemails());
  // Settings are per account.
  ASSERT_TRUE(account->GetSettings(Ctx(OtherToken()).get(), core::GetAccountSettingsRequest(), &settings).ok());
  // The same response object held true a moment ago, so false here comes from the second user's
  // own settings.
  EXPECT_FALSE(settings.settings().enableofflinementionemails());
}

}  // namespace
}  // namespace standin::backend
