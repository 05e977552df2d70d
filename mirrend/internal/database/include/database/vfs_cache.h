#pragma once
// The local copies of storage files: <data dir>/<repo>/<object id>/<name>,
// indexed in local_vfs_files with the digest the storage reported, plus the
// process-wide memo of recent gets and the temporary-name counter. The
// operations themselves are the VFS methods of Instance (database.h).

#include "base/clock.h"
#include "base/error.h"

#include <chrono>
#include <string>

namespace mirr::database {

// A get of the same cached path within this time after the last completed
// one answers at once, without asking the backend.
inline constexpr std::chrono::seconds kVFSRecentGet{600};

// The checked parts of one cached file. The repository is one normal path
// component, the object id a UUID (kept in its canonical form) and the name a
// relative path of normal components; `repoDir` and `file` are their paths
// below the data directory, verified after normalising to stay inside it.
struct VFSCachePath {
  std::string objectID;  // canonical lower-case form
  std::string repoDir;   // <data dir>/<repo>
  std::string file;      // <data dir>/<repo>/<object id>/<name>
};

// Checks the client's parts; a bad one is FAILED_PRECONDITION (invalid input)
// naming the field.
qv::Result<VFSCachePath> MakeVFSCachePath(const std::string& data_dir, const std::string& repo,
                                          const std::string& object_id, const std::string& name);

// The next temporary name: "1", "2", ... within one process.
std::string MakeUniqueFn();

// Test only: empties the memo, restarts the counter and makes `clock` (the
// system clock when null) the memo's time source.
void ResetVFSCacheForTest(qv::Clock* clock = nullptr);

}  // namespace mirr::database
