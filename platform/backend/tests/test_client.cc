/*
 * Gives the tests their client side: gRPC channels and contexts, blocking HTTP, HTTPS and
 * WebSocket calls, and the start of the backend as a child process. The HTTP and WebSocket helpers
 * split the URL, open their own connection on their own io_context and run to completion on the
 * calling thread, so calls share no state. WsClient is the one that stays open between calls:
 * Connect, then Read until it returns nothing, after which the close code tells how the connection
 * ended.
 */
#include "test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>
#include <stdexcept>

namespace standin::backend::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Null credentials mean a plaintext channel.
std::shared_ptr<grpc::Channel> Dial(const std::string& address, std::shared_ptr<grpc::ChannelCredentials> creds) {
  grpc::ChannelArguments args;
  // Keeps a proxy set in the environment from catching calls meant for the local backend.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(address, creds ? creds : grpc::InsecureChannelCredentials(), args);
}

// Makes a new context each time, because gRPC does not allow one to be reused for another call. An
// empty token leaves out the authorization entry altogether, so a test can call without
// credentials.
std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token, const std::string& client_id) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (!token.empty()) ctx->AddMetadata("authorization", token);
  ctx->AddMetadata("qv-client-id", client_id);
  ctx->AddMetadata("qv-client-capabilities", "document-search-stream");
  // The deadline counts from here, not from the start of the call, and it also covers streams, so
  // a call that hangs fails after 30 seconds.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

namespace {

// hostport keeps the form the Host header needs, brackets included, while host is the bare form
// for the resolver. Callers unpack the fields by position, so their order matters.
struct PlainUrl {
  std::string hostport, host, port, target;
};

// Splits "http://host:port/target"; only plain HTTP URLs are expected here.
PlainUrl SplitPlainUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("only http:// URLs: " + url);
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  PlainUrl out;
  out.hostport = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // Searches from the right because an IPv6 host has colons of its own: "[::1]:8080" gives the
  // port "8080" and the host "[::1]", which loses its brackets below.
  size_t colon = out.hostport.rfind(':');
  out.host = out.hostport.substr(0, colon);
  out.port = out.hostport.substr(colon + 1);
  if (!out.host.empty() && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

}  // namespace

// Sends one request on a fresh connection and returns the answer whatever its status; connection
// and protocol errors are thrown.
HttpReply HttpDo(const std::string& method, const std::string& url, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  auto [hostport, host, port, target] = SplitPlainUrl(url);

  boost::asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.connect(resolver.resolve(host, port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, hostport);
  // set replaces an earlier field of the same name, so a caller can override Host, and of two
  // equal names the last one wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast refuses response bodies above 8 MB by default; this raises the limit to 1 GiB.
  parser.body_limit(uint64_t{1} << 30);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Names are stored in lower case so that tests can look them up in one spelling. A repeated
    // header keeps only its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  beast::error_code ec;
  // The peer may have closed already, and the answer is complete by now, so an error here is
  // dropped.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// Returns the HTTP status, or -1 when the TLS handshake fails, for example because the certificate
// is not trusted or names another host. Failures to resolve or connect are thrown.
int HttpsGetStatus(const std::string& url, const std::string& ca_pem) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("only https:// URLs: " + url);
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);

  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  // Without a given authority the system's trust store decides; with one, only that authority is
  // trusted.
  if (ca_pem.empty()) {
    ctx.set_default_verify_paths();
  } else {
    ctx.add_certificate_authority(boost::asio::buffer(ca_pem));
  }
  ctx.set_verify_mode(ssl::verify_peer);
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).connect(resolver.resolve(host, hostport.substr(colon + 1)));
  // verify_peer alone checks the certificate chain; this callback adds the check of the host name,
  // and it must be set before the handshake to have an effect.
  stream.set_verify_callback(ssl::host_name_verification(host));
  beast::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return -1;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, hostport);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  stream.shutdown(ec);
  return static_cast<int>(res.result_int());
}

}  // namespace standin::backend::testing

#include <boost/beast/websocket.hpp>

namespace standin::backend::testing {

namespace websocket = boost::beast::websocket;

// io comes first because ws is built on it, and members are destroyed in reverse order, so the
// stream goes before its context.
struct WsClient::Impl {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
};

// status is 0 when no connection came about, the HTTP status when the server declined the upgrade,
// and 101 on success. A client is returned only in the last case.
std::unique_ptr<WsClient> WsClient::Connect(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            int* status) {
  *status = 0;
  auto [hostport, host, port, target] = SplitPlainUrl(url);
  auto client = std::unique_ptr<WsClient>(new WsClient());
  client->impl_ = std::make_unique<Impl>();
  auto& impl = *client->impl_;
  tcp::resolver resolver(impl.io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return nullptr;
  boost::asio::connect(impl.ws.next_layer(), endpoints, ec);
  if (ec) return nullptr;
  impl.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  // Beast calls this from inside a read, so pings are counted only while Read runs. The raw
  // pointer stays valid, as the client owns the stream that holds the callback.
  impl.ws.control_callback([c = client.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++c->pings_;
  });
  // The asynchronous handshake, because only it hands back the answer of a
  // declined upgrade in this Beast version.
  websocket::response_type res;
  impl.ws.async_handshake(res, hostport, target, [&ec](boost::system::error_code e) { ec = e; });
  // Runs until the handshake has finished, which makes the asynchronous call blocking and keeps
  // the references to res and ec valid. The restart readies the context for later use.
  impl.io.run();
  impl.io.restart();
  if (ec) {
    *status = static_cast<int>(res.result_int());
    return nullptr;
  }
  *status = 101;
  return client;
}

WsClient::~WsClient() = default;

std::optional<WsClient::Frame> WsClient::Read() {
  // close_code_ stays negative while the connection is open. Once it is set, further calls return
  // nothing without touching the stream.
  if (close_code_ >= 0) return std::nullopt;
  boost::system::error_code ec;
  // A read appends to the buffer, so without this a frame would begin with the data of the one
  // before.
  impl_->buffer.clear();
  impl_->ws.read(impl_->buffer, ec);
  if (ec) {
    // 1006 stands for any end without a close frame, such as a dropped connection.
    close_code_ = ec == websocket::error::closed ? impl_->ws.reason().code : 1006;
    return std::nullopt;
  }
  Frame f;
  f.text = impl_->ws.got_text();
  f.data = beast::buffers_to_string(impl_->buffer.data());
  return f;
}

std::vector<WsClient::Frame> WsClient::ReadAll() {
  std::vector<Frame> out;
  while (auto f = Read()) out.push_back(std::move(*f));
  return out;
}

// Ends the TCP connection without the WebSocket closing handshake, so the server sees the client
// vanish. Errors are ignored because the connection may already be gone.
void WsClient::Close() {
  boost::system::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
}

}  // namespace standin::backend::testing

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

namespace standin::backend::testing {

// Starts the binary and collects the key=value lines it prints until "ready" is among them. On
// success the child keeps running, and the caller has to end and reap it. A child that started but
// never became ready is reaped here, and pid is set to -1.
bool SpawnStandin(const std::string& binary, pid_t* pid, std::map<std::string, std::string>* info,
                  const std::vector<std::string>& args) {
  // A writable array, since mkostemp puts the chosen name in place of the X characters.
  char out_template[] = "/tmp/standin-out-XXXXXX";
  int fd = mkostemp(out_template, O_CLOEXEC);  // only the dup2 copy reaches the child
  if (fd < 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  // argv borrows the strings of binary and args, which outlive the spawn call, and the list must
  // end with a null pointer.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  if (rc != 0) return false;
  // The child writes its lines at once; the file is read again until they
  // are complete, or until the child ended without them. The cap only ends
  // a start that hangs: a sanitized build on a loaded machine takes seconds.
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool ended = false;
  info->clear();
  while (!info->count("ready") && !ended && std::chrono::steady_clock::now() < cap) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    // With WNOHANG the result is 0 while the child runs and its pid once it has ended, which also
    // reaps it. The file is read after this check, so lines written just before the end are still
    // seen.
    ended = waitpid(*pid, &status, WNOHANG) == *pid;
    std::ifstream in(out_template);
    std::string line;
    // Every round reads the file from the start, so a line caught half written is replaced by its
    // full form. The split is at the first "=", and a line without one becomes a key with an empty
    // value.
    info->clear();
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      (*info)[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
  }
  std::remove(out_template);
  if (info->count("ready")) return true;
  if (ended) {
    ADD_FAILURE() << "the stand-in backend ended before it was ready";
  } else {
    ADD_FAILURE() << "the stand-in backend was not ready after 120 s";
    // Here the child still runs, so it is killed and then waited for, which leaves no zombie
    // behind.
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
  return false;
}

}  // namespace standin::backend::testing

namespace standin::backend::testing {

// Returns the text frames received until the connection ends. close_code stays -1 when the TLS
// handshake or the upgrade fails, is the peer's code after a close frame, and is 1006 for any
// other end.
std::vector<std::string> WssReadAll(const std::string& url, const std::string& ca_pem,
                                    const std::vector<std::pair<std::string, std::string>>& headers, int* close_code) {
  namespace ssl = boost::asio::ssl;
  namespace websocket = boost::beast::websocket;
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("only https:// URLs: " + url);
  auto [hostport, host, port, target] = SplitPlainUrl("http://" + url.substr(scheme.size()));
  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(boost::asio::buffer(ca_pem));
  ctx.set_verify_mode(ssl::verify_peer);
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
  beast::get_lowest_layer(ws).connect(resolver.resolve(host, port));
  ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
  beast::error_code ec;
  *close_code = -1;
  // The layers come up from the bottom: TCP, then TLS, and only then the WebSocket upgrade.
  ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return {};
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws.handshake(hostport, target, ec);
  if (ec) return {};
  std::vector<std::string> frames;
  while (true) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) {
      *close_code = ec == websocket::error::closed ? ws.reason().code : 1006;
      return frames;
    }
    // Binary frames are read as well, so that the stream moves on, but they are not returned.
    if (ws.got_text()) frames.push_back(beast::buffers_to_string(buffer.data()));
  }
}

}  // namespace standin::backend::testing
