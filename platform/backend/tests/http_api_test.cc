// The backend's HTTP face: REST gateway, WebSocket streams, account API,
// transport faults, expiring tokens and the controls, each used the way a
// client would use it.
#include "standin/backend/backend.h"

#include "core/changes.grpc.pb.h"
#include "core/objects.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"
#include "srvc/base/testing/child_sanitizer_logs.h"
#include "srvc/base/testing/temp_dir.h"
#include "srvc/pb/json.h"
#include "standin/backend/ids.h"
#include "test_client.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <csignal>
#include <thread>

namespace standin::backend {
namespace {

using grpc::StatusCode;
using nlohmann::json;
using ::standin::backend::testing::Ctx;
using ::standin::backend::testing::Dial;
using ::standin::backend::testing::HttpDo;
using ::standin::backend::testing::HttpReply;
using ::standin::backend::testing::WsClient;

// The tests look reply headers up in lower case, so this name is written that way, like
// "content-type" and "etag" below.
constexpr const char* kVersionHeader = "vnd.quorvane.app-api-version";
// Upper bound for the waits on the listener count. Those waits return on a count instead of
// sleeping, so the limit matters just when a stream fails to register or to go away.
constexpr auto kWait = std::chrono::seconds(10);

// Applied to UUIDs, this changes the hex letters and leaves digits and dashes alone, so the result
// names the same id in another spelling. The cast to unsigned char is needed because std::toupper
// is undefined for a negative char.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Update requests carry their commands as Any. PackFrom stores the message type's name beside the
// bytes, and that name is what lets the receiver tell a create from a move.
google::protobuf::Any Packed(const google::protobuf::Message& m) {
  google::protobuf::Any any;
  any.PackFrom(m);
  return any;
}

// Adds a client's ways in to the backend_ and ws_ of the base class: REST with the raw token,
// WebSocket with the token in the handshake, and direct calls on the backend's state through As(),
// which the tests use to prepare data without going through the transport under test.
class HttpApiTest : public testing::SharedWorkspaceTest {
 protected:
  // The path must begin with a slash, as it is appended to the base URL unchanged.
  std::string Url(const std::string& path) const { return backend_.HttpUrl() + path; }

  // One gateway call as a REST client makes it: the binary request as body,
  // the raw token as "Authorization".
  HttpReply Rest(const std::string& verb, const std::string& path, const google::protobuf::Message& req,
                 const std::string& token) {
    // The "Grpc-Metadata-" prefix marks a header to be passed on as call metadata. The call log
    // then holds it without the prefix, as "qv-client-id".
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/protobuf"},
                                                                {"Accept", "application/protobuf"},
                                                                {"Grpc-Metadata-Qv-Client-Id", "rest-client"}};
    // An empty token means no Authorization header at all, which is a different case from a header
    // with a bad value.
    if (!token.empty()) headers.emplace_back("Authorization", token);
    // A request with no fields set serializes to zero bytes. A test that passes a default-built
    // message therefore sends an empty body, and the ids can come from the path alone.
    return HttpDo(verb, Url(path), req.SerializeAsString(), headers);
  }

  // Creates the object directly in the backend's state, so the call log gains no Update entry: the
  // first test counts one Update after this helper and one REST write. A failure is recorded
  // without stopping the test, and the caller then gets a default object with an empty id. With
  // the default id argument, callers take the id from the returned object.
  core::Object CreateObject(const std::string& resource, const std::string& id = "") {
    core::CreateObjectCommand cmd;
    cmd.mutable_object()->set_id(id);
    cmd.mutable_object()->set_kind("file.1");
    cmd.mutable_object()->set_resource(resource);
    auto created = backend_.As(backend_.User()).CreateObject(ws_, cmd.object());
    EXPECT_TRUE(created.ok());
    return created.ok() ? *created : core::Object();
  }

  // Opens a stream with the request as JSON in the query string, because a WebSocket handshake is
  // a GET without a message body. Returns null when the handshake is refused, with the HTTP status
  // in *status, so callers check the pointer before they read frames.
  std::unique_ptr<WsClient> OpenWs(const std::string& path, const google::protobuf::Message& req,
                                   const std::string& token, int* status) {
    auto text = srvc::pb::EncodePlainJson(req);
    EXPECT_TRUE(text.ok());
    // The JSON holds quotes and braces, which cannot stand unescaped in a query string.
    std::string url = Url(path) + "?request=" + PercentEncode(*text);
    std::vector<std::pair<std::string, std::string>> headers = {{"Grpc-Metadata-Qv-Client-Id", "ws-client"}};
    // The token travels as the second entry of the subprotocol list, after "Bearer". The backend
    // logs it as plain "authorization" metadata without that word.
    if (!token.empty()) headers.emplace_back("Sec-WebSocket-Protocol", "Bearer, " + token);
    return WsClient::Connect(url, headers, status);
  }

  // Names the workspace and sets no filter, so the stream is expected to return whatever objects
  // the test created there.
  core::SearchStreamObjectsRequest SearchAll() const {
    core::SearchStreamObjectsRequest req;
    req.set_workspace_id(ws_);
    return req;
  }
};

// The object ids in result frames; fails the test on a frame that is not one.
std::vector<std::string> ResultIds(const std::vector<WsClient::Frame>& frames) {
  // Unwraps the "result" member of each frame and flattens the objects of all frames into one list
  // in arrival order, so that callers can compare the list with creation order. An error frame has
  // no "result", and at() throws on it.
  std::vector<std::string> ids;
  for (const auto& f : frames) {
    auto j = json::parse(f.data);
    core::SearchObjectsMessage msg;
    // The member is turned back into text because the protobuf parser reads strings. Inside it,
    // each Any names its type under "@type", which must be a message type linked into this test.
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(j.at("result").dump(), &msg).ok()) << f.data;
    for (const auto& any : msg.objects()) {
      core::Object o;
      EXPECT_TRUE(any.UnpackTo(&o));
      ids.push_back(o.id());
    }
  }
  return ids;
}

TEST_F(HttpApiTest, GatewayServesTheSameStateAsGrpc) {
  const std::string token = backend_.User().token;
  core::Object made = CreateObject("/a.txt");

  // A path binding fills the request field, also in another letter case.
  HttpReply got = Rest("POST", "/grpc-api/v1/workspaces/" + Upper(ws_), core::GetWorkspaceRequest(), token);
  // The body is empty, so the workspace id can only have come from the path. The reply is compared
  // with ws_ itself further down, which shows that the upper-case spelling is not echoed back.
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers["content-type"], "application/protobuf");
  EXPECT_EQ(got.headers[kVersionHeader], "6");
  core::GetWorkspaceResponse ws;
  ASSERT_TRUE(ws.ParseFromString(got.body));
  EXPECT_EQ(ws.workspace().id(), ws_);

  // A write over REST is seen by a search over REST; GET routes take a body too.
  core::UpdateObjectsRequest update;
  update.set_workspace_id(ws_);
  core::SetObjectResourceCommand move;
  // The move refers to the object by id, so the search below must find a single object, now at
  // "/b.txt", and not a second one beside "/a.txt".
  move.set_object_id(made.id());
  move.set_resource("/b.txt");
  *update.add_commands() = Packed(move);
  ASSERT_EQ(Rest("PUT", "/grpc-api/v1/objects", update, token).status, 200);
  core::SearchObjectsRequest search;
  search.set_workspace_id(ws_);
  HttpReply found = Rest("POST", "/grpc-api/v1/objects/search", search, token);
  core::SearchObjectsResponse objects;
  ASSERT_TRUE(objects.ParseFromString(found.body));
  ASSERT_EQ(objects.objects_size(), 1);
  EXPECT_EQ(objects.objects(0).resource(), "/b.txt");
  core::ListWorkspacesResponse listed;
  ASSERT_TRUE(
      listed.ParseFromString(Rest("GET", "/grpc-api/v1/workspaces", core::ListWorkspacesRequest(), token).body));
  EXPECT_EQ(listed.workspaces_size(), 1);

  // Bindings are percent-decoded: a token name with a space and a slash.
  core::CreateWorkspaceTokenRequest token_req;
  // The slash is the hard part of this name: unescaped in a path it would start another segment.
  token_req.set_name("ci bot/1");
  token_req.set_workspace_level(core::AccessRule::READER);
  ASSERT_EQ(Rest("POST", "/grpc-api/v1/workspaces/" + ws_ + "/tokens/create", token_req, token).status, 200);
  // The path has to be split into segments before it is decoded. "ci%20bot%2F1" is one segment and
  // becomes "ci bot/1"; decoded first, it would become two segments and no longer fit the token's
  // route. The body is empty, so the name comes from the path.
  EXPECT_EQ(Rest("DELETE", "/grpc-api/v1/workspaces/" + ws_ + "/tokens/ci%20bot%2F1",
                 core::RevokeWorkspaceTokenRequest(), token)
                .status,
            200);
  auto revoked = backend_.Calls().Calls("/core.WorkspaceService/RevokeToken");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].code, StatusCode::OK);

  // The HTTP listener stops and comes back on the same port.
  const std::string base = backend_.HttpUrl();
  // The URL was saved before the stop so that the same address can be tried while the listener is
  // down and again after the restart.
  backend_.StopHttp();
  // With nothing listening the connection itself fails, which HttpDo reports by throwing, not
  // through a status.
  EXPECT_ANY_THROW(HttpDo("GET", base + "/grpc-api/v1/version"));
  ASSERT_TRUE(backend_.StartHttp().ok());
  EXPECT_EQ(backend_.HttpUrl(), base);
  // The version route needs no token, so this checks the listener and nothing else.
  EXPECT_EQ(HttpDo("GET", base + "/grpc-api/v1/version").status, 200);

  // The call log tells the transport and keeps the raw token.
  auto calls = backend_.Calls().Calls("/core.ObjectService/Update");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].transport, "rest");
  EXPECT_EQ(calls[0].Metadata("authorization"), token);
  EXPECT_EQ(calls[0].Metadata("qv-client-id"), "rest-client");
  EXPECT_EQ(calls[0].user_id, backend_.User().user_id);
}

TEST_F(HttpApiTest, GatewayStatusesCarryAMessage) {
  const std::string token = backend_.User().token;
  // Planned before the loop and meant for the "planned status" row, the only row that calls this
  // method. UNAVAILABLE reaches a REST client as 503.
  backend_.Faults().FailNext(Transport::kRest, "/core.EventService/Search",
                             grpc::Status(StatusCode::UNAVAILABLE, "planned outage"));
  core::SearchEventsRequest events;
  events.set_workspace_id(ws_);
  // The message is a substring that the reply's "message" must contain. An empty one matches any
  // text, which suits rows where just the status matters.
  struct Case {
    std::string name, verb, path;
    std::string body;
    std::string token;
    int status;
    std::string message;
  };
  // The gateway takes the whole Authorization value as the token. "Bearer " plus a good token is
  // thus an unknown token and answers "invalid token", while no header answers "missing
  // authorization token". The three 0xff bytes start a varint that never ends, so they cannot
  // parse as a protobuf message. The admin path is a known route this backend does not implement,
  // hence 501 and not 404.
  const Case cases[] = {
      {"no token", "POST", "/grpc-api/v1/objects/search", "", "", 401, "missing authorization token"},
      {"bearer form", "POST", "/grpc-api/v1/objects/search", "", "Bearer " + token, 401, "invalid token"},
      {"unknown workspace", "POST", "/grpc-api/v1/workspaces/" + NewUuid(), "", token, 404, ""},
      {"planned status", "POST", "/grpc-api/v1/events/search", events.SerializeAsString(), token, 503,
       "planned outage"},
      {"not wire form", "POST", "/grpc-api/v1/objects/search", "\xff\xff\xff", token, 400, "invalid request body"},
      {"not served here", "POST", "/grpc-api/v1/admin/cleanup", "", token, 501, ""},
      {"wrong verb", "GET", "/grpc-api/v1/objects/search", "", token, 405, ""},
      {"stream without upgrade", "GET", "/grpc-api/v1/objects/search-stream", "", token, 400, "WebSocket only"},
      {"version is open", "GET", "/grpc-api/v1/version", "", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/protobuf"}};
    if (!c.token.empty()) headers.emplace_back("Authorization", c.token);
    HttpReply r = HttpDo(c.verb, Url(c.path), c.body, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 405) continue;  // the router's own answer, before any method
    // The version header is expected on errors as well as on success, so it is checked before the
    // 200 row leaves the loop.
    EXPECT_EQ(r.headers[kVersionHeader], "6");
    if (c.status == 200) continue;
    // With exceptions turned off, a body that is not JSON gives a discarded value. The assertion
    // below then fails and prints the body, where a throw would hide it.
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_NE(body.value("message", "").find(c.message), std::string::npos) << r.body;
  }
}

TEST_F(HttpApiTest, ReplyFormsAndHeaderFaults) {
  const std::string token = backend_.User().token;
  // One object keeps the replies from being empty. An empty reply is zero bytes in binary form,
  // and parsing that would succeed without proving anything.
  CreateObject("/x");
  core::SearchObjectsRequest search;
  search.set_workspace_id(ws_);
  struct Form {
    RestReplyForm form;
    std::string content_type;
  };
  // Rest() sends the same Accept header in each round, so the content type follows the backend's
  // setting and not the client's wish. The three binary forms differ in their label alone; their
  // bodies parse the same way.
  for (const Form& f : {Form{RestReplyForm::kProtobuf, "application/protobuf"},
                        Form{RestReplyForm::kOctetStream, "application/octet-stream"},
                        Form{RestReplyForm::kXProtobuf, "application/x-protobuf"},
                        Form{RestReplyForm::kPlainJson, "application/json"}}) {
    SCOPED_TRACE(f.content_type);
    backend_.SetRestReplyForm(f.form);
    HttpReply r = Rest("POST", "/grpc-api/v1/objects/search", search, token);
    EXPECT_EQ(r.headers["content-type"], f.content_type);
    core::SearchObjectsResponse out;
    if (f.form == RestReplyForm::kPlainJson) {
      ASSERT_TRUE(srvc::pb::DecodePlainJson(r.body, &out).ok()) << r.body;
    } else {
      ASSERT_TRUE(out.ParseFromString(r.body));
    }
    EXPECT_EQ(out.objects_size(), 1);
  }
  // The form is a setting of the backend and outlives the loop, so it is put back before the later
  // checks.
  backend_.SetRestReplyForm(RestReplyForm::kProtobuf);

  // Latency planned for the REST side only.
  backend_.Faults().SetLatency(Transport::kRest, "/core.ObjectService/Search", std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Rest("POST", "/grpc-api/v1/objects/search", search, token).status, 200);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // Asked without a transport, the plan reads 0 ms, so the delay set for REST has not spread
  // beyond it.
  EXPECT_EQ(backend_.Faults().Latency("/core.ObjectService/Search").count(), 0);
  backend_.Faults().SetLatency(Transport::kRest, "/core.ObjectService/Search", std::chrono::milliseconds(0));

  struct HeaderCase {
    Fault::Version version;
    const char* header;  // nullptr: absent
  };
  // Each round plans one fault that sets both the status and the version header, and the single
  // request after it uses the fault up. "7" is one above the 6 that the backend normally
  // announces.
  for (const HeaderCase& c : {HeaderCase{Fault::Version::kMissing, nullptr},
                              HeaderCase{Fault::Version::kGarbage, "six"}, HeaderCase{Fault::Version::kTooNew, "7"}}) {
    Fault fault;
    fault.version = c.version;
    fault.status = grpc::Status(StatusCode::UNAUTHENTICATED, "who are you");
    backend_.Faults().Plan(Transport::kRest, "/core.ObjectService/Search", fault);
    HttpReply r = Rest("POST", "/grpc-api/v1/objects/search", search, token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.count(kVersionHeader), c.header ? 1u : 0u);
    if (c.header) {
      EXPECT_EQ(r.headers[kVersionHeader], c.header);
    }
  }

  // An exact error page, and a reset, planned for every transport.
  Fault page;
  // With http_status set, the reply is this page as given: the body is not wrapped in the JSON
  // error form that planned gRPC statuses get.
  page.http_status = 502;
  page.http_body = "<html>bad gateway</html>";
  page.http_content_type = "text/html";
  backend_.Faults().Plan(Transport::kAny, "*", page);
  HttpReply r = Rest("POST", "/grpc-api/v1/objects/search", search, token);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "<html>bad gateway</html>");
  EXPECT_EQ(r.headers["content-type"], "text/html");
  Fault reset;
  reset.reset = true;
  backend_.Faults().Plan(Transport::kRest, "*", reset);
  // A reset breaks the connection before a reply arrives, so there is no status to compare and
  // HttpDo throws.
  EXPECT_ANY_THROW(Rest("POST", "/grpc-api/v1/objects/search", search, token));
  // Fired counts by transport and pattern together. The page above had the same "*" pattern but
  // was planned for any transport, so it is not counted here and the result is 1, not 2.
  EXPECT_EQ(backend_.Faults().Fired(Transport::kRest, "*"), 1);
  // The reset was used up by the call before, so the same request now succeeds.
  EXPECT_EQ(Rest("POST", "/grpc-api/v1/objects/search", search, token).status, 200);
}

TEST_F(HttpApiTest, SearchStreamOverWebSocket) {
  // One object for each frame makes the frame counts below exact: three objects give three result
  // frames, and a fault "after 2" comes after two objects.
  backend_.Data().SetStreamChunkSize(1);
  std::vector<std::string> made;
  // Creation order is kept, since the stream is expected to return the objects in that order.
  for (const char* r : {"/1", "/2", "/3"}) made.push_back(CreateObject(r).id());
  const std::string token = backend_.User().token;

  int status = 0;
  auto ws = OpenWs("/grpc-api/v1/objects/search-stream", SearchAll(), token, &status);
  ASSERT_NE(ws, nullptr) << status;
  auto frames = ws->ReadAll();
  EXPECT_EQ(ResultIds(frames), made);
  // Code 1000 is a normal WebSocket close.
  EXPECT_EQ(ws->close_code(), 1000);
  auto calls = backend_.Calls().Calls("/core.ObjectService/SearchStream");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].transport, "ws");
  EXPECT_EQ(calls[0].Metadata("authorization"), token);
  // The logged request is the one decoded from the query string, so the workspace id checked next
  // made the whole trip through JSON.
  ASSERT_NE(calls[0].RequestAs<core::SearchStreamObjectsRequest>(), nullptr);
  EXPECT_EQ(calls[0].RequestAs<core::SearchStreamObjectsRequest>()->workspace_id(), ws_);

  // The expected frames of a stream are the noise first, then the results, then at most one error
  // frame. For the noise case that is 2 + 3 + 0 = 5, and for the first error case 0 + 1 + 1 = 2.
  struct Case {
    std::string name;
    Fault fault;
    size_t results;
    std::vector<bool> extra_first;  // leading non-result frames: true text, false binary
    int close_code;
    int error_code;  // of a trailing error frame, -1 when none
  };
  Fault error_after_one;
  error_after_one.ws_after = 1;
  error_after_one.ws_error = grpc::Status(StatusCode::PERMISSION_DENIED, "no permissions");
  // Even an OK status produces an error frame, with code 0. That is why "no error frame" is
  // written as -1 in the table and not as 0.
  Fault code_zero;
  code_zero.ws_after = 2;
  code_zero.ws_error = grpc::Status(StatusCode::OK, "");
  Fault internal_close;
  internal_close.ws_after = 2;
  internal_close.ws_close_code = 1011;
  // Code 1006 is not sent on the wire. A client reports it when the connection ends without a
  // close frame, so planning it means dropping the connection, here before the first result.
  Fault dropped;
  dropped.ws_after = 0;
  dropped.ws_close_code = 1006;
  // The binary frame comes first and the garbage text second, which the table writes as {false,
  // true}. The stream then goes on to deliver its three results and a normal close.
  Fault noise;
  noise.ws_binary = true;
  noise.ws_garbage = true;
  noise.ws_ping = true;
  const Case cases[] = {
      {"error frame", error_after_one, 1, {}, 1000, 7},
      {"error frame with code 0", code_zero, 2, {}, 1000, 0},
      {"close 1011", internal_close, 2, {}, 1011, -1},
      {"dropped", dropped, 0, {}, 1006, -1},
      {"binary, garbage and a ping first", noise, 3, {false, true}, 1000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planned again in each round because one stream uses the fault up. It must be in place before
    // the handshake.
    backend_.Faults().Plan(Transport::kWs, "/core.ObjectService/SearchStream", c.fault);
    auto client = OpenWs("/grpc-api/v1/objects/search-stream", SearchAll(), token, &status);
    ASSERT_NE(client, nullptr) << status;
    auto got = client->ReadAll();
    // This has to stop the test on a mismatch, as the indexing and slicing below rely on the exact
    // count.
    ASSERT_EQ(got.size(), c.extra_first.size() + c.results + (c.error_code >= 0 ? 1 : 0));
    for (size_t i = 0; i < c.extra_first.size(); ++i) {
      EXPECT_EQ(got[i].text, c.extra_first[i]);
      EXPECT_TRUE(json::parse(got[i].data, nullptr, false).is_discarded());
    }
    std::vector<WsClient::Frame> results(got.begin() + c.extra_first.size(),
                                         got.begin() + c.extra_first.size() + c.results);
    // The stream must break off at the planned point without loss or reordering, so the ids
    // received are the first c.results of those created.
    EXPECT_EQ(ResultIds(results), std::vector<std::string>(made.begin(), made.begin() + c.results));
    if (c.error_code >= 0) {
      auto err = json::parse(got.back().data);
      EXPECT_EQ(err["error"]["code"], c.error_code);
    }
    EXPECT_EQ(client->close_code(), c.close_code);
    if (c.fault.ws_ping) {
      // A ping is a control frame: the client counts it separately and it takes no place in the
      // frame list.
      EXPECT_EQ(client->pings(), 1);
    }
  }

  // Refused handshakes.
  EXPECT_EQ(OpenWs("/grpc-api/v1/objects/search-stream", SearchAll(), "", &status), nullptr);
  EXPECT_EQ(status, 401);
  // A planned status fails the handshake itself, so the client sees HTTP 403 and no stream. The
  // same PERMISSION_DENIED given as ws_error above arrives inside an accepted stream, as a frame
  // with code 7.
  backend_.Faults().FailNext(Transport::kWs, "/core.ObjectService/SearchStream",
                             grpc::Status(StatusCode::PERMISSION_DENIED, "forbidden"));
  EXPECT_EQ(OpenWs("/grpc-api/v1/objects/search-stream", SearchAll(), token, &status), nullptr);
  EXPECT_EQ(status, 403);
}

TEST_F(HttpApiTest, ChangeStreamOverWebSocketEndsWhenAccessChanges) {
  // The listener is the second member and the changes are made by the first user, so the stream
  // shows that one member's change reaches another.
  const Identity other = backend_.OtherUser();
  int status = 0;
  auto ws = OpenWs("/grpc-api/v1/changes/listen", core::ChangeNotificationRequest(), other.token, &status);
  ASSERT_NE(ws, nullptr) << status;
  // The handshake can finish before the stream is registered for changes. Without this wait the
  // object could be created too early and its change would not reach the stream.
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  core::Object made = CreateObject("/seen");
  auto frame = ws->Read();
  ASSERT_TRUE(frame);
  core::ChangeNotificationMessage msg;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json::parse(frame->data).at("result").dump(), &msg).ok());
  ASSERT_GT(msg.changes_size(), 0);

  // Another level for the member ends its stream as forbidden.
  core::SetWorkspaceMemberLevelRequest level;
  level.set_workspace_id(ws_);
  level.set_user_id(other.user_id);
  level.set_level(core::AccessRule::READER);
  core::SetWorkspaceMemberLevelResponse set;
  ASSERT_TRUE(backend_.As(backend_.User()).Call(&State::SetWorkspaceMemberLevel, level, &set).ok());
  // Change frames may come before the error frame, so the stream is read to its end and only the
  // last frame is judged.
  std::optional<WsClient::Frame> last;
  while (auto f = ws->Read()) last = f;
  ASSERT_TRUE(last);
  EXPECT_EQ(json::parse(last->data)["error"]["code"], 7) << last->data;
  // Losing access ends the stream in an orderly way: the error frame with code 7 carries the
  // reason, and the close code stays 1000.
  EXPECT_EQ(ws->close_code(), 1000);

  // The control that cuts every open stream, over gRPC too. The ended
  // stream must be gone first, or it would be counted among the two below.
  ASSERT_TRUE(backend_.WaitForListenersAtMost(0, kWait));
  // The context is kept in a variable because the reader uses it for as long as the stream lives.
  auto grpc_ctx = Ctx(other.token);
  auto stub = core::ChangeNotificationService::NewStub(Dial(backend_.GrpcAddress()));
  auto reader = stub->Listen(grpc_ctx.get(), core::ChangeNotificationRequest());
  auto again = OpenWs("/grpc-api/v1/changes/listen", core::ChangeNotificationRequest(), other.token, &status);
  ASSERT_NE(again, nullptr);
  // Both streams must be registered before the cut, or it would end fewer than the two expected
  // below.
  ASSERT_TRUE(backend_.WaitForListeners(2, kWait));
  auto cut = HttpDo("POST", Url("/_standin/streams/cut"), R"({"code": 14, "message": "maintenance"})");
  EXPECT_EQ(json::parse(cut.body)["ended"], 2);
  core::ChangeNotificationMessage ignored;
  // Reads until the stream ends, as Finish gives the final status only once no messages are left
  // to read.
  while (reader->Read(&ignored)) {
  }
  grpc::Status ended = reader->Finish();
  EXPECT_EQ(ended.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(ended.error_message(), "maintenance");
  // Cleared so that the frame kept from the first stream cannot satisfy the assertion below.
  last.reset();
  while (auto f = again->Read()) last = f;
  ASSERT_TRUE(last);
  EXPECT_EQ(json::parse(last->data)["error"]["code"], 14);
}

// The cut that drops WebSocket change streams ends them without a close
// frame, as a lost connection would; gRPC streams end with the status.
TEST_F(HttpApiTest, ChangeStreamCutCanDropTheWebSocketConnection) {
  const Identity other = backend_.OtherUser();
  int status = 0;
  auto ws = OpenWs("/grpc-api/v1/changes/listen", core::ChangeNotificationRequest(), other.token, &status);
  ASSERT_NE(ws, nullptr) << status;
  auto grpc_ctx = Ctx(other.token);
  auto stub = core::ChangeNotificationService::NewStub(Dial(backend_.GrpcAddress()));
  auto reader = stub->Listen(grpc_ctx.get(), core::ChangeNotificationRequest());
  ASSERT_TRUE(backend_.WaitForListeners(2, kWait));
  // No code is given here, and the gRPC stream ends as UNAVAILABLE, which is therefore the default
  // of this control.
  auto cut = HttpDo("POST", Url("/_standin/streams/cut"), R"({"message": "gone", "drop": true})");
  EXPECT_EQ(json::parse(cut.body)["ended"], 2) << cut.body;
  // A dropped connection gives no reason: neither an error frame nor a close frame arrives, and
  // the client reports 1006.
  EXPECT_TRUE(ws->ReadAll().empty());
  EXPECT_EQ(ws->close_code(), 1006);
  core::ChangeNotificationMessage ignored;
  while (reader->Read(&ignored)) {
  }
  grpc::Status ended = reader->Finish();
  EXPECT_EQ(ended.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(ended.error_message(), "gone");
  // "drop" must be a JSON boolean. A string is refused with 400 instead of being read as true.
  EXPECT_EQ(HttpDo("POST", Url("/_standin/streams/cut"), R"({"drop": "yes"})").status, 400);
}

TEST_F(HttpApiTest, AccountApiRoundTrip) {
  const Identity me = backend_.User();
  // The account API wants the "Bearer" form that the gateway refuses, and takes the client id as a
  // plain header without the "Grpc-Metadata-" prefix.
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + me.token},
                                                                 {"Qv-Client-Id", "account-client"}};
  // A listener of a co-member sees the profile and avatar changes.
  int status = 0;
  // Opened before the profile is touched, so that both changes made below are sent to it. They are
  // read further down.
  auto ws =
      OpenWs("/grpc-api/v1/changes/listen", core::ChangeNotificationRequest(), backend_.OtherUser().token, &status);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));

  HttpReply user = HttpDo("GET", Url("/api/v1/account/user"), "", auth);
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(user.headers[kVersionHeader], "6");
  EXPECT_EQ(json::parse(user.body)["id"], me.user_id);
  EXPECT_EQ(json::parse(user.body)["email"], me.email);

  // The charset parameter is part of the case: the content type must be accepted with it.
  HttpReply profile =
      HttpDo("POST", Url("/api/v1/account/user/profile"),
             R"({"first_name":"Ada","last_name":"L","nickname":"ada","picture":""})",
             {{"Authorization", "Bearer " + me.token}, {"Content-Type", "application/json; charset=UTF-8"}});
  EXPECT_EQ(profile.status, 200) << profile.body;
  // The image bytes are the whole body, with no form encoding around them. The reply's URL is
  // complete and is fetched below without a token.
  HttpReply avatar = HttpDo("POST", Url("/api/v1/account/user/avatar"), "PNGDATA", auth);
  ASSERT_EQ(avatar.status, 200) << avatar.body;
  std::string url = json::parse(avatar.body)["url"];
  EXPECT_EQ(HttpDo("GET", url).body, "PNGDATA");
  auto now = json::parse(HttpDo("GET", Url("/api/v1/account/user"), "", auth).body);
  EXPECT_EQ(now["profile"]["first_name"], "Ada");
  // The profile call had set the picture to an empty string, so this URL shows that the later
  // avatar upload filled it in.
  EXPECT_EQ(now["profile"]["picture"], url);
  // The profile call and the avatar upload cause one change each. They may share a frame or come
  // among other changes, so the loop counts matching changes, not frames, until it has two.
  int profile_changes = 0;
  while (profile_changes < 2) {
    auto f = ws->Read();
    ASSERT_TRUE(f);
    core::ChangeNotificationMessage msg;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json::parse(f->data).at("result").dump(), &msg).ok());
    for (const auto& c : msg.changes()) profile_changes += c.Is<core::UserProfileChangeNotification>() ? 1 : 0;
  }

  auto access = json::parse(HttpDo("GET", Url("/api/v1/account/access"), "", auth).body);
  EXPECT_EQ(access["user_pass"]["user"]["id"], me.user_id);
  EXPECT_EQ(access["client_id"], "account-client");

  // An invite, listed, then accepted by its workspace id in upper case.
  Identity guest = backend_.AddUser("guest@standin.test");
  core::AddWorkspaceInviteRequest invite;
  invite.set_workspace_id(ws_);
  invite.set_email(guest.email);
  invite.set_level(core::AccessRule::WRITER);
  core::AddWorkspaceInviteResponse invited;
  ASSERT_TRUE(backend_.As(me).Call(&State::AddWorkspaceInvite, invite, &invited).ok());
  const std::vector<std::pair<std::string, std::string>> guest_auth = {{"Authorization", "Bearer " + guest.token}};
  auto invites = json::parse(HttpDo("GET", Url("/api/v1/account/invites"), "", guest_auth).body);
  ASSERT_EQ(invites["entries"].size(), 1u);
  EXPECT_EQ(invites["entries"][0]["workspace_id"], ws_);
  // Acceptance is a POST to the invite's path, which ends in the workspace id. The list read next
  // is empty because an accepted invite is no longer pending.
  EXPECT_EQ(HttpDo("POST", Url("/api/v1/account/invites/" + Upper(ws_)), "", guest_auth).status, 200);
  EXPECT_EQ(json::parse(HttpDo("GET", Url("/api/v1/account/invites"), "", guest_auth).body)["entries"].size(), 0u);
  EXPECT_TRUE(json::parse(HttpDo("POST", Url("/api/v1/account/newsletter"), "", guest_auth).body).is_object());
  EXPECT_TRUE(backend_.Data().Subscribed(guest.user_id));

  // Faults of the account API are planned by verb and path pattern.
  Fault refused;
  // ALREADY_EXISTS becomes HTTP 409. The same fault also removes the version header, so one
  // request checks both.
  refused.status = grpc::Status(StatusCode::ALREADY_EXISTS, "already subscribed");
  refused.version = Fault::Version::kMissing;
  backend_.Faults().Plan(Transport::kAccount, "POST /api/v1/account/newsletter", refused);
  HttpReply again = HttpDo("POST", Url("/api/v1/account/newsletter"), "", guest_auth);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body)["message"], "already subscribed");
  EXPECT_EQ(again.headers.count(kVersionHeader), 0u);
  auto logged = backend_.Calls().Calls("POST /api/v1/account/newsletter");
  // The first entry is the successful subscription and the second the refused one, so a call that
  // meets a planned fault is logged too, with the fault's code.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].transport, "account");
  EXPECT_EQ(logged[1].code, StatusCode::ALREADY_EXISTS);

  // The raw token without "Bearer" is not accepted here; a deleted account's token is gone.
  HttpReply raw = HttpDo("GET", Url("/api/v1/account/user"), "", {{"Authorization", me.token}});
  // Without the "Bearer" word the header counts as no token, so the message is "missing" and not
  // "invalid".
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(json::parse(raw.body)["message"], "missing authorization token");
  EXPECT_EQ(HttpDo("DELETE", Url("/api/v1/account/user"), "", guest_auth).status, 200);
  EXPECT_EQ(HttpDo("GET", Url("/api/v1/account/user"), "", guest_auth).status, 401);
  // An owner cannot leave its workspaces behind.
  EXPECT_EQ(HttpDo("DELETE", Url("/api/v1/account/user"), "", auth).status, 400);
}

TEST_F(HttpApiTest, ExpiredTokenFailsEverywhereUntilReplaced) {
  const Identity me = backend_.User();
  // The body is built with the JSON library so that the token is quoted and escaped properly.
  auto expire = HttpDo("POST", Url("/_standin/tokens/expire"), json{{"token", me.token}}.dump());
  ASSERT_EQ(expire.status, 200);
  // A token the backend does not know cannot be expired, and the control says so with 404.
  EXPECT_EQ(HttpDo("POST", Url("/_standin/tokens/expire"), R"({"token":"nobody"})").status, 404);

  auto objects = core::ObjectService::NewStub(Dial(backend_.GrpcAddress()));
  core::SearchObjectsRequest search;
  search.set_workspace_id(ws_);
  core::SearchObjectsResponse out;
  // The context is a temporary that lives until the end of this full statement, which covers the
  // blocking call. A stream would outlive it and needs a named context.
  grpc::Status s = objects->Search(Ctx(me.token).get(), search, &out);
  EXPECT_EQ(s.error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(s.error_message(), "token is expired");
  HttpReply rest = Rest("POST", "/grpc-api/v1/objects/search", search, me.token);
  EXPECT_EQ(rest.status, 401);
  EXPECT_EQ(json::parse(rest.body)["message"], "token is expired");
  HttpReply account = HttpDo("GET", Url("/api/v1/account/user"), "", {{"Authorization", "Bearer " + me.token}});
  EXPECT_EQ(json::parse(account.body)["message"], "token is expired");
  int status = 0;
  // An expired token is refused during the handshake, so the client gets a 401 and no stream with
  // an error frame.
  EXPECT_EQ(OpenWs("/grpc-api/v1/changes/listen", core::ChangeNotificationRequest(), me.token, &status), nullptr);
  EXPECT_EQ(status, 401);

  // The client signs in again and uses the new token.
  ASSERT_EQ(HttpDo("POST", Url("/_standin/tokens"), json{{"user_id", me.user_id}, {"token", "fresh"}}.dump()).status,
            200);
  // The same stub works with the new token because the token belongs to the call's context, not to
  // the channel.
  EXPECT_TRUE(objects->Search(Ctx("fresh").get(), search, &out).ok());
  EXPECT_EQ(Rest("POST", "/grpc-api/v1/objects/search", search, "fresh").status, 200);
  auto ws = OpenWs("/grpc-api/v1/objects/search-stream", SearchAll(), "fresh", &status);
  EXPECT_NE(ws, nullptr);
  // A revoked token is simply unknown.
  ASSERT_EQ(HttpDo("POST", Url("/_standin/tokens/revoke"), R"({"token":"fresh"})").status, 200);
  // An expired token is still known and answers "token is expired", while a revoked one is
  // forgotten and answers "invalid token". A client can thus tell the two apart.
  EXPECT_EQ(json::parse(Rest("POST", "/grpc-api/v1/objects/search", search, "fresh").body)["message"], "invalid token");
}

TEST_F(HttpApiTest, StorageFaultsAndLifetime) {
  core::VFSUploadRequest up;
  up.set_workspace_id(ws_);
  up.set_repo_name("files");
  up.mutable_path()->set_object_id(CreateObject("/f").id());
  up.mutable_path()->set_remote("blob.bin");
  core::VFSUploadResponse presigned;
  ASSERT_TRUE(backend_.As(backend_.User()).Call(&State::VfsUpload, up, &presigned).ok());
  // The URL is used below with no Authorization header, so it must carry by itself what the upload
  // needs.
  const std::string url = presigned.presigned().url();

  Fault page;
  page.http_status = 404;
  page.http_body = "<Error>NoSuchKey</Error>";
  page.http_content_type = "application/xml";
  // Storage faults are planned by verb and path, like those of the account API, and can answer in
  // a form that is not JSON.
  backend_.Faults().Plan(Transport::kStorage, "PUT /storage", page);
  HttpReply refused = HttpDo("PUT", url, "data");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "<Error>NoSuchKey</Error>");
  EXPECT_EQ(refused.headers.count(kVersionHeader), 0u);
  // The fault was used up by the first PUT, so repeating it with the same URL now stores the data.
  HttpReply stored = HttpDo("PUT", url, "data");
  EXPECT_EQ(stored.status, 200);
  // The ETag is the hex MD5 of the content, and its surrounding quotes are part of the header
  // value.
  EXPECT_EQ(stored.headers["etag"], "\"" + Md5Hex("data") + "\"");

  // With a lifetime of 0 seconds a URL has expired as soon as it is issued. A new URL is requested
  // below, so that the new lifetime applies to it.
  ASSERT_EQ(HttpDo("POST", Url("/_standin/storage/lifetime"), R"({"seconds":0})").status, 200);
  core::VFSUploadResponse again;
  ASSERT_TRUE(backend_.As(backend_.User()).Call(&State::VfsUpload, up, &again).ok());
  EXPECT_EQ(HttpDo("PUT", again.presigned().url(), "data").status, 403);
}

TEST_F(HttpApiTest, ControlsRefuseNumbersOutOfRange) {
  struct Case {
    std::string path, body;
  };
  // The values sit where a careless conversion would accept them: 4294967297 is 2^32 + 1 and would
  // become 1 in 32 bits, and 18446744073709551615 is 2^64 - 1 and would become -1 if read as
  // signed. Code 17 is one past the highest gRPC status, and 70000 does not fit the 16 bits of a
  // close code. Others have the wrong kind, such as 1.5 or the string "2".
  const Case cases[] = {
      {"/_standin/faults/fail", R"({"method":"/core.X/Y","code":14,"times":1e12})"},
      {"/_standin/faults/fail", R"({"method":"/core.X/Y","code":14,"times":4294967297})"},
      {"/_standin/faults/fail", R"({"method":"/core.X/Y","code":14,"times":1.5})"},
      {"/_standin/faults/fail", R"({"method":"/core.X/Y","code":17})"},
      {"/_standin/faults/fail", R"({"method":"/core.X/Y","code":14,"transport":"pigeon"})"},
      {"/_standin/faults/latency", R"({"method":"/core.X/Y","ms":-1})"},
      {"/_standin/faults/end-stream", R"({"method":"/core.X/Y","messages":"2"})"},
      {"/_standin/faults/plan", R"({"method":"*","ws_close_code":70000})"},
      {"/_standin/faults/plan", R"({"method":"*","http_status":42})"},
      {"/_standin/api-version", R"({"version":18446744073709551615})"},
      {"/_standin/calls/capacity", R"({"max":0})"},
      {"/_standin/storage/lifetime", R"({"seconds":-5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    HttpReply r = HttpDo("POST", Url(c.path), c.body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // Nothing was planned by the refused bodies.
  EXPECT_EQ(backend_.Faults().Pending("/core.X/Y"), 0);
  // The version is still the 6 it was before, so the refused version number did not change it.
  EXPECT_EQ(backend_.Data().ApiVersion(), 6);
  // The same method and code with a valid count are accepted, so the refusals above were due to
  // the bad values.
  EXPECT_EQ(HttpDo("POST", Url("/_standin/faults/fail"), R"({"method":"/core.X/Y","code":14,"times":3})").status, 200);
  EXPECT_EQ(backend_.Faults().Pending("/core.X/Y"), 3);
}

TEST_F(HttpApiTest, CallLogKeepsTheMostRecentCalls) {
  ASSERT_EQ(HttpDo("POST", Url("/_standin/calls/capacity"), R"({"max":3})").status, 200);
  // Five calls into room for three leave three and drop two. The control request that set the
  // capacity is not counted, or the number dropped would be higher.
  for (int i = 0; i < 5; ++i) Rest("GET", "/grpc-api/v1/version", core::GetVersionRequest(), "");
  auto calls = backend_.Calls().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(backend_.Calls().Dropped(), 2u);
  // The log is ordered from oldest to newest, so dropping starts at its front.
  EXPECT_LT(calls[0].seq, calls[2].seq);
}

TEST_F(HttpApiTest, IdsAreCanonicalAndOwnersKeepTheirLevel) {
  // One UUID in two letter cases names one object.
  const std::string id = NewUuid();
  auto objects = core::ObjectService::NewStub(Dial(backend_.GrpcAddress()));
  core::UpdateObjectsRequest create;
  create.set_workspace_id(Upper(ws_));
  core::CreateObjectCommand cmd;
  cmd.mutable_object()->set_id(Upper(id));
  cmd.mutable_object()->set_kind("note");
  *create.add_commands() = Packed(cmd);
  core::UpdateObjectsResponse out;
  ASSERT_TRUE(objects->Update(Ctx(backend_.User().token).get(), create, &out).ok());
  ASSERT_EQ(out.objects_size(), 1);
  // The id was sent in upper case and comes back in the lower-case form that NewUuid gave, which
  // is the form the backend stores.
  EXPECT_EQ(out.objects(0).id(), id);
  cmd.mutable_object()->set_id(id);
  // Only the commands are cleared. The upper-case workspace id stays, so the second create differs
  // in the object's spelling alone and must collide with the first.
  create.clear_commands();
  *create.add_commands() = Packed(cmd);
  EXPECT_EQ(objects->Update(Ctx(backend_.User().token).get(), create, &out).error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_TRUE(backend_.Data().FindObject(ws_, id).has_value());
  // Map keys that are workspace ids too: the backlog of the upper-case key.
  auto listen_ctx = Ctx(backend_.User().token);
  core::ChangeNotificationRequest listen;
  (*listen.mutable_workspace_sync())[Upper(ws_)].set_object_sync(0);
  // Syncing from 0 asks for what happened before the stream began. The object already exists, so
  // its change comes as backlog, and only if the upper-case key was matched to the workspace.
  auto reader =
      core::ChangeNotificationService::NewStub(Dial(backend_.GrpcAddress()))->Listen(listen_ctx.get(), listen);
  core::ChangeNotificationMessage backlog;
  ASSERT_TRUE(reader->Read(&backlog));
  bool saw = false;
  for (const auto& c : backlog.changes()) {
    core::ObjectChange change;
    // The backlog can mix several kinds of change. UnpackTo returns false for another type, and
    // such changes are skipped.
    if (!c.UnpackTo(&change)) continue;
    for (const auto& o : change.objects()) saw = saw || o.id() == id;
  }
  EXPECT_TRUE(saw) << backlog.DebugString();
  // The change stream stays open until someone ends it, so the client cancels it once the backlog
  // has been checked.
  listen_ctx->TryCancel();

  // An administrator can neither demote the owner nor make anyone owner.
  const Identity admin = backend_.OtherUser();
  core::SetWorkspaceMemberLevelRequest promote;
  promote.set_workspace_id(ws_);
  promote.set_user_id(admin.user_id);
  promote.set_level(core::AccessRule::ADMIN);
  core::SetWorkspaceMemberLevelResponse set;
  // The owner raises the other member first. Without that step the refusals below could come from
  // a lack of rights instead of the rule about owners.
  ASSERT_TRUE(backend_.As(backend_.User()).Call(&State::SetWorkspaceMemberLevel, promote, &set).ok());
  struct Case {
    std::string user;
    uint32_t level;
  };
  // The first case lowers the owner to reader, and the second has the administrator make itself
  // owner.
  for (const Case& c :
       {Case{backend_.User().user_id, core::AccessRule::READER}, Case{admin.user_id, core::AccessRule::OWNER}}) {
    core::SetWorkspaceMemberLevelRequest req = promote;
    req.set_user_id(c.user);
    req.set_level(c.level);
    EXPECT_EQ(backend_.As(admin).Call(&State::SetWorkspaceMemberLevel, req, &set).error_code(),
              StatusCode::FAILED_PRECONDITION);
  }
  core::DeleteWorkspaceRequest del;
  del.set_workspace_id(ws_);
  core::DeleteWorkspaceResponse deleted;
  // Deleting the workspace is refused for lack of rights, whereas the level changes above were
  // refused as a failed precondition.
  EXPECT_EQ(backend_.As(admin).Call(&State::DeleteWorkspace, del, &deleted).error_code(),
            StatusCode::PERMISSION_DENIED);
}

#ifdef STANDIN_BACKEND_BINARY
// Runs the backend as a separate process, so the controls are used over HTTP as an outside client
// would use them, with no backend_ object at hand. The object is created over gRPC, gRPC is
// stopped, and the same object must then be found over REST and WebSocket.
TEST(HttpApiProcessTest, ServesTheSameDataOverRestAndWebSocketWithoutGrpc) {
  // The process's sanitizer reports fail the test (it ends before these do).
  srvc::base::TempDir reports_dir("standin-reports");
  srvc::base::ChildSanitizerLogs reports(reports_dir.path());
  pid_t pid = 0;
  std::map<std::string, std::string> info;
  // The process reports its addresses, token and workspace id through this map. The test must stop
  // here on failure, as the later steps depend on those values.
  ASSERT_TRUE(testing::SpawnStandin(STANDIN_BACKEND_BINARY, &pid, &info));
  const std::string base = info["http_url"];
  const std::string token = info["user_token"];
  auto objects = core::ObjectService::NewStub(Dial(info["grpc"]));
  core::UpdateObjectsRequest create;
  create.set_workspace_id(info["workspace_id"]);
  core::CreateObjectCommand cmd;
  cmd.mutable_object()->set_kind("file.1");
  cmd.mutable_object()->set_resource("/over-grpc");
  *create.add_commands() = Packed(cmd);
  core::UpdateObjectsResponse made;
  ASSERT_TRUE(objects->Update(Ctx(token).get(), create, &made).ok());

  ASSERT_EQ(HttpDo("POST", base + "/_standin/grpc/stop").status, 200);
  core::SearchObjectsRequest search;
  search.set_workspace_id(info["workspace_id"]);
  core::SearchObjectsResponse out;
  auto ctx = Ctx(token);
  // The deadline bounds the wait if the call hangs. It would then end as DEADLINE_EXCEEDED and
  // fail the check, which wants UNAVAILABLE.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  EXPECT_EQ(objects->Search(ctx.get(), search, &out).error_code(), StatusCode::UNAVAILABLE);

  HttpReply rest = HttpDo("POST", base + "/grpc-api/v1/objects/search", search.SerializeAsString(),
                          {{"Authorization", token}, {"Content-Type", "application/protobuf"}});
  ASSERT_EQ(rest.status, 200) << rest.body;
  // Parsing clears the message first, so nothing from the failed gRPC call can remain in it.
  ASSERT_TRUE(out.ParseFromString(rest.body));
  ASSERT_EQ(out.objects_size(), 1);
  EXPECT_EQ(out.objects(0).id(), made.objects(0).id());

  auto request = srvc::pb::EncodePlainJson(search);
  ASSERT_TRUE(request.ok());
  int status = 0;
  auto ws = WsClient::Connect(base + "/grpc-api/v1/objects/search-stream?request=" + PercentEncode(*request),
                              {{"Sec-WebSocket-Protocol", "Bearer, " + token}}, &status);
  ASSERT_NE(ws, nullptr) << status;
  EXPECT_EQ(ResultIds(ws->ReadAll()), std::vector<std::string>{made.objects(0).id()});

  auto calls = json::parse(HttpDo("GET", base + "/_standin/calls?method=/core.ObjectService/SearchStream").body);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["transport"], "ws");

  // SIGTERM asks for an orderly stop. WIFEXITED below is true only if the process ended by itself
  // and was not killed by the signal. waitpid also makes sure it has finished before its reports
  // are examined.
  kill(pid, SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
}
#endif

}  // namespace
}  // namespace standin::backend
