#include "mirr/server/digest.h"

#include "mirrend/digest.pb.h"
#include "srvc/base/base64.h"
#include "srvc/base/file.h"

#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace mirr::server {
namespace {

// Blocks of 64 KiB stay in the CPU cache between the copy out of the page
// cache and the hashing; 1 MiB blocks measured more than twice as slow on a
// file in the page cache.
constexpr size_t kReadBlock = 64 * 1024;

srvc::base::Error Cancelled() {
  return srvc::base::Error(grpc::StatusCode::CANCELLED, "context canceled", srvc::base::kCanceled);
}

struct State {
  State() : s(XXH64_createState()) { XXH64_reset(s, 0); }
  ~State() { XXH64_freeState(s); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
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

class DigestCache::File {
 public:
  explicit File(const std::function<bool()>& cancelled) : cancelled_(cancelled) {}

  // Opens a regular file for reading. Anything else (a FIFO, a device, a
  // directory) is refused: reading it could block forever or never end.
  srvc::base::Status Open(const std::string& path) {
    path_ = path;
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_) return srvc::base::PathError("open", path, errno);
    if (::fstat(fd_.get(), &st_) != 0) return srvc::base::PathError("stat", path, errno);
    if (!S_ISREG(st_.st_mode)) return srvc::base::Error("read " + path + ": not a regular file");
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return srvc::base::Status::Ok();
  }

  int64_t Size() const { return st_.st_size; }
  int64_t Offset() const { return offset_; }
  Stamp GetStamp() const { return Stamp{st_.st_size, st_.st_mtim.tv_sec, st_.st_mtim.tv_nsec}; }

  // Back to byte 0, for a hash that must end before what was already read.
  srvc::base::Status Rewind() {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return srvc::base::PathError("seek", path_, errno);
    offset_ = 0;
    return srvc::base::Status::Ok();
  }

  // Feeds `state` from the current offset up to `end` (or the end of file
  // when end < 0), reading sequentially and asking between blocks whether the
  // caller gave up.
  srvc::base::Status Feed(XXH64_state_t* state, int64_t end) {
    static thread_local std::vector<char> buf(kReadBlock);
    for (;;) {
      if (cancelled_ && cancelled_()) return Cancelled();
      size_t want = buf.size();
      if (end >= 0) {
        if (offset_ >= end) return srvc::base::Status::Ok();
        want = static_cast<size_t>(std::min<int64_t>(want, end - offset_));
      }
      ssize_t n = ::read(fd_.get(), buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return srvc::base::PathError("read", path_, errno);
      }
      if (n == 0) return srvc::base::Status::Ok();
      XXH64_update(state, buf.data(), static_cast<size_t>(n));
      offset_ += n;
    }
  }

 private:
  const std::function<bool()>& cancelled_;
  std::string path_;
  srvc::base::UniqueFd fd_;
  struct stat st_ {};
  int64_t offset_ = 0;
};

std::shared_ptr<DigestCache::Entry> DigestCache::EntryFor(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.second);
    return it->second.first;
  }
  lru_.push_front(path);
  auto entry = std::make_shared<Entry>();
  entries_.emplace(path, std::make_pair(entry, lru_.begin()));
  // A path evicted while it is being hashed keeps its entry until that ends;
  // a request for it meanwhile simply starts a new one.
  while (entries_.size() > limits_.max_paths) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
  return entry;
}

uint64_t DigestCache::Lookup(Entry& entry, const Stamp& stamp, int64_t start, int64_t length) const {
  if (!(entry.stamp == stamp)) return 0;
  auto it = entry.hashes.find({start, length});
  return it == entry.hashes.end() ? 0 : it->second;
}

void DigestCache::Store(Entry& entry, const Stamp& stamp, int64_t start, int64_t length, uint64_t hash) {
  // Hashes of an earlier state of the file can never answer again.
  if (!(entry.stamp == stamp)) {
    entry.hashes.clear();
    entry.stamp = stamp;
  }
  auto key = std::make_pair(start, length);
  if (entry.hashes.size() >= limits_.max_chunks && entry.hashes.count(key) == 0) {
    // Layouts beyond the limit: the last chunk's place in the file order gives way.
    entry.hashes.erase(std::prev(entry.hashes.end()));
  }
  entry.hashes[key] = hash;
}

size_t DigestCache::Paths() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t DigestCache::Hashes() const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, e] : entries_) entries.push_back(e.first);
  }
  size_t n = 0;
  for (const auto& e : entries) {
    std::lock_guard lock(e->mu);
    n += e->hashes.size();
  }
  return n;
}

srvc::base::Result<std::string> DigestCache::Calculate(const std::string& path,
                                                       const std::function<bool()>& cancelled) {
  auto entry = EntryFor(path);
  std::lock_guard lock(entry->mu);
  File f(cancelled);
  QV_RETURN_IF_ERROR(f.Open(path));
  const Stamp stamp = f.GetStamp();

  mirrend::ContentDigest digest;
  digest.set_size(f.Size());
  if (f.Size() < kLargeFile) {
    uint64_t h = Lookup(*entry, stamp, 0, 0);
    if (h == 0) {
      State state;
      QV_RETURN_IF_ERROR(f.Feed(state.s, -1));
      h = XXH64_digest(state.s);
      Store(*entry, stamp, 0, 0, h);
    }
    digest.add_chunks()->set_hash(h);
  } else {
    uint64_t h1 = Lookup(*entry, stamp, 0, kPrefixMiB), h2 = Lookup(*entry, stamp, kPrefixMiB, 0);
    if (h1 == 0 || h2 == 0) {
      // One pass: the prefix hash is read from the running state.
      State state;
      QV_RETURN_IF_ERROR(f.Feed(state.s, kPrefixMiB * kMiB));
      h1 = XXH64_digest(state.s);
      QV_RETURN_IF_ERROR(f.Feed(state.s, -1));
      h2 = XXH64_digest(state.s);
      Store(*entry, stamp, 0, kPrefixMiB, h1);
      Store(*entry, stamp, kPrefixMiB, 0, h2);
    }
    auto* c1 = digest.add_chunks();
    c1->set_length(kPrefixMiB);
    c1->set_hash(h1);
    digest.add_chunks()->set_hash(h2);
  }
  return srvc::base::Base64Encode(digest.SerializeAsString());
}

srvc::base::Result<bool> DigestCache::Match(const std::string& path, const std::string& text,
                                            const std::function<bool()>& cancelled) {
  QV_ASSIGN_OR_RETURN(auto bytes, srvc::base::Base64Decode(text));
  mirrend::ContentDigest digest;
  if (!digest.ParseFromString(bytes)) return srvc::base::Error("proto: cannot parse invalid wire-format data");

  auto entry = EntryFor(path);
  std::lock_guard lock(entry->mu);
  File f(cancelled);
  QV_RETURN_IF_ERROR(f.Open(path));
  if (f.Size() != digest.size()) return false;
  const Stamp stamp = f.GetStamp();

  // The state only ever holds the file from byte 0 up to f.Offset(): a chunk
  // whose hash is cached is skipped without reading, and a later uncached
  // chunk first catches the state up over the skipped bytes. A chunk that
  // ends before what the state already holds (it follows a chunk of length
  // 0) starts again from byte 0; its hash is stored under its key and must
  // not be the hash of more bytes.
  State state;
  int64_t start = 0;
  for (const auto& chunk : digest.chunks()) {
    uint64_t h = Lookup(*entry, stamp, start, chunk.length());
    if (h == 0) {
      const int64_t end = ChunkEnd(start, chunk.length(), f.Size());
      if (end >= 0 && end < f.Offset()) {
        QV_RETURN_IF_ERROR(f.Rewind());
        XXH64_reset(state.s, 0);
      }
      QV_RETURN_IF_ERROR(f.Feed(state.s, end));
      h = XXH64_digest(state.s);
      Store(*entry, stamp, start, chunk.length(), h);
    }
    if (h != chunk.hash()) return false;
    start = AddMiB(start, chunk.length());
  }
  return true;
}

}  // namespace mirr::server
