/*
 * Checks the WebSocket search client from URL building to stream teardown. Many cases run a search
 * against a test backend filled by SetUp, then compare the resources received and the final
 * status; the backend also records calls and raw requests, which shows what went over the wire or
 * that nothing did. Planned faults cut a stream at a chosen frame. Single frames go straight to
 * HandleStreamFrame without a connection, and a server that stays silent after the handshake
 * serves the tests of cancelling and dropping a stream.
 */
#include "mirr/web_client/websocket.h"

#include "core/objects.pb.h"
#include "fixture.h"
#include "mirr/web_client/reply.h"
#include "mirr/web_client/trust.h"
#include "raw_server.h"
#include "srvc/pb/json.h"
#include "standin/backend/http_server.h"

#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <stdexcept>

namespace mirr::web_client {
namespace {

constexpr const char* kSearchStream = "/core.ObjectService/SearchStream";

// A server connection that accepts the WebSocket handshake and then sends
// nothing until the client leaves.
void AcceptAndStaySilent(int, int fd) {
  auto req = testing::ReadRequest(fd);
  // The client compares Sec-WebSocket-Accept with a value derived from the key it sent, so the
  // answer has to be computed from this request; a fixed string would fail the handshake.
  const std::string key = testing::HeadValue(req.head, "Sec-WebSocket-Key");
  testing::WriteAll(fd,
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                        testing::WebSocketAccept(key) + "\r\n\r\n");
  // Blocks until the client's socket is shut, which keeps the connection open and quiet for as
  // long as the test holds its stream.
  char c;
  (void)::recv(fd, &c, 1, 0);
}

TEST(WebSocketUrlTest, BaseUrlRules) {
  struct Case {
    const char* api;
    const char* want;
  } cases[] = {
      {"https://backend.example", "wss://backend.example"},
      {"https://backend.example:8443/base", "wss://backend.example:8443/base"},
      {"http://backend.example", "ws://backend.example"},
      {"backend.example", "wss://backend.example"},
      {"abc", "wss://abc"},
      {"ws://backend.example", "ws://backend.example"},
      {"wss://backend.example", "wss://backend.example"},
      // Shorter than "http://" itself: the short rule comes first.
      {"http:/", "wss://http:/"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebSocketBaseUrl(c.api), c.want) << c.api;
  // A space turns into a plus, so a literal plus has to become %2B or the two could not be told
  // apart after decoding. Escaping the query's own separators keeps the JSON one single parameter
  // value.
  EXPECT_EQ(QueryEscape(R"({"a b":"/?&=+"})"), "%7B%22a+b%22%3A%22%2F%3F%26%3D%2B%22%7D");
}

// Fixture with seven objects, /s/0 to /s/6, and a search for what follows sync mark 1, so a full
// answer is /s/1 to /s/6. With two objects a frame, a stream cut after one frame has delivered 2
// and after two frames 4, which are the counts the fault cases expect.
class WebSocketTest : public testing::BackendTest {
 protected:
  WebSocketTest() : BackendTest("Streams") {}
  void SetUp() override {
    BackendTest::SetUp();
    for (int i = 0; i < 7; ++i) {
      core::Object o;
      o.set_kind("file.1");
      o.set_resource("/s/" + std::to_string(i));
      ASSERT_TRUE(backend_.AnotherUser().CreateObject(ws_, o).ok());
    }
    backend_.Data().SetStreamChunkSize(2);  // the 6 objects after sync mark 1 in 3 frames
  }

  core::SearchStreamObjectsRequest Request() const {
    core::SearchStreamObjectsRequest req;
    req.set_workspace_id(ws_);
    req.add_kinds("file.1");
    req.set_sync_at(1);
    return req;
  }

  // Runs the search; the resources found, in order, and the outcome.
  std::pair<std::vector<std::string>, srvc::base::Status> Search(const session::Session& s) {
    std::vector<std::string> found;
    // The callback runs on this thread inside ReadStream, so found needs no lock and is complete
    // once the call returns.
    auto st = SearchObjectsWSStream(srvc::base::Context::Background(), s, Request(),
                                    [&](const core::SearchObjectsMessage& m) {
                                      for (const auto& any : m.objects()) {
                                        core::Object o;
                                        EXPECT_TRUE(any.UnpackTo(&o));
                                        found.push_back(o.resource());
                                      }
                                      return srvc::base::Status();
                                    });
    return {found, st};
  }
};

TEST_F(WebSocketTest, TheSearchStreamAsTheBackendReceivesIt) {
  auto [found, st] = Search(session_);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(found, (std::vector<std::string>{"/s/1", "/s/2", "/s/3", "/s/4", "/s/5", "/s/6"}));

  auto calls = backend_.Calls().Calls(kSearchStream);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].transport, "ws");
  // The token travels as the second entry of the subprotocol list, after the word Bearer.
  EXPECT_EQ(calls[0].Metadata("sec-websocket-protocol"), "Bearer, " + backend_.User().token);
  EXPECT_EQ(calls[0].Metadata("qv-client-id"), session::ClientID());
  const auto* req = calls[0].RequestAs<core::SearchStreamObjectsRequest>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->workspace_id(), ws_);
  EXPECT_EQ(req->sync_at(), 1);

  auto requests = backend_.HttpRequests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& target = requests[0].target;
  const std::string prefix = "/grpc-api/v1/objects/search-stream?request=";
  ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
  const auto json = nlohmann::json::parse(standin::backend::PercentDecode(target.substr(prefix.size())));
  // Parsed values are compared, so key order and spacing do not matter, while field names with
  // underscores and sync_at as a number do.
  EXPECT_EQ(json, nlohmann::json::parse(R"({"workspace_id":")" + ws_ + R"(","kinds":["file.1"],"sync_at":1})"));
  EXPECT_EQ(requests[0].headers.at("grpc-metadata-qv-client-id"), session::ClientID());
}

// Plans a fault for each search and checks both what arrived before the end and how the end is
// reported. The count matters for clean endings too: a close with code 1000 or an error frame of
// code 0 is a success, even with fewer than six items.
TEST_F(WebSocketTest, ErrorFramesAndCloseCodes) {
  struct Case {
    const char* name;
    standin::backend::Fault fault;
    grpc::StatusCode code;  // OK: ends without error
    std::string text;       // of the error; empty for OK
    size_t items;           // resources received before the end
  };
  auto error_after = [](int after, grpc::Status status) {
    standin::backend::Fault f;
    f.ws_after = after;
    f.ws_error = status;
    return f;
  };
  auto close_after = [](int after, int code) {
    standin::backend::Fault f;
    f.ws_after = after;
    f.ws_close_code = code;
    return f;
  };
  // ReadLoop drops messages that are not text, HandleStreamFrame passes over text that is no
  // usable JSON, and the WebSocket library answers pings inside its read. None of these may cost
  // an item, so all six still arrive.
  standin::backend::Fault junk;
  junk.ws_binary = true;
  junk.ws_garbage = true;
  junk.ws_ping = true;
  Case cases[] = {
      {"error frame", error_after(1, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no permissions")),
       grpc::StatusCode::PERMISSION_DENIED, "no permissions", 2},
      {"error frame of code 0", error_after(1, grpc::Status::OK), grpc::StatusCode::OK, "", 2},
      {"close 1000", close_after(2, 1000), grpc::StatusCode::OK, "", 4},
      // A connection that ends without the normal close frame may have lost
      // items: never a complete answer.
      {"drop without a close frame (1006)", close_after(1, 1006), grpc::StatusCode::UNKNOWN,
       "websocket error: websocket: connection ended without a close frame", 2},
      {"close 1011", close_after(1, 1011), grpc::StatusCode::UNKNOWN, "websocket error: websocket: close 1011", 2},
      {"junk frames and a ping are skipped", junk, grpc::StatusCode::OK, "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Faults().Plan(standin::backend::Transport::kWs, kSearchStream, c.fault);
    auto [found, st] = Search(session_);
    EXPECT_EQ(found.size(), c.items);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code(), c.code);
    // Only the start is compared, since ReadLoop may add the server's close reason in brackets
    // after the code.
    EXPECT_EQ(st.error().Text().rfind(c.text, 0), 0u) << st.error().Text();
  }
}

// One frame at a time: how each frame ends the stream or lets it go on. A
// code that is no gRPC status code ends it as UNKNOWN with the message.
TEST(WebSocketFrameTest, EachFrameEndsTheStreamOrGoesOn) {
  struct Case {
    const char* frame;
    bool ends;
    grpc::StatusCode code;  // OK: a clean end (when `ends`)
    const char* text;
    int items;
  };
  // The large numbers test the range check on the code. 4294967310 is 2^32 + 14, which a cut to 32
  // bits would turn into 14, UNAVAILABLE; 18446744073709551615 is the largest uint64 and would
  // read as -1 if taken as signed. An error that is no object still ends the stream, while a frame
  // that is no object or holds an unknown type is skipped.
  const Case cases[] = {
      {R"({"result":{"objects":[{"@type":"type.googleapis.com/core.Object","id":"o"}]}})", false, grpc::StatusCode::OK,
       "", 1},
      {R"({"error":{"code":0,"message":""}})", true, grpc::StatusCode::OK, "", 0},
      {R"({"error":{"code":14,"message":"down"}})", true, grpc::StatusCode::UNAVAILABLE, "down", 0},
      {R"({"error":{"code":16,"message":"m"}})", true, grpc::StatusCode::UNAUTHENTICATED, "m", 0},
      {R"({"error":{"code":34,"message":"m"}})", true, grpc::StatusCode::UNKNOWN, "m", 0},
      {R"({"error":{"code":-1,"message":"m"}})", true, grpc::StatusCode::UNKNOWN, "m", 0},
      {R"({"error":{"code":4294967310,"message":"m"}})", true, grpc::StatusCode::UNKNOWN, "m", 0},
      {R"({"error":{"code":18446744073709551615}})", true, grpc::StatusCode::UNKNOWN, "", 0},
      {R"({"error":"x"})", true, grpc::StatusCode::UNKNOWN, "", 0},
      {R"([1,2])", false, grpc::StatusCode::OK, "", 0},
      {R"({"result":{"objects":[{"@type":"type.googleapis.com/core.Nope"}]}})", false, grpc::StatusCode::OK, "", 0},
  };
  core::SearchObjectsMessage prototype;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    int items = 0;
    auto end = HandleStreamFrame(c.frame, prototype, [&](const google::protobuf::Message&) {
      ++items;
      return srvc::base::Status();
    });
    EXPECT_EQ(items, c.items);
    ASSERT_EQ(end.has_value(), c.ends);
    if (!c.ends) continue;
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(end->ok());
      continue;
    }
    ASSERT_FALSE(end->ok());
    EXPECT_EQ(end->error().Code(), c.code);
    EXPECT_EQ(end->error().Text(), c.text);
  }
}

// Goes through failures that come before the first frame. The backend's request record proves for
// some of them that no connection was tried, and the error texts show which step refused.
TEST_F(WebSocketTest, RefusalsBeforeTheStream) {
  // No token: nothing is dialled.
  session::Session stranger{"c", backend_.HttpUrl(), "", "stranger@example.com"};
  auto [none, no_token] = Search(stranger);
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().Text(), "failed to open WebSocket stream: Token is expired");
  EXPECT_TRUE(backend_.HttpRequests().empty());

  // A refused handshake.
  backend_.Faults().FailNext(standin::backend::Transport::kWs, kSearchStream,
                             grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied"));
  auto [refused_items, refused] = Search(session_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("failed to open WebSocket stream: websocket connection failed: ", 0), 0u)
      << refused.error().Text();

  // Nothing listening.
  session::Session nowhere = session_;
  nowhere.API = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  // A token is needed here, or the search would stop at the empty token before it ever dialled.
  session::Sessions().Update(nowhere, [&](session::SessionData& d) { d.Token = "t"; });
  auto [dead_items, dead] = Search(nowhere);
  ASSERT_FALSE(dead.ok());
  EXPECT_NE(dead.error().Text().find("websocket connection failed: dial tcp"), std::string::npos)
      << dead.error().Text();

  auto unknown = OpenStream(nullptr, session_, "ObjectService.Nope", nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "unknown route: ObjectService.Nope");

  // A token that no header can carry, whether for its characters or its
  // length: the same refusal, nothing dialled.
  backend_.ClearHttpRequests();
  const auto request = Request();
  // One token is a single character over kMaxTokenSize, the smallest excess that has to fail. The
  // last one holds CR LF, which would end the header line and let the rest stand as a header of
  // its own.
  for (const std::string& token :
       {std::string(70000, 't'), std::string(kMaxTokenSize + 1, 't'), backend_.User().token + "\r\nX-Injected: 1"}) {
    session::Session holder = session_;
    holder.Account = "holder@example.com";
    session::Sessions().Update(holder, [&](session::SessionData& d) { d.Token = token; });
    auto refused_token = OpenStream(nullptr, holder, "ObjectService.SearchStream", &request);
    ASSERT_FALSE(refused_token.ok());
    EXPECT_EQ(refused_token.error().ToStatus().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused_token.error().ToStatus().error_message(),
              "the session's token holds characters that cannot be sent in a header");
  }
  EXPECT_TRUE(backend_.HttpRequests().empty());

  // Whatever the libraries under a dial throw is one more failed connection.
  internal::DialFaultForTest() = [] { throw std::length_error("field value too large"); };
  auto thrown = OpenStream(nullptr, session_, "ObjectService.SearchStream", &request);
  // Reset before any assertion can leave the test, as the hook is shared by the whole process.
  internal::DialFaultForTest() = nullptr;
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().Text(), "websocket connection failed: field value too large");
  EXPECT_FALSE(thrown.error().HasCode());
}

// With a server that sends nothing, the caller's context is what has to end Next. The stream is
// declared after the server and so is destroyed first, which shuts the connection the server's
// handler waits on.
TEST_F(WebSocketTest, TheCallersContextEndsAQuietStream) {
  testing::RawServer quiet(AcceptAndStaySilent);
  session::Session s = session_;
  s.API = quiet.Url("");
  session::Sessions().Update(s, [&](session::SessionData& d) { d.Token = "t"; });
  auto ctx = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  auto stream = OpenStream(ctx, s, "ObjectService.SearchStream", nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // Next blocks, so it gets its own thread. Cancel may run before or after it begins to wait; both
  // orders lead to the context's error, which Next checks whenever the queue gives it no frame.
  auto next = std::async(std::launch::async, [&] { return (*stream)->Next(ctx); });
  ctx->Cancel();
  auto r = next.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(srvc::base::kCanceled));
}

// A leak shows as a higher count of open descriptors, and a reader that is not woken shows as a
// hang, since dropping a stream joins its thread.
TEST_F(WebSocketTest, DroppedStreamsEndTheirReadersAndLeaveNoDescriptorBehind) {
  // Streams to a server that accepts the handshake and then sends nothing:
  // each one's reader is blocked in a read when the stream is dropped.
  auto open_and_drop = [&](int streams) {
    testing::RawServer quiet(AcceptAndStaySilent);
    session::Session s = session_;
    s.API = quiet.Url("");
    session::Sessions().Update(s, [&](session::SessionData& d) { d.Token = "t"; });
    for (int i = 0; i < streams; ++i) {
      auto stream = OpenStream(nullptr, s, "ObjectService.SearchStream", nullptr);
      ASSERT_TRUE(stream.ok()) << stream.error().Text();
    }
  };
  auto open_descriptors = [] {
    // The iterator's own descriptor is counted too, in both measurements, so it cancels out.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  open_and_drop(1);  // whatever the libraries open once stays open
  const auto before = open_descriptors();
  open_and_drop(20);
  EXPECT_EQ(open_descriptors(), before);
}

// Tries the same search twice against a TLS backend: first with the default roots, then with the
// backend's own certificate set as test root. Call counts of 0 and 1 show that the refused attempt
// ended in the TLS handshake, before a request reached the backend.
TEST(WebSocketTlsTest, ASelfSignedBackendIsRefusedUnlessItsRootIsTrusted) {
  // The test root is process-wide, so it is cleared even when an ASSERT leaves the test early.
  struct Guard {
    ~Guard() { SetTestRootCertificate(""); }
  } guard;
  standin::backend::Backend backend(standin::backend::BackendOptions{.tls = true});
  ASSERT_TRUE(backend.Start().ok());
  session::Session s{"c", backend.HttpUrl(), "", "tls-ws@example.com"};
  session::Sessions().Update(s, [&](session::SessionData& d) { d.Token = backend.User().token; });
  core::SearchStreamObjectsRequest req;
  req.set_workspace_id("00000000-0000-4000-8000-000000000001");
  auto ignore = [](const core::SearchObjectsMessage&) { return srvc::base::Status(); };

  auto refused = SearchObjectsWSStream(nullptr, s, req, ignore);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("websocket connection failed: tls: "), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(backend.Calls().Count(kSearchStream), 0u);

  SetTestRootCertificate(backend.Tls()->cert_pem);
  auto served = SearchObjectsWSStream(nullptr, s, req, ignore);
  EXPECT_EQ(backend.Calls().Count(kSearchStream), 1u);
  // The workspace does not exist: the backend's error frame, over a verified connection.
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(served.error().HasCode()) << served.error().Text();
}

}  // namespace
}  // namespace mirr::web_client
