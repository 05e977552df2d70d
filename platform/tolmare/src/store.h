#pragma once
// The library's persistent state: one SQLite file under the home directory,
// in WAL mode. See the README for what the store keeps and what it leaves to
// the file system.
//
// Per file and process there is one write connection and a few read
// connections. A write handle holds the write connection exclusively; a read
// handle holds one read connection, so readers never wait for a writer (WAL)
// nor for each other. Keep handles short: open one, do the store work, drop
// it; never hold one across file copies or other long work.
//
// A thread holds at most one handle at a time. Opening a second one on the
// same thread fails with SyncError::internal instead of waiting on itself.
//
// After fork() the child drops every connection it inherited (SQLite forbids
// using them there) and opens its own on first use.

#include "tolmare/cancellation.h"
#include "tolmare/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qvsync::detail {

// A prepared statement with bound values. Every value from outside is bound,
// never formatted into the SQL text.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return stmt_ != nullptr; }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bindNull(int index);
  Statement& bindOptional(int index, const std::optional<std::string>& text);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Steps a statement that returns no rows; a store error otherwise.
  Status run();
  std::string text(int column) const;
  // The text of the column, valid until the next step (no copy).
  std::string_view textView(int column) const;
  std::optional<std::string> optionalText(int column) const;
  int64_t integer(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

enum class Access { read, write };

class Store {
 public:
  // A handle on the store of the current home directory, created and
  // migrated when missing. Errors: SyncError::home_unavailable,
  // SyncError::store_unavailable, SyncError::internal when this thread
  // already holds a handle.
  static Result<Store> open(Access access);
  // The store file of a home directory.
  static std::filesystem::path fileIn(const std::filesystem::path& home);
  // The thumbnail cache of the home `home`, beside the store file.
  static std::filesystem::path thumbnailsIn(const std::filesystem::path& home);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  sqlite3* db() const;
  Access access() const;

  // Runs statements without results.
  Status exec(const char* sql);

  // The library's own settings (daemon path, server version): small named
  // texts, not the users' settings.
  Result<std::optional<std::string>> setting(std::string_view key);
  Status setSetting(std::string_view key, std::string_view value);

  // The next value of the store-wide change counter, for the `synced_at` of
  // rows that searches filter by "changed since". Write handles only, inside
  // a transaction, so the value is taken only when the change is committed.
  Result<int64_t> nextChange();

 private:
  struct Handle;
  explicit Store(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// One transaction on a handle: BEGIN IMMEDIATE on a write handle (the write
// lock is taken at the start, so two writers never deadlock on an upgrade),
// a plain BEGIN on a read handle (one consistent snapshot). Rolled back when
// it ends without commit(). A handle already inside a transaction refuses a
// second one with SyncError::internal.
class Transaction {
 public:
  static Result<Transaction> begin(Store& store);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();
  Store& store() const { return *store_; }
  sqlite3* db() const { return store_->db(); }

 private:
  explicit Transaction(Store& store) : store_(&store) {}
  Store* store_;
  bool open_ = true;
};

// The steps every operation of the library starts with, before it touches
// anything: a failure planted for `operation` (test control) is used up and
// returned; a gate held for it (test control) is waited at, with no handle
// open, until it is released or `cancel` is cancelled (SyncError::cancelled).
// Reads only, unless a planted failure is found.
Status enterOperation(std::string_view operation, const Cancellation* cancel = nullptr);

// Opens a handle, begins a transaction, runs `body(Transaction&)` and commits
// when the body succeeded; any failure rolls everything back. The body
// returns Status or Result<T>, which is passed on.
template <class F>
auto inTransaction(Access access, F&& body) -> std::invoke_result_t<F, Transaction&> {
  TOLMARE_ASSIGN_OR_RETURN(auto store, Store::open(access));
  TOLMARE_ASSIGN_OR_RETURN(auto tx, Transaction::begin(store));
  auto result = std::forward<F>(body)(tx);
  if (!result) return result;
  TOLMARE_RETURN_IF_ERROR(tx.commit());
  return result;
}

// The usual shape of a service call: enterOperation, then inTransaction.
// Operations that also work on files call the two steps themselves, with the
// file work between them and no handle open during it.
template <class F>
auto runOperation(std::string_view operation, Access access, F&& body) -> std::invoke_result_t<F, Transaction&> {
  TOLMARE_RETURN_IF_ERROR(enterOperation(operation));
  return inTransaction(access, std::forward<F>(body));
}

// Names of the settings the library keeps.
inline constexpr const char* kServerVersionSetting = "server_version";
inline constexpr const char* kDaemonPathSetting = "daemon_path";

// A store failure, as the error callers see.
std::error_code storeError();
// The failure of the last statement on `db`: store_busy when it waited its
// whole busy timeout for another writer's lock, else as storeError().
std::error_code storeErrorOf(sqlite3* db);

// A new random id in the 36-character UUID text form, drawn from the
// system's random source (so a forked child never repeats its parent's ids).
std::string newId();

}  // namespace qvsync::detail
