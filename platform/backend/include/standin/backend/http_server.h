#pragma once
// A small HTTP/1.1 server with a route table, for the stand-in backend.
//
// The server knows nothing about any particular route: storage, the REST
// gateway, the WebSocket streams, the account API and the controls are all
// added to one Router by the backend.
//
// Every connection is served by its own thread with its own I/O context: a
// test server sees a handful of connections, and plain sequential code is
// easier to keep correct than a callback chain. Reads run with a deadline
// (the idle/read timeout) and the TLS handshake with its own, so a client
// that connects and says nothing does not keep a thread forever.
//
// Besides an answer, a handler can ask for misbehaviour (a delay before the
// status line, a stall after some body bytes, a close without an answer, a
// connection reset) or take the connection over as a WebSocket.

#include "srvc/base/error.h"
#include "standin/backend/tls.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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

namespace standin::backend {

struct HttpRequest {
  std::string method;                          // "GET", "PUT", ... as sent
  std::string target;                          // the raw request target, query included
  std::string path;                            // the target's path, percent-decoded
  std::map<std::string, std::string> query;    // decoded query parameters
  std::map<std::string, std::string> params;   // filled from the matching route's {names}
  std::map<std::string, std::string> headers;  // names in lower case; repeated headers joined with ", "
  std::string body;
  // True once the client has closed its side of the connection (plain
  // connections; a TLS client's close alert reads as data). May be empty.
  std::function<bool()> client_gone;

  // The header's value, or "" when absent. `name` is matched without regard to case.
  std::string Header(std::string_view name) const;
};

// One accepted WebSocket connection. Every method may be called from any
// thread; frames go out in the order they were given. Frames that the client
// sends are read and dropped (pongs are counted); a close from the client, a
// failed write or the server's stop ends the session.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::string bytes) = 0;
  virtual void Ping(std::string data) = 0;
  // The close handshake with this code, after the frames queued before it.
  virtual void Close(uint16_t code, std::string reason = "") = 0;
  // Ends the TCP connection without a close frame (the client sees 1006).
  virtual void Drop() = 0;
  // Waits until the session has ended (or the timeout passed); true when ended.
  virtual bool WaitDone(std::chrono::milliseconds timeout) = 0;
  virtual bool Done() const = 0;
  // Runs `fn` once when the session ends (at once when it has ended).
  virtual void OnDone(std::function<void()> fn) = 0;
  virtual size_t PongsReceived() const = 0;
};

using WebSocketHandler = std::function<void(WebSocket&)>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Misbehaviour, for fault tests.
  std::chrono::milliseconds delay{0};  // wait this long before the status line
  std::optional<size_t> stall_after;   // send the head and this many body bytes, then hold
                                       // the connection until the client leaves
  enum class Abort { kNone, kClose, kReset };
  Abort abort = Abort::kNone;  // no answer: close the connection, or reset it

  // When set and the request asks for a WebSocket upgrade, the connection is
  // accepted as a WebSocket (the headers above go into the handshake answer)
  // and the handler runs on the connection's thread; when it returns, the
  // session is closed normally unless it ended already. A request without
  // the upgrade is answered 400.
  WebSocketHandler websocket;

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
  // How long a connection may take to send a request's head and body (and
  // stay idle between requests); 0 waits forever.
  std::chrono::milliseconds read_timeout{30000};
  // How long the TLS handshake and a WebSocket close handshake may take.
  std::chrono::milliseconds handshake_timeout{10000};
  // Connections served at once; further ones are closed at accept.
  size_t max_connections = 256;
  // A WebSocket session that has sent nothing for this long sends a ping
  // (0: never).
  std::chrono::milliseconds websocket_ping_interval{0};
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting. Fails on a non-loopback address or a bind error.
  srvc::base::Status Start(const HttpServerOptions& options);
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
srvc::base::Result<std::pair<std::string, int>> ParseLoopbackAddress(const std::string& address);

// Percent-decodes a URL component ('+' stays '+').
std::string PercentDecode(std::string_view text);
std::string PercentEncode(std::string_view text);

}  // namespace standin::backend
