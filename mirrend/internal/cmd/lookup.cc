#include "mirr/cmd/lookup.h"

#include "srvc/base/file.h"
#include "mirr/params/address.h"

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

enum class LineResult { kNext, kStop, kFound };

LineResult CheckLine(std::string_view line, std::string& out) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos || line.substr(0, eq) != "addr") return LineResult::kNext;
  std::string_view value = line.substr(eq + 1);
  if (value.empty()) return LineResult::kNext;
  const params::ParsedAddress parsed = params::ParseAddress(value, params::HostForm::kLiteralIP);
  if (parsed.fault == params::AddressFault::kPortRange) return LineResult::kNext;
  if (!parsed.ok()) return LineResult::kStop;
  // Port 65535 is refused as well, not only ports beyond it.
  if (parsed.port < 1 || parsed.port > 65534) return LineResult::kNext;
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

  srvc::base::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return std::nullopt;
  const int fd = sock.get();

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
