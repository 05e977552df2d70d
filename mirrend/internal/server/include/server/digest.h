#pragma once
// Content digests of local files and the cache of every hash computed.
//
// A digest records the file's size and XXH64 (seed 0) hashes of the file from
// its first byte through the end of each chunk: one chunk for files below
// 100 MiB, two (the first 10 MiB, then the whole file) from 100 MiB on. Its
// text form is the standard Base64 of the encoded ContentDigest.
//
// Hashes are cached per path, keyed by the file's size, its modification time
// to the nanosecond and the chunk's place: a file rewritten within the same
// second therefore is hashed again, while an untouched file is never read
// twice.

#include "base/error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mirr::server {

inline constexpr int64_t kMiB = 1048576;
inline constexpr int64_t kLargeFile = 100 * kMiB;
inline constexpr int64_t kPrefixMiB = 10;

class DigestCache {
 public:
  // The digest string of the file at `path` (opened exactly as given).
  qv::Result<std::string> Calculate(const std::string& path);
  // Whether the file at `path` still matches the digest string `digest`.
  qv::Result<bool> Match(const std::string& path, const std::string& digest);

 private:
  struct Entry {
    std::mutex mu;
    std::map<std::string, uint64_t> hashes;  // a stored 0 counts as absent
  };
  std::shared_ptr<Entry> EntryFor(const std::string& path);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace mirr::server
