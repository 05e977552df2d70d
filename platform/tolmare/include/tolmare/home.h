#pragma once
// Where the library keeps its state on this machine.
//
// The home directory is the value of TOLMARE_HOME when that is set and not
// empty, else the per-user configuration directory joined with
// "Quorvane Software" (where the daemon's default root lives too). Separate
// processes with the same home see the same state.

#include "tolmare/result.h"

#include <filesystem>

namespace qvsync {

inline constexpr const char* kHomeEnvironmentVariable = "TOLMARE_HOME";

// Fails with SyncError::home_unavailable when neither TOLMARE_HOME nor the
// per-user configuration directory can be named. Nothing is created.
Result<std::filesystem::path> homeDirectory();
// The root directory the launcher hands to the daemon: `<home>/mirrend`.
Result<std::filesystem::path> daemonRootDirectory();

}  // namespace qvsync
