#pragma once
// Content digests of local files and the cache of the hashes computed.
//
// A digest records the file's size and XXH64 (seed 0) hashes of the file from
// its first byte through the end of each chunk: one chunk for files below
// 100 MiB, two (the first 10 MiB, then the whole file) from 100 MiB on. Its
// text form is the standard Base64 of the encoded ContentDigest.
//
// Hashes are cached per path (taken exactly as given), for the file's size
// and modification time to the nanosecond: a file rewritten within the same
// second is hashed again, while an untouched file is never read twice. The
// cache is bounded: it keeps the most recently used paths, each with the
// hashes of one state of its file and a limited number of chunk layouts, so
// no client can make it grow without end.

#include "srvc/base/error.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace mirr::server {

inline constexpr int64_t kMiB = 1048576;
inline constexpr int64_t kLargeFile = 100 * kMiB;
inline constexpr int64_t kPrefixMiB = 10;

class DigestCache {
 public:
  struct Limits {
    size_t max_paths = 4096;  // least recently used paths go first
    size_t max_chunks = 64;   // hashes kept per path
  };
  DigestCache() : DigestCache(Limits{}) {}
  explicit DigestCache(Limits limits) : limits_(limits) {}

  // The digest string of the file at `path` (opened exactly as given).
  // `cancelled` is asked between blocks while reading; once it answers true
  // the call ends with CANCELLED and caches nothing of that file.
  srvc::base::Result<std::string> Calculate(const std::string& path, const std::function<bool()>& cancelled = {});
  // Whether the file at `path` still matches the digest string `digest`.
  srvc::base::Result<bool> Match(const std::string& path, const std::string& digest,
                                 const std::function<bool()>& cancelled = {});

  // What the cache holds: paths, and hashes over all paths.
  size_t Paths() const;
  size_t Hashes() const;

 private:
  struct Stamp {
    int64_t size = -1, mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::mutex mu;  // held while this path is hashed
    Stamp stamp;
    // (start MiB, length MiB) -> hash; a stored 0 counts as absent.
    std::map<std::pair<int64_t, int64_t>, uint64_t> hashes;
  };
  class File;
  std::shared_ptr<Entry> EntryFor(const std::string& path);
  uint64_t Lookup(Entry& entry, const Stamp& stamp, int64_t start, int64_t length) const;
  void Store(Entry& entry, const Stamp& stamp, int64_t start, int64_t length, uint64_t hash);

  const Limits limits_;
  mutable std::mutex mu_;
  std::list<std::string> lru_;  // most recent first
  std::map<std::string, std::pair<std::shared_ptr<Entry>, std::list<std::string>::iterator>> entries_;
};

}  // namespace mirr::server
