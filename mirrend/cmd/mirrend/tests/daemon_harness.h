#pragma once
// Runs the real `mirrend` binary in a temporary root: commands with their
// output and exit code, daemons found through /proc, and clean-up that kills
// whatever daemon a test left for its root. Every process started while a
// root exists writes its sanitizer reports where the root's clean-up looks
// for them: a report fails the test.

#include "mirr/cmd/procs.h"
#include "srvc/base/testing/child_sanitizer_logs.h"
#include "srvc/base/testing/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mirr::testing {

inline std::string Binary() { return MIRREND_BINARY; }

struct CommandResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state letter of a process or thread from its stat file under /proc
// ('R', 'S', 'T' stopped, 'Z' zombie, ...); '?' when it cannot be read.
inline char ProcState(const std::string& stat_path) {
  std::string stat = ReadFile(stat_path);
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A root of its own for the daemons of a test. Make it before the test
// starts threads, and before the other processes it starts (the stand-in
// backend), so that it outlives them: its end kills the daemons left for it,
// then fails the test for each sanitizer report that any process started
// meanwhile wrote (see srvc/base/testing/child_sanitizer_logs.h).
class TempRoot {
 public:
  TempRoot() = default;
  ~TempRoot() { KillDaemons(); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }

  // Live `serve` processes of the binary for this root (zombies excluded).
  std::vector<pid_t> Daemons() const {
    std::vector<pid_t> out;
    auto procs = cmd::ListProcesses();
    if (!procs) return out;
    for (const auto& p : *procs) {
      if (p.name != "mirrend" || !p.args) continue;
      if (!cmd::IsServerForRoot(*p.args, path_, "")) continue;
      if (ProcState("/proc/" + std::to_string(p.pid) + "/stat") == 'Z') continue;
      out.push_back(p.pid);
    }
    return out;
  }

  void KillDaemons() const {
    for (pid_t pid : Daemons()) kill(pid, SIGKILL);
    WaitNoDaemon();
  }

  // Waits (bounded) until no daemon serves the root; true when none does.
  bool WaitNoDaemon(std::chrono::seconds limit = std::chrono::seconds(20)) const { return WaitDaemons(0, limit); }

  // Waits (bounded) until exactly `n` processes serve the root. Children of
  // later `start` attempts end at once, but not within the same instant.
  bool WaitDaemons(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Daemons().size() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  srvc::base::TempDir dir_{"mirrd"};
  const std::string path_ = dir_.str();
  // Beside the root, not in it; looked at after the daemons were killed.
  srvc::base::TempDir reports_dir_{"mirrd-reports"};
  srvc::base::ChildSanitizerLogs reports_{reports_dir_.path()};
};

// Starts the binary with `args` (program name excluded); stdout and stderr go
// to files under `dir`.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> full = {"mirrend"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const std::string bin = Binary();
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for a child; the exit code, or -1 when it did not end in time (it is
// then killed).
inline int WaitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs one command to its end.
inline CommandResult RunCommand(const TempRoot& root, const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  std::string base = root.path() + "/cmd" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  CommandResult r;
  pid_t pid = Spawn(args, base + ".out", base + ".err");
  if (pid < 0) return r;
  r.code = WaitExit(pid);
  r.out = ReadFile(base + ".out");
  r.err = ReadFile(base + ".err");
  std::filesystem::remove(base + ".out");
  std::filesystem::remove(base + ".err");
  return r;
}

}  // namespace mirr::testing
