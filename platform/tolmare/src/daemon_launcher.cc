#include "tolmare/daemon_launcher.h"

#include "operation_names.h"
#include "store.h"
#include "tolmare/home.h"

#include "launcher_internal.h"
#include "privacy.h"
#include "process_spawn.h"
#include "srvc/base/file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Where the daemon is in the install layout, relative to this library's
// folder: set by platform/tolmare/CMakeLists.txt.
#if !defined(TOLMARE_INSTALLED_DAEMON)
#error "TOLMARE_INSTALLED_DAEMON must be defined"
#endif

namespace qvsync {
namespace {

// The daemon's start command makes up to three attempts of at most about
// 35 s each; this only guards against a start command that never answers.
constexpr auto kStartLimit = std::chrono::seconds(180);

struct LauncherState {
  std::mutex mu;
  std::optional<std::string> path;  // set in this process
  std::string configuredAddress;
  std::string startedAddress;
};

LauncherState& state() {
  static auto* s = new LauncherState();  // leaked: used until the very end of the process
  return *s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "k1=v1;k2=v2" into its fields; a value keeps any further "=".
std::vector<std::pair<std::string, std::string>> fields(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!line.empty()) {
    size_t end = line.find(';');
    std::string_view part = trim(line.substr(0, end));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos)
      out.emplace_back(std::string(trim(part.substr(0, eq))), std::string(part.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return out;
}

std::string field(const std::vector<std::pair<std::string, std::string>>& f, std::string_view key) {
  for (const auto& [k, v] : f)
    if (k == key) return v;
  return {};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string_view t = trim(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

namespace detail {
namespace {

std::mutex clockMu;
SteadyNow& launcherClock() {
  static auto* now = new SteadyNow();  // empty: the steady clock
  return *now;
}

SteadyNow currentClock() {
  std::lock_guard lock(clockMu);
  if (launcherClock()) return launcherClock();
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

void setLauncherClockForTesting(SteadyNow now) {
  std::lock_guard lock(clockMu);
  launcherClock() = std::move(now);
}

StartRun collectStartOutput(pid_t pid, int fd, const SteadyNow& now, std::chrono::steady_clock::duration limit) {
  StartRun result;
  const auto deadline = now() + limit;
  // Readable when the child ends, so its end wakes the wait below at once.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  bool pipeOpen = true;
  char buf[4096];
  for (;;) {
    if (!exited && waitpid(pid, &result.waitStatus, WNOHANG) == pid) exited = true;
    if (exited && !pipeOpen) break;
    if (!exited && now() > deadline) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (pipeOpen) fds[count++] = pollfd{fd, POLLIN, 0};
    if (!exited && pidfd >= 0) fds[count++] = pollfd{pidfd, POLLIN, 0};
    int ready = poll(fds, count, exited ? 0 : 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (exited) break;  // nothing more is waiting
      continue;
    }
    if (!pipeOpen || fds[0].revents == 0) continue;  // the child ended: reaped above
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pipeOpen = false;  // end of output, or a read error
      continue;
    }
    size_t room = kMaxStartOutput - result.output.size();
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
    // After the command has ended, whatever a process left behind keeps
    // writing is not ours to wait for.
    if (exited && result.output.size() >= kMaxStartOutput) break;
  }
  if (pidfd >= 0) close(pidfd);
  if (!exited) {
    while (waitpid(pid, &result.waitStatus, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

std::string daemonBeside(const std::filesystem::path& libraryDir, const std::string& fallback) {
  if (libraryDir.empty()) return fallback;
  auto candidate = libraryDir / "mirrend";
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
    return candidate.string();
  return fallback;
}

std::string daemonRelativeTo(const std::filesystem::path& libraryDir, const std::vector<std::string>& relative) {
  if (libraryDir.empty() || relative.empty()) return {};
  for (const auto& r : relative) {
    if (r.empty()) continue;
    auto candidate = (libraryDir / r).lexically_normal();
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return (libraryDir / relative.front()).lexically_normal().string();
}

std::string builtProgram(const std::filesystem::path& libraryDir, std::string_view name) {
  if (libraryDir.empty()) return {};
  const auto file = libraryDir / kBuildTreeFile;
  // Read only when no other user could have written it: it names a program
  // this library runs.
  if (untrusted(file)) return {};
  auto text = srvc::base::ReadFile(file.string());
  if (!text.ok()) return {};
  for (const auto& line : lines(*text)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || std::string_view(line).substr(0, eq) != name) continue;
    std::filesystem::path program(line.substr(eq + 1));
    if (program.is_absolute()) return program.lexically_normal().string();
  }
  return {};
}

std::vector<std::string> daemonCandidates(const std::filesystem::path& libraryDir) {
  if (libraryDir.empty()) return {};
  std::vector<std::string> out{(libraryDir / "mirrend").string(),
                               (libraryDir / TOLMARE_INSTALLED_DAEMON).lexically_normal().string()};
  if (auto built = builtProgram(libraryDir, "mirrend"); !built.empty()) out.push_back(built);
  return out;
}

std::optional<std::string> socketPathProblem(const std::filesystem::path& root) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  if (ec) absolute = root;
  // The daemon listens on <root>/server/server.sock.
  std::string socket = (absolute.lexically_normal() / "server" / "server.sock").string();
  constexpr size_t room = sizeof(sockaddr_un::sun_path) - 1;
  if (socket.size() <= room) return std::nullopt;
  return "the daemon's socket path " + socket + " is " + std::to_string(socket.size()) +
         " bytes long, longer than the " + std::to_string(room) +
         " bytes this platform allows: choose a shorter home directory";
}

}  // namespace detail

namespace {

using detail::StartRun;

// A failure line of the start command. Its texts are free: an error may
// carry a path with ";" or "=" in it, so the line is not split into fields.
// "status=error;msg=<fixed text>;error=<cause>" names the cause last, after a
// message of the daemon's own; "status=error; msg=<text>" ends in the text.
bool errorLine(std::string_view line, std::string& msg, std::string& cause) {
  constexpr std::string_view kWithCause = "status=error;msg=";
  constexpr std::string_view kPlain = "status=error; msg=";
  constexpr std::string_view kCause = ";error=";
  if (line.substr(0, kWithCause.size()) == kWithCause) {
    std::string_view rest = line.substr(kWithCause.size());
    size_t at = rest.find(kCause);
    msg = std::string(rest.substr(0, at));
    cause = at == std::string_view::npos ? std::string() : std::string(rest.substr(at + kCause.size()));
    return true;
  }
  if (line.substr(0, kPlain.size()) == kPlain) {
    msg = std::string(line.substr(kPlain.size()));
    cause.clear();
    return true;
  }
  return false;
}

// The daemon's explanation of a failed start, or a description of how the
// start command ended when it explained nothing.
std::string failureText(const StartRun& run, const std::string& path) {
  std::string withCause, plain;
  for (const auto& line : lines(run.output)) {
    std::string msg, cause;
    if (!errorLine(line, msg, cause)) continue;
    if (withCause.empty() && !cause.empty()) withCause = msg.empty() ? cause : msg + ": " + cause;
    if (!msg.empty()) plain = msg;
  }
  if (!withCause.empty()) return withCause;
  if (!plain.empty()) return plain;
  if (run.timedOut) return path + " start gave no answer";
  if (WIFSIGNALED(run.waitStatus))
    return path + " start was killed by signal " + std::to_string(WTERMSIG(run.waitStatus));
  if (WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) != 0)
    return path + " start exited with status " + std::to_string(WEXITSTATUS(run.waitStatus));
  return path + " start reported no address";
}

std::optional<std::string> okAddress(const std::string& output) {
  for (const auto& line : lines(output)) {
    auto f = fields(line);
    if (f.empty() || f.front().first != "status" || f.front().second != "ok") continue;
    std::string address = field(f, "address");
    if (!address.empty()) return address;
  }
  return std::nullopt;
}

}  // namespace

std::string DaemonLauncher::getDaemonPath() {
  {
    std::lock_guard lock(state().mu);
    if (state().path) return *state().path;
  }
  auto store = detail::Store::open(detail::Access::read);
  if (!store) return {};
  auto stored = store.value().setting(detail::kDaemonPathSetting);
  if (!stored || !stored.value()) return {};
  return *stored.value();
}

namespace {

// The folder of this library's file, as it really is (the loader may name
// it through a run path such as ".../dist-packages/../.."); empty when it
// cannot be told.
std::filesystem::path libraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) == 0 || !info.dli_fname) return {};
  const auto folder = std::filesystem::path(info.dli_fname).parent_path();
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : real;
}

}  // namespace

std::string detail::libraryProgram(std::string_view name, const std::string& installed) {
  const auto libraryDir = libraryFolder();
  return daemonRelativeTo(libraryDir, {std::string(name), installed, builtProgram(libraryDir, name)});
}

std::string DaemonLauncher::getDefaultDaemonPath() {
  // A moved build has the daemon beside the library, an installed one in the
  // install layout's bin folder: both inside the library's own prefix. Only
  // the build tree's copy of the library knows where the build put it.
  return detail::libraryProgram("mirrend", TOLMARE_INSTALLED_DAEMON);
}

void DaemonLauncher::setDaemonPath(const std::string& path) {
  std::lock_guard lock(state().mu);
  state().path = path;
}

std::string DaemonLauncher::getDaemonAddress() {
  std::lock_guard lock(state().mu);
  return state().configuredAddress.empty() ? state().startedAddress : state().configuredAddress;
}

std::string detail::configuredDaemonAddress() {
  std::lock_guard lock(state().mu);
  return state().configuredAddress;
}

void DaemonLauncher::setDaemonAddress(const std::string& address) {
  std::lock_guard lock(state().mu);
  state().configuredAddress = address;
}

Status DaemonLauncher::start(const std::string& path) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kStartDaemon));
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    // Not found where the library looks by itself: say where that was.
    if (!path.empty() && path == getDefaultDaemonPath()) {
      std::string looked;
      for (const auto& candidate : detail::daemonCandidates(libraryFolder()))
        looked += (looked.empty() ? "" : ", ") + candidate;
      return make_message_error("daemon executable not found: looked for " + looked);
    }
    return make_error_code(SyncError::daemon_not_found);
  }
  TOLMARE_ASSIGN_OR_RETURN(auto root, daemonRootDirectory());
  // A daemon that cannot bind its socket would run on unseen after its
  // start command gave up on finding it.
  if (auto problem = detail::socketPathProblem(root)) return make_message_error(*problem);

  std::vector<std::string> args{path, "start", "--root", root.string()};
  {
    std::lock_guard lock(state().mu);
    if (!state().configuredAddress.empty()) {
      args.push_back("--address");
      args.push_back(state().configuredAddress);
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return make_error_code(SyncError::daemon_start_failed);

  // The daemon must not inherit our host's descriptors (a caller reading our
  // stderr to its end would wait for the daemon to exit) nor its ignored
  // signals (a host that ignores SIGPIPE would pass that on); it is shared by
  // every process of the user, so it runs in a session of its own.
  pid_t pid = -1;
  int rc = detail::spawnHelper(path.c_str(), argv.data(), -1, out[1], &pid);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return make_error_code(rc == ENOENT || rc == EACCES ? SyncError::daemon_not_found : SyncError::daemon_start_failed);
  }

  StartRun run = detail::collectStartOutput(pid, out[0], detail::currentClock(), kStartLimit);
  close(out[0]);

  bool exitedOk = !run.timedOut && WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
  auto address = okAddress(run.output);
  if (exitedOk && address) {
    std::lock_guard lock(state().mu);
    state().startedAddress = *address;
    return outcome::success();
  }
  return make_daemon_error(failureText(run, path));
}

}  // namespace qvsync
