#include "standin/http_server.h"

#include "test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace standin {
namespace {

using ::standin::testing::HttpDo;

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
    router_->Add("PUT", "/items/{id}", [](const HttpRequest& req) {
      HttpResponse res;
      res.body = "stored " + std::to_string(req.body.size());
      return res;
    });
    router_->Add("GET", "/files/{path...}", Echo);
    router_->Add("GET", "/throws", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("bad"); });
    server_ = std::make_unique<HttpServer>(router_);
    HttpServerOptions options;
    options.max_body_bytes = 1024;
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
    if (!c.body.empty()) EXPECT_EQ(reply.body, c.body);
    if (c.status >= 400) EXPECT_NE(reply.body.find("\"message\""), std::string::npos) << reply.body;
  }
}

TEST_F(HttpServerTest, BodyLimitAnswers413) {
  EXPECT_EQ(HttpDo("PUT", Url("/items/1"), std::string(1024, 'a')).body, "stored 1024");
  EXPECT_EQ(HttpDo("PUT", Url("/items/1"), std::string(1025, 'a')).status, 413);
}

TEST_F(HttpServerTest, KeepAliveAndExpectContinueOnOneConnection) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
  asio::streambuf buf;
  auto read_status_line = [&] {
    asio::read_until(sock, buf, "\r\n");
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    return line;
  };
  auto skip_rest = [&](size_t body_len) {
    std::string line;
    do {
      asio::read_until(sock, buf, "\r\n");
      std::istream in(&buf);
      std::getline(in, line);
    } while (line != "\r");
    if (body_len > buf.size()) asio::read(sock, buf, asio::transfer_exactly(body_len - buf.size()));
    buf.consume(body_len);
  };

  asio::write(sock, asio::buffer(std::string("PUT /items/7 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                             "Expect: 100-continue\r\n\r\n")));
  EXPECT_EQ(read_status_line(), "HTTP/1.1 100 Continue\r");
  skip_rest(0);
  asio::write(sock, asio::buffer(std::string("abc")));
  EXPECT_EQ(read_status_line(), "HTTP/1.1 200 OK\r");
  skip_rest(std::string("stored 3").size());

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
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
}

TEST(LoopbackAddressTest, OnlyLoopbackIsAccepted) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    int port;
  };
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
    if (!c.ok) continue;
    EXPECT_EQ(parsed->first, c.host);
    EXPECT_EQ(parsed->second, c.port);
  }
}

}  // namespace
}  // namespace standin
