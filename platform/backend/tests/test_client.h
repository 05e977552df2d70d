#pragma once
// Helpers for the stand-in's own tests: a gRPC channel and context as a
// client of the backend would make them, and a plain HTTP/1.1 exchange.

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin::testing {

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

}  // namespace standin::testing
