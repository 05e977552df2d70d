/*
 * Works out the per-user directories from environment variables: an explicit home first, then the
 * platform's configuration directory. Nothing is created or checked on disk.
 */
#include "tolmare/home.h"

#include <cstdlib>

namespace qvsync {
namespace {

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to empty text counts as unset.
  return value && *value ? value : nullptr;
}

// The platform's per-user configuration directory, as the daemon computes it
// for its own default root.
Result<std::filesystem::path> userConfigDirectory() {
#ifdef __APPLE__
  if (const char* home = nonEmptyEnv("HOME")) return std::filesystem::path(home) / "Library" / "Application Support";
#else
  if (const char* xdg = nonEmptyEnv("XDG_CONFIG_HOME")) {
    std::filesystem::path dir(xdg);
    // A relative value is ignored and HOME is tried next.
    if (dir.is_absolute()) return dir;
  }
  if (const char* home = nonEmptyEnv("HOME")) return std::filesystem::path(home) / ".config";
#endif
  return make_error_code(SyncError::home_unavailable);
}

}  // namespace

Result<std::filesystem::path> homeDirectory() {
  // Taken as it stands, with no folder appended, unlike the default below.
  if (const char* home = nonEmptyEnv(kHomeEnvironmentVariable)) return std::filesystem::path(home);
  TOLMARE_ASSIGN_OR_RETURN(auto config, userConfigDirectory());
  return config / "Quorvane Software";
}

Result<std::filesystem::path> daemonRootDirectory() {
  TOLMARE_ASSIGN_OR_RETURN(auto home, homeDirectory());
  return home / "mirrend";
}

}  // namespace qvsync
