/*
 * Finds processes through /proc, decides which of them run `serve` for a given root, kills those,
 * and starts detached children whose pids can be tracked and reaped. Listing reads the status and
 * command line of each numeric /proc entry; the kill pass then filters on name, user ids and
 * parsed arguments, so a process whose details could not be read is left alone. Started children
 * are separate: the caller hands their pids to the tracking set, which ends all but one of them on
 * request and, when destroyed, collects those that have already exited.
 */
#include "mirr/cmd/procs.h"

#include "srvc/base/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace mirr::cmd {

bool SameDir(const std::string& a, const std::string& b) {
  return srvc::base::CleanPath(a) == srvc::base::CleanPath(b);
}

// Walks the arguments after the program name; the last root flag wins, and without one the default
// root counts. Flags that take a value must be known here, or the value would pass for the
// command: in `--logdir serve -d /a/b` the word `serve` is the log directory, so no command is
// found and the answer is false.
bool IsServerForRoot(const std::vector<std::string>& args, const std::string& root_dir,
                     const std::string& default_root) {
  std::string root = default_root;
  std::optional<std::string> command;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && arg[0] == '-') {
      auto eq = arg.find('=');
      // Without an equals sign `eq` is npos, and the substring is the whole argument.
      std::string name = arg.substr(0, eq);
      bool has_value = eq != std::string::npos;
      if (name == "-d" || name == "--root") {
        // A root flag without a value (the last argument) names no root.
        root = has_value ? arg.substr(eq + 1) : "";
        if (!has_value && i + 1 < args.size()) root = args[++i];
      } else if (name == "-a" || name == "-l" || name == "--address" || name == "--logdir") {
        if (!has_value) ++i;
      }
      continue;
    }
    // Only the first bare word is the command: `status serve` is a status call.
    if (!command) command = arg;
  }
  // The empty check keeps a root flag without a value from matching even an empty `root_dir`.
  return command && *command == "serve" && !root.empty() && SameDir(root, root_dir);
}

namespace {

std::optional<std::string> ReadWhole(const std::string& path) {
  auto content = srvc::base::ReadFile(path);
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

// The rest of the line `key` of the process's status file, without the
// blanks after the key; nothing when the line is missing.
std::optional<std::string> StatusLine(const std::string& status, std::string_view key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) != 0) continue;
    auto b = line.find_first_not_of(" \t", key.size());
    // A key followed only by blanks gives an empty string, which callers can tell from a missing
    // line.
    return b == std::string::npos ? "" : line.substr(b);
  }
  return std::nullopt;
}

}  // namespace

// Each NUL ends an argument, so a final NUL adds no empty one: "a\0b\0" gives a and b, while
// "a\0\0" gives a and an empty argument. A last piece without a NUL is kept.
std::vector<std::string> SplitCmdline(std::string_view raw) {
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < raw.size()) {
    auto nul = raw.find('\0', pos);
    if (nul == std::string_view::npos) nul = raw.size();
    args.emplace_back(raw.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return args;
}

std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto status = ReadWhole(dir + "/status");
  if (!status) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  // The name the kernel keeps for the process; it may hold blanks.
  p.name = StatusLine(*status, "Name:").value_or("");
  // "Uid:" real, effective, saved and file-system user ids.
  std::istringstream uids(StatusLine(*status, "Uid:").value_or(""));
  uid_t real = 0, effective = 0;
  // Both ids are stored or neither, so a malformed line leaves them unset.
  if (uids >> real >> effective) {
    p.uid = real;
    p.euid = effective;
  }
  if (auto raw = ReadWhole(dir + "/cmdline")) p.args = SplitCmdline(*raw);
  return p;
}

std::optional<std::vector<ProcessInfo>> ListProcesses() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return std::nullopt;
  std::vector<ProcessInfo> out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Takes only names that are a positive number to their last character; "self" and "12a" are
    // skipped.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    ProcessInfo p;
    if (auto read = ReadProcess(static_cast<pid_t>(pid))) {
      p = std::move(*read);
    } else {
      // The process may have ended since readdir named it; it is still listed, with its pid alone.
      p.pid = static_cast<pid_t>(pid);
    }
    out.push_back(std::move(p));
  }
  closedir(d);
  return out;
}

bool IsOwnServerForRoot(const ProcessInfo& p, const std::string& root_dir, const std::string& default_root) {
  const uid_t self = ::geteuid();
  if (p.name != "mirrend" && p.name != "mirrend.exe") return false;
  // Real and effective ids must both equal our effective id, so an unknown id or one that differs
  // rules the process out.
  if (!p.uid || !p.euid || *p.uid != self || *p.euid != self) return false;
  return p.args && IsServerForRoot(*p.args, root_dir, default_root);
}

void KillServerProcesses(const std::string& root_dir, const std::string& default_root) {
  auto procs = ListProcesses();
  if (!procs) return;
  const pid_t self = getpid();
  for (const auto& p : *procs) {
    if (p.pid == self || !IsOwnServerForRoot(p, root_dir, default_root)) continue;
    // Returns without waiting for the process to disappear.
    kill(p.pid, SIGKILL);
  }
}

srvc::base::Result<Child> StartDetached(const std::string& path, const std::vector<std::string>& args, StdoutTo out) {
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return srvc::base::Error(std::strerror(rc));
  struct FaGuard {
    posix_spawn_file_actions_t* fa;
    ~FaGuard() { posix_spawn_file_actions_destroy(fa); }
  } guard{&fa};
  // The parent's write end closes when this function returns; were it kept open, a reader of
  // `output` would never see end of file after the child exits.
  srvc::base::UniqueFd read_end, write_end;
  if (out == StdoutTo::kPipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return srvc::base::Error(std::string("pipe: ") + std::strerror(errno));
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    (void)fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  }
  // The child runs these actions in the order added, so the pipe is copied onto descriptor 1
  // before everything from 3 up is closed.
  for (int fd = 0; fd <= 2; ++fd) {
    int rc = fd == 1 && write_end
                 ? posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1)
                 : posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return srvc::base::Error(std::strerror(rc));
  }
  // Descriptors that were not opened close-on-exec must not leak into a
  // process that lives for minutes.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3); rc != 0) return srvc::base::Error(std::strerror(rc));

  // The pointers borrow from `args`, which outlives the spawn call; the list must end with a null
  // pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  // The error comes back as the return value, not through errno.
  int rc = posix_spawn(&child.pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  if (rc != 0) return srvc::base::Error("fork/exec " + path + ": " + std::strerror(rc));
  child.output = std::move(read_end);
  return child;
}

SpawnedServers::~SpawnedServers() {
  // WNOHANG collects children that have exited and leaves running ones, such as the daemon,
  // undisturbed.
  for (pid_t pid : pids_) (void)waitpid(pid, nullptr, WNOHANG);
}

void SpawnedServers::Add(pid_t pid) {
  // Zero and negative values must stay out: kill and waitpid read them as process groups or as
  // every process.
  if (pid > 0) pids_.push_back(pid);
}

void SpawnedServers::EndAllBut(pid_t daemon) {
  std::vector<pid_t> kept;
  for (pid_t pid : pids_) {
    if (pid == daemon) {
      kept.push_back(pid);
      continue;
    }
    (void)kill(pid, SIGKILL);
    // Blocks until the killed child is reaped; only an interrupted wait is retried.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pids_ = std::move(kept);
}

srvc::base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return srvc::base::Error("cannot find executable path");
  // readlink writes no terminator, so its count sets the length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace mirr::cmd
