/*
 * Serves HTTP and WebSocket on a loopback address, with optional TLS, using one thread per
 * connection. Start binds the port and runs an accept thread; Launch moves accepted sockets to
 * threads of their own, where Serve reads requests in a loop and lets Router::Dispatch pick the
 * handler. The response then tells Serve whether to delay, close, reset, stall or run a WebSocket
 * session before or instead of a plain answer. Each connection has its own I/O context, which lets
 * Timed drive a single operation to its end there. Impl::mu guards the connection list and the
 * descriptors that Stop shuts down to wake blocked threads before joining them.
 */
#include "standin/backend/http_server.h"

#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>

namespace standin::backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char holds for bytes above 127 on many platforms.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits without decoding, so an encoded slash (%2F) stays inside its segment; Match decodes
// afterwards. One leading slash is dropped and empty segments are kept: "/a//b/" gives "a", "",
// "b", "", while "/" and "" give no segments.
std::vector<std::string> SplitRaw(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      break;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which DecodeComponent uses to tell a real
// escape from a stray percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeComponent(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An incomplete or malformed escape is copied through literally instead of failing: "%41"
    // becomes "A", but "%4" and "%zz" stay as they are.
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so an encoded separator stays part of its key or value. A
// part without '=' gets an empty value, and empty parts are skipped.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? query.size() - start : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = DecodeComponent(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : DecodeComponent(part.substr(eq + 1), true);
      // emplace does not overwrite, so the first of several equal keys wins: "a=1&a=2" yields a=1.
      out.emplace(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

std::string PercentDecode(std::string_view text) { return DecodeComponent(text, false); }

std::string PercentEncode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0 to 15, a valid index into kHex. The byte 0xC3
  // becomes "%C3", and a slash becomes "%2F", so an encoded value fits in one path segment.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splits host from port and refuses whatever is not loopback. For "[::1]:8080" the bracket closes
// at index 4, giving host "::1" and port text "8080". Port 0 is valid and leaves the choice to the
// system.
srvc::base::Result<std::pair<std::string, int>> ParseLoopbackAddress(const std::string& address) {
  std::string host;
  std::string port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return srvc::base::Error("invalid address \"" + address + "\": want [host]:port");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    // Searching from the right lets an IPv6 address without brackets work too: "::1:8080" splits
    // into "::1" and "8080".
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return srvc::base::Error("invalid address \"" + address + "\": want host:port");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  // The five-digit limit keeps stoi from overflowing; a value such as 99999 still gets through
  // here and is caught by the range check below.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return srvc::base::Error("invalid port in address \"" + address + "\"");
  }
  int port = std::stoi(port_text);
  if (port > 65535) return srvc::base::Error("invalid port in address \"" + address + "\"");
  if (!IsLoopbackHost(host)) {
    return srvc::base::Error("refusing to listen on \"" + address + "\": only loopback addresses are allowed");
  }
  // Start parses the host with make_address, which takes only numeric addresses, so the name has
  // to be replaced here.
  if (host == "localhost") host = "127.0.0.1";
  return std::make_pair(host, port);
}

// Lowercases the name because Serve stores header names in lower case. A missing header and one
// with an empty value both return an empty string.
std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// The text goes through the JSON library so that quotes and control characters are escaped. It
// must be valid UTF-8, because dump throws on anything else.
HttpResponse HttpResponse::Message(int status, std::string_view text) {
  return Json(status, nlohmann::json{{"message", std::string(text)}}.dump());
}

HttpResponse HttpResponse::Json(int status, std::string json_text) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(json_text);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// ---------------------------------------------------------------- Router

void Router::Add(std::string method, std::string pattern, HttpHandler handler) {
  // The pattern is split before the lock is taken, so requests being matched wait only for the
  // push_back.
  Route route{std::move(method), SplitRaw(pattern), std::move(handler)};
  std::unique_lock lock(mu_);
  routes_.push_back(std::move(route));
}

// Compares a route with the raw request segments one by one, decoding each as it goes. "{id}"
// captures one non-empty segment and "{path...}", allowed only at the end, captures the remaining
// ones. params is written only on a full match, so a failed attempt leaves no partial captures.
bool Router::Match(const Route& route, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>* params) {
  std::map<std::string, std::string> found;
  size_t i = 0;
  for (size_t r = 0; r < route.segments.size(); ++r) {
    const std::string& pat = route.segments[r];
    bool capture = pat.size() >= 2 && pat.front() == '{' && pat.back() == '}';
    // The size check demands a name of at least one character: "{p...}" has 6 characters, and the
    // substr below then takes 6 - 5 = 1 of them, "p".
    if (capture && pat.size() > 5 && pat.compare(pat.size() - 4, 4, "...}") == 0) {
      if (r + 1 != route.segments.size() || i >= segments.size()) return false;
      std::string rest;
      for (size_t k = i; k < segments.size(); ++k) {
        if (k > i) rest.push_back('/');
        // Segments are decoded and joined with slashes, so the handler cannot tell an encoded
        // slash from a real one: "a%2Fb/c" arrives as "a/b/c".
        rest += PercentDecode(segments[k]);
      }
      found[pat.substr(1, pat.size() - 5)] = std::move(rest);
      *params = std::move(found);
      return true;
    }
    if (i >= segments.size()) return false;
    if (capture) {
      if (segments[i].empty()) return false;
      found[pat.substr(1, pat.size() - 2)] = PercentDecode(segments[i]);
    } else if (PercentDecode(segments[i]) != pat) {
      return false;
    }
    ++i;
  }
  if (i != segments.size()) return false;
  *params = std::move(found);
  return true;
}

void Router::SetObserver(Observer observer) {
  std::unique_lock lock(mu_);
  observer_ = std::move(observer);
}

// Tries routes in the order they were added and takes the first whose path and method both match.
// If only the path matched somewhere the answer is 405, otherwise 404. Exceptions from the handler
// become a 500, so they do not end the connection's thread.
HttpResponse Router::Dispatch(HttpRequest& request) const {
  std::vector<std::string> segments = SplitRaw(request.path);
  HttpHandler handler;
  Observer observer;
  bool path_known = false;
  {
    // Handler and observer are copied under the shared lock and called after it is released; a
    // slow handler therefore does not block Add or SetObserver, and a handler may call them itself
    // without deadlocking.
    std::shared_lock lock(mu_);
    observer = observer_;
    for (const auto& route : routes_) {
      std::map<std::string, std::string> params;
      if (!Match(route, segments, &params)) continue;
      path_known = true;
      if (route.method != request.method) continue;
      request.params = std::move(params);
      handler = route.handler;
      break;
    }
  }
  HttpResponse response;
  if (!handler) {
    response = path_known ? HttpResponse::Message(405, "method not allowed") : HttpResponse::Message(404, "not found");
  } else {
    try {
      response = handler(request);
    } catch (const std::exception& e) {
      response = HttpResponse::Message(500, std::string("internal error: ") + e.what());
    } catch (...) {
      response = HttpResponse::Message(500, "internal error");
    }
  }
  if (observer) observer(request, response);
  return response;
}

// ---------------------------------------------------------------- WebSocket

namespace {

// Runs one asynchronous operation on the connection's own I/O context with a
// deadline: when the deadline passes first, the socket is cancelled and the
// operation fails with operation_aborted (reported as timed_out).
template <class Start>
boost::system::error_code Timed(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds timeout,
                                Start start) {
  // would_block serves as the mark for "not finished yet"; the timer callback checks it to see
  // whether the operation has already completed.
  boost::system::error_code result = asio::error::would_block;
  bool timed_out = false;
  asio::steady_timer timer(io);
  // A timeout of zero or less sets no deadline, and the operation may then wait without limit.
  if (timeout.count() > 0) {
    timer.expires_after(timeout);
    timer.async_wait([&](boost::system::error_code ec) {
      // ec is set when the finished operation cancelled the timer. The second test covers a timer
      // that expired just as the operation completed, which must not count as a timeout.
      if (ec || result != asio::error::would_block) return;
      timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  start([&](boost::system::error_code ec, size_t = 0) {
    result = ec;
    timer.cancel();
  });
  // A context that ran out of work stays stopped until restarted, so without this the second
  // operation on a connection would never run. run returns once both the operation and the timer
  // have completed, which keeps the locals captured by reference alive long enough.
  io.restart();
  io.run();
  if (timed_out) return asio::error::timed_out;
  return result;
}

// A WebSocket session over `Next` (the socket, or the TLS stream on it). All
// stream operations run on the connection's I/O context, which one helper
// thread drives; the public methods post to it.
template <class Next>
class WebSocketSession final : public WebSocket {
 public:
  // RunWebSocket instantiates this with a reference type, so the session borrows the stream, which
  // must outlive it.
  WebSocketSession(Next next, asio::io_context& io, std::chrono::milliseconds close_timeout,
                   std::chrono::milliseconds ping_interval)
      : ws_(next), io_(io) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout =
        close_timeout.count() > 0 ? std::chrono::steady_clock::duration(close_timeout) : websocket::stream_base::none();
    if (ping_interval.count() > 0) {
      // Beast pings after half the idle time without traffic.
      opt.idle_timeout = ping_interval * 2;
      opt.keep_alive_pings = true;
    } else {
      opt.idle_timeout = websocket::stream_base::none();
      opt.keep_alive_pings = false;
    }
    ws_.set_option(opt);
    // Beast calls this while a read is in progress, so pongs are counted only because ReadLoop
    // keeps one pending. It runs on the I/O thread while PongsReceived may be called from another,
    // hence the atomic.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongs_.fetch_add(1);
    });
  }

  websocket::stream<Next>& stream() { return ws_; }

  // Starts reading client frames; call once after the handshake, then drive
  // the I/O context on some thread until Done.
  void Begin() {
    asio::post(io_, [this] { ReadLoop(); });
  }

  void SendText(std::string text) override { Post(Out{Out::kText, std::move(text), 0}); }
  void SendBinary(std::string bytes) override { Post(Out{Out::kBinary, std::move(bytes), 0}); }
  void Ping(std::string data) override { Post(Out{Out::kPing, std::move(data), 0}); }
  void Close(uint16_t code, std::string reason) override { Post(Out{Out::kClose, std::move(reason), code}); }
  void Drop() override { Post(Out{Out::kDrop, "", 0}); }

  bool WaitDone(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool Done() const override {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Runs fn immediately on the caller's thread if the session is already over; otherwise Finish
  // runs it later on the I/O thread. Checking done_ and storing fn under one lock ensures that fn
  // is not lost in between.
  void OnDone(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        on_done_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  size_t PongsReceived() const override { return pongs_.load(); }

 private:
  struct Out {
    enum Kind { kText, kBinary, kPing, kClose, kDrop } kind;
    std::string data;
    uint16_t code;
  };

  // Queues an item from any thread. The Done check is only a shortcut; the test that decides runs
  // on the I/O thread, where finished_ and closing_ live. Items posted once a close has started
  // are dropped silently.
  void Post(Out out) {
    if (Done()) return;
    asio::post(io_, [this, out = std::move(out)]() mutable {
      if (finished_ || closing_) return;
      out_.push_back(std::move(out));
      if (!writing_) WriteNext();
    });
  }

  // Sends the queue one item at a time, since a Beast stream allows only one write in flight. The
  // item stays at the front until its write completes because the buffer points into its string; a
  // deque's push_back does not move existing elements.
  void WriteNext() {
    if (out_.empty() || finished_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& o = out_.front();
    auto done = [this](boost::system::error_code ec, size_t = 0) {
      out_.pop_front();
      if (ec) {
        Finish();
        return;
      }
      WriteNext();
    };
    switch (o.kind) {
      case Out::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(o.data), done);
        break;
      case Out::kBinary:
        ws_.binary(true);
        ws_.async_write(asio::buffer(o.data), done);
        break;
      case Out::kPing:
        // A control frame carries at most 125 bytes of payload; longer ping data is cut off.
        ws_.async_ping(websocket::ping_data(o.data.substr(0, 125)), [done](boost::system::error_code ec) { done(ec); });
        break;
      case Out::kClose:
        // Set only when the close reaches the front of the queue, so messages queued earlier are
        // still sent. Those queued behind it are discarded when the close completes.
        closing_ = true;
        reason_.code = o.code;
        // The close code takes 2 of the 125 payload bytes, which leaves 123 for the reason.
        reason_.reason = o.data.substr(0, 123);
        ws_.async_close(reason_, [this](boost::system::error_code) {
          out_.clear();
          writing_ = false;
          Finish();
        });
        break;
      case Out::kDrop:
        out_.clear();
        writing_ = false;
        Finish();
        break;
    }
  }

  // Client messages are read and thrown away. The read must still stay pending, because it is what
  // makes Beast handle pings, pongs and the client's close.
  void ReadLoop() {
    ws_.async_read(in_, [this](boost::system::error_code ec, size_t) {
      in_.consume(in_.size());
      if (ec) {
        // A close from either side, a broken connection or the stop.
        Finish();
        return;
      }
      ReadLoop();
    });
  }

  // Ends the session exactly once, whichever of a failed read, a failed write, a close or a drop
  // comes first. The shutdown also makes operations still pending on the socket complete.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    // Shut down, not closed: the descriptor stays owned by the connection
    // until its thread ends, so the server's stop never touches a reused one.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      callbacks.swap(on_done_);
    }
    cv_.notify_all();
    // Called without mu_ held, so a callback may use Done or OnDone without deadlocking.
    for (auto& fn : callbacks) fn();
  }

  websocket::stream<Next> ws_;
  asio::io_context& io_;
  beast::flat_buffer in_;
  websocket::close_reason reason_;
  // Touched only on the I/O thread.
  std::deque<Out> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  // Shared with the caller's threads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::function<void()>> on_done_;
  std::atomic<size_t> pongs_{0};
};

}  // namespace

// ---------------------------------------------------------------- HttpServer

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::thread accept_thread;
  HttpServerOptions options;
  std::shared_ptr<Router> router;

  struct Conn {
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::socket socket{io};
    // A copy of the socket's descriptor, so that Stop can shut it down without touching the socket
    // object another thread is using. Reset sets it to -1 when it closes the socket; both do so
    // under mu.
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  mutable std::mutex mu;
  std::list<std::unique_ptr<Conn>> conns;
  bool stopping = false;

  void AcceptNext() {
    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    // The handler owns the connection while the accept is pending, so it is freed if the accept is
    // abandoned. The raw pointer is taken beforehand because conn is moved from within this same
    // call.
    acceptor.async_accept(c->socket, [this, conn = std::move(conn)](boost::system::error_code ec) mutable {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        AcceptNext();
        return;
      }
      Launch(std::move(conn));
      AcceptNext();
    });
  }

  // The caller must hold mu. Finished connections can still be in the list until Launch joins
  // them, so the list size alone would count too many.
  size_t Live() const {
    size_t n = 0;
    for (const auto& c : conns) n += c->done.load() ? 0 : 1;
    return n;
  }

  void Launch(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu);
    if (stopping) return;
    // Join the threads of connections that ended meanwhile.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    // At the limit the new socket is closed without an HTTP answer. With max_connections = 2 and
    // two live connections, the third client just sees its connection end.
    if (Live() >= options.max_connections) {
      boost::system::error_code ec;
      conn->socket.close(ec);
      return;
    }
    Conn* c = conn.get();
    c->fd = c->socket.native_handle();
    c->thread = std::thread([this, c] {
      boost::system::error_code ec;
      c->socket.set_option(tcp::no_delay(true), ec);
      if (ssl) {
        asio::ssl::stream<tcp::socket&> stream(c->socket, *ssl);
        ec = Timed(c->io, c->socket, options.handshake_timeout, [&](auto&& done) {
          stream.async_handshake(asio::ssl::stream_base::server,
                                 [done](boost::system::error_code e) mutable { done(e, 0); });
        });
        if (!ec) Serve(*c, stream);
        // No close_notify wait: the peer may be gone already.
      } else {
        Serve(*c, c->socket);
      }
      // Reset may already have closed the socket, which the is_open check allows for. Otherwise it
      // is only shut down here and closes when the Conn is destroyed.
      if (c->socket.is_open()) c->socket.shutdown(tcp::socket::shutdown_both, ec);
      // Must come last: once it is set, Launch may join this thread and free the Conn.
      c->done.store(true);
    });
    conns.push_back(std::move(conn));
  }

  template <class Stream>
  void Serve(Conn& c, Stream& stream) {
    // Lives across requests because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      // A declared Content-Length above the limit fails while the header is read; a chunked body
      // fails later, during the body read. Both lead to RefuseTooLarge.
      parser.body_limit(options.max_body_bytes);
      boost::system::error_code ec = Timed(c.io, c.socket, options.read_timeout,
                                           [&](auto&& done) { http::async_read_header(stream, buffer, parser, done); });
      if (ec == http::error::body_limit) {
        RefuseTooLarge(stream, parser.get().version());
        return;
      }
      if (ec) return;
      auto& head = parser.get();
      // A client that sent this header may hold back its body until it is told to go on, so the
      // interim answer has to go out before the body is read.
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        http::write(stream, cont, ec);
        if (ec) return;
      }
      ec = Timed(c.io, c.socket, options.read_timeout,
                 [&](auto&& done) { http::async_read(stream, buffer, parser, done); });
      if (ec == http::error::body_limit) {
        RefuseTooLarge(stream, head.version());
        return;
      }
      if (ec) return;
      http::request<http::string_body> req = parser.release();

      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      std::string target_text(req.target());
      std::string_view target = target_text;
      size_t q = target.find('?');
      // The path stays percent-encoded, since Router::Match splits it first and decodes each
      // segment afterwards.
      r.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) r.query = ParseQuery(target.substr(q + 1));
      for (const auto& field : req) {
        std::string name = Lower(std::string(field.name_string()));
        // Repeated headers are joined in the order they arrived: "a" and "b" become "a, b".
        auto [it, inserted] = r.headers.emplace(name, std::string(field.value()));
        if (!inserted) it->second += ", " + std::string(field.value());
      }
      r.body = std::move(req.body());
      // Peeks one byte without blocking or consuming it. Zero means the peer closed its side;
      // EAGAIN, EWOULDBLOCK and EINTR mean the connection is still there with nothing to report.
      // The captured descriptor is valid only as long as the connection.
      r.client_gone = [fd = c.fd] {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      };

      HttpResponse response = router->Dispatch(r);
      // The delay comes first, so it also applies to a close, a reset, a stall and a WebSocket
      // upgrade.
      if (response.delay.count() > 0 && !Wait(c, response.delay)) return;
      if (response.abort == HttpResponse::Abort::kClose) return;
      if (response.abort == HttpResponse::Abort::kReset) {
        Reset(c);
        return;
      }
      if (response.websocket) {
        if (websocket::is_upgrade(req)) {
          RunWebSocket(c, stream, req, response);
          return;
        }
        response = HttpResponse::Message(400, "this route is served over WebSocket only");
      }
      bool keep_alive = req.keep_alive();
      auto res = Convert(response, req.version(), keep_alive);
      if (response.stall_after) {
        Stall(c, stream, res, *response.stall_after);
        return;
      }
      http::write(stream, res, ec);
      if (ec || !keep_alive) return;
    }
  }

  template <class Stream>
  void RunWebSocket(Conn& c, Stream& stream, const http::request<http::string_body>& req,
                    const HttpResponse& response) {
    WebSocketSession<Stream&> session(stream, c.io, options.handshake_timeout, options.websocket_ping_interval);
    auto& ws = session.stream();
    ws.set_option(websocket::stream_base::decorator([&response](websocket::response_type& res) {
      for (const auto& [name, value] : response.headers) res.set(name, value);
    }));
    boost::system::error_code ec = Timed(c.io, c.socket, options.handshake_timeout, [&](auto&& done) {
      ws.async_accept(req, [done](boost::system::error_code e) mutable { done(e, 0); });
    });
    if (ec) return;
    session.Begin();
    c.io.restart();
    // Begin has already posted the first read, so run finds work and does not return at once. This
    // thread is free to run the handler, which talks to the session through posted items.
    std::thread io_thread([&c] { c.io.run(); });
    try {
      response.websocket(session);
    } catch (...) {
      // The close with 1000 below may be posted as well, but it is ignored or discarded behind
      // this one, so the client sees 1011.
      session.Close(1011, "internal error");
    }
    if (!session.Done()) session.Close(1000, "");
    // The close handshake is bounded by its own timeout; once the session is
    // over, timers the stream may still hold must not keep the thread.
    session.WaitDone(options.handshake_timeout + std::chrono::seconds(1));
    // The session lives on this stack frame and its handlers point to it, so the I/O thread must
    // have ended before the function returns.
    c.io.stop();
    io_thread.join();
  }

  // Waits `delay`; false when the client went away (or the server stops) meanwhile.
  static bool Wait(Conn& c, std::chrono::milliseconds delay) {
    bool gone = false;
    asio::steady_timer timer(c.io);
    timer.expires_after(delay);
    // The two waits end each other: expiry cancels the socket wait, and activity on the socket
    // cancels the timer. run returns only after both handlers have been called.
    timer.async_wait([&](boost::system::error_code) { c.socket.cancel(); });
    c.socket.async_wait(tcp::socket::wait_read, [&](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      char probe;
      boost::system::error_code pe;
      // Peeking leaves the byte in place for the next request read. An error or zero bytes means
      // the connection has ended, which is also how Stop's shutdown shows up here.
      size_t n = c.socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, pe);
      if (pe || n == 0) gone = true;
      timer.cancel();
    });
    c.io.restart();
    c.io.run();
    return !gone;
  }

  // Closes with an RST. The descriptor is given up under the lock, so that
  // Stop never shuts down a number the system has handed out again.
  void Reset(Conn& c) {
    std::lock_guard lock(mu);
    boost::system::error_code ec;
    c.socket.set_option(asio::socket_base::linger(true, 0), ec);
    c.fd = -1;
    c.socket.close(ec);
  }

  // Writes the head and `bytes` bytes of the body, then holds the connection
  // until the client closes it (or the server stops).
  template <class Stream>
  static void Stall(Conn& c, Stream& stream, http::response<http::string_body>& res, size_t bytes) {
    boost::system::error_code ec;
    http::response_serializer<http::string_body> sr{res};
    http::write_header(stream, sr, ec);
    if (ec) return;
    // The head still announces the full length: for a 100-byte body with bytes = 10 the client is
    // promised 100, receives 10 and keeps waiting. substr limits a larger value to the whole body.
    std::string part = res.body().substr(0, bytes);
    if (!part.empty()) asio::write(stream, asio::buffer(part), ec);
    if (ec) return;
    char sink[4096];
    while (!ec) stream.read_some(asio::buffer(sink), ec);
    (void)c;
  }

  // Answers 413 and closes. The unread body is drained for a while first, so
  // that closing with unread data does not reset the connection before the
  // client has read the answer.
  template <class Stream>
  static void RefuseTooLarge(Stream& stream, unsigned version) {
    boost::system::error_code ec;
    auto res = Convert(HttpResponse::Message(413, "request body too large"), version, false);
    http::write(stream, res, ec);
    if (ec) return;
    // Ends the sending side only, so the client sees the end of the answer while its remaining
    // upload can still be read.
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    // Draining stops at about 8 MiB, so a client with an endless body cannot hold the thread by
    // sending.
    size_t drained = 0;
    while (!ec && drained < (size_t{8} << 20)) drained += stream.read_some(asio::buffer(sink), ec);
  }

  static http::response<http::string_body> Convert(const HttpResponse& in, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(in.status), version};
    res.body() = in.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    // Applied after prepare_payload, so a handler's own header replaces a computed one,
    // Content-Length included. set replaces too, so of two headers with the same name only the
    // last is sent.
    for (const auto& [name, value] : in.headers) res.set(name, value);
    return res;
  }
};

HttpServer::HttpServer(std::shared_ptr<Router> router) : router_(std::move(router)) {}

HttpServer::~HttpServer() { Stop(); }

// Builds everything in a local Impl and stores it only after the listen has succeeded, so a failed
// Start leaves the server stopped and it can be tried again.
srvc::base::Status HttpServer::Start(const HttpServerOptions& options) {
  if (running_.load()) return srvc::base::Error("HTTP server already running");
  auto parsed = ParseLoopbackAddress(options.address);
  if (!parsed.ok()) return parsed.error();
  auto impl = std::make_unique<Impl>();
  impl->router = router_;
  impl->options = options;
  if (options.tls) {
    impl->ssl.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl->ssl->use_certificate_chain(asio::buffer(options.tls->cert_pem), ec);
    if (!ec) impl->ssl->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) return srvc::base::Error("failed to load TLS identity: " + ec.message());
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(parsed->first, ec);
  if (ec) return srvc::base::Error("invalid address \"" + options.address + "\": " + ec.message());
  tcp::endpoint endpoint(addr, static_cast<unsigned short>(parsed->second));
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind the same port while old connections still linger in TIME_WAIT.
  // The chain of ec checks keeps the first error for the message.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return srvc::base::Error("failed to listen on " + options.address + ": " + ec.message());
  // Read back from the socket, because with port 0 the system picks the number only at bind.
  port_ = impl->acceptor.local_endpoint().port();
  host_ = addr.to_string();
  tls_ = options.tls.has_value();
  // Must precede the thread: run returns immediately on a context that has no work.
  impl->AcceptNext();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->io.run(); });
  impl_ = std::move(impl);
  running_.store(true);
  return srvc::base::Status::Ok();
}

// Blocks until the connection threads have ended, including handlers still running. A second call
// finds no impl_ and returns, so the destructor may follow an explicit Stop.
void HttpServer::Stop() {
  if (!impl_) return;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  // Makes run return even with an accept pending, so the join below can finish. After it, Launch
  // can no longer add connections.
  impl->io.stop();
  if (impl->accept_thread.joinable()) impl->accept_thread.join();
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(impl->mu);
    impl->stopping = true;
    // Wake connection threads blocked in a read or a wait; the socket
    // objects stay owned by their connections, only the descriptor is shut
    // down here.
    for (auto& c : impl->conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // The list is moved out so that the joins happen without the lock; a thread on its way through
    // Reset needs mu and would otherwise deadlock with its own join.
    conns.swap(impl->conns);
  }
  for (auto& c : conns) c->thread.join();
  conns.clear();
  impl_.reset();
  running_.store(false);
}

// An IPv6 host is put in brackets to keep its colons apart from the port: "::1" and 8080 give
// "[::1]:8080", the form ParseLoopbackAddress reads back.
std::string HttpServer::Address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

std::string HttpServer::BaseUrl() const { return std::string(tls_ ? "https://" : "http://") + Address(); }

}  // namespace standin::backend
