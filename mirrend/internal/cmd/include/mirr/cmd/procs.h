#pragma once
// Finding and killing stray daemons, and starting a detached daemon.

#include "srvc/base/error.h"
#include "srvc/base/file.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirr::cmd {

// Both paths cleaned and compared as exact texts (letter case counts).
bool SameDir(const std::string& a, const std::string& b);

// Whether the argument list (program path first) is a `serve` of the
// daemon for `root_dir`. Flags are read as the command line reads them:
// -d/--root set the root (default `default_root`), -a/-l/--address/--logdir
// take a value, other flags take none; the first non-flag is the command.
bool IsServerForRoot(const std::vector<std::string>& args, const std::string& root_dir,
                     const std::string& default_root);

// The arguments of a process from its /proc/<pid>/cmdline: the texts
// between NUL bytes, the last one also without its NUL.
std::vector<std::string> SplitCmdline(std::string_view raw);

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;                              // empty when unreadable
  std::optional<std::vector<std::string>> args;  // absent when unreadable
  // The real and effective user ids ("Uid:" of its status file); absent
  // when unreadable.
  std::optional<uid_t> uid, euid;
};

// One process read from /proc; absent when it does not exist (any more).
std::optional<ProcessInfo> ReadProcess(pid_t pid);

// Whether `p` is a daemon of this process's user serving `root_dir`: named
// "mirrend" (or "mirrend.exe"), running as this process's effective user
// (real and effective id), a `serve` for the root (IsServerForRoot).
bool IsOwnServerForRoot(const ProcessInfo& p, const std::string& root_dir, const std::string& default_root);

// Every process of the system, read from /proc. Absent when /proc cannot be
// listed.
std::optional<std::vector<ProcessInfo>> ListProcesses();

// Sends SIGKILL to every other daemon of this process's user that serves
// `root_dir` (IsOwnServerForRoot; `default_root` is what a `serve` without a
// root flag serves; empty when unknown). Another user's daemon is never
// touched, whoever runs this (root included). Failures skip the process.
void KillServerProcesses(const std::string& root_dir, const std::string& default_root);

enum class StdoutTo { kNull, kPipe };

struct Child {
  pid_t pid = 0;
  // The read end of the child's standard output (non-blocking), when it was
  // asked for with StdoutTo::kPipe.
  srvc::base::UniqueFd output;
};

// Starts `path` with `args` (args[0] included) without a shell and without
// waiting for it. Standard input and error are the null device, standard
// output is too unless a pipe is asked for; no other descriptor of this
// process reaches the child.
srvc::base::Result<Child> StartDetached(const std::string& path, const std::vector<std::string>& args,
                                        StdoutTo out = StdoutTo::kNull);

// The `serve` children one `start` spawned, one per attempt. A child that
// did not become the daemon may still be on its way to the lock: left
// running, it would take the lock once the daemon stops and serve on as a
// daemon nobody asked for. Children are reaped here only, so that a pid
// signalled is always still ours.
class SpawnedServers {
 public:
  SpawnedServers() = default;
  SpawnedServers(const SpawnedServers&) = delete;
  SpawnedServers& operator=(const SpawnedServers&) = delete;
  // Reaps the children that have ended; the others live on.
  ~SpawnedServers();

  void Add(pid_t pid);
  // Ends (SIGKILL) and reaps every child but `daemon`, the pid of the daemon
  // that serves the root: while it holds the lock no other child can have it.
  void EndAllBut(pid_t daemon);

 private:
  std::vector<pid_t> pids_;
};

// The path of the running executable.
srvc::base::Result<std::string> ExecutablePath();

}  // namespace mirr::cmd
