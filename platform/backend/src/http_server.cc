#include "standin/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <list>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

qv::Result<std::pair<std::string, int>> ParseLoopbackAddress(const std::string& address) {
  std::string host;
  std::string port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return qv::Error("invalid address \"" + address + "\": want [host]:port");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return qv::Error("invalid address \"" + address + "\": want host:port");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return qv::Error("invalid port in address \"" + address + "\"");
  }
  int port = std::stoi(port_text);
  if (port > 65535) return qv::Error("invalid port in address \"" + address + "\"");
  if (!IsLoopbackHost(host)) {
    return qv::Error("refusing to listen on \"" + address + "\": only loopback addresses are allowed");
  }
  if (host == "localhost") host = "127.0.0.1";
  return std::make_pair(host, port);
}

std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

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
  Route route{std::move(method), SplitRaw(pattern), std::move(handler)};
  std::unique_lock lock(mu_);
  routes_.push_back(std::move(route));
}

bool Router::Match(const Route& route, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>* params) {
  std::map<std::string, std::string> found;
  size_t i = 0;
  for (size_t r = 0; r < route.segments.size(); ++r) {
    const std::string& pat = route.segments[r];
    bool capture = pat.size() >= 2 && pat.front() == '{' && pat.back() == '}';
    if (capture && pat.size() > 5 && pat.compare(pat.size() - 4, 4, "...}") == 0) {
      if (r + 1 != route.segments.size() || i >= segments.size()) return false;
      std::string rest;
      for (size_t k = i; k < segments.size(); ++k) {
        if (k > i) rest.push_back('/');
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

HttpResponse Router::Dispatch(HttpRequest& request) const {
  std::vector<std::string> segments = SplitRaw(request.path);
  HttpHandler handler;
  Observer observer;
  bool path_known = false;
  {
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

// ---------------------------------------------------------------- HttpServer

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::thread accept_thread;
  uint64_t max_body = 0;
  std::shared_ptr<Router> router;

  struct Conn {
    int fd = -1;
    // Owned here, not by the thread, so that the descriptor stays valid (and
    // is not reused) until Stop has joined the thread.
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu;
  std::list<std::unique_ptr<Conn>> conns;
  bool stopping = false;

  void AcceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        AcceptNext();
        return;
      }
      Launch(std::move(socket));
      AcceptNext();
    });
  }

  void Launch(tcp::socket socket) {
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
    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    c->fd = socket.native_handle();
    c->socket = std::make_shared<tcp::socket>(std::move(socket));
    c->thread = std::thread([this, c] {
      tcp::socket* shared_socket = c->socket.get();
      boost::system::error_code ec;
      shared_socket->set_option(tcp::no_delay(true), ec);
      if (ssl) {
        asio::ssl::stream<tcp::socket&> stream(*shared_socket, *ssl);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) Serve(stream);
        // No close_notify wait: the peer may be gone already.
      } else {
        Serve(*shared_socket);
      }
      shared_socket->shutdown(tcp::socket::shutdown_both, ec);
      c->done.store(true);
    });
    conns.push_back(std::move(conn));
  }

  template <class Stream>
  void Serve(Stream& stream) {
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(max_body);
      boost::system::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        RefuseTooLarge(stream, parser.get().version());
        return;
      }
      if (ec) return;
      auto& head = parser.get();
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        http::write(stream, cont, ec);
        if (ec) return;
      }
      http::read(stream, buffer, parser, ec);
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
      r.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) r.query = ParseQuery(target.substr(q + 1));
      for (const auto& field : req) {
        std::string name = Lower(std::string(field.name_string()));
        auto [it, inserted] = r.headers.emplace(name, std::string(field.value()));
        if (!inserted) it->second += ", " + std::string(field.value());
      }
      r.body = std::move(req.body());

      HttpResponse response = router->Dispatch(r);
      bool keep_alive = req.keep_alive();
      auto res = Convert(response, req.version(), keep_alive);
      http::write(stream, res, ec);
      if (ec || !keep_alive) return;
    }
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
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    size_t drained = 0;
    while (!ec && drained < (size_t{8} << 20)) drained += stream.read_some(asio::buffer(sink), ec);
  }

  static http::response<http::string_body> Convert(const HttpResponse& in, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(in.status), version};
    res.body() = in.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    for (const auto& [name, value] : in.headers) res.set(name, value);
    return res;
  }
};

HttpServer::HttpServer(std::shared_ptr<Router> router) : router_(std::move(router)) {}

HttpServer::~HttpServer() { Stop(); }

qv::Status HttpServer::Start(const HttpServerOptions& options) {
  if (running_.load()) return qv::Error("HTTP server already running");
  auto parsed = ParseLoopbackAddress(options.address);
  if (!parsed.ok()) return parsed.error();
  auto impl = std::make_unique<Impl>();
  impl->router = router_;
  impl->max_body = options.max_body_bytes;
  if (options.tls) {
    impl->ssl.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl->ssl->use_certificate_chain(asio::buffer(options.tls->cert_pem), ec);
    if (!ec) impl->ssl->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) return qv::Error("failed to load TLS identity: " + ec.message());
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(parsed->first, ec);
  if (ec) return qv::Error("invalid address \"" + options.address + "\": " + ec.message());
  tcp::endpoint endpoint(addr, static_cast<unsigned short>(parsed->second));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return qv::Error("failed to listen on " + options.address + ": " + ec.message());
  port_ = impl->acceptor.local_endpoint().port();
  host_ = addr.to_string();
  tls_ = options.tls.has_value();
  impl->AcceptNext();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->io.run(); });
  impl_ = std::move(impl);
  running_.store(true);
  return qv::Status::Ok();
}

void HttpServer::Stop() {
  if (!impl_) return;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  impl->io.stop();
  if (impl->accept_thread.joinable()) impl->accept_thread.join();
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(impl->mu);
    impl->stopping = true;
    conns.swap(impl->conns);
  }
  // Wake connection threads blocked in a read; the socket objects stay owned
  // by their threads, only the descriptor is shut down here.
  for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns) c->thread.join();
  conns.clear();  // the sockets belong to the io_context and go before it
  impl_.reset();
  running_.store(false);
}

std::string HttpServer::Address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

std::string HttpServer::BaseUrl() const { return std::string(tls_ ? "https://" : "http://") + Address(); }

}  // namespace standin
