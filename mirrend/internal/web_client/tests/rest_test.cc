/*
 * Exercises the REST gateway client from its route table down to the request line, headers and
 * body that reach a backend. The first two tests need no server: they look routes up by
 * "Service.Method" key, fill path patterns and classify content types. The tests built on the
 * fixture go through GetRESTClient()->DoRequest, then compare the decoded reply or error with what
 * the test backend recorded as raw HTTP requests and as decoded calls. The client is shared by the
 * whole process, so it is reset around each fixture test, and other options or another root
 * certificate must be in place before the first request that depends on them.
 */
#include "mirr/web_client/rest.h"

#include "core/health.pb.h"
#include "core/objects.pb.h"
#include "core/workspaces.pb.h"
#include "fixture.h"
#include "mirr/web_client/trust.h"

#include <set>

namespace mirr::web_client {
namespace {

// Pins the whole route table as a second, hand-written copy. The size check, the lookup of each
// row and the check for distinct keys work together: a route added without a row here, or a
// changed verb or path, makes the test fail.
TEST(RouteTableTest, EveryBackendMethodWithItsVerbAndPath) {
  struct Row {
    const char* service;
    const char* method;
    const char* verb;
    // The pattern as the table stores it, with {name} marking the places that BuildPath fills in.
    const char* path;
  } want[] = {
      {"AccountService", "AcceptInvite", "POST", "/grpc-api/v1/account/invites/{workspace_id}/accept"},
      {"AccountService", "GetAccess", "GET", "/grpc-api/v1/account/access"},
      {"AccountService", "GetSettings", "GET", "/grpc-api/v1/account/settings"},
      {"AccountService", "GetUser", "GET", "/grpc-api/v1/account/user"},
      {"AccountService", "ListInvites", "GET", "/grpc-api/v1/account/invites"},
      {"AccountService", "ListSystemMessages", "POST", "/grpc-api/v1/account/messages"},
      {"AccountService", "MarkSystemMessage", "PUT", "/grpc-api/v1/account/messages/{msg_id}"},
      {"AccountService", "RejectInvite", "POST", "/grpc-api/v1/account/invites/{workspace_id}/reject"},
      {"AccountService", "UpdateSettings", "PUT", "/grpc-api/v1/account/settings"},
      {"AccountService", "UpdateUserProfile", "PUT", "/grpc-api/v1/account/user/profile"},
      {"AdminService", "CleanupDeleted", "POST", "/grpc-api/v1/admin/cleanup"},
      {"AdminService", "CleanupNotifications", "POST", "/grpc-api/v1/admin/notifications/cleanup"},
      {"AdminService", "CleanupSessions", "POST", "/grpc-api/v1/admin/sessions/cleanup"},
      {"AdminService", "CloseAllActiveSessionsForUser", "POST", "/grpc-api/v1/admin/users/{user_id}/sessions/close"},
      {"AdminService", "DeleteOrphanedDocuments", "DELETE", "/grpc-api/v1/admin/documents/orphaned"},
      {"AdminService", "ListActiveSessionsForUser", "POST", "/grpc-api/v1/admin/users/{user_id}/sessions"},
      {"AdminService", "ListUserWorkspaces", "POST", "/grpc-api/v1/admin/users/{user_id}/workspaces"},
      {"AdminService", "ReportOrphanedWorkspaces", "GET", "/grpc-api/v1/admin/workspaces/orphaned"},
      {"ChangeNotificationService", "ListActiveSessions", "GET", "/grpc-api/v1/changes/sessions/list"},
      {"ChangeNotificationService", "Listen", "GET", "/grpc-api/v1/changes/listen"},
      {"DocumentService", "Get", "POST", "/grpc-api/v1/documents"},
      {"DocumentService", "ListRepos", "POST", "/grpc-api/v1/documents/repos"},
      {"DocumentService", "Search", "POST", "/grpc-api/v1/documents/search"},
      {"DocumentService", "SearchStream", "GET", "/grpc-api/v1/documents/search-stream"},
      {"DocumentService", "Update", "PUT", "/grpc-api/v1/documents"},
      {"EventService", "Create", "POST", "/grpc-api/v1/events"},
      {"EventService", "Search", "POST", "/grpc-api/v1/events/search"},
      {"HealthService", "GetVersion", "GET", "/grpc-api/v1/version"},
      {"HealthService", "IsAlive", "GET", "/grpc-api/v1/health"},
      {"ObjectService", "Get", "POST", "/grpc-api/v1/objects"},
      {"ObjectService", "Search", "POST", "/grpc-api/v1/objects/search"},
      {"ObjectService", "SearchStream", "GET", "/grpc-api/v1/objects/search-stream"},
      {"ObjectService", "Update", "PUT", "/grpc-api/v1/objects"},
      {"VFSService", "CopyAll", "POST", "/grpc-api/v1/vfs/copy"},
      {"VFSService", "Delete", "DELETE", "/grpc-api/v1/vfs"},
      {"VFSService", "Download", "POST", "/grpc-api/v1/vfs/download"},
      {"VFSService", "List", "POST", "/grpc-api/v1/vfs/list"},
      {"VFSService", "Stat", "POST", "/grpc-api/v1/vfs/stat"},
      {"VFSService", "Upload", "POST", "/grpc-api/v1/vfs/upload"},
      {"WorkspaceGroupService", "AddMember", "POST",
       "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/add"},
      {"WorkspaceGroupService", "ChangeKind", "PUT", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/kind"},
      {"WorkspaceGroupService", "Create", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups"},
      {"WorkspaceGroupService", "Delete", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}"},
      {"WorkspaceGroupService", "Get", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}"},
      {"WorkspaceGroupService", "List", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups-list"},
      {"WorkspaceGroupService", "ListAll", "POST", "/grpc-api/v1/workspaces/{workspace_id}/groups-all"},
      {"WorkspaceGroupService", "ListMembers", "POST",
       "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members"},
      {"WorkspaceGroupService", "RemoveMember", "DELETE",
       "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/{user_id}"},
      {"WorkspaceGroupService", "SetMemberLevel", "PUT",
       "/grpc-api/v1/workspaces/{workspace_id}/groups/{group_id}/members/{user_id}"},
      {"WorkspaceService", "AddInvite", "POST", "/grpc-api/v1/workspaces/{workspace_id}/invites/add"},
      {"WorkspaceService", "AddMember", "POST", "/grpc-api/v1/workspaces/{workspace_id}/members/add"},
      {"WorkspaceService", "Create", "POST", "/grpc-api/v1/workspaces"},
      {"WorkspaceService", "CreateToken", "POST", "/grpc-api/v1/workspaces/{workspace_id}/tokens/create"},
      {"WorkspaceService", "Delete", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}"},
      {"WorkspaceService", "Get", "POST", "/grpc-api/v1/workspaces/{workspace_id}"},
      {"WorkspaceService", "GetAccess", "POST", "/grpc-api/v1/workspaces/{workspace_id}/access"},
      {"WorkspaceService", "List", "GET", "/grpc-api/v1/workspaces"},
      {"WorkspaceService", "ListAll", "GET", "/grpc-api/v1/workspaces-all"},
      {"WorkspaceService", "ListInvites", "POST", "/grpc-api/v1/workspaces/{workspace_id}/invites"},
      {"WorkspaceService", "ListMembers", "POST", "/grpc-api/v1/workspaces/{workspace_id}/members"},
      {"WorkspaceService", "ListTokens", "POST", "/grpc-api/v1/workspaces/{workspace_id}/tokens"},
      {"WorkspaceService", "RemoveInvite", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/invites/{invite_id}"},
      {"WorkspaceService", "RemoveMember", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/members/{user_id}"},
      {"WorkspaceService", "RevokeToken", "DELETE", "/grpc-api/v1/workspaces/{workspace_id}/tokens/{name}"},
      {"WorkspaceService", "SetMemberLevel", "PUT", "/grpc-api/v1/workspaces/{workspace_id}/members/{user_id}"},
      {"WorkspaceService", "SetName", "PUT", "/grpc-api/v1/workspaces/{workspace_id}/name"},
  };
  // Catches routes that this list lacks, which the loop below cannot see because it walks only the
  // list.
  EXPECT_EQ(srvc::pb::GatewayRoutes().size(), std::size(want));
  std::set<std::string> keys;
  for (const auto& w : want) {
    // The lookup key is the two names joined by a dot, for example "AccountService.GetUser".
    // DoRequest takes the same form.
    const std::string key = std::string(w.service) + "." + w.method;
    keys.insert(key);
    const auto* route = GetRoute(key);
    // An ASSERT, because the next two lines dereference the route.
    ASSERT_NE(route, nullptr) << key;
    EXPECT_EQ(route->http_method, w.verb) << key;
    EXPECT_EQ(route->path.pattern(), w.path) << key;
  }
  // A row pasted twice would pass each lookup and could make up for a missing row in the size
  // check. The set drops duplicates, so it would then be smaller than the list.
  EXPECT_EQ(keys.size(), std::size(want));
  // The key has to match in full: neither a known service with an unknown method nor a service
  // name alone finds a route.
  EXPECT_EQ(GetRoute("ObjectService.Nope"), nullptr);
  EXPECT_EQ(GetRoute("ObjectService"), nullptr);
}

// Checks that a parameter value cannot change the shape of a path: whatever it contains, it fills
// exactly one segment or the build is refused.
TEST(RouteTableTest, PathValuesStayOneSegmentAndMissingOnesStayPlaceholders) {
  const auto* route = GetRoute("WorkspaceGroupService.RemoveMember");
  ASSERT_NE(route, nullptr);
  // The pattern has no {extra}, so that entry is dropped without an error.
  auto full = BuildPath(*route, {{"workspace_id", "W"}, {"group_id", "G"}, {"user_id", "U"}, {"extra", "x"}});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, "/grpc-api/v1/workspaces/W/groups/G/members/U");
  // Separators inside values are percent-encoded: "/" becomes %2F, the space %20, "?" %3F and "#"
  // %23. The dots stay as they are, harmless between encoded slashes. With user_id left out, its
  // placeholder stays and its braces turn into %7B and %7D.
  auto crafted = BuildPath(*route, {{"workspace_id", "W/../../x"}, {"group_id", "a b?c#d"}});
  ASSERT_TRUE(crafted.ok());
  EXPECT_EQ(*crafted, "/grpc-api/v1/workspaces/W%2F..%2F..%2Fx/groups/a%20b%3Fc%23d/members/%7Buser_id%7D");
  // Encoding cannot help with these values: an empty one would leave no segment, and dots are not
  // escaped, so "." and ".." would still be read as path steps. The missing group_id and user_id
  // are not the cause of the refusal, since the call above leaves out user_id and succeeds.
  for (const char* bad : {"", ".", ".."}) {
    auto refused = BuildPath(*route, {{"workspace_id", bad}});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().Code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  // Parameters after the ";" do not count, and plain octet-stream is taken as protobuf. The
  // comparison is exact otherwise: the "x-" name and the capitalised spelling both fail.
  EXPECT_TRUE(IsProtobufContentType("application/protobuf; charset=utf-8"));
  EXPECT_TRUE(IsProtobufContentType("application/octet-stream"));
  EXPECT_FALSE(IsProtobufContentType("application/x-protobuf"));
  EXPECT_FALSE(IsProtobufContentType("Application/Protobuf"));
}

// Gives each test a backend with a signed-in session and a fresh REST client, so that client
// options set by one test do not reach the next.
class RestTest : public testing::BackendTest {
 protected:
  RestTest() : BackendTest("Gateway") {}
  // The base class goes first here and last in TearDown, so the client is reset while the backend
  // fixture is still in place.
  void SetUp() override {
    BackendTest::SetUp();
    ResetRESTClientForTesting();
  }
  void TearDown() override {
    ResetRESTClientForTesting();
    SetTestRootCertificate("");
    BackendTest::TearDown();
  }

  // Sends WorkspaceService.Get for the fixture's workspace. Non-empty params replace the path
  // values but not the body, which keeps ws_, so a test can name a different workspace in the path
  // alone.
  srvc::base::Status GetWorkspace(const session::Session& s, core::GetWorkspaceResponse* reply,
                                  const PathParams& params = {}) {
    core::GetWorkspaceRequest req;
    req.set_workspace_id(ws_);
    // An empty map selects the default path value. A request without any path value therefore has
    // to call DoRequest directly, as the base URL test does.
    return GetRESTClient()->DoRequest(srvc::base::Context::Background(), s, "WorkspaceService.Get",
                                      params.empty() ? PathParams{{"workspace_id", ws_}} : params, &req, reply);
  }
};

// Sends three requests first and inspects them afterwards. The indexes into HttpRequests() follow
// the order sent: 0 is Get, 1 is List and 2 is RevokeToken.
TEST_F(RestTest, TheRequestAsTheGatewayReceivesIt) {
  core::GetWorkspaceResponse reply;
  ASSERT_TRUE(GetWorkspace(session_, &reply).ok());
  // The name is the one that the fixture's constructor hands to the base class.
  EXPECT_EQ(reply.workspace().name(), "Gateway");

  core::ListWorkspacesResponse list;
  // A null context and a null request message are both accepted; this route is a GET without path
  // values.
  ASSERT_TRUE(GetRESTClient()->DoRequest(nullptr, session_, "WorkspaceService.List", {}, nullptr, &list).ok());
  EXPECT_GE(list.workspaces_size(), 1);

  // DELETE carries its body too; the name stays one segment.
  core::RevokeWorkspaceTokenRequest revoke;
  // The test creates no token of this name, so the outcome of the call is discarded. What matters
  // is how the request arrives.
  revoke.set_workspace_id(ws_);
  revoke.set_name("ci/token");
  (void)GetRESTClient()->DoRequest(nullptr, session_, "WorkspaceService.RevokeToken",
                                   {{"workspace_id", ws_}, {"name", "ci/token"}}, &revoke, nullptr);

  auto requests = backend_.HttpRequests();
  // Also shows that none of the three was sent twice. It must be an ASSERT, as the lines below
  // index the vector.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "DELETE");
  // The slash in "ci/token" is encoded in the path, while the body checked below holds the name
  // unencoded.
  EXPECT_EQ(requests[2].target, "/grpc-api/v1/workspaces/" + ws_ + "/tokens/ci%2Ftoken");
  // The body is the bare protobuf encoding, with no length prefix or other framing, so its size
  // equals that of the serialised message.
  EXPECT_EQ(requests[2].body_size, revoke.ByteSizeLong());
  // HttpRequests() shows the raw HTTP side; Calls() shows the same request after decoding, filed
  // under its gRPC name and not under its REST path.
  auto revoked = backend_.Calls().Calls("/core.WorkspaceService/RevokeToken");
  ASSERT_EQ(revoked.size(), 1u);
  ASSERT_NE(revoked[0].RequestAs<core::RevokeWorkspaceTokenRequest>(), nullptr);
  EXPECT_EQ(revoked[0].RequestAs<core::RevokeWorkspaceTokenRequest>()->name(), "ci/token");
  // Rebuilds the message that GetWorkspace sent, to have its encoded size to compare with.
  core::GetWorkspaceRequest sent;
  sent.set_workspace_id(ws_);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/grpc-api/v1/workspaces/" + ws_);
  EXPECT_EQ(requests[0].body_size, sent.ByteSizeLong());
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/grpc-api/v1/workspaces");
  // These headers are the same for all three requests, including the GET that has no message to
  // send. The names are looked up in lower case.
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), backend_.User().token);  // as stored, no "Bearer"
    EXPECT_EQ(r.headers.at("grpc-metadata-qv-client-id"), session::ClientID());
    EXPECT_EQ(r.headers.at("content-type"), "application/protobuf");
    EXPECT_EQ(r.headers.at("accept"), "application/protobuf");
  }
  auto calls = backend_.Calls().Calls("/core.WorkspaceService/Get");
  ASSERT_EQ(calls.size(), 1u);
  // Tells this call apart from one that arrived over another transport under the same gRPC name.
  EXPECT_EQ(calls[0].transport, "rest");
  ASSERT_NE(calls[0].RequestAs<core::GetWorkspaceRequest>(), nullptr);
  EXPECT_EQ(calls[0].RequestAs<core::GetWorkspaceRequest>()->workspace_id(), ws_);
}

// Covers how the reply's content type selects the decoder and what a failed decode looks like to
// the caller. In the failing cases the HTTP status is 200, yet the result is INTERNAL.
TEST_F(RestTest, ReplyFormsAndUndecodableReplies) {
  // The same workspace must come out of all three forms: JSON, and protobuf under either of its
  // two accepted content types.
  for (auto form : {standin::backend::RestReplyForm::kPlainJson, standin::backend::RestReplyForm::kOctetStream,
                    standin::backend::RestReplyForm::kProtobuf}) {
    backend_.SetRestReplyForm(form);
    core::GetWorkspaceResponse reply;
    auto st = GetWorkspace(session_, &reply);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(reply.workspace().id(), ws_);
  }
  // Protobuf under another name is read as JSON, and fails.
  backend_.SetRestReplyForm(standin::backend::RestReplyForm::kXProtobuf);
  core::GetWorkspaceResponse reply;
  auto x = GetWorkspace(session_, &reply);
  ASSERT_FALSE(x.ok());
  EXPECT_EQ(x.error().Code(), grpc::StatusCode::INTERNAL);
  // rfind with position 0 can match only at the start, so this is a "starts with" check. The rest
  // of the text comes from the decoder and is left open. The same idiom is used further down.
  EXPECT_EQ(x.error().Text().rfind("failed to decode response: ", 0), 0u) << x.error().Text();
  backend_.SetRestReplyForm(standin::backend::RestReplyForm::kProtobuf);

  // One raw reply and the error it must lead to. The empty body appears twice because the formats
  // differ: zero bytes are a valid protobuf message with all fields at their defaults, but they
  // are not a JSON document.
  struct Page {
    // More than a label: the loop compares it with "quoted integer" to choose the method, so
    // renaming that row would send it to IsAlive.
    const char* name;
    std::string body;
    std::string content_type;
    std::string error;  // empty: success with an empty reply
  } pages[] = {
      {"empty protobuf", "", "application/protobuf", ""},
      {"empty json", "", "application/json", "empty response body"},
      {"broken protobuf", "\xff\xff", "application/protobuf",
       "failed to decode protobuf response: cannot parse core.IsAliveResponse (body: ffff)"},
      {"quoted integer", R"({"apiVersion":"6"})", "application/json", "failed to decode response: "},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    // Replaces the backend's own answer with a literal body and content type, which lets a row
    // send bytes that no real reply would hold.
    standin::backend::Fault page;
    page.http_status = 200;
    page.http_body = p.body;
    page.http_content_type = p.content_type;
    const bool version = std::string(p.name) == "quoted integer";
    // Faults are planned under the gRPC name even for the REST transport, whereas DoRequest below
    // takes the dotted key. The two must name the same method or the fault does not apply to the
    // call.
    const char* key = version ? "/core.HealthService/GetVersion" : "/core.HealthService/IsAlive";
    backend_.Faults().Plan(standin::backend::Transport::kRest, key, page);
    core::IsAliveResponse alive;
    core::GetVersionResponse ver;
    // One branch needs the cast because pointers to two different message classes have no common
    // type in a conditional expression; the other then converts by itself.
    google::protobuf::Message* target = version ? static_cast<google::protobuf::Message*>(&ver) : &alive;
    auto st = GetRESTClient()->DoRequest(
        nullptr, session_, version ? "HealthService.GetVersion" : "HealthService.IsAlive", {}, nullptr, target);
    if (p.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code(), grpc::StatusCode::INTERNAL);
    // A prefix match again. For the broken protobuf row it includes the body in hex, so the two
    // 0xff bytes show up as "ffff".
    EXPECT_EQ(st.error().Text().rfind(p.error, 0), 0u) << st.error().Text();
  }
  // Names match in any letter case, but a lower-camel-case name is another
  // name ("ownerId" is not "owner_id") and is ignored.
  standin::backend::Fault camel;
  camel.http_status = 200;
  camel.http_body = R"({"Workspace":{"ID":"w-1","ownerId":"o-1","NAME":"n"}})";
  camel.http_content_type = "application/json";
  backend_.Faults().Plan(standin::backend::Transport::kRest, "/core.WorkspaceService/Get", camel);
  core::GetWorkspaceResponse named;
  auto st = GetWorkspace(session_, &named);
  // An unmatched name does not fail the decode; the names around it are still filled in.
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(named.workspace().id(), "w-1");
  EXPECT_EQ(named.workspace().name(), "n");
  EXPECT_EQ(named.workspace().owner_id(), "");
}

// An error status is an answer, so it is passed on at once; the next test covers the connection
// that breaks before an answer, which does lead to another attempt.
TEST_F(RestTest, StatusesAreMappedAndNotRetried) {
  backend_.Faults().FailNext(standin::backend::Transport::kRest, "/core.WorkspaceService/Get",
                             grpc::Status(grpc::StatusCode::UNAVAILABLE, "overloaded"));
  core::GetWorkspaceResponse reply;
  auto st = GetWorkspace(session_, &reply);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToStatus().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The backend's own message follows the "err_backend:" prefix, which marks the failure as one
  // that the backend reported.
  EXPECT_EQ(st.error().ToStatus().error_message(), "err_backend:overloaded");
  // One request in total, although UNAVAILABLE might look like a reason to try again.
  EXPECT_EQ(backend_.HttpRequests().size(), 1u);

  // The path names another workspace than the body does. The exact code is left open; the call
  // must fail and carry the prefix.
  auto denied = GetWorkspace(session_, &reply, {{"workspace_id", "00000000-0000-4000-8000-00000000dead"}});
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().ToStatus().error_code(), grpc::StatusCode::OK);
  EXPECT_EQ(denied.error().ToStatus().error_message().rfind("err_backend:", 0), 0u);
}

// A delete that the backend applied but whose connection was reset before
// the answer: the client sends it again, the backend refuses it as one of a
// record it does not hold, and the failure says that the first attempt may
// have been applied. A refusal of a request sent once says nothing of it.
TEST_F(RestTest, ARefusalOfARequestSentAgainSaysTheFirstAttemptMayHaveBeenApplied) {
  // Replaces the client made in SetUp with one that waits a single millisecond between attempts,
  // so the test does not sit through the normal delay.
  ResetRESTClientForTesting(HttpClientOptions{.retry_wait_min = std::chrono::milliseconds(1),
                                              .retry_wait_max = std::chrono::milliseconds(1)});
  core::Object object;
  object.set_id("6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f");
  object.set_kind("note");
  // The object is created on the backend directly and by another user, so the client under test
  // has sent nothing before the delete.
  ASSERT_TRUE(backend_.AnotherUser().CreateObject(ws_, object).ok());
  core::UpdateObjectsRequest req;
  req.set_workspace_id(ws_);
  core::DeleteObjectCommand del;
  del.set_object_id(object.id());
  // Commands are packed into Any messages, so one request can hold commands of different types.
  req.add_commands()->PackFrom(del);
  // Both calls send the same req unchanged, which makes the planned fault the difference between
  // them. The route has no placeholders, hence the empty parameter map.
  auto send = [&] {
    core::UpdateObjectsResponse reply;
    return GetRESTClient()->DoRequest(srvc::base::Context::Background(), session_, "ObjectService.Update", {}, &req,
                                      &reply);
  };
  standin::backend::Fault reset;
  reset.reset = true;
  backend_.Faults().Plan(standin::backend::Transport::kRest, "/core.ObjectService/Update", reset);
  auto again = send();
  ASSERT_FALSE(again.ok());
  // This code belongs to the second attempt. The first one had already deleted the object, so the
  // repeat finds nothing to delete.
  EXPECT_EQ(again.error().Code(), grpc::StatusCode::NOT_FOUND);
  const std::string text = again.error().ToStatus().error_message();
  EXPECT_EQ(text.rfind("err_backend:", 0), 0u) << text;
  EXPECT_NE(text.find(kEarlierAttemptNote), std::string::npos) << text;
  // Confirms that the attempt that was cut off did take effect, which is the case the note exists
  // for.
  EXPECT_TRUE(backend_.Data().FindObject(ws_, object.id())->deleted());

  // No fault is planned now, so the request goes out once. The code is NOT_FOUND as before, but
  // the note must be absent because there was no earlier attempt.
  auto once = send();
  ASSERT_FALSE(once.ok());
  EXPECT_EQ(once.error().Code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(once.error().ToStatus().error_message().find(kEarlierAttemptNote), std::string::npos);
}

TEST_F(RestTest, BaseUrlRulesTokenAndUnknownRoutes) {
  core::GetWorkspaceResponse reply;
  // A path in the base is dropped, its query kept.
  session::Session with_path = session_;
  with_path.API = backend_.HttpUrl() + "/some/base?tenant=7";
  // The token is kept in SessionData, apart from the Session value, so the altered session is
  // given one before it is used.
  session::Sessions().Update(with_path, [&](session::SessionData& d) { d.Token = backend_.User().token; });
  ASSERT_TRUE(GetWorkspace(with_path, &reply).ok());
  EXPECT_EQ(backend_.HttpRequests().back().target, "/grpc-api/v1/workspaces/" + ws_ + "?tenant=7");

  // A missing parameter stays a placeholder in the request line.
  auto missing = GetRESTClient()->DoRequest(nullptr, session_, "WorkspaceService.Get", {}, nullptr, nullptr);
  // The client does not stop the request for the missing value; it goes out with the encoded
  // placeholder, and the failure comes back as the result.
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(backend_.HttpRequests().back().target, "/grpc-api/v1/workspaces/%7Bworkspace_id%7D");

  auto unknown = GetRESTClient()->DoRequest(nullptr, session_, "ObjectService.Teleport", {}, nullptr, nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Code(), grpc::StatusCode::NOT_FOUND);
  // The error names the key as given, which points at the caller's mistake.
  EXPECT_EQ(unknown.error().Text(), "unknown route: ObjectService.Teleport");

  // Taken before the call so that the comparison at the end proves that a session without a token
  // fails before anything is sent.
  const size_t sent = backend_.HttpRequests().size();
  session::Session stranger{"c", backend_.HttpUrl(), "", "stranger@example.com"};
  auto none = GetRESTClient()->DoRequest(nullptr, stranger, "WorkspaceService.List", {}, nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "err_token_not_set");
  EXPECT_EQ(backend_.HttpRequests().size(), sent);
}

// Uses its own TLS backend and not the fixture, so it has to set up and undo the process-wide
// certificate and client itself.
TEST(RestTlsTest, ABaseWithoutSchemeIsHttps) {
  standin::backend::Backend backend(standin::backend::BackendOptions{.tls = true});
  ASSERT_TRUE(backend.Start().ok());
  // The certificate is set before the reset, so that the client used below is created with it
  // already in place.
  SetTestRootCertificate(backend.Tls()->cert_pem);
  ResetRESTClientForTesting();
  const std::string https = backend.HttpUrl();
  ASSERT_EQ(https.rfind("https://", 0), 0u);
  session::Session s{"c", https.substr(8), "", "tls-rest@example.com"};
  session::Sessions().Update(s, [&](session::SessionData& d) { d.Token = backend.User().token; });
  core::ListWorkspacesResponse list;
  auto st = GetRESTClient()->DoRequest(nullptr, s, "WorkspaceService.List", {}, nullptr, &list);
  // Both globals are restored before the result is asserted: a failing ASSERT leaves the test at
  // once and would otherwise pass them on to later tests.
  SetTestRootCertificate("");
  ResetRESTClientForTesting();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(backend.Calls().Count("/core.WorkspaceService/List"), 1u);
}

}  // namespace
}  // namespace mirr::web_client
