#include "server/digest.h"

#include "base/base64.h"
#include "mirrend/digest.pb.h"

#include <xxhash.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mirr::server {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

class File {
 public:
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens a regular file for reading. Anything else (a FIFO, a device, a
  // directory) is refused: reading it could block forever or never end.
  qv::Status Open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return qv::PathError("open", path, errno);
    if (::fstat(fd_, &st_) != 0) return qv::PathError("stat", path, errno);
    if (!S_ISREG(st_.st_mode)) return qv::Error("read " + path + ": not a regular file");
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return qv::Status::Ok();
  }

  int64_t Size() const { return st_.st_size; }
  int64_t Offset() const { return offset_; }

  // Back to byte 0, for a hash that must end before what was already read.
  qv::Status Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return qv::PathError("seek", path_, errno);
    offset_ = 0;
    return qv::Status::Ok();
  }

  // A cache key that changes whenever the file's content may have changed.
  std::string Key(int64_t start_mib, int64_t length_mib) const {
    return std::to_string(st_.st_mtim.tv_sec) + "." + std::to_string(st_.st_mtim.tv_nsec) + "_" +
           std::to_string(st_.st_size) + "_" + std::to_string(start_mib) + "_" + std::to_string(length_mib);
  }

  // Feeds `state` from the current offset up to `end` (or the end of file
  // when end < 0), reading sequentially. Blocks of 64 KiB stay in the CPU
  // cache between the copy out of the page cache and the hashing; 1 MiB
  // blocks measured more than twice as slow on a file in the page cache.
  qv::Status Feed(XXH64_state_t* state, int64_t end) {
    static thread_local std::vector<char> buf(kReadBlock);
    for (;;) {
      size_t want = buf.size();
      if (end >= 0) {
        if (offset_ >= end) return qv::Status::Ok();
        want = static_cast<size_t>(std::min<int64_t>(want, end - offset_));
      }
      ssize_t n = ::read(fd_, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return qv::PathError("read", path_, errno);
      }
      if (n == 0) return qv::Status::Ok();
      XXH64_update(state, buf.data(), static_cast<size_t>(n));
      offset_ += n;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  struct stat st_ {};
  int64_t offset_ = 0;
};

struct State {
  State() : s(XXH64_createState()) { XXH64_reset(s, 0); }
  ~State() { XXH64_freeState(s); }
  XXH64_state_t* s;
};

// Chunk offsets come from the client's digest: add without overflowing.
int64_t AddMiB(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The byte offset where a chunk of `length` MiB starting at `start_mib` ends,
// for a file of `size` bytes; -1 stands for the end of the file (length 0,
// or an end beyond the file).
int64_t ChunkEnd(int64_t start_mib, int64_t length, int64_t size) {
  if (length == 0) return -1;
  const int64_t end_mib = AddMiB(start_mib, length);
  if (end_mib <= 0) return 0;
  if (end_mib > size / kMiB) return -1;
  return end_mib * kMiB;
}

}  // namespace

std::shared_ptr<DigestCache::Entry> DigestCache::EntryFor(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& e = entries_[path];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

qv::Result<std::string> DigestCache::Calculate(const std::string& path) {
  auto entry = EntryFor(path);
  std::lock_guard lock(entry->mu);
  File f;
  if (auto st = f.Open(path); !st.ok()) return st.error();

  mirrend::ContentDigest digest;
  digest.set_size(f.Size());
  if (f.Size() < kLargeFile) {
    const std::string key = f.Key(0, 0);
    uint64_t h = entry->hashes[key];
    if (h == 0) {
      State state;
      if (auto st = f.Feed(state.s, -1); !st.ok()) return st.error();
      h = XXH64_digest(state.s);
      entry->hashes[key] = h;
    }
    digest.add_chunks()->set_hash(h);
  } else {
    const std::string k1 = f.Key(0, kPrefixMiB), k2 = f.Key(kPrefixMiB, 0);
    uint64_t h1 = entry->hashes[k1], h2 = entry->hashes[k2];
    if (h1 == 0 || h2 == 0) {
      // One pass: the prefix hash is read from the running state.
      State state;
      if (auto st = f.Feed(state.s, kPrefixMiB * kMiB); !st.ok()) return st.error();
      h1 = XXH64_digest(state.s);
      if (auto st = f.Feed(state.s, -1); !st.ok()) return st.error();
      h2 = XXH64_digest(state.s);
      entry->hashes[k1] = h1;
      entry->hashes[k2] = h2;
    }
    auto* c1 = digest.add_chunks();
    c1->set_length(kPrefixMiB);
    c1->set_hash(h1);
    digest.add_chunks()->set_hash(h2);
  }
  return qv::Base64Encode(digest.SerializeAsString());
}

qv::Result<bool> DigestCache::Match(const std::string& path, const std::string& text) {
  auto bytes = qv::Base64Decode(text);
  if (!bytes.ok()) return bytes.error();
  mirrend::ContentDigest digest;
  if (!digest.ParseFromString(*bytes)) return qv::Error("proto: cannot parse invalid wire-format data");

  auto entry = EntryFor(path);
  std::lock_guard lock(entry->mu);
  File f;
  if (auto st = f.Open(path); !st.ok()) return st.error();
  if (f.Size() != digest.size()) return false;

  // The state only ever holds the file from byte 0 up to f.Offset(): a chunk
  // whose hash is cached is skipped without reading, and a later uncached
  // chunk first catches the state up over the skipped bytes. A chunk that
  // ends before what the state already holds (it follows a chunk of length
  // 0) starts again from byte 0; its hash is stored under its key and must
  // not be the hash of more bytes.
  State state;
  int64_t start = 0;
  for (const auto& chunk : digest.chunks()) {
    const std::string key = f.Key(start, chunk.length());
    uint64_t h = entry->hashes[key];
    if (h == 0) {
      const int64_t end = ChunkEnd(start, chunk.length(), f.Size());
      if (end >= 0 && end < f.Offset()) {
        if (auto st = f.Rewind(); !st.ok()) return st.error();
        XXH64_reset(state.s, 0);
      }
      if (auto st = f.Feed(state.s, end); !st.ok()) return st.error();
      h = XXH64_digest(state.s);
      entry->hashes[key] = h;
    }
    if (h != chunk.hash()) return false;
    start = AddMiB(start, chunk.length());
  }
  return true;
}

}  // namespace mirr::server
