/*
 * Opens a WebSocket to a backend route and hands its JSON frames to a callback as protobuf
 * messages. OpenStream works out the address, checks the token and dials; WSStream then runs a
 * reader thread that puts each text message into a bounded queue. ReadStream takes them out with
 * Next and passes them to HandleStreamFrame until a frame, the callback or the connection ends the
 * stream. The reader stores its outcome before it closes the queue, so a caller that finds the
 * queue closed can tell a clean end from a lost connection.
 */
#include "mirr/web_client/websocket.h"

#include "core/objects.pb.h"
#include "mirr/logging/logging.h"
#include "mirr/web_client/reply.h"
#include "mirr/web_client/rest.h"
#include "mirr/web_client/trust.h"
#include "srvc/base/file.h"
#include "srvc/pb/json.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

namespace mirr::web_client {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

std::string WebSocketBaseUrl(std::string_view api) {
  if (StartsWith(api, "ws://") || StartsWith(api, "wss://")) return std::string(api);
  if (StartsWith(api, "https://")) return "wss://" + std::string(api.substr(8));
  if (api.size() < 7) return "wss://" + std::string(api);
  if (StartsWith(api, "http://")) return "ws://" + std::string(api.substr(7));
  return "wss://" + std::string(api);
}

// Escapes byte by byte: "/" is 0x2F and becomes %2F, and a character of several UTF-8 bytes
// becomes several escapes. The loop variable is unsigned because a negative char would index kHex
// out of range.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// State shared by the reader thread and the stream's owner. Dial sets one of plain and tls, and
// that one is used from then on. The order of the members matters: the sockets are destroyed
// before the TLS context and the io_context they refer to. ~WSStream joins the reader before any
// of this goes.
struct WSStream::Impl {
  net::io_context ioc;
  std::unique_ptr<ssl::context> tls_context;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  // Ends the reader's wait on a full queue when the stream is dropped.
  srvc::base::ContextPtr life = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  srvc::base::Channel<std::string> frames{kStreamQueueFrames};
  std::mutex mu;
  std::optional<srvc::base::Status> final;  // the reader's outcome; set before `frames` closes
  std::thread reader;
  // A second descriptor of the connection's socket, to wake a blocked read
  // when the stream is dropped. The reader closes its own descriptor when a
  // read fails; this one stays valid until the reader has ended, so the
  // wake-up never touches the reader's socket object nor a reused number.
  srvc::base::UniqueFd wake;

  int Fd() {
    return plain ? beast::get_lowest_layer(*plain).socket().native_handle()
                 : beast::get_lowest_layer(*tls).socket().native_handle();
  }

  template <class Ws>
  void ReadLoop(Ws& ws) {
    ws.control_callback([](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) logging::Info("Received ping from server");
    });
    srvc::base::Status outcome;
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) {
        // Only the server's close frame with the normal code says that every
        // item was sent. A connection that simply ends (EOF, a reset, a TLS
        // stream cut short) may have lost items on the way, so it is an
        // error, and so is any other close code.
        if (ec == websocket::error::closed) {
          const auto code = ws.reason().code;
          if (code != websocket::close_code::normal) {
            outcome = srvc::base::Error(
                "websocket: close " + std::to_string(code) +
                (ws.reason().reason.empty()
                     ? ""
                     : " (" + std::string(ws.reason().reason.data(), ws.reason().reason.size()) + ")"));
          }
        } else if (!life->Done()) {
          // Reached only while the stream is still wanted. After ~WSStream has cancelled life, a
          // failed read is the expected result of its shutdown, and the outcome stays OK.
          const bool ended =
              ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
          outcome = srvc::base::Error(ended ? "websocket: connection ended without a close frame" : ec.message(),
                                      srvc::base::kNetwork);
        }
        if (outcome.ok()) {
          logging::Info("websocket stream closed normally");
        } else {
          logging::Error("websocket receive error", {logging::Err(outcome.error())});
        }
        break;
      }
      if (!ws.got_text()) {
        logging::Warn("Ignoring non-text WebSocket message of type 2");
        continue;
      }
      // Waits while the queue is full, so a slow caller holds back the reading instead of growing
      // memory. It gives up when life is cancelled.
      if (!frames.Send(beast::buffers_to_string(buffer.data()), life)) break;
    }
    {
      // Stored before Close, as a caller that finds the queue closed reads final at once and would
      // take a missing outcome for a clean end.
      std::lock_guard lock(mu);
      final = outcome;
    }
    frames.Close();
  }
};

WSStream::WSStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl* s = impl_.get();
  s->reader = std::thread([s] {
    if (s->plain) {
      s->ReadLoop(*s->plain);
    } else {
      s->ReadLoop(*s->tls);
    }
  });
}

WSStream::~WSStream() {
  // Cancelled first, so that the reader finds life done when the shutdown makes its read fail, and
  // so that a Send on a full queue returns. Without both wake-ups the join below could wait for
  // ever.
  impl_->life->Cancel();
  ::shutdown(impl_->wake.get(), SHUT_RDWR);  // wakes a blocked read; no close handshake
  if (impl_->reader.joinable()) impl_->reader.join();
}

// Gives the next frame, an empty optional after a clean end, or an error. When no frame came, the
// caller's ended context is reported ahead of the reader's outcome. Cancelling it ends only this
// wait, not the connection.
srvc::base::Result<std::optional<std::string>> WSStream::Next(const srvc::base::ContextPtr& ctx) {
  auto frame = impl_->frames.Recv(ctx);
  if (frame) return std::optional<std::string>(std::move(*frame));
  if (ctx) {
    if (auto err = ctx->Err()) return *err;
  }
  std::optional<srvc::base::Status> final;
  {
    std::lock_guard lock(impl_->mu);
    final = impl_->final;
  }
  if (final && !final->ok()) return srvc::base::Error::Wrap("websocket error", final->error());
  return std::optional<std::string>();
}

namespace {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;  // path and query
  std::string url;
};

srvc::base::Result<Target> StreamTarget(const session::Session& session, const srvc::pb::GatewayRoute& route,
                                        const google::protobuf::Message* request) {
  const std::string base = WebSocketBaseUrl(session.API);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return srvc::base::Error(std::string("parse \"") + base + "\": " + curl_url_strerror(rc));
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  Target t;
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme != "ws" && scheme != "wss") return srvc::base::Error("malformed ws or wss URL");
  t.tls = scheme == "wss";
  std::string host = part(CURLUPART_HOST);
  t.port = part(CURLUPART_PORT);
  // Built before the default port is filled in and the brackets come off, so the Host header shows
  // a port only where the address names one.
  t.host_header = host + (t.port.empty() ? "" : ":" + t.port);
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = host;

  std::string path = route.path.pattern();
  if (!StartsWith(path, "/grpc-api/v1")) path = "/grpc-api/v1/" + path;
  std::string query = part(CURLUPART_QUERY);
  if (request != nullptr) {
    auto json = srvc::pb::EncodePlainJson(*request);
    if (!json.ok()) return srvc::base::Error("failed to marshal request: " + json.error().Text());
    query = "request=" + QueryEscape(*json);
  }
  t.target = path + (query.empty() ? "" : "?" + query);
  t.url = scheme + "://" + t.host_header + t.target;
  return t;
}

template <class Ws>
srvc::base::Status Handshake(Ws& ws, const Target& t, const std::string& token) {
  // Raises the limit on a single message, which Beast otherwise sets at 16 MiB; a larger one would
  // end the stream with an error.
  ws.read_message_max(INT_MAX);
  const std::string client_id = session::ClientID();
  const std::string protocol = "Bearer, " + token;
  ws.set_option(websocket::stream_base::decorator([client_id, protocol](websocket::request_type& req) {
    req.set("Grpc-Metadata-Qv-Client-Id", client_id);
    req.set(beast::http::field::sec_websocket_protocol, protocol);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, t.host_header, t.target, ec);
  if (ec) {
    std::string text = ec.message();
    if (res.result_int() != 0 && res.result_int() != 101)
      text += " (HTTP status " + std::to_string(res.result_int()) + ")";
    return srvc::base::Error(text);
  }
  return {};
}

// Resolves, connects, and does the TLS and WebSocket handshakes, filling either plain or tls in s.
// ctx guards only the dial: its hook is gone when this returns, and later waits are given a
// context through Next.
srvc::base::Status Dial(WSStream::Impl& s, const Target& t, const std::string& token,
                        const srvc::base::ContextPtr& ctx) {
  beast::error_code ec;
  tcp::resolver resolver(s.ioc);
  auto endpoints = resolver.resolve(t.host, t.port, ec);
  if (ec) return srvc::base::Error("dial tcp: lookup " + t.host + ": " + ec.message(), srvc::base::kNetwork);

  if (!t.tls) {
    s.plain = std::make_unique<PlainWs>(s.ioc);
  } else {
    s.tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    s.tls_context->set_verify_mode(ssl::verify_peer);
    const std::string root = TestRootCertificate();
    if (!root.empty()) {
      s.tls_context->add_certificate_authority(net::buffer(root), ec);
    } else {
      s.tls_context->set_default_verify_paths(ec);
    }
    if (ec) return srvc::base::Error("tls: " + ec.message());
    s.tls = std::make_unique<TlsWs>(s.ioc, *s.tls_context);
    SSL* ssl_handle = s.tls->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    // SNI takes names, not addresses, and the certificate has to be matched against the fitting
    // kind. Without these calls a valid certificate issued for another host would pass
    // verification.
    boost::system::error_code ip_ec;
    net::ip::make_address(t.host, ip_ec);
    if (ip_ec) {
      SSL_set_tlsext_host_name(ssl_handle, t.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
    }
  }

  // The caller's context ends a dial in progress by shutting the socket.
  auto& socket = s.plain ? beast::get_lowest_layer(*s.plain).socket() : beast::get_lowest_layer(*s.tls).socket();
  struct Cut {
    std::mutex mu;
    int fd = -1;  // set once connected, back to -1 when the dial is over
  };
  auto cut = std::make_shared<Cut>();
  uint64_t cb = ctx ? ctx->OnCancel([cut] {
    std::lock_guard lock(cut->mu);
    if (cut->fd >= 0) ::shutdown(cut->fd, SHUT_RDWR);
  })
                    : 0;
  // Runs on every way out. Setting fd to -1 under the lock keeps a late callback from shutting a
  // descriptor number that by then may belong to something else.
  struct Unregister {
    srvc::base::ContextPtr ctx;
    uint64_t id;
    std::shared_ptr<Cut> cut;
    ~Unregister() {
      if (ctx && id != 0) ctx->RemoveOnCancel(id);
      std::lock_guard lock(cut->mu);
      cut->fd = -1;
    }
  } unregister{ctx, cb, cut};

  net::connect(socket, endpoints, ec);
  if (ec) return srvc::base::Error("dial tcp " + t.host + ":" + t.port + ": " + ec.message(), srvc::base::kNetwork);
  {
    std::lock_guard lock(cut->mu);
    cut->fd = socket.native_handle();
  }
  // A cancel that came before fd was set found -1 and shut nothing, so it is caught here. Looking
  // before setting fd would leave a gap between the two.
  if (ctx && ctx->Done()) return *ctx->Err();
  if (t.tls) {
    s.tls->next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return srvc::base::Error("tls: " + ec.message(), srvc::base::kNetwork);
    return Handshake(*s.tls, t, token);
  }
  return Handshake(*s.plain, t, token);
}

}  // namespace

// Checks route, address and token before it dials, so those errors come back without the
// "websocket connection failed" prefix. A null ctx means the dial cannot be cancelled; a null
// request sends no JSON. The returned stream is already being read in the background.
srvc::base::Result<std::unique_ptr<WSStream>> OpenStream(const srvc::base::ContextPtr& ctx,
                                                         const session::Session& session, std::string_view route_key,
                                                         const google::protobuf::Message* request) {
  const auto* route = GetRoute(route_key);
  if (route == nullptr) return srvc::base::Error("unknown route: " + std::string(route_key));
  QV_ASSIGN_OR_RETURN(auto target, StreamTarget(session, *route, request));

  std::string token = session::Sessions().Get(session).Token;
  if (token.empty()) {
    logging::Warn("No token available for WebSocket connection");
    return srvc::base::Error("Token is expired");
  }
  QV_RETURN_IF_ERROR(CheckToken(token));
  logging::Debug("Opening WebSocket connection", {{"url", target.url}, {"method", std::string(route_key)}});

  // The network and WebSocket libraries report some failures by throwing
  // (a header they cannot build, a thread or memory that cannot be had):
  // each is one more reason the connection failed, never a crash of the
  // caller.
  try {
    auto impl = std::make_unique<WSStream::Impl>();
    if (const auto& fault = internal::DialFaultForTest(); fault) fault();
    if (auto st = Dial(*impl, target, token, ctx); !st.ok()) {
      return srvc::base::Error::Wrap("websocket connection failed", st.error());
    }
    // Made after the dial, when the socket is the connected one, and before WSStream starts the
    // reader, which may close the original descriptor at any time.
    impl->wake.Reset(::fcntl(impl->Fd(), F_DUPFD_CLOEXEC, 0));
    if (!impl->wake) return srvc::base::Error(std::string("websocket connection failed: ") + std::strerror(errno));
    return std::make_unique<WSStream>(std::move(impl));
  } catch (const std::exception& e) {
    return srvc::base::Error(std::string("websocket connection failed: ") + e.what());
  } catch (...) {
    return srvc::base::Error("websocket connection failed: unknown exception");
  }
}

namespace internal {

std::function<void()>& DialFaultForTest() {
  static auto* fault = new std::function<void()>();  // leaked: read until the process ends
  return *fault;
}

}  // namespace internal

// Reads one frame as an object with "result" or "error". No value means go on; a status ends the
// stream, with OK for a clean end. Frames that are no JSON object or do not decode are logged and
// skipped, so one bad frame does not end the search.
std::optional<srvc::base::Status> HandleStreamFrame(std::string_view text, const google::protobuf::Message& prototype,
                                                    const StreamCallback& callback) {
  nlohmann::json frame;
  try {
    frame = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
  }
  if (!frame.is_object()) {
    logging::Error("Failed to unmarshal JSON wrapper");
    return std::nullopt;
  }
  if (auto err = frame.find("error"); err != frame.end() && !err->is_null()) {
    // A code that is no gRPC status code (or no integer at all) ends the
    // stream as UNKNOWN, as gRPC reads an unknown code off the wire.
    int code = static_cast<int>(grpc::StatusCode::UNKNOWN);
    if (auto c = err->is_object() ? err->find("code") : err->end(); c != err->end() && c->is_number_integer()) {
      constexpr int64_t kLast = grpc::StatusCode::UNAUTHENTICATED;
      // Compared at 64 bits before narrowing: 4294967310 is 2^32 + 14 and would turn into 14, a
      // valid code, if cut to int first. Unsigned values are compared as such, or the largest
      // would read as -1.
      const bool known = c->is_number_unsigned() ? c->get<uint64_t>() <= static_cast<uint64_t>(kLast)
                                                 : c->get<int64_t>() >= 0 && c->get<int64_t>() <= kLast;
      if (known) code = c->get<int>();
    }
    std::string message = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                              ? (*err)["message"].get<std::string>()
                              : std::string();
    if (code == 0) return srvc::base::Status();
    auto status_code = static_cast<grpc::StatusCode>(code);
    logging::Error("Received error from server: code=" + srvc::base::CodeName(status_code) + " message=" + message);
    return srvc::base::Status(srvc::base::Error(status_code, message));
  }
  // Only the prototype knows the concrete type, so New() makes the message that the JSON is
  // decoded into, and the callback may cast to that type.
  std::unique_ptr<google::protobuf::Message> item(prototype.New());
  auto result = frame.find("result");
  srvc::base::Status decoded = result == frame.end() ? srvc::base::Status(srvc::base::Error("no result"))
                                                     : srvc::pb::DecodeProtoJson(result->dump(), item.get());
  if (!decoded.ok()) {
    logging::Error("Failed to unmarshal " + prototype.GetDescriptor()->name(), {logging::Err(decoded.error())});
    return std::nullopt;
  }
  QV_RETURN_IF_ERROR(callback(*item));
  return std::nullopt;
}

srvc::base::Status ReadStream(const srvc::base::ContextPtr& ctx, WSStream& stream,
                              const google::protobuf::Message& prototype, const StreamCallback& callback) {
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto next, stream.Next(ctx));
    if (!next.has_value()) return {};
    if (auto end = HandleStreamFrame(*next, prototype, callback)) return *end;
  }
}

srvc::base::Status SearchObjectsWSStream(
    const srvc::base::ContextPtr& ctx, const session::Session& session, const core::SearchStreamObjectsRequest& request,
    const std::function<srvc::base::Status(const core::SearchObjectsMessage&)>& callback) {
  // The stream is owned here, so returning for any reason, a callback's error included, shuts the
  // connection and joins the reader.
  auto stream = OpenStream(ctx, session, "ObjectService.SearchStream", &request);
  if (!stream.ok()) return srvc::base::Error::Wrap("failed to open WebSocket stream", stream.error());
  // The cast holds because HandleStreamFrame creates each message from the prototype passed here.
  return ReadStream(ctx, **stream, core::SearchObjectsMessage(), [&](const google::protobuf::Message& m) {
    const auto& msg = static_cast<const core::SearchObjectsMessage&>(m);
    logging::Debug("Received SearchObjectsResponse from WebSocket stream", {{"num_objects", msg.objects_size()}});
    return callback(msg);
  });
}

}  // namespace mirr::web_client
