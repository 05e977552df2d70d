#include "mirr/database/conn.h"

#include "mirr/logging/logging.h"
#include "srvc/base/file.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

namespace mirr::database {
namespace {

// Statements kept per connection before the cache is emptied between uses.
constexpr size_t kMaxCachedStatements = 256;

srvc::base::Error Closed() { return srvc::base::Error("sql: database is closed"); }

// The ways a store file can vanish under its open connection: the store it
// held is gone, with any offline changes that were pending in it.
constexpr const char* kFileRemoved = "the store file was removed";
constexpr const char* kFileEmptied = "the store file was emptied";
bool StoreLost(const srvc::base::Error& e) { return e.Message() == kFileRemoved || e.Message() == kFileEmptied; }
// Another file took the store's path (a rename over it): the connection
// still reads and writes the old one, which SQLite refuses to change.
constexpr const char* kFileReplaced = "another file took the store file's place";

uint32_t BigEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Whether the file at `path` is still the whole database its connection
// wrote: a database header, not empty, not shorter than the header says.
// Runs under the connection's lock, after a statement, so that SQLite has
// rolled back any hot journal and no write of ours is half done.
srvc::base::Status CheckStoreFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return srvc::base::Error(kFileRemoved, srvc::base::kDatabase);
    return srvc::base::Status::Ok();  // nothing to judge by; the statements will tell
  }
  struct stat st {};
  unsigned char header[100];
  const bool stated = ::fstat(fd, &st) == 0;
  const ssize_t n = stated && st.st_size > 0 ? ::pread(fd, header, sizeof header, 0) : 0;
  ::close(fd);
  if (!stated) return srvc::base::Status::Ok();
  if (st.st_size == 0) return srvc::base::Error(kFileEmptied, srvc::base::kDatabase);
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL, 16 bytes
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    return srvc::base::Error("file is not a database", srvc::base::kDatabase | srvc::base::kCorrupt);
  }
  uint64_t page = BigEndian(header + 16, 2);
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0)
    return srvc::base::Error("file is not a database", srvc::base::kDatabase | srvc::base::kCorrupt);
  // A write-ahead log may hold pages the file does not have yet.
  if (header[18] == 2 || header[19] == 2) return srvc::base::Status::Ok();
  // The size in the header counts only when it was written with the change
  // counter it stands beside.
  const uint64_t pages = BigEndian(header + 28, 4);
  if (pages != 0 && BigEndian(header + 24, 4) == BigEndian(header + 92, 4) &&
      static_cast<uint64_t>(st.st_size) < pages * page) {
    return srvc::base::Error("the store file is shorter than its header says",
                             srvc::base::kDatabase | srvc::base::kCorrupt);
  }
  return srvc::base::Status::Ok();
}

// The pending offline changes of each table in the store open as `db`, or
// why they cannot be counted.
std::string CountPendingChanges(sqlite3* db, std::string* failure) {
  std::string out;
  for (const char* table : {"local_objects", "local_documents", "local_events"}) {
    sqlite3_stmt* q = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table + " WHERE offline_flags != 0";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      out += (out.empty() ? "" : ", ") + std::to_string(sqlite3_column_int64(q, 0)) + " in " + table;
    } else {
      *failure = sqlite3_errmsg(db);
    }
    sqlite3_finalize(q);
    if (!failure->empty()) break;
  }
  return out;
}

// The pending offline changes in the file at `path`, read with a connection
// of its own, for the record of a file that is given up.
std::string PendingChangesOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  std::string failure;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    failure = db ? sqlite3_errmsg(db) : "cannot open";
  } else {
    out = CountPendingChanges(db, &failure);
  }
  sqlite3_close(db);
  if (!failure.empty()) return "unknown, the file cannot be read (" + failure + "): all of them are lost";
  return out;
}

// The same for the file `conn` still holds open after another took its path.
std::string PendingChangesIn(Conn& conn) {
  std::string out, failure;
  (void)conn.Run([&](Sql& sql) {
    out = CountPendingChanges(sql.db().getHandle(), &failure);
    return srvc::base::Status::Ok();
  });
  if (!failure.empty()) return "unknown, the replaced file cannot be read (" + failure + ")";
  return out;
}

// Moves the file at `path` aside, with its journal, under a name of its own.
srvc::base::Result<std::string> MoveAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = path + ".unreadable-" + stamp;
  struct stat st {};
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n)
    aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);
  // The journal goes first: one left beside the new file would be played
  // back into it, even after a stop between the two moves.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (::rename((path + suffix).c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      return srvc::base::PathError("rename", path + suffix, errno);
    }
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) return srvc::base::PathError("rename", path, errno);
  return aside;
}

// Opens the file and runs the first-open steps; a file that is no whole
// store fails with kCorrupt.
srvc::base::Result<std::shared_ptr<Conn>> OpenStore(const std::string& path, const Pool::Init& init) {
  auto conn = Conn::OpenFile(path);
  if (!conn.ok()) return conn.error();
  srvc::base::Status st = init(**conn);
  if (st.ok()) st = (*conn)->Ping();
  if (!st.ok()) {
    (void)(*conn)->Close();
    return st.error();
  }
  return conn;
}

}  // namespace

srvc::base::Error DbError(const std::exception& e) {
  uint32_t kinds = srvc::base::kDatabase;
  if (const auto* failure = dynamic_cast<const SQLite::Exception*>(&e)) {
    const int code = failure->getErrorCode() & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) kinds |= srvc::base::kCorrupt;
  }
  return srvc::base::Error(e.what(), kinds);
}

SQLite::Statement& Sql::Prepare(const std::string& sql) {
  auto& slot = conn_.statements_[sql];
  if (!slot) {
    slot = std::make_unique<SQLite::Statement>(*conn_.db_, sql);
  } else {
    slot->reset();
    slot->clearBindings();
  }
  used_.push_back(slot.get());
  return *slot;
}

SQLite::Statement Sql::Statement(const std::string& sql) { return SQLite::Statement(*conn_.db_, sql); }

void Sql::Exec(const std::string& sql) { conn_.db_->exec(sql); }

int64_t Sql::Changes() const { return sqlite3_changes64(conn_.db_->getHandle()); }

SQLite::Database& Sql::db() { return *conn_.db_; }

void Sql::ResetUsed() noexcept {
  // A statement left in the middle of its rows would keep a read transaction
  // open on the file.
  for (auto* s : used_) {
    try {
      s->reset();
    } catch (...) {
    }
  }
  used_.clear();
}

Conn::Conn(std::string path, std::unique_ptr<SQLite::Database> db) : path_(std::move(path)), db_(std::move(db)) {}

Conn::~Conn() {
  statements_.clear();
  db_.reset();
}

srvc::base::Result<std::shared_ptr<Conn>> Conn::OpenFile(const std::string& path) {
  try {
    // A store is never opened through a symbolic link: a link could steer
    // the daemon's writes into another file of the user.
    auto db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, kBusyTimeoutMs);
    // New stores are private through the daemon's umask; older runs left
    // them readable by everyone. The journal files take the store's mode.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) CloseOlder(path + suffix);
    std::shared_ptr<Conn> conn(new Conn(path, std::move(db)));
    sqlite3_commit_hook(conn->db_->getHandle(), &Conn::OnCommit, conn.get());
    return conn;
  } catch (const std::exception& e) {
    return DbError(e);
  }
}

void CloseOlder(const std::string& path) {
  if (auto closed = srvc::base::MakePrivate(path); !closed.ok()) {
    logging::Warn("cannot close a store file or folder to other users", {{"path", path}, logging::Err(closed.error())});
  }
}

int Conn::OnCommit(void* self) {
  // Inside Transaction only its own COMMIT may commit: a statement that
  // runs in autocommit mode there (after SQLite ended the transaction by
  // itself) is refused, so nothing of a failed transaction stays.
  const Conn* conn = static_cast<const Conn*>(self);
  return conn->in_transaction_ && !conn->committing_ ? 1 : 0;
}

srvc::base::Status Conn::Locked(const std::function<srvc::base::Status(Sql&)>& fn, bool transaction) {
  std::lock_guard lock(mu_);
  if (!db_) return Closed();
  Sql sql(*this);
  struct Cleanup {
    Conn& c;
    Sql& s;
    ~Cleanup() {
      s.ResetUsed();
      if (c.statements_.size() > kMaxCachedStatements) c.statements_.clear();
    }
  } cleanup{*this, sql};
  srvc::base::Status st = [&]() -> srvc::base::Status {
    try {
      if (!transaction) return fn(sql);
      // Rolled back by its destructor unless committed.
      SQLite::Transaction tx(*db_);
      struct Open {
        Conn& c;
        explicit Open(Conn& conn) : c(conn) { c.in_transaction_ = true; }
        ~Open() { c.in_transaction_ = c.committing_ = false; }
      } open(*this);
      srvc::base::Status done = fn(sql);
      sql.ResetUsed();
      if (!done.ok()) return done;
      if (sqlite3_get_autocommit(db_->getHandle()) != 0) {
        return srvc::base::Error("the database ended the transaction by itself; nothing of it was kept",
                                 srvc::base::kDatabase);
      }
      committing_ = true;
      tx.commit();
      return srvc::base::Status::Ok();
    } catch (const SQLite::Exception& e) {
      return DbError(e);
    }
  }();
  if (!st.ok() && st.error().Is(srvc::base::kCorrupt)) broken_ = true;
  return st;
}

srvc::base::Status Conn::Run(const std::function<srvc::base::Status(Sql&)>& fn) { return Locked(fn, false); }

srvc::base::Status Conn::Transaction(const std::function<srvc::base::Status(Sql&)>& fn) { return Locked(fn, true); }

srvc::base::Status Conn::Ping() {
  if (broken_)
    return srvc::base::Error("a statement found the store file damaged", srvc::base::kDatabase | srvc::base::kCorrupt);
  return Run([this](Sql& sql) -> srvc::base::Status {
    // A journal beside the file means a write was cut off (a full disk, an
    // I/O error, a crash): the file is half written until SQLite plays the
    // journal back, which the next read does. Another process's lock on the
    // file is no reason to give the connection up: the statements will wait
    // for it or fail on their own.
    struct stat journal {};
    if (::stat((path_ + "-journal").c_str(), &journal) == 0 && journal.st_size > 0) {
      try {
        auto& q = sql.Prepare("SELECT count(*) FROM sqlite_master");
        q.executeStep();
        q.reset();
      } catch (const SQLite::Exception& e) {
        auto failure = DbError(e);
        if (failure.Is(srvc::base::kCorrupt)) return failure;
        return srvc::base::Status::Ok();
      }
    }
    QV_RETURN_IF_ERROR(CheckStoreFile(path_));
    int moved = 0;
    if (sqlite3_file_control(sql.db().getHandle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
      return srvc::base::Error(kFileReplaced, srvc::base::kDatabase);
    }
    return srvc::base::Status::Ok();
  });
}

srvc::base::Status Conn::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return srvc::base::Status::Ok();
  // No statement outlives the lock, so once the cached ones are finalised
  // nothing keeps the handle from closing.
  statements_.clear();
  db_.reset();
  return srvc::base::Status::Ok();
}

srvc::base::Result<std::shared_ptr<Conn>> Pool::Open(const std::string& path, const Init& init) {
  {
    std::shared_lock read(mu_);
    auto it = conns_.find(path);
    if (it != conns_.end()) {
      auto ping = it->second->conn->Ping();
      if (ping.ok()) {
        it->second->used.store(++uses_, std::memory_order_relaxed);
        return it->second->conn;
      }
      logging::Warn("Database connection was stale, refreshing", {{"path", path}, {"reason", ping.error().Text()}});
    }
  }
  std::unique_lock write(mu_);
  auto it = conns_.find(path);
  // A file found damaged is not opened again: a first open may not touch the
  // damaged pages, and the next statement that does would fail once more.
  std::optional<srvc::base::Error> damaged;
  if (it != conns_.end()) {
    Conn& stale = *it->second->conn;
    // Another caller may have refreshed it meanwhile.
    auto ping = stale.Ping();
    if (ping.ok()) {
      it->second->used.store(++uses_, std::memory_order_relaxed);
      return it->second->conn;
    }
    if (StoreLost(ping.error())) {
      logging::Error(
          "store file was emptied or removed while in use; a new store is made in its place, and the "
          "offline changes that were pending in the old one are lost",
          {{"path", path}, logging::Err(ping.error())});
    } else if (ping.error().Message() == kFileReplaced) {
      logging::Warn(
          "store file was replaced while in use; the file now in its place is used as it stands, and the "
          "offline changes that were pending in the replaced one are not in it",
          {{"path", path}, {"replacedPendingChanges", PendingChangesIn(stale)}});
    }
    if (ping.error().Is(srvc::base::kCorrupt)) damaged = ping.error();
    if (auto st = stale.Close(); !st.ok()) {
      logging::Error("Failed to close stale database connection", {logging::Err(st.error()), {"path", path}});
    }
  }
  auto conn = damaged ? srvc::base::Result<std::shared_ptr<Conn>>(*damaged) : OpenStore(path, init);
  if (!conn.ok() && conn.error().Is(srvc::base::kCorrupt)) {
    // Read before the move, while the file is still where it was.
    const std::string lost = PendingChangesOf(path);
    auto aside = MoveAside(path);
    if (!aside.ok()) {
      logging::Error("store file cannot be read and cannot be moved aside",
                     {{"path", path}, logging::Err(conn.error()), {"moveError", aside.error().Text()}});
      return conn.error();
    }
    logging::Error("store file cannot be read; moved aside and replaced by a new store",
                   {{"path", path}, {"movedTo", *aside}, logging::Err(conn.error()), {"lostPendingChanges", lost}});
    conn = OpenStore(path, init);
  }
  if (!conn.ok()) return conn.error();
  auto& entry = conns_[path];
  if (!entry) entry = std::make_unique<Entry>();
  entry->conn = *conn;
  entry->used.store(++uses_, std::memory_order_relaxed);
  CloseIdle(path);
  return *conn;
}

size_t Pool::MaxOpen() const {
  if (const size_t forced = max_open_for_test_.load()) return forced;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxOpenStores;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 8), 4, kMaxOpenStores);
}

size_t Pool::OpenCount() {
  std::shared_lock read(mu_);
  return conns_.size();
}

void Pool::CloseIdle(const std::string& keep) {
  const size_t max = MaxOpen();
  while (conns_.size() > max) {
    // Only the pool holds an idle connection; nobody can take it from the
    // pool meanwhile, as that needs mu_.
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->first == keep || it->second->conn.use_count() > 1) continue;
      if (oldest == conns_.end() || it->second->used.load() < oldest->second->used.load()) oldest = it;
    }
    if (oldest == conns_.end()) return;  // every other store is in use
    (void)oldest->second->conn->Close();
    conns_.erase(oldest);
  }
}

std::shared_ptr<FileLocks> Pool::Locks(const std::string& path) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[path];
  if (!slot) slot = std::make_shared<FileLocks>();
  return slot;
}

void Pool::ResetForTest() {
  std::unique_lock write(mu_);
  conns_.clear();
  max_open_for_test_ = 0;
}

void Pool::SetMaxOpenForTest(size_t max) { max_open_for_test_ = max; }

Pool& Connections() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace mirr::database
