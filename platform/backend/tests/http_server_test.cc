/*
 * Runs a real HttpServer on a loopback port and checks how it routes, limits, delays, breaks off
 * and closes connections, plus how ParseLoopbackAddress judges an address. One fixture starts the
 * server with a small router before each test. The other leaves the start to the test, because
 * there the server options are part of what is tested. Checks on a parsed answer go through HttpDo
 * or WsClient, while checks on exact bytes or on how a connection ends use raw sockets, where a
 * stall, a clean end and a reset can be told apart.
 */
#include "standin/backend/http_server.h"

#include "test_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>

namespace standin::backend {
namespace {

using ::standin::backend::testing::HttpDo;

// Turns what the router handed over into one line, so a test can compare everything in one string.
// For /items/a%20b?x=1 the body is "GET /items/a%20b id=a b ?x=1": the path keeps its escapes,
// while params and query values arrive decoded.
HttpResponse Echo(const HttpRequest& req) {
  std::string text = req.method + " " + req.path;
  for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
  for (const auto& [k, v] : req.query) text += " ?" + k + "=" + v;
  HttpResponse res;
  res.body = text;
  return res;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<Router>();
    router_->Add("GET", "/items/{id}", Echo);
    // Answers with the size of the body rather than its text, so a test can tell that the whole
    // body reached the handler.
    router_->Add("PUT", "/items/{id}", [](const HttpRequest& req) {
      HttpResponse res;
      res.body = "stored " + std::to_string(req.body.size());
      return res;
    });
    router_->Add("GET", "/files/{path...}", Echo);
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void and would not fit a handler.
    router_->Add("GET", "/throws", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("bad"); });
    server_ = std::make_unique<HttpServer>(router_);
    HttpServerOptions options;
    // Kept small so that a test can go one byte past the limit cheaply.
    options.max_body_bytes = 1024;
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
    // did not start.
    ASSERT_TRUE(server_->Start(options).ok());
  }

  std::string Url(const std::string& target) { return server_->BaseUrl() + target; }

  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, Routes) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // checked when not empty
  };
  // The 404 rows are paths that no route matches: {id} takes exactly one segment, and {path...}
  // does not match a bare /files. DELETE on /items/42 gives 405 instead, because the path is known
  // but only for GET and PUT. The throwing handler must come back as a 500.
  const Case cases[] = {
      {"GET", "/items/42", 200, "GET /items/42 id=42"},
      {"GET", "/items/a%20b?x=1&y=two+words", 200, "GET /items/a%20b id=a b ?x=1 ?y=two words"},
      {"GET", "/files/a/b/c.txt", 200, "GET /files/a/b/c.txt path=a/b/c.txt"},
      {"GET", "/files", 404, ""},
      {"GET", "/items/42/more", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"DELETE", "/items/42", 405, ""},
      {"GET", "/throws", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = HttpDo(c.method, Url(c.target));
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (c.status >= 400) {
      // Error answers share one shape, a body with a "message" member, whether the router refused
      // the request or the handler threw.
      EXPECT_NE(reply.body.find("\"message\""), std::string::npos) << reply.body;
    }
  }
}

TEST_F(HttpServerTest, BodyLimitAnswers413) {
  // 1024 bytes is exactly max_body_bytes and still passes; 1025 is the first size that is refused.
  EXPECT_EQ(HttpDo("PUT", Url("/items/1"), std::string(1024, 'a')).body, "stored 1024");
  EXPECT_EQ(HttpDo("PUT", Url("/items/1"), std::string(1025, 'a')).status, 413);
}

TEST_F(HttpServerTest, KeepAliveAndExpectContinueOnOneConnection) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
  asio::streambuf buf;
  // read_until may pull more than one line into buf, and getline takes only the first, so the rest
  // waits there for the next read. getline drops the "\n" but keeps the "\r", which is why the
  // expected lines end in "\r".
  auto read_status_line = [&] {
    asio::read_until(sock, buf, "\r\n");
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    return line;
  };
  // Skips the remaining header lines up to the blank one, which reads as a lone "\r", then drops
  // body_len bytes of body. Without this the next status line would be read from the middle of the
  // old answer.
  auto skip_rest = [&](size_t body_len) {
    std::string line;
    do {
      asio::read_until(sock, buf, "\r\n");
      std::istream in(&buf);
      std::getline(in, line);
    } while (line != "\r");
    // Part of the body may already be in buf, so only the missing bytes are read. With 5 of the 8
    // bytes of "stored 3" buffered, 3 more are fetched. The check comes first because the unsigned
    // difference would wrap if buf held more than the body.
    if (body_len > buf.size()) asio::read(sock, buf, asio::transfer_exactly(body_len - buf.size()));
    buf.consume(body_len);
  };

  // Only the header goes out here. The body is held back until the interim answer arrives, as a
  // client that sends Expect: 100-continue does.
  asio::write(sock, asio::buffer(std::string("PUT /items/7 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                             "Expect: 100-continue\r\n\r\n")));
  EXPECT_EQ(read_status_line(), "HTTP/1.1 100 Continue\r");
  // An interim 100 answer has no body, so only its closing blank line has to go.
  skip_rest(0);
  asio::write(sock, asio::buffer(std::string("abc")));
  EXPECT_EQ(read_status_line(), "HTTP/1.1 200 OK\r");
  skip_rest(std::string("stored 3").size());

  // The second request uses the same socket, so an answer to it shows that the connection outlived
  // the first exchange.
  asio::write(sock, asio::buffer(std::string("GET /items/8 HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(read_status_line(), "HTTP/1.1 200 OK\r");
}

TEST_F(HttpServerTest, StopEndsOpenConnections) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
  server_->Stop();  // must not wait for the idle client
  EXPECT_FALSE(server_->Running());
  char byte;
  boost::system::error_code ec;
  // Blocks until the connection ends. The test accepts any error, since it only matters that the
  // client is not left hanging.
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
}

// Sends one request over a raw connection and reads what comes back until the
// server ends the connection or `quiet` passes without a byte.
struct RawReply {
  std::string bytes;
  boost::system::error_code end;  // why reading stopped; would_block when it went quiet
};

// Calls recv directly because a blocking asio read waits again when the socket reports EAGAIN, so
// the receive timeout would never surface. The quiet time applies to each recv and starts over
// with every chunk, so it does not bound the whole exchange.
RawReply RawExchange(int port, const std::string& request, std::chrono::milliseconds quiet) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // An empty request only opens the connection and listens, which is how the connection cap is
  // tested.
  if (!request.empty()) asio::write(sock, asio::buffer(request));
  // timeval wants whole seconds and the remainder in microseconds: 400 ms becomes 0 s and 400000
  // us, 2000 ms becomes 2 s and 0 us.
  timeval tv{static_cast<time_t>(quiet.count() / 1000), static_cast<suseconds_t>((quiet.count() % 1000) * 1000)};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  RawReply out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0)
      out.end = asio::error::eof;
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
      out.end = asio::error::would_block;
    else
      out.end = boost::system::error_code(errno, boost::system::system_category());
    return out;
  }
}

class HttpFaultTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, since the options must be settled before the
  // server starts.
  void Start(HttpServerOptions options = {}) {
    router_ = std::make_shared<Router>();
    // The last path segment picks the fault. The body is always ten digits, so a test can see by
    // its length where the sending stopped.
    router_->Add("GET", "/fault/{kind}", [](const HttpRequest& req) {
      HttpResponse res;
      res.body = "0123456789";
      const std::string& kind = req.params.at("kind");
      if (kind == "delay") res.delay = std::chrono::milliseconds(300);
      if (kind == "stall") res.stall_after = 4;
      if (kind == "close") res.abort = HttpResponse::Abort::kClose;
      if (kind == "reset") res.abort = HttpResponse::Abort::kReset;
      return res;
    });
    router_->Add("GET", "/ws", [](const HttpRequest& req) {
      HttpResponse res;
      // The token travels as the second entry of the sub-protocol list, and the answer names only
      // "Bearer". A request without the exact pair gets a plain 401 and never reaches the
      // WebSocket handler.
      if (req.Header("sec-websocket-protocol") != "Bearer, secret") return HttpResponse::Message(401, "no token");
      res.With("Sec-WebSocket-Protocol", "Bearer");
      std::string mode = req.query.count("mode") ? req.query.at("mode") : "";
      // mode is captured by value, because this handler runs after the route handler and its
      // request reference are gone.
      res.websocket = [mode](WebSocket& ws) {
        ws.Ping("hello");
        ws.SendText("{\"a\":1}");
        ws.SendBinary("\x01\x02");
        if (mode == "drop") {
          ws.Drop();
        } else if (mode == "1011") {
          ws.Close(1011, "broken");
        }
        // The default end is a normal close once the handler returns.
      };
      return res;
    });
    server_ = std::make_unique<HttpServer>(router_);
    ASSERT_TRUE(server_->Start(options).ok());
  }

  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpFaultTest, ReplyActions) {
  Start();
  const auto quiet = std::chrono::milliseconds(400);
  auto get = [](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };

  auto t0 = std::chrono::steady_clock::now();
  // The quiet time must exceed the 300 ms delay, or reading would stop before the answer came.
  // Only a lower bound on the elapsed time is checked, so a slow machine cannot fail the test.
  auto delayed = RawExchange(server_->Port(), get("/fault/delay"), std::chrono::milliseconds(2000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_NE(delayed.bytes.find("\r\n\r\n0123456789"), std::string::npos) << delayed.bytes;

  auto stalled = RawExchange(server_->Port(), get("/fault/stall"), std::chrono::milliseconds(1000));
  EXPECT_EQ(stalled.end, boost::asio::error::would_block);  // still open, silent
  ASSERT_NE(stalled.bytes.find("Content-Length: 10"), std::string::npos) << stalled.bytes;
  // The header promises 10 bytes but only 4 arrive. The + 4 steps over the "\r\n\r\n" that ends
  // the header.
  EXPECT_EQ(stalled.bytes.substr(stalled.bytes.find("\r\n\r\n") + 4), "0123");

  auto closed = RawExchange(server_->Port(), get("/fault/close"), quiet);
  EXPECT_EQ(closed.bytes, "");
  EXPECT_EQ(closed.end, boost::asio::error::eof);

  auto reset = RawExchange(server_->Port(), get("/fault/reset"), quiet);
  EXPECT_EQ(reset.bytes, "");
  // Both aborts leave the client without a byte; a close reads as end of file, a reset as an error
  // from the system.
  EXPECT_EQ(reset.end, boost::asio::error::connection_reset);
}

TEST_F(HttpFaultTest, ReadTimeoutAndConnectionCap) {
  HttpServerOptions options;
  options.read_timeout = std::chrono::milliseconds(1000);
  options.max_connections = 1;
  Start(options);
  // A client that says nothing is closed after the read timeout.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  // Has to connect before the second client, as max_connections is 1 and the first to come takes
  // the slot.
  idle.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
  // While it holds the only slot, a second connection is closed at once.
  auto refused = RawExchange(server_->Port(), "", std::chrono::milliseconds(5000));
  EXPECT_EQ(refused.bytes, "");
  EXPECT_EQ(refused.end, boost::asio::error::eof);
  char byte;
  boost::system::error_code ec;
  // Waits for the server to give up on the silent client, which takes about the 1000 ms read
  // timeout.
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(HttpFaultTest, WebSocketFramesAndCloses) {
  HttpServerOptions options;
  Start(options);
  std::string base = server_->BaseUrl();
  int status = 0;
  EXPECT_EQ(testing::WsClient::Connect(base + "/ws", {}, &status), nullptr);
  EXPECT_EQ(status, 401);

  struct Case {
    std::string mode;
    int close_code;
  };
  // An empty mode lets the handler return, which closes with 1000. "1011" closes with that code
  // explicitly. "drop" ends the connection without a close frame, which the client reports as
  // 1006.
  for (const Case& c : {Case{"", 1000}, Case{"1011", 1011}, Case{"drop", 1006}}) {
    SCOPED_TRACE(c.mode);
    auto ws = testing::WsClient::Connect(base + "/ws?mode=" + c.mode, {{"Sec-WebSocket-Protocol", "Bearer, secret"}},
                                         &status);
    ASSERT_NE(ws, nullptr) << status;
    auto frames = ws->ReadAll();
    // The handler sends three frames, but ReadAll returns only the two data frames; the ping is
    // counted apart.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].text);
    EXPECT_EQ(frames[0].data, "{\"a\":1}");
    EXPECT_FALSE(frames[1].text);
    EXPECT_EQ(frames[1].data, "\x01\x02");
    EXPECT_EQ(ws->pings(), 1);
    EXPECT_EQ(ws->close_code(), c.close_code);
  }
  // A plain request to the WebSocket route is refused.
  EXPECT_EQ(HttpDo("GET", base + "/ws", "", {{"Sec-WebSocket-Protocol", "Bearer, secret"}}).status, 400);
}

TEST(LoopbackAddressTest, OnlyLoopbackIsAccepted) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    int port;
  };
  // Accepted hosts come back without brackets, and localhost comes back as 127.0.0.1. Wildcard,
  // private and named hosts are refused, and so is a port that is absent, not a number or above
  // 65535.
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.0.0.2:8080", true, "127.0.0.2", 8080},
      {"[::1]:443", true, "::1", 443},
      {"localhost:1", true, "127.0.0.1", 1},
      {"0.0.0.0:80", false, "", 0},
      {"192.168.1.4:80", false, "", 0},
      {"[::]:80", false, "", 0},
      {"example.com:80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = ParseLoopbackAddress(c.address);
    ASSERT_EQ(parsed.ok(), c.ok);
    // A refused address has no value to look at, so the host and port are compared only for
    // accepted ones.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->first, c.host);
    EXPECT_EQ(parsed->second, c.port);
  }
}

}  // namespace
}  // namespace standin::backend
