/*
 * Finds out where a running daemon listens and whether what it left on disk can be relied on. A
 * lookup connects to a Unix socket, compares the kernel's record of the listener with this
 * process's effective user, and only then reads, feeding everything received so far to the line
 * scanner until that says stop or the deadline passes. Separate checks judge the owners and modes
 * of the daemon's folders and files, and match a lock file against the kernel's lock table.
 * Nothing is kept between calls.
 */
#include "mirr/cmd/lookup.h"

#include "mirr/params/address.h"
#include "mirr/params/params.h"
#include "srvc/base/file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace mirr::cmd {
namespace {

// Longest line accepted, without its newline; a '\r' before the newline still counts. It also
// applies to an unfinished line, so a peer that never sends a newline is cut off.
constexpr size_t kMaxLine = 64 * 1024;

// kNext skips the line, kStop ends the scan without an address, kFound ends it with one.
enum class LineResult { kNext, kStop, kFound };

LineResult CheckLine(std::string_view line, std::string& out) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos || line.substr(0, eq) != "addr") return LineResult::kNext;
  std::string_view value = line.substr(eq + 1);
  if (value.empty()) return LineResult::kNext;
  const params::ParsedAddress parsed = params::ParseAddress(value, params::HostForm::kLiteralIP);
  // Must come before the ok() test: a port out of range only skips this line, while other parse
  // faults end the scan.
  if (parsed.fault == params::AddressFault::kPortRange) return LineResult::kNext;
  if (!parsed.ok()) return LineResult::kStop;
  // Port 65535 is refused as well, not only ports beyond it.
  if (parsed.port < 1 || parsed.port > 65534) return LineResult::kNext;
  out = std::string(value);
  return LineResult::kFound;
}

}  // namespace

// Keeps no state between calls, so the caller passes all data from the start each time, not just
// the newest bytes.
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
  // At end of input stop is set on every path, which is what ends the read loop in ReadInfoSocket.
  if (complete) scan.stop = true;
  return scan;
}

InfoAnswer ReadInfoSocket(const std::string& socket_path, std::chrono::milliseconds connect_timeout,
                          std::chrono::milliseconds read_timeout) {
  InfoAnswer out;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a path exactly as long as sun_path is refused
  // too.
  if (socket_path.size() >= sizeof(sa.sun_path)) return out;
  std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);

  srvc::base::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return out;
  const int fd = sock.get();

  // Waits against a fixed deadline: the time left is worked out anew on each round, so
  // interrupting signals cannot prolong the wait.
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

  out.fault = InfoAnswer::Fault::kNoSocket;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return out;
    if (!wait_for(POLLOUT, std::chrono::steady_clock::now() + connect_timeout)) return out;
    int err = 0;
    socklen_t len = sizeof(err);
    // Writability only tells that the connection attempt is over; SO_ERROR tells whether it
    // succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return out;
  }
  // The kernel's record of who listens there: a socket file in a folder
  // another user could write may have been replaced by theirs.
  ucred peer{};
  socklen_t len = sizeof peer;
  // A failed credentials query counts as foreign too, so nothing is read from a listener whose
  // user is unknown.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    out.fault = InfoAnswer::Fault::kForeign;
    out.owner = peer.uid;
    return out;
  }

  out.fault = InfoAnswer::Fault::kNoAddress;
  // One deadline covers the whole answer, so a peer sending a byte at a time cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + read_timeout;
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_for(POLLIN, deadline)) {
      // A peer that sent some bytes but no complete address stays kNoAddress; kSilent is kept for
      // one that sent nothing.
      if (data.empty() && std::chrono::steady_clock::now() >= deadline) out.fault = InfoAnswer::Fault::kSilent;
      return out;
    }
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return out;
    }
    if (n > 0) data.append(buf, static_cast<size_t>(n));
    // A read of 0 bytes is the end of input, which lets the scanner use a last line without a
    // newline.
    AnswerScan scan = ScanInfoAnswer(data, n == 0);
    if (scan.stop) {
      out.address = std::move(scan.address);
      if (out.address) out.fault = InfoAnswer::Fault::kNone;
      return out;
    }
  }
}

std::optional<std::string> ReadServerAddress(const std::string& socket_path, std::chrono::milliseconds connect_timeout,
                                             std::chrono::milliseconds read_timeout) {
  return ReadInfoSocket(socket_path, connect_timeout, read_timeout).address;
}

srvc::base::Status CheckServerFolder(const std::string& root_dir) {
  const std::string server = params::ServerDir(root_dir);
  const std::pair<std::string, std::string> folders[] = {{"root folder", root_dir}, {"server folder", server}};
  for (const auto& [what, path] : folders) {
    // The first reason found is reported, folders before the files inside them.
    if (auto reason = srvc::base::UntrustedReason(path, true)) {
      return srvc::base::Error("the daemon's " + what + " " + path + " " + *reason);
    }
  }
  const std::pair<std::string, std::string> files[] = {{"lock", params::Lockfile(root_dir)},
                                                       {"info file", params::InfoFile(root_dir)},
                                                       {"info socket", params::Unixsocket(root_dir)}};
  for (const auto& [what, path] : files) {
    if (auto reason = srvc::base::UntrustedReason(path, false)) {
      return srvc::base::Error("the daemon's " + what + " " + path + " " + *reason);
    }
  }
  return {};
}

// Matches by device and inode, not by path, since the kernel's table lists no file names.
std::optional<pid_t> LockHolder(const std::string& lock_path) {
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return std::nullopt;
  char id[64];
  // As the kernel prints it: major and minor device numbers in hex, inode.
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  auto locks = srvc::base::ReadFile("/proc/locks");
  if (!locks.ok()) return std::nullopt;
  std::istringstream lines(*locks);
  for (std::string line; std::getline(lines, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953075 0 EOF"; a waiter's line
    // starts with "1: ->" and holds nothing.
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, file;
    if (!(fields >> number >> type >> mode >> access >> pid >> file)) continue;
    // In a waiter's line "->" lands in `type`, so this test drops it as well as locks of other
    // kinds.
    if (type != "FLOCK" || file != id) continue;
    pid_t holder = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), holder);
    // The whole field must be a number above 0, as 0 or a negative value names no single process;
    // otherwise the search goes on.
    if (ec == std::errc() && end == pid.data() + pid.size() && holder > 0) return holder;
  }
  return std::nullopt;
}

}  // namespace mirr::cmd
