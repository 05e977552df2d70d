#pragma once
// The single connection of one store file and the process-wide pool of them.
//
// Every statement and transaction on a file, from every request, runs over
// that file's one connection, one after another: a transaction holds the
// connection from BEGIN to COMMIT and every other user of the file waits for
// it. Different files never wait for each other.

#include "base/error.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirr::database {

// How long a statement waits for a lock that another process holds.
inline constexpr int kBusyTimeoutMs = 5000;

class Conn;

// Exclusive use of a connection for the length of one Run or Transaction.
// Statements may throw SQLite::Exception; Run and Transaction turn that into
// their error result.
class Sql {
 public:
  // The prepared statement of a fixed SQL text, prepared once per connection
  // and kept; it comes back reset, with no values bound. Values from outside
  // are always bound, never part of `sql`. For texts built per call (lists of
  // conditions), use Statement instead so the cache stays small.
  SQLite::Statement& Prepare(const std::string& sql);
  // A statement prepared for this use only.
  SQLite::Statement Statement(const std::string& sql);
  // Runs SQL that takes no values.
  void Exec(const std::string& sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  SQLite::Database& db();

 private:
  friend class Conn;
  explicit Sql(Conn& conn) : conn_(conn) {}
  void ResetUsed() noexcept;

  Conn& conn_;
  std::vector<SQLite::Statement*> used_;
};

class Conn {
 public:
  // Opens `path` for reading and writing, creating it when absent, with the
  // busy timeout above and SQLite's other settings left at their defaults.
  static qv::Result<std::shared_ptr<Conn>> OpenFile(const std::string& path);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs `fn` with the connection to itself, each statement in its own
  // implicit transaction. A database exception thrown by `fn` becomes the
  // error result. Waits while another Run or Transaction holds the
  // connection, so `fn` must not open the same file again.
  qv::Status Run(const std::function<qv::Status(Sql&)>& fn);
  // Runs `fn` in one transaction: committed when `fn` succeeds, rolled back
  // when it fails or throws (nothing of it stays).
  qv::Status Transaction(const std::function<qv::Status(Sql&)>& fn);

  // Checks that the connection still answers. Fails once it is closed.
  qv::Status Ping();
  // Closes the connection; every later use fails. Closing twice is harmless.
  qv::Status Close();

  const std::string& path() const { return path_; }

 private:
  friend class Sql;
  explicit Conn(std::string path, std::unique_ptr<SQLite::Database> db);
  qv::Status Locked(const std::function<qv::Status(Sql&)>& fn, bool transaction);

  const std::string path_;
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

// Store file path -> its pooled connection. An entry is made on the first
// Open of a file in the process, replaced when it no longer answers a ping,
// and never removed otherwise.
class Pool {
 public:
  // Runs once on every newly opened connection (so again after a stale one
  // is replaced), before anyone else can use it.
  using Init = std::function<qv::Status(Conn&)>;

  // The pooled connection of `path`. A lookup and its ping run under the read
  // lock; opening a file and its initialisation run under the write lock, so
  // a first open with its migration holds up every other Open in the process.
  // A failed open or initialisation is returned and leaves the pool as it was.
  qv::Result<std::shared_ptr<Conn>> Open(const std::string& path, const Init& init);

  // Test only: forgets every entry.
  void ResetForTest();

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
};

// The process-wide pool.
Pool& Connections();

// The error of a failed database call.
qv::Error DbError(const std::exception& e);

}  // namespace mirr::database
