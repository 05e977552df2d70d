#pragma once
// A small HTTP/1.1 server with a route table, for the stand-in backend.
//
// The storage URLs that the stand-in hands out live here today; the REST
// gateway, WebSocket streams and account API routes are meant to be added to
// the same Router later, which is why the server knows nothing about any
// particular route.
//
// Every connection is served by its own thread with blocking reads and writes:
// a test server sees a handful of connections, and plain sequential code is
// easier to keep correct than a callback chain.

#include "base/error.h"
#include "standin/tls.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

struct HttpRequest {
  std::string method;   // "GET", "PUT", ... as sent
  std::string target;   // the raw request target, query included
  std::string path;     // the target's path, percent-decoded
  std::map<std::string, std::string> query;   // decoded query parameters
  std::map<std::string, std::string> params;  // filled from the matching route's {names}
  std::map<std::string, std::string> headers; // names in lower case; repeated headers joined with ", "
  std::string body;

  // The header's value, or "" when absent. `name` is matched without regard to case.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A JSON body {"message": text}, the error shape the backend's REST side uses.
  static HttpResponse Message(int status, std::string_view text);
  static HttpResponse Json(int status, std::string json_text);
  HttpResponse& With(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Routes by method and path pattern. A pattern is a path whose segments are
// literal text, "{name}" (one non-empty segment, captured into params), or, as
// the last segment only, "{name...}" (the rest of the path, one segment or
// more, captured with its slashes). The first route added wins among equals.
// Routes may be added while the server runs.
class Router {
 public:
  void Add(std::string method, std::string pattern, HttpHandler handler);

  // Runs the matching handler. A path that matches no pattern answers 404, a
  // path that matches only under other methods answers 405; a handler that
  // throws answers 500. All with a {"message"} body.
  HttpResponse Dispatch(HttpRequest& request) const;

  // Called with every request and its answer after dispatch (from the
  // connection's thread), e.g. to keep a log of what clients sent.
  using Observer = std::function<void(const HttpRequest&, const HttpResponse&)>;
  void SetObserver(Observer observer);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HttpHandler handler;
  };
  static bool Match(const Route& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>* params);

  mutable std::shared_mutex mu_;
  std::vector<Route> routes_;
  Observer observer_;
};

struct HttpServerOptions {
  // Loopback only: "127.0.0.1:port", "[::1]:port" or "localhost:port"; port 0 picks a free one.
  std::string address = "127.0.0.1:0";
  // Serve HTTPS with this identity instead of plain HTTP.
  std::optional<TlsIdentity> tls;
  // Largest request body accepted; larger ones are answered 413.
  uint64_t max_body_bytes = uint64_t{1} << 30;
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting. Fails on a non-loopback address or a bind error.
  qv::Status Start(const HttpServerOptions& options);
  // Closes the listener and every open connection and waits for their threads.
  void Stop();

  bool Running() const { return running_.load(); }
  int Port() const { return port_; }
  // "127.0.0.1:port" (or "[::1]:port").
  std::string Address() const;
  // "http://127.0.0.1:port", or "https://..." in TLS mode.
  std::string BaseUrl() const;

 private:
  struct Impl;
  std::shared_ptr<Router> router_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> running_{false};
  int port_ = 0;
  std::string host_;
  bool tls_ = false;
};

// Splits "host:port" / "[v6]:port" and refuses every host that is not a
// loopback address. The host comes back without brackets.
qv::Result<std::pair<std::string, int>> ParseLoopbackAddress(const std::string& address);

// Percent-decodes a URL component ('+' stays '+').
std::string PercentDecode(std::string_view text);
std::string PercentEncode(std::string_view text);

}  // namespace standin
