// The storage file cache: checked cache paths, temporary names, the memo of
// recent gets, and the put/get/delete operations of a store handle.

#include "mirr/database/vfs_cache.h"

#include "mirr/database/database.h"
#include "mirr/errs/errs.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/web_client/vfs.h"
#include "srvc/base/file.h"
#include "srvc/records/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace mirr::database {
namespace {

namespace fs = std::filesystem;

struct RequestCache {
  std::mutex mu;
  std::map<std::string, srvc::base::Clock::time_point> lastRequests;
};

RequestCache& requestCache() {
  static RequestCache cache;
  return cache;
}

struct FnCounter {
  std::mutex mu;
  uint64_t value = 0;
};

FnCounter& fnCounter() {
  static FnCounter counter;
  return counter;
}

std::atomic<srvc::base::Clock*> memoClock{nullptr};

srvc::base::Clock& MemoClock() {
  srvc::base::Clock* c = memoClock.load();
  return c ? *c : srvc::base::SystemClock();
}

// One normal path component: not empty, not "." or "..", no separator, no NUL.
bool NormalComponent(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

bool Inside(const fs::path& dir, const fs::path& p) {
  auto d = dir.lexically_normal();
  auto n = p.lexically_normal();
  auto [de, ne] = std::mismatch(d.begin(), d.end(), n.begin(), n.end());
  // A trailing empty element of `d` (from a final separator) matches nothing.
  return (de == d.end() || (std::next(de) == d.end() && de->empty())) && ne != n.end();
}

srvc::base::Error FsError(const std::string& op, const std::string& path, const std::error_code& ec) {
  return srvc::base::Error(op + " " + path + ": " + ec.message());
}

// The repository folder, created on demand; a failure to create it shows in
// the step that needs it.
std::string getVFSRoot(const VFSCachePath& p) {
  (void)srvc::base::MkdirAll(p.repoDir, 0700);
  return p.repoDir;
}

template <class Request>
Request NewRequest(const Store& store, const std::string& repo, const std::string& object_id, const std::string& name) {
  Request r;
  r.set_workspace_id(store.workspace_id());
  r.set_repo_name(repo);
  r.mutable_path()->set_object_id(object_id);
  r.mutable_path()->set_remote(name);
  return r;
}

// Inserts the index row, or overwrites the row of the same name and object id.
void UpsertIndexRow(Sql& sql, const std::string& repo, const std::string& object_id, const std::string& name,
                    const std::string& digest) {
  auto& q = sql.Prepare(
      "INSERT INTO local_vfs_files (name, object_id, repo, digest) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (name, object_id) DO UPDATE SET repo = excluded.repo, digest = excluded.digest");
  q.bind(1, name);
  q.bind(2, object_id);
  q.bind(3, repo);
  q.bind(4, digest);
  q.exec();
}

// Index rows of one store file waiting to be written. Each commit of the
// file waits for the disk, so the rows that come while one commit runs are
// written together in the next: a writer thread, started when rows come and
// none is at work, writes every row queued by then in one transaction (in
// queue order: a later row of the same file wins), reports each row's
// outcome, and ends once the queue is empty.
struct IndexQueue {
  struct Row {
    VFSUploaded row;
    std::function<void(const srvc::base::Status&)> done;
  };
  std::mutex mu;
  std::vector<Row> rows;
  bool writing = false;
};

struct IndexQueues {
  std::mutex mu;
  // By connection; an entry whose connection is gone is replaced or purged.
  std::map<const Conn*, std::pair<std::weak_ptr<Conn>, std::shared_ptr<IndexQueue>>> by_conn;
};

std::shared_ptr<IndexQueue> QueueOf(const std::shared_ptr<Conn>& conn) {
  static auto* queues = new IndexQueues;  // leaked: used until the process ends
  std::lock_guard lock(queues->mu);
  auto& slot = queues->by_conn[conn.get()];
  if (slot.first.lock() != conn || !slot.second) {
    slot = {conn, std::make_shared<IndexQueue>()};
    std::erase_if(queues->by_conn, [](const auto& e) { return e.second.first.expired(); });
  }
  return slot.second;
}

// Writes `rows` in one transaction; when that fails, each row on its own, so
// that every row gets the outcome of its own write.
std::vector<srvc::base::Status> WriteIndexRows(Conn& db, const std::vector<IndexQueue::Row>& rows) {
  auto together = db.Transaction([&](Sql& sql) -> srvc::base::Status {
    for (const auto& r : rows) UpsertIndexRow(sql, r.row.repo, r.row.objectID, r.row.name, r.row.digest);
    return srvc::base::Status::Ok();
  });
  if (together.ok() || rows.size() == 1) {
    return std::vector<srvc::base::Status>(
        rows.size(), together.ok() ? srvc::base::Status::Ok() : CheckDbError(together.error(), ""));
  }
  std::vector<srvc::base::Status> out;
  for (const auto& r : rows) {
    auto alone = db.Run([&](Sql& sql) -> srvc::base::Status {
      UpsertIndexRow(sql, r.row.repo, r.row.objectID, r.row.name, r.row.digest);
      return srvc::base::Status::Ok();
    });
    out.push_back(alone.ok() ? srvc::base::Status::Ok() : CheckDbError(alone.error(), ""));
  }
  return out;
}

// The writer: batches until the queue is empty. Outcomes are reported
// outside the queue's lock.
void DrainIndexQueue(const std::shared_ptr<Conn>& conn, const std::shared_ptr<IndexQueue>& queue) {
  std::unique_lock lock(queue->mu);
  while (!queue->rows.empty()) {
    std::vector<IndexQueue::Row> rows;
    rows.swap(queue->rows);
    lock.unlock();
    const std::vector<srvc::base::Status> outcomes = WriteIndexRows(*conn, rows);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].done(outcomes[i]);
    lock.lock();
  }
  queue->writing = false;
}

void RecordIndexRow(const std::shared_ptr<Conn>& conn, const VFSUploaded& row,
                    std::function<void(const srvc::base::Status&)> done) {
  auto queue = QueueOf(conn);
  {
    std::lock_guard lock(queue->mu);
    queue->rows.push_back({row, std::move(done)});
    if (queue->writing) return;
    queue->writing = true;
  }
  try {
    std::thread([conn, queue] { DrainIndexQueue(conn, queue); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: this caller writes.
    DrainIndexQueue(conn, queue);
  }
}

// Inserts the index row, or overwrites the row of the same name and object
// id; returns once it is committed.
srvc::base::Status WriteIndexRow(const Store& store, const std::string& repo, const VFSCachePath& p,
                                 const std::string& name, const std::string& digest) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<srvc::base::Status> outcome;
  };
  auto wait = std::make_shared<Wait>();
  RecordIndexRow(store.conn(), VFSUploaded{p.file, repo, p.objectID, name, digest},
                 [wait](const srvc::base::Status& st) {
                   std::lock_guard lock(wait->mu);
                   wait->outcome = st;
                   wait->cv.notify_all();
                 });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->outcome.has_value(); });
  return *wait->outcome;
}

// The digest of the index row with equal repository, object id and name, or
// nullopt without one.
srvc::base::Result<std::optional<std::string>> ReadIndexDigest(const Store& store, const std::string& repo,
                                                               const VFSCachePath& p, const std::string& name) {
  std::optional<std::string> digest;
  QV_RETURN_IF_ERROR(store.conn()->Run([&](Sql& sql) -> srvc::base::Status {
    auto& q = sql.Prepare("SELECT digest FROM local_vfs_files WHERE repo = ? AND object_id = ? AND name = ? LIMIT 1");
    q.bind(1, repo);
    q.bind(2, p.objectID);
    q.bind(3, name);
    if (q.executeStep()) digest = q.getColumn(0).getString();
    return srvc::base::Status::Ok();
  }));
  return digest;
}

// A new temporary file, mode 0600. The name comes from a counter that starts
// again with each run, so a file a crashed run left there is removed first;
// the file itself is only ever made new (never through a link placed there).
srvc::base::Result<srvc::base::UniqueFd> CreateTempFile(const fs::path& tmp) {
  for (int attempt = 0;; ++attempt) {
    srvc::base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    const int err = errno;
    if (err != EEXIST || attempt > 0 || ::unlink(tmp.c_str()) != 0) {
      return FsError("open", tmp.string(), std::error_code(err, std::generic_category()));
    }
  }
}

// Copies what is left of `in` to `out`; the error code of the failing read or write.
std::optional<std::error_code> CopyAllOrError(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) return std::nullopt;
    if (!srvc::base::WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) {
      return std::error_code(errno, std::generic_category());
    }
  }
}

srvc::base::Status Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return FsError("rename " + from.string(), to.string(), ec);
  return srvc::base::Status::Ok();
}

// One download into the cache: the body lands in a temporary file (which
// itself appears only once the whole body has arrived) that then replaces
// the cached copy.
srvc::base::Status downloadToVFSCache(const srvc::base::ContextPtr& ctx, const Store& store, const std::string& repo,
                                      const std::string& object_id, const std::string& name, const VFSCachePath& p) {
  const fs::path tmp = fs::path(getVFSRoot(p)) / "tmp" / MakeUniqueFn();
  QV_ASSIGN_OR_RETURN(auto presigned,
                      grpc_client::VFSPresignedDownload(
                          ctx, store.session(), NewRequest<core::VFSDownloadRequest>(store, repo, object_id, name)));
  QV_ASSIGN_OR_RETURN(auto info, web_client::VFSDownload(store.session(), presigned.url(), name, tmp.string()));
  QV_RETURN_IF_ERROR(srvc::base::MkdirAll(fs::path(p.file).parent_path(), 0700));
  QV_RETURN_IF_ERROR(Rename(tmp, p.file));
  return WriteIndexRow(store, repo, p, name, info.Digest);
}

}  // namespace

srvc::base::Result<VFSCachePath> MakeVFSCachePath(const std::string& data_dir, const std::string& repo,
                                                  const std::string& object_id, const std::string& name) {
  if (!NormalComponent(repo)) return errs::InvalidInput(std::nullopt, "invalid repository name");
  auto id = srvc::records::UUID::Parse(object_id);
  if (!id.ok()) return errs::InvalidInput(id.error(), "invalid object id");
  if (name.empty() || name.front() == '/') return errs::InvalidInput(std::nullopt, "invalid file name");
  for (size_t start = 0;;) {
    size_t end = name.find('/', start);
    std::string_view part = std::string_view(name).substr(start, end == std::string::npos ? end : end - start);
    if (!NormalComponent(part)) return errs::InvalidInput(std::nullopt, "invalid file name");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  VFSCachePath p;
  p.objectID = id->String();
  const fs::path repo_dir = fs::path(data_dir) / repo;
  const fs::path file = repo_dir / p.objectID / name;
  if (!Inside(data_dir, repo_dir) || !Inside(repo_dir / p.objectID, file)) {
    return errs::InvalidInput(std::nullopt, "invalid file path");
  }
  p.repoDir = repo_dir.lexically_normal().string();
  p.file = file.lexically_normal().string();
  return p;
}

std::string MakeUniqueFn() {
  auto& c = fnCounter();
  std::lock_guard lock(c.mu);
  return std::to_string(++c.value);
}

void ResetVFSCacheForTest(srvc::base::Clock* clock) {
  {
    auto& m = requestCache();
    std::lock_guard lock(m.mu);
    m.lastRequests.clear();
  }
  {
    auto& c = fnCounter();
    std::lock_guard lock(c.mu);
    c.value = 0;
  }
  memoClock.store(clock);
}

srvc::base::Result<VFSUploaded> Files::PutFile(const srvc::base::ContextPtr& ctx, const std::string& repo,
                                               const std::string& object_id, const std::string& name,
                                               const std::string& local_path) {
  QV_ASSIGN_OR_RETURN(auto p, MakeVFSCachePath(store_.data_dir(), repo, object_id, name));
  QV_ASSIGN_OR_RETURN(auto presigned,
                      grpc_client::VFSPresignedUpload(
                          ctx, store_.session(), NewRequest<core::VFSUploadRequest>(store_, repo, object_id, name)));
  QV_ASSIGN_OR_RETURN(auto info, web_client::VFSUpload(store_.session(), presigned.url(), name, local_path));

  srvc::base::UniqueFd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return FsError("open", local_path, std::error_code(errno, std::generic_category()));
  const fs::path tmp_dir = fs::path(getVFSRoot(p)) / "tmp";
  QV_RETURN_IF_ERROR(srvc::base::MkdirAll(tmp_dir, 0700));
  QV_RETURN_IF_ERROR(srvc::base::MkdirAll(fs::path(p.file).parent_path(), 0700));
  const fs::path tmp = tmp_dir / MakeUniqueFn();
  {
    QV_ASSIGN_OR_RETURN(auto out, CreateTempFile(tmp));
    if (auto failed = CopyAllOrError(in.get(), out.get())) return FsError("copy " + local_path, tmp.string(), *failed);
    if (::close(out.Release()) != 0)
      return FsError("close", tmp.string(), std::error_code(errno, std::generic_category()));
  }
  QV_RETURN_IF_ERROR(Rename(tmp, p.file));
  return VFSUploaded{p.file, repo, p.objectID, name, info.Digest};
}

void Files::Record(const VFSUploaded& put, std::function<void(const srvc::base::Status&)> done) {
  RecordIndexRow(store_.conn(), put, std::move(done));
}

srvc::base::Result<std::string> Files::Put(const srvc::base::ContextPtr& ctx, const std::string& repo,
                                           const std::string& object_id, const std::string& name,
                                           const std::string& local_path) {
  QV_ASSIGN_OR_RETURN(auto put, PutFile(ctx, repo, object_id, name, local_path));
  QV_ASSIGN_OR_RETURN(auto p, MakeVFSCachePath(store_.data_dir(), repo, object_id, name));
  QV_RETURN_IF_ERROR(WriteIndexRow(store_, repo, p, name, put.digest));
  return put.file;
}

srvc::base::Result<std::string> Files::Get(const srvc::base::ContextPtr& ctx, const std::string& repo,
                                           const std::string& object_id, const std::string& name) {
  QV_ASSIGN_OR_RETURN(auto p, MakeVFSCachePath(store_.data_dir(), repo, object_id, name));
  auto& memo = requestCache();
  {
    std::lock_guard lock(memo.mu);
    auto it = memo.lastRequests.find(p.file);
    if (it != memo.lastRequests.end() && MemoClock().Now() - it->second < kVFSRecentGet) return p.file;
  }

  // No row and an unreadable row alike lead to a download.
  auto row = ReadIndexDigest(store_, repo, p, name);
  std::optional<std::string> digest = row.ok() ? *row : std::nullopt;

  if (!digest) {
    QV_RETURN_IF_ERROR(downloadToVFSCache(ctx, store_, repo, object_id, name, p));
  } else {
    QV_ASSIGN_OR_RETURN(
        auto stat,
        grpc_client::VFSStat(ctx, store_.session(), NewRequest<core::VFSStatRequest>(store_, repo, object_id, name)));
    // A copy removed from the disk behind the index's back is fetched again:
    // a path to a file that is not there is no answer.
    std::error_code ec;
    if (stat.digest() != *digest || !fs::is_regular_file(p.file, ec)) {
      QV_RETURN_IF_ERROR(downloadToVFSCache(ctx, store_, repo, object_id, name, p));
    }
  }
  std::lock_guard lock(memo.mu);
  memo.lastRequests[p.file] = MemoClock().Now();
  return p.file;
}

srvc::base::Status Files::Delete(const srvc::base::ContextPtr& ctx, const std::string& repo,
                                 const std::string& object_id, const std::string& name) {
  QV_ASSIGN_OR_RETURN(auto p, MakeVFSCachePath(store_.data_dir(), repo, object_id, name));
  QV_RETURN_IF_ERROR(
      grpc_client::VFSDelete(ctx, store_.session(), NewRequest<core::VFSDeleteRequest>(store_, repo, object_id, name)));
  {
    auto& memo = requestCache();
    std::lock_guard lock(memo.mu);
    memo.lastRequests.erase(p.file);
  }
  // The index test: only a file this cache recorded is removed.
  auto row = ReadIndexDigest(store_, repo, p, name);
  if (!row.ok()) return errs::Internal(row.error(), "");
  if (!*row) return errs::NotFound("file not found");
  std::error_code ec;
  if (!fs::remove(p.file, ec)) {
    return FsError("remove", p.file, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return srvc::base::Status::Ok();
}

}  // namespace mirr::database
