#pragma once
// The single connection of one store file and the process-wide pool of them.
//
// Every statement and transaction on a file, from every request, runs over
// that file's one connection, one after another: a transaction holds the
// connection from BEGIN to COMMIT and every other user of the file waits for
// it. Different files never wait for each other.

#include "mirr/database/fair_lock.h"
#include "mirr/database/write_log.h"
#include "srvc/base/error.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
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
  static srvc::base::Result<std::shared_ptr<Conn>> OpenFile(const std::string& path);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs `fn` with the connection to itself, each statement in its own
  // implicit transaction. A database exception thrown by `fn` becomes the
  // error result. Waits while another Run or Transaction holds the
  // connection, so `fn` must not open the same file again.
  srvc::base::Status Run(const std::function<srvc::base::Status(Sql&)>& fn);
  // Runs `fn` in one transaction: committed when `fn` succeeds, rolled back
  // when it fails or throws (nothing of it stays). When SQLite ended the
  // transaction by itself on the way (it rolls back on a full disk or an I/O
  // error), nothing is committed either: the result is that failure, even
  // when `fn` went on and succeeded in autocommit mode.
  srvc::base::Status Transaction(const std::function<srvc::base::Status(Sql&)>& fn);

  // Checks that the connection is open and that the file behind it is still
  // a whole store: still there, not emptied, with a database header, not
  // shorter than its header says, and not found damaged by a statement. It
  // reads the file's header only (no lock of SQLite's), unless a journal
  // shows a cut-off write, which a read plays back first.
  srvc::base::Status Ping();
  // True once a statement found the file damaged or no database at all
  // (a failure of kind srvc::base::kCorrupt).
  bool Broken() const { return broken_.load(); }
  // Closes the connection; every later use fails. Closing twice is harmless.
  srvc::base::Status Close();

  const std::string& path() const { return path_; }

 private:
  friend class Sql;
  explicit Conn(std::string path, std::unique_ptr<SQLite::Database> db);
  srvc::base::Status Locked(const std::function<srvc::base::Status(Sql&)>& fn, bool transaction);
  static int OnCommit(void* self);

  const std::string path_;
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  // Under mu_: a Transaction is open, and its own COMMIT is running.
  bool in_transaction_ = false;
  bool committing_ = false;
  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

// The locks of one store file, shared by every handle of that file in the
// process (so that two requests on one workspace are held apart, which a lock
// per handle would not do). Their waits end when the caller goes away.
struct FileLocks {
  // Held alone for the whole of a push, a pull or an access rescan of the
  // file, of objects, documents and events alike: one at a time per file.
  FairSharedMutex sync;
  // Held shared by every online write of object or document rows for its
  // whole length (the backend call included), and alone by a push while it
  // replays one row, from reading the row again to storing the answer: a
  // replayed value never reaches the backend after an online write of the
  // same row that was answered before the replay began. Offline writes do
  // not wait for it; a replay keeps what they changed meanwhile. A waiting
  // push goes before online writes that come after it, so overlapping
  // online writes cannot hold it off.
  FairSharedMutex replay;
  // The records that online writes stored while a pull was under way.
  WriteLog written;
};

// Store file path -> its pooled connection. An entry is made on the first
// Open of a file in the process, replaced when it fails its ping (it no
// longer answers, or the file behind it is no longer a whole store), and
// never removed otherwise.
//
// A file that cannot be opened as a store (no database, or damaged) is moved
// aside, kept under "<file>.unreadable-<UTC time>" with its journal, and a
// new store is made in its place; the error log line names the new place and
// the offline changes that were pending in the old file, which are lost.
class Pool {
 public:
  // Runs once on every newly opened connection (so again after a stale one
  // is replaced), before anyone else can use it.
  using Init = std::function<srvc::base::Status(Conn&)>;

  // The pooled connection of `path`. A lookup and its ping run under the read
  // lock; opening a file and its initialisation run under the write lock, so
  // a first open with its migration holds up every other Open in the process.
  // A failed open or initialisation is returned and leaves the pool as it was.
  srvc::base::Result<std::shared_ptr<Conn>> Open(const std::string& path, const Init& init);
  // The locks of the file at `path`; the same object for every call with the
  // same path, for the life of the process.
  std::shared_ptr<FileLocks> Locks(const std::string& path);

  // Test only: forgets every entry.
  void ResetForTest();

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<FileLocks>> locks_;
};

// The process-wide pool.
Pool& Connections();

// The error of a failed database call: of kind srvc::base::kDatabase, and also
// srvc::base::kCorrupt when SQLite found the file damaged or no database.
srvc::base::Error DbError(const std::exception& e);

// Closes the store file or data folder at `path` to other users when an
// older run left it open to them (srvc::base::MakePrivate). A failure (a
// read-only file system) is logged as a warning: a store that cannot be
// changed is still read.
void CloseOlder(const std::string& path);

}  // namespace mirr::database
