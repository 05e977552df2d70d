#include "cmd/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace mirr::cmd {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool IsIPv4(std::string_view s) {
  std::string str(s);
  in_addr a{};
  return inet_pton(AF_INET, str.c_str(), &a) == 1;
}

bool IsIPv6(std::string_view s) {
  // A zone ("fe80::1%eth0") is accepted when it is not empty.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  std::string str(s);
  in6_addr a{};
  return inet_pton(AF_INET6, str.c_str(), &a) == 1;
}

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

bool IsHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return IsIPv6(host.substr(1, host.size() - 2));
  if (host.find(':') != std::string_view::npos) return false;
  return IsIPv4(host) || IsHostName(host);
}

// Decimal integer with an optional sign, as a strict integer parse reads it.
std::optional<long long> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

enum class LineResult { kNext, kStop, kFound };

LineResult CheckLine(std::string_view line, std::string& out) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos || line.substr(0, eq) != "addr") return LineResult::kNext;
  std::string_view value = line.substr(eq + 1);
  if (value.empty()) return LineResult::kNext;
  size_t colon;
  if (value.front() == '[') {
    auto close = value.find("]:");
    if (close == std::string_view::npos) return LineResult::kStop;
    colon = close + 1;
  } else {
    colon = value.find(':');
    if (colon == std::string_view::npos) return LineResult::kStop;
  }
  if (!IsHost(value.substr(0, colon))) return LineResult::kStop;
  auto port = ParseDecimal(value.substr(colon + 1));
  if (!port) return LineResult::kStop;
  if (*port < 1 || *port > 65534) return LineResult::kNext;
  out = std::string(value);
  return LineResult::kFound;
}

}  // namespace

AnswerScan ScanInfoAnswer(std::string_view data, bool complete) {
  AnswerScan scan;
  size_t pos = 0;
  while (pos < data.size()) {
    auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (data.size() - pos > kMaxLine) {
        scan.stop = true;
        return scan;
      }
      if (!complete) return scan;
      nl = data.size();
    }
    std::string_view line = data.substr(pos, nl - pos);
    if (line.size() > kMaxLine) {
      scan.stop = true;
      return scan;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string found;
    switch (CheckLine(line, found)) {
      case LineResult::kFound:
        scan.address = std::move(found);
        scan.stop = true;
        return scan;
      case LineResult::kStop:
        scan.stop = true;
        return scan;
      case LineResult::kNext:
        break;
    }
    pos = nl + 1;
  }
  if (complete) scan.stop = true;
  return scan;
}

std::optional<std::string> ReadServerAddress(const std::string& socket_path, std::chrono::milliseconds connect_timeout,
                                             std::chrono::milliseconds read_timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(sa.sun_path)) return std::nullopt;
  std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  auto wait_for = [fd](short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };

  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    if (!wait_for(POLLOUT, std::chrono::steady_clock::now() + connect_timeout)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }

  auto deadline = std::chrono::steady_clock::now() + read_timeout;
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_for(POLLIN, deadline)) return std::nullopt;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n > 0) data.append(buf, static_cast<size_t>(n));
    AnswerScan scan = ScanInfoAnswer(data, n == 0);
    if (scan.stop) return scan.address;
  }
}

}  // namespace mirr::cmd
