#pragma once
// Pieces of the daemon launcher that tests reach on their own.

#include "tolmare/result.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsync::detail {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Output kept of the start command; the rest is read and dropped.
inline constexpr size_t kMaxStartOutput = 64 * 1024;

struct StartRun {
  std::string output;  // at most kMaxStartOutput bytes
  int waitStatus = 0;
  bool timedOut = false;
};

// Reads the start command's output until the command has ended and what it
// wrote is read, checking `limit` (on the clock `now`) and the child on every
// pass. A child still running at the limit is killed. A process left behind
// that keeps the pipe open, or keeps writing, does not hold the reader up
// once the command itself has ended.
StartRun collectStartOutput(pid_t pid, int fd, const SteadyNow& now, std::chrono::steady_clock::duration limit);

// The address set with setDaemonAddress (empty when none), without the
// address of a daemon started since.
std::string configuredDaemonAddress();

// The clock of the start limit (tests use their own); empty restores the
// steady clock.
void setLauncherClockForTesting(SteadyNow now);

// The daemon beside the library in `libraryDir` when there is an executable
// `mirrend` there, else `fallback`.
std::string daemonBeside(const std::filesystem::path& libraryDir, const std::string& fallback);

// The first of `relative` (paths from `libraryDir`; an absolute one stands
// as it is, an empty one is skipped) that names an executable file, else the
// first of them; normalised. Empty without a library folder.
std::string daemonRelativeTo(const std::filesystem::path& libraryDir, const std::vector<std::string>& relative);

// The file the build writes beside the build tree's copy of the library,
// naming the programs it built ("mirrend=/abs/path", one a line). It is not
// installed: an installed library looks only inside its own prefix.
inline constexpr const char* kBuildTreeFile = "tolmare-build-tree.txt";

// The absolute path that the build-tree file in `libraryDir` gives for
// program `name`; empty when there is no such file or line, or when the
// file may have been written by another user.
std::string builtProgram(const std::filesystem::path& libraryDir, std::string_view name);

// Where the launcher looks for the daemon by itself, in order: beside the
// library, in the install layout's bin folder, and (build tree only) where
// the build put it.
std::vector<std::string> daemonCandidates(const std::filesystem::path& libraryDir);

// The program `name` of this library's installation: beside the library,
// at `installed` (relative to the library's folder), or where the build put
// it (builtProgram); the first executable one, else the one beside.
std::string libraryProgram(std::string_view name, const std::string& installed);

// Why the daemon cannot serve `root`, when its Unix socket path would be
// longer than the platform takes; nothing when it fits.
std::optional<std::string> socketPathProblem(const std::filesystem::path& root);

}  // namespace qvsync::detail
