#include "mirr/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace mirr::sockowner {
namespace {

// The kernel's TCP states, as its tables print them.
constexpr int kEstablished = 1;
constexpr int kSynRecv = 3;
constexpr int kListen = 10;
constexpr int kNewSynRecv = 12;

// One end of a TCP connection in the form the kernel's tables use.
struct Endpoint {
  int family = AF_UNSPEC;
  uint32_t addr[4] = {};  // network order; IPv4 in addr[0]
  uint16_t port = 0;      // host order
};

// A socket the kernel reported: its state and its owner.
struct Found {
  int state = 0;
  uid_t uid = 0;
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

// The same IPv4 endpoint as an IPv6 socket connected over IPv4 shows it.
Endpoint Mapped(const Endpoint& v4) {
  Endpoint e = v4;
  e.family = AF_INET6;
  e.addr[0] = 0;
  e.addr[1] = 0;
  e.addr[2] = htonl(0xffff);
  e.addr[3] = v4.addr[0];
  return e;
}

// Whether an address and port of a diagnostics answer (of a socket of
// `family`) is `e`: an IPv6 socket connected over IPv4 shows mapped addresses.
bool SameEndpoint(uint8_t family, const uint32_t (&addr)[4], uint16_t network_port, const Endpoint& e) {
  if (ntohs(network_port) != e.port) return false;
  if (e.family == AF_INET6) return family == AF_INET6 && std::memcmp(addr, e.addr, 16) == 0;
  if (family == AF_INET) return addr[0] == e.addr[0];
  return family == AF_INET6 && addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffff) && addr[3] == e.addr[0];
}

// The netlink error that tests make the lookup answer; 0: ask the kernel.
std::atomic<int> injected_error{0};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What an error answer of the diagnostics says of the socket asked for:
// nothing. "No such file" is the answer for a socket the kernel does not
// have, and also for every socket when it has no TCP diagnostics (module not
// loaded or not available, as in some containers); other errors mean a
// filter or a limit is in the way.
std::optional<std::optional<Found>> ErrorAnswer(int /*error*/) { return std::nullopt; }

// Asks the kernel's socket diagnostics for the one socket with local end
// `src` and remote end `dst`. The outer nullopt: the diagnostics gave no
// usable answer here; the inner one: the kernel has no such socket.
std::optional<std::optional<Found>> SockDiagLookup(const Endpoint& src, const Endpoint& dst) {
  if (const int error = injected_error.load()) return ErrorAnswer(error);
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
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
      return ErrorAnswer(-static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back to a listening socket on the peer's port when
    // the connection is gone: only the connection itself counts.
    if (!SameEndpoint(found->idiag_family, found->id.idiag_src, found->id.idiag_sport, src) ||
        !SameEndpoint(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport, dst)) {
      return std::optional<std::optional<Found>>(std::in_place);
    }
    return std::optional<Found>(Found{found->idiag_state, static_cast<uid_t>(found->idiag_uid)});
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

// One row of /proc/net/tcp or tcp6: local and remote end as printed, state,
// owner.
struct ProcRow {
  std::string local, remote;
  int state = 0;
  uid_t uid = 0;
};

// Calls `row` for each socket of `table` until it answers true.
template <class Fn>
void ScanProcTable(const char* table, Fn&& row) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    char sl[32], l[64], r[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), " %31s %63s %63s %7s %39s %39s %15s %lu", sl, l, r, st, queues, timer, retr, &uid) !=
        8) {
      continue;
    }
    if (row(ProcRow{l, r, static_cast<int>(std::strtol(st, nullptr, 16)), static_cast<uid_t>(uid)})) return;
  }
}

// The socket with local end `src` and remote end `dst` in /proc/net/tcp
// (IPv4) or tcp6; an IPv6 socket connected to a mapped IPv4 address is
// listed in tcp6 with mapped addresses.
std::optional<Found> ProcNetLookup(const Endpoint& src, const Endpoint& dst) {
  auto scan = [](const char* table, const std::string& local, const std::string& remote) {
    std::optional<Found> found;
    ScanProcTable(table, [&](const ProcRow& row) {
      if (row.local != local || row.remote != remote) return false;
      found = Found{row.state, row.uid};
      return true;
    });
    return found;
  };
  if (src.family == AF_INET) {
    if (auto found = scan("/proc/net/tcp", ProcText(src), ProcText(dst))) return found;
    return scan("/proc/net/tcp6", ProcText(Mapped(src)), ProcText(Mapped(dst)));
  }
  return scan("/proc/net/tcp6", ProcText(src), ProcText(dst));
}

std::optional<Found> Lookup(const Endpoint& src, const Endpoint& dst, OwnerSource source) {
  if (source == OwnerSource::kProcNet) return ProcNetLookup(src, dst);
  auto found = SockDiagLookup(src, dst);
  return found ? *found : std::nullopt;
}

std::optional<Found> Lookup(const Endpoint& src, const Endpoint& dst) {
  if (auto found = SockDiagLookup(src, dst)) return *found;
  return ProcNetLookup(src, dst);
}

std::optional<uid_t> ListenerOwnerOf(const Endpoint& to) {
  Endpoint any = to;
  std::memset(any.addr, 0, sizeof any.addr);
  std::vector<std::pair<const char*, std::string>> exact, wildcard;
  if (to.family == AF_INET) {
    exact = {{"/proc/net/tcp", ProcText(to)}, {"/proc/net/tcp6", ProcText(Mapped(to))}};
    Endpoint any6 = any;
    any6.family = AF_INET6;
    wildcard = {{"/proc/net/tcp", ProcText(any)}, {"/proc/net/tcp6", ProcText(any6)}};
  } else {
    exact = {{"/proc/net/tcp6", ProcText(to)}};
    wildcard = {{"/proc/net/tcp6", ProcText(any)}};
  }
  for (const auto* group : {&exact, &wildcard}) {
    std::optional<uid_t> owner;
    bool mixed = false;
    for (const auto& entry : *group) {
      // Named, not a structured binding: clang before 16 cannot capture one.
      const auto& local = entry.second;
      ScanProcTable(entry.first, [&](const ProcRow& row) {
        if (row.state != kListen || row.local != local) return false;
        if (owner && *owner != row.uid) mixed = true;
        owner = row.uid;
        return false;
      });
    }
    if (mixed) return std::nullopt;
    if (owner) return owner;
  }
  return std::nullopt;
}

bool IsLoopbackV4(uint32_t network_order) { return (ntohl(network_order) >> 24) == 127; }

}  // namespace

std::optional<uid_t> PeerSocketOwner(const sockaddr_storage& local, const sockaddr_storage& peer, OwnerSource source) {
  auto src = EndpointOf(peer);
  auto dst = EndpointOf(local);
  if (!src || !dst || src->family != dst->family) return std::nullopt;
  auto found = Lookup(*src, *dst, source);
  if (!found || found->state != kEstablished) return std::nullopt;
  return found->uid;
}

std::optional<uid_t> PeerSocketOwner(const sockaddr_storage& local, const sockaddr_storage& peer) {
  auto src = EndpointOf(peer);
  auto dst = EndpointOf(local);
  if (!src || !dst || src->family != dst->family) return std::nullopt;
  auto found = Lookup(*src, *dst);
  if (!found || found->state != kEstablished) return std::nullopt;
  return found->uid;
}

void SetSockDiagErrorForTesting(std::optional<int> error) { injected_error.store(error.value_or(0)); }

std::optional<uid_t> ListeningOwner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  auto src = EndpointOf(peer);
  auto dst = EndpointOf(local);
  if (!src || !dst || src->family != dst->family) return std::nullopt;
  auto found = Lookup(*src, *dst);
  if (!found) return std::nullopt;
  if (found->state == kEstablished && found->uid != 0) return found->uid;
  // Not accepted yet: the handshake's last step may still be on its way, and
  // older kernels show an established connection nobody has accepted as
  // root's. Its owner is the listener's.
  if (found->state == kEstablished || found->state == kSynRecv || found->state == kNewSynRecv) {
    return ListenerOwnerOf(*src);
  }
  return std::nullopt;
}

std::optional<uid_t> ListenerOwner(const sockaddr_storage& to) {
  auto e = EndpointOf(to);
  if (!e) return std::nullopt;
  return ListenerOwnerOf(*e);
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

}  // namespace mirr::sockowner
