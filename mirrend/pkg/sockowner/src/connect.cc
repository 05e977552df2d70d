/*
 * Connects to a TCP address and keeps the connection only if the kernel says its listening end
 * belongs to this process's effective user. The address text is split and checked first, then
 * resolved, and each IPv4 or IPv6 result is tried in turn under its own deadline. The owner can be
 * asked for only once a connection exists, so a socket is opened first and closed unused when the
 * owner is another user or unknown. The first match ends the search; otherwise the first error of
 * each kind is kept for the report.
 */
#include "mirr/sockowner/sockowner.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace mirr::sockowner {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host, port;
};

// "host:port" or "[v6]:port", the port 1..65535 in decimal digits.
std::optional<HostPort> Split(std::string_view address) {
  // In "[::1]:5000" the bracket ends the host, so its colons are not taken for the port's. For
  // "[::1]" the text after the bracket is empty, not ":", and the address is refused.
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return std::nullopt;
    out.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 without brackets
  }
  // The host later goes to the resolver as a C string, which a NUL inside would cut short. At most
  // five digits keep the sum below at 99999 or less, so it cannot overflow.
  if (out.host.empty() || out.host.find('\0') != std::string::npos || port.empty() || port.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  out.port = std::string(port);
  return out;
}

// Lowers the first letter because the text follows a colon in the message: "Connection refused"
// becomes "connection refused".
std::string Reason(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// A non-blocking connection to `to`, or the errno of the failure (ETIMEDOUT
// when `deadline` passed first).
int Connect(const addrinfo& to, Clock::time_point deadline, int& fd_out) {
  int fd = ::socket(to.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, to.ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, to.ai_addr, to.ai_addrlen) != 0) {
    error = errno;
    // An interrupted connect goes on in the background just as one in progress does, so both are
    // waited for.
    while (error == EINPROGRESS || error == EINTR) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        error = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        break;
      }
      // Back to the loop head, where the spent deadline turns into ETIMEDOUT.
      if (ready == 0) continue;
      socklen_t len = sizeof error;
      // Writability alone does not mean success: SO_ERROR replaces `error` with the outcome, 0
      // when connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      break;
    }
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  fd_out = fd;
  return 0;
}

}  // namespace

OwnConnection ConnectToOwnListener(const std::string& address, std::chrono::milliseconds limit) {
  OwnConnection out;
  auto split = Split(address);
  if (!split) {
    out.failure = OwnConnection::Failure::kAddress;
    out.error = "the daemon address \"" + address + "\" is not host:port";
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(split->host.c_str(), split->port.c_str(), &hints, &list); rc != 0) {
    out.failure = OwnConnection::Failure::kAddress;
    out.error = "cannot look up the daemon address " + address + ": " + ::gai_strerror(rc);
    return out;
  }
  const uid_t self = ::geteuid();
  std::string unreachable, foreign;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage to{};
    std::memcpy(&to, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof to));
    const std::string text = AddressText(to);
    int fd = -1;
    // The deadline starts afresh for each address: with a limit of 5 s, three silent addresses can
    // take 15 s.
    if (const int error = Connect(*a, Clock::now() + limit, fd); error != 0) {
      if (unreachable.empty()) unreachable = "cannot connect to the daemon at " + text + ": " + Reason(error);
      continue;
    }
    const auto owner = ListeningOwner(fd);
    if (owner && *owner == self) {
      out.fd = fd;
      break;
    }
    // Closed before a byte was written: the other listener learns nothing.
    ::close(fd);
    if (foreign.empty()) {
      foreign = owner ? "the listener at " + text + " belongs to user id " + std::to_string(*owner) +
                            ", not to this user (id " + std::to_string(self) + "): nothing was sent to it"
                      : "the owner of the listener at " + text +
                            " is unknown to this machine's kernel: nothing was sent to it";
    }
  }
  ::freeaddrinfo(list);
  if (out.fd >= 0) return out;
  if (!foreign.empty()) {
    out.failure = OwnConnection::Failure::kForeign;
    out.error = foreign;
  } else {
    out.failure = OwnConnection::Failure::kUnreachable;
    out.error = unreachable.empty() ? "the daemon address " + address + " has no IP address" : unreachable;
  }
  return out;
}

}  // namespace mirr::sockowner
