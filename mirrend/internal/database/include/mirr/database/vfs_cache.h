#pragma once
// The local copies of storage files: <data dir>/<repo>/<object id>/<name>,
// indexed in local_vfs_files with the digest the storage reported, plus the
// process-wide memo of recent gets and the temporary-name counter, and the
// put, get and delete of a store's files (Files).

#include "srvc/base/clock.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <chrono>
#include <functional>
#include <string>

namespace mirr::database {

class Store;

// A get of the same cached path within this time after the last completed
// one answers at once, without asking the backend.
inline constexpr std::chrono::seconds kVFSRecentGet{600};

// A put whose file is uploaded and copied into the cache, and whose index row
// is still to be recorded (Files::PutFile, Files::Record).
struct VFSUploaded {
  std::string file;  // the cached copy
  // The index row.
  std::string repo;
  std::string objectID;
  std::string name;
  std::string digest;
};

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
srvc::base::Result<VFSCachePath> MakeVFSCachePath(const std::string& data_dir, const std::string& repo,
                                                  const std::string& object_id, const std::string& name);

// The next temporary name: "1", "2", ... within one process.
std::string MakeUniqueFn();

// Test only: empties the memo, restarts the counter and makes `clock` (the
// system clock when null) the memo's time source.
void ResetVFSCacheForTest(srvc::base::Clock* clock = nullptr);

// The cached storage files of one store. Repository, object id and name
// are checked first (invalid input, before any backend call or file work).
class Files {
 public:
  explicit Files(Store& store) : store_(store) {}

  // Uploads `local_path` through a presigned URL, then copies it into the
  // cache (through a temporary file) and records the upload's digest.
  // Answers the cached copy's path.
  srvc::base::Result<std::string> Put(const srvc::base::ContextPtr& ctx, const std::string& repo,
                                      const std::string& object_id, const std::string& name,
                                      const std::string& local_path);
  // Put in two steps, for a caller that goes on with other work while the
  // disk commits: PutFile uploads and copies, Record records the digest.
  // Index rows of one store file are committed together, every row that
  // came while the previous commit ran in one transaction, on a thread of
  // their own; `done` gets the row's outcome there, after the commit (at
  // once, on the caller's thread, when no such thread can be started and the
  // row is written inline).
  srvc::base::Result<VFSUploaded> PutFile(const srvc::base::ContextPtr& ctx, const std::string& repo,
                                          const std::string& object_id, const std::string& name,
                                          const std::string& local_path);
  void Record(const VFSUploaded& put, std::function<void(const srvc::base::Status&)> done);
  // The path of an up-to-date cached copy: at once after a get of it within
  // kVFSRecentGet; else the copy when its recorded digest equals the
  // backend's; else downloaded into a temporary file that is renamed into
  // place once complete.
  srvc::base::Result<std::string> Get(const srvc::base::ContextPtr& ctx, const std::string& repo,
                                      const std::string& object_id, const std::string& name);
  // Deletes the remote file, then the cached copy (NOT_FOUND "file not found"
  // without an index row); the index row stays.
  srvc::base::Status Delete(const srvc::base::ContextPtr& ctx, const std::string& repo, const std::string& object_id,
                            const std::string& name);

 private:
  const Store& store_;
};

}  // namespace mirr::database
