#include "database/conn.h"

#include "base/file.h"
#include "logging/logging.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <utility>

namespace mirr::database {
namespace {

// Statements kept per connection before the cache is emptied between uses.
constexpr size_t kMaxCachedStatements = 256;

qv::Error Closed() { return qv::Error("sql: database is closed"); }

}  // namespace

qv::Error DbError(const std::exception& e) { return qv::Error(e.what()); }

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

qv::Result<std::shared_ptr<Conn>> Conn::OpenFile(const std::string& path) {
  try {
    // A store is never opened through a symbolic link: a link could steer
    // the daemon's writes into another file of the user.
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                                 kBusyTimeoutMs);
    // New stores are private through the daemon's umask; older runs left
    // them readable by everyone. The journal files take the store's mode.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (auto st = qv::MakePrivate(path + suffix); !st.ok()) return st.error();
    }
    return std::shared_ptr<Conn>(new Conn(path, std::move(db)));
  } catch (const std::exception& e) {
    return DbError(e);
  }
}

qv::Status Conn::Locked(const std::function<qv::Status(Sql&)>& fn, bool transaction) {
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
  try {
    if (!transaction) return fn(sql);
    // Rolled back by its destructor unless committed.
    SQLite::Transaction tx(*db_);
    qv::Status st = fn(sql);
    sql.ResetUsed();
    if (!st.ok()) return st;
    tx.commit();
    return qv::Status::Ok();
  } catch (const SQLite::Exception& e) {
    return DbError(e);
  }
}

qv::Status Conn::Run(const std::function<qv::Status(Sql&)>& fn) { return Locked(fn, false); }

qv::Status Conn::Transaction(const std::function<qv::Status(Sql&)>& fn) { return Locked(fn, true); }

qv::Status Conn::Ping() {
  return Run([](Sql& sql) {
    sql.Prepare("SELECT 1").executeStep();
    return qv::Status::Ok();
  });
}

qv::Status Conn::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return qv::Status::Ok();
  // No statement outlives the lock, so once the cached ones are finalised
  // nothing keeps the handle from closing.
  statements_.clear();
  db_.reset();
  return qv::Status::Ok();
}

qv::Result<std::shared_ptr<Conn>> Pool::Open(const std::string& path, const Init& init) {
  {
    std::shared_lock read(mu_);
    auto it = conns_.find(path);
    if (it != conns_.end()) {
      if (it->second->Ping().ok()) return it->second;
      logging::Warn("Database connection was stale, refreshing", {{"path", path}});
    }
  }
  std::unique_lock write(mu_);
  auto it = conns_.find(path);
  if (it != conns_.end()) {
    // Another caller may have refreshed it meanwhile.
    if (it->second->Ping().ok()) return it->second;
    if (auto st = it->second->Close(); !st.ok()) {
      logging::Error("Failed to close stale database connection", {logging::Err(st.error()), {"path", path}});
    }
  }
  auto conn = Conn::OpenFile(path);
  if (!conn.ok()) return conn.error();
  if (auto st = init(**conn); !st.ok()) {
    (void)(*conn)->Close();
    return st.error();
  }
  conns_[path] = *conn;
  return *conn;
}

void Pool::ResetForTest() {
  std::unique_lock write(mu_);
  conns_.clear();
}

Pool& Connections() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace mirr::database
