#include "mirr/server/own_user.h"

#include "mirr/logging/logging.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace mirr::server {
namespace {

constexpr int kTcpEstablished = 1;  // the kernel's TCP_ESTABLISHED

// One end of a TCP connection in the form the kernel's tables use.
struct Endpoint {
  int family = AF_UNSPEC;
  uint32_t addr[4] = {};  // network order; IPv4 in addr[0]
  uint16_t port = 0;      // host order
};

// The endpoint of `sa`; an IPv4 address mapped into IPv6 becomes IPv4, as
// the kernel keeps such connections with the IPv4 ones.
std::optional<Endpoint> EndpointOf(const sockaddr_storage& sa) {
  Endpoint e;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    e.family = AF_INET;
    e.addr[0] = in.sin_addr.s_addr;
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    e.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(&e.addr[0], &in6.sin6_addr.s6_addr[12], 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, &in6.sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

// Whether an address and port of a diagnostics answer (of a socket of
// `family`) is `e`: an IPv6 socket connected over IPv4 shows mapped addresses.
bool SameEndpoint(uint8_t family, const uint32_t (&addr)[4], uint16_t network_port, const Endpoint& e) {
  if (ntohs(network_port) != e.port) return false;
  if (e.family == AF_INET6) return family == AF_INET6 && std::memcmp(addr, e.addr, 16) == 0;
  if (family == AF_INET) return addr[0] == e.addr[0];
  return family == AF_INET6 && addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffff) && addr[3] == e.addr[0];
}

// Asks the kernel's socket diagnostics for the one socket with local end
// `src` and remote end `dst`. The outer nullopt: netlink diagnostics are not
// available here; the inner one: no such socket in the established state.
std::optional<std::optional<uid_t>> SockDiagLookup(const Endpoint& src, const Endpoint& dst) {
  srvc::base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  message.request.sdiag_family = static_cast<uint8_t>(src.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(src.port);
  message.request.id.idiag_dport = htons(dst.port);
  std::memcpy(message.request.id.idiag_src, src.addr, sizeof src.addr);
  std::memcpy(message.request.id.idiag_dst, dst.addr, sizeof dst.addr);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      // No such socket is an answer; anything else means the lookup is not
      // possible here (no diagnostics module, a filter in the way).
      if (err == ENOENT) return std::optional<uid_t>();
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back to a listening socket on the peer's port when
    // the connection is gone: only the connection itself counts.
    if (found->idiag_state != kTcpEstablished || !SameEndpoint(found->idiag_family, found->id.idiag_src,
                                                               found->id.idiag_sport, src) ||
        !SameEndpoint(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport, dst)) {
      return std::optional<uid_t>();
    }
    return std::optional<uid_t>(static_cast<uid_t>(found->idiag_uid));
  }
  return std::nullopt;
}

// An endpoint as /proc/net/tcp prints it: the address words in hex as the
// machine stores them, a colon, the port in hex.
std::string ProcText(const Endpoint& e) {
  char out[64];
  if (e.family == AF_INET) {
    std::snprintf(out, sizeof out, "%08X:%04X", e.addr[0], e.port);
  } else {
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", e.addr[0], e.addr[1], e.addr[2], e.addr[3], e.port);
  }
  return out;
}

// The uid of the established socket with local end `src` and remote end
// `dst` in /proc/net/tcp (IPv4) or tcp6; an IPv6 socket connected to a
// mapped IPv4 address is listed in tcp6 with mapped addresses.
std::optional<uid_t> ProcNetLookup(const Endpoint& src, const Endpoint& dst) {
  auto scan = [](const char* table, const std::string& local, const std::string& remote) -> std::optional<uid_t> {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
      char sl[32], l[64], r[64], st[8], queues[40], timer[40], retr[16];
      unsigned long uid = 0;
      if (std::sscanf(line.c_str(), " %31s %63s %63s %7s %39s %39s %15s %lu", sl, l, r, st, queues, timer, retr,
                      &uid) != 8) {
        continue;
      }
      if (local == l && remote == r) {
        if (std::strtol(st, nullptr, 16) != kTcpEstablished) return std::nullopt;
        return static_cast<uid_t>(uid);
      }
    }
    return std::nullopt;
  };
  if (src.family == AF_INET) {
    if (auto uid = scan("/proc/net/tcp", ProcText(src), ProcText(dst))) return uid;
    // The same connection made from an IPv6 socket.
    Endpoint s6 = src, d6 = dst;
    for (Endpoint* e : {&s6, &d6}) {
      const uint32_t v4 = e->addr[0];
      e->family = AF_INET6;
      e->addr[0] = 0;
      e->addr[1] = 0;
      e->addr[2] = htonl(0xffff);
      e->addr[3] = v4;
    }
    return scan("/proc/net/tcp6", ProcText(s6), ProcText(d6));
  }
  return scan("/proc/net/tcp6", ProcText(src), ProcText(dst));
}

bool IsLoopbackV4(uint32_t network_order) { return (ntohl(network_order) >> 24) == 127; }

class RefusingReactor : public grpc::ServerGenericBidiReactor {
 public:
  RefusingReactor() {
    Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "this daemon serves only processes of its own user on this machine"));
  }
  void OnDone() override { delete this; }
};

}  // namespace

std::optional<uid_t> PeerSocketOwner(const sockaddr_storage& local, const sockaddr_storage& peer,
                                     OwnerSource source) {
  auto src = EndpointOf(peer);
  auto dst = EndpointOf(local);
  if (!src || !dst || src->family != dst->family) return std::nullopt;
  if (source == OwnerSource::kProcNet) return ProcNetLookup(*src, *dst);
  auto found = SockDiagLookup(*src, *dst);
  return found ? *found : std::nullopt;
}

std::optional<uid_t> PeerSocketOwner(const sockaddr_storage& local, const sockaddr_storage& peer) {
  auto src = EndpointOf(peer);
  auto dst = EndpointOf(local);
  if (!src || !dst || src->family != dst->family) return std::nullopt;
  if (auto found = SockDiagLookup(*src, *dst)) return *found;
  return ProcNetLookup(*src, *dst);
}

bool IsLoopbackAddress(const sockaddr_storage& address) {
  auto e = EndpointOf(address);
  if (!e) return false;
  if (e->family == AF_INET) return IsLoopbackV4(e->addr[0]);
  in6_addr a{};
  std::memcpy(&a, e->addr, 16);
  return IN6_IS_ADDR_LOOPBACK(&a);
}

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return IsLoopbackV4(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    uint32_t mapped = 0;
    std::memcpy(&mapped, &v6.s6_addr[12], 4);
    return IN6_IS_ADDR_V4MAPPED(&v6) && IsLoopbackV4(mapped);
  }
  return false;
}

std::string AddressText(const sockaddr_storage& address) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "?";
}

struct OwnUserListener::RefusingService : grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new RefusingReactor;
  }
};

srvc::base::Result<std::unique_ptr<OwnUserListener>> OwnUserListener::Listen(const std::string& host, uint16_t port) {
  // "bind: address already in use"
  auto fail = [](const char* op, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return srvc::base::Error(std::string(op) + ": " + reason);
  };
  sockaddr_storage sa{};
  socklen_t len = 0;
  in_addr v4{};
  if (!host.empty() && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_addr = v4;
    in.sin_port = htons(port);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (host.empty()) {
      in6.sin6_addr = in6addr_any;
    } else if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) {
      return srvc::base::Error("not a literal IP address");
    }
    len = sizeof in6;
  }
  srvc::base::UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  const int on = 1, off = 0;
  // A restart on a fixed port must not wait for the old connections' TIME_WAIT;
  // without SO_REUSEPORT a second listener on the port is still refused.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Every interface means IPv4 as well.
  if (host.empty()) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail("getsockname", errno);
  const uint16_t actual = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return std::unique_ptr<OwnUserListener>(new OwnUserListener(std::move(fd), actual));
}

OwnUserListener::OwnUserListener(srvc::base::UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}

OwnUserListener::~OwnUserListener() { Stop(); }

void OwnUserListener::Attach(grpc::ServerBuilder& builder) {
  served_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
}

srvc::base::Status OwnUserListener::Start() {
  uid_ = ::geteuid();
  refusing_service_ = std::make_unique<RefusingService>();
  grpc::ServerBuilder builder;
  refusing_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(refusing_service_.get());
  // A refused client gets its answers, then the connection goes (the accept
  // loop ends it after kRefusedLifetime in any case).
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 1000);
  builder.SetMaxReceiveMessageSize(4096);
  refusing_server_ = builder.BuildAndStart();
  if (!refusing_server_) return srvc::base::Error("cannot start the server that refuses other users");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return srvc::base::PathError("pipe", "", errno);
  wake_read_.Reset(pipe_fds[0]);
  wake_write_.Reset(pipe_fds[1]);
  thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void OwnUserListener::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Wakes the accept loop's wait.
  if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  fd_.Reset();
  EndRefused(true);
  if (refusing_server_) refusing_server_->Shutdown(std::chrono::system_clock::now());
}

void OwnUserListener::AcceptLoop() {
  for (;;) {
    // Refused connections are ended on time even while nobody connects.
    int timeout = -1;
    if (!refused_open_.empty()) {
      const auto left = refused_open_.front().until - std::chrono::steady_clock::now();
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    EndRefused(false);
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    srvc::base::UniqueFd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors and the like: pause so a lasting failure does not
      // spin, then go on accepting.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Dispatch(std::move(conn), peer);
  }
}

void OwnUserListener::EndRefused(bool all) {
  const auto now = std::chrono::steady_clock::now();
  while (!refused_open_.empty() && (all || refused_open_.front().until <= now)) {
    // The peer sees the end; the refusing server then closes its descriptor.
    ::shutdown(refused_open_.front().fd.get(), SHUT_RDWR);
    refused_open_.pop_front();
  }
  if (closed_at_once_ > 0 && now - closed_reported_ >= std::chrono::seconds(1)) {
    logging::Warn("closed connections of other users at once: too many were open",
                  {{"connections", static_cast<int64_t>(closed_at_once_)}});
    closed_at_once_ = 0;
    closed_reported_ = now;
  }
}

void OwnUserListener::Dispatch(srvc::base::UniqueFd conn, const sockaddr_storage& peer) {
  const int on = 1;
  (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::optional<uid_t> owner;
  const bool loopback = IsLoopbackAddress(peer);
  if (loopback && ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    owner = PeerSocketOwner(local, peer);
  }
  const bool allowed = loopback && owner && *owner == uid_;
  if (!allowed) {
    refused_.fetch_add(1);
    // A flood of connections must not use up the daemon's descriptors (nor
    // its log): beyond kMaxRefusedOpen the connection just ends, counted.
    if (refused_open_.size() >= kMaxRefusedOpen) {
      ++closed_at_once_;
      return;
    }
    std::vector<logging::Field> fields{{"peer", AddressText(peer)}};
    if (owner) fields.push_back({"uid", static_cast<int64_t>(*owner)});
    logging::Log(logging::Level::kWarn,
                 !loopback ? "refused connection from a non-loopback address"
                 : owner   ? "refused connection of another user"
                           : "refused connection whose owner is unknown",
                 std::move(fields));
    // A second descriptor of the connection, to end it on time whatever the
    // refusing server does with its own.
    srvc::base::UniqueFd held(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
    if (!held) return;
    refused_open_.push_back({std::move(held), std::chrono::steady_clock::now() + kRefusedLifetime});
  }
  std::lock_guard lock(mu_);
  if (stopped_) return;
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = fd_.get();
  p.fd = conn.Release();
  (allowed ? served_ : refusing_)->HandleNewConnection(&p);
}

}  // namespace mirr::server
