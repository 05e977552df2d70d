#pragma once
// Helpers for the stand-in's own tests: a gRPC channel and context as a
// client of the backend would make them, and a plain HTTP/1.1 exchange.

#include "standin/backend/backend.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin::backend::testing {

// A channel to a loopback address, without proxies.
std::shared_ptr<grpc::Channel> Dial(const std::string& address,
                                    std::shared_ptr<grpc::ChannelCredentials> creds = nullptr);

// A context that carries the token as "authorization" and a client id.
std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token, const std::string& client_id = "test-client");

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request over a fresh connection to "http://host:port/..." (the URL's
// path and query are sent as the target).
HttpReply HttpDo(const std::string& method, const std::string& url, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {});

// The status of a GET over TLS that trusts only `ca_pem` (nothing when
// empty: the system's default roots); -1 when the TLS handshake fails.
int HttpsGetStatus(const std::string& url, const std::string& ca_pem);

}  // namespace standin::backend::testing

namespace standin::backend::testing {

// Opens a WebSocket over TLS trusting only `ca_pem` and reads its text
// frames to the end; `*close_code` is the close frame's code (1006 without
// one, -1 when the handshake failed).
std::vector<std::string> WssReadAll(const std::string& url, const std::string& ca_pem,
                                    const std::vector<std::pair<std::string, std::string>>& headers, int* close_code);

// Starts the stand-in binary with `args` (free loopback ports unless they say
// otherwise) and reads the "key=value" lines it prints up to "ready". False
// when it did not get ready.
bool SpawnStandin(const std::string& binary, pid_t* pid, std::map<std::string, std::string>* info,
                  const std::vector<std::string>& args = {"--grpc", "127.0.0.1:0", "--http", "127.0.0.1:0"});

// A started backend with a workspace that User() owns and OtherUser() writes to.
class SharedWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start().ok());
    auto ws = backend_.CreateSharedWorkspace("Shared");
    ASSERT_TRUE(ws.ok());
    ws_ = *ws;
  }

  Backend backend_;
  std::string ws_;
};

// A WebSocket client over plain TCP, as a backend client would open a stream.
class WsClient {
 public:
  struct Frame {
    bool text = true;
    std::string data;
  };
  // Opens "http://host:port/path?query" (ws semantics). On a refused
  // handshake returns nullptr with the HTTP status in `*status` (0 when the
  // connection itself failed).
  static std::unique_ptr<WsClient> Connect(const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           int* status);
  ~WsClient();
  // The next data frame (pings are answered on the way); nullopt once the
  // connection has ended, with close_code() set.
  std::optional<Frame> Read();
  // Reads every remaining frame until the end.
  std::vector<Frame> ReadAll();
  // The close frame's code, 1006 when the connection ended without one, -1 while open.
  int close_code() const { return close_code_; }
  int pings() const { return pings_; }
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int close_code_ = -1;
  int pings_ = 0;
};

}  // namespace standin::backend::testing
