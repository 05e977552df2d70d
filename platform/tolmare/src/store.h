#pragma once
// The library's persistent state: one SQLite file under the home directory.
//
// One connection per file and process; a Store handle holds that connection
// exclusively for its lifetime, so keep handles short and never open a second
// one while holding the first on the same thread.

#include "tolmare/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsync::detail {

struct Connection;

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
  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  int64_t integer(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Store {
 public:
  // Opens (creating when missing) the store of the current home directory.
  static Result<Store> open();
  // The store file of a home directory.
  static std::filesystem::path fileIn(const std::filesystem::path& home);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  sqlite3* db() const;

  // Runs statements without results (schema, transactions).
  Status exec(const char* sql);

  // Settings: small named texts kept for the library itself.
  Result<std::optional<std::string>> setting(std::string_view key);
  Status setSetting(std::string_view key, std::string_view value);

  // When a failure was planted for `operation`, uses one up and returns its
  // error; otherwise success.
  Status consumeFault(std::string_view operation);

 private:
  Store(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
  std::unique_lock<std::mutex> lock_;
};

// Names of the settings the library keeps.
inline constexpr const char* kServerVersionSetting = "server_version";
inline constexpr const char* kDaemonPathSetting = "daemon_path";

// A store failure, as the error callers see.
std::error_code storeError();

// A new random id in the 36-character UUID text form.
std::string newId();

}  // namespace qvsync::detail
