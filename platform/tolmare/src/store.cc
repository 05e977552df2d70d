#include "store.h"

#include "tolmare/home.h"

#include <cstdio>
#include <map>
#include <random>

namespace qvsync::detail {

struct Connection {
  std::mutex mu;
  sqlite3* db = nullptr;
};

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Each version's statements bring a store of the previous version up to it.
// New tables and columns are appended as new versions; old ones never change.
constexpr const char* kMigrations[] = {
    // 1
    "CREATE TABLE settings ("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL);"
    "CREATE TABLE faults ("
    "  operation TEXT PRIMARY KEY,"
    "  remaining INTEGER NOT NULL,"
    "  code INTEGER NOT NULL);"
    "CREATE TABLE users ("
    "  id TEXT PRIMARY KEY,"
    "  auth_id TEXT NOT NULL,"
    "  userspace_id TEXT NOT NULL,"
    "  email TEXT NOT NULL UNIQUE,"
    "  firstname TEXT NOT NULL DEFAULT '',"
    "  lastname TEXT NOT NULL DEFAULT '',"
    "  nickname TEXT NOT NULL DEFAULT '',"
    "  picture TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE workspaces ("
    "  id TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  owner_id TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE projects ("
    "  id TEXT PRIMARY KEY,"
    "  workspace_id TEXT NOT NULL,"
    "  group_id TEXT NOT NULL DEFAULT '',"
    "  name TEXT NOT NULL,"
    "  path TEXT,"
    "  description TEXT,"
    "  metadata TEXT NOT NULL DEFAULT '{}',"
    "  archived INTEGER NOT NULL DEFAULT 0,"
    "  created_at INTEGER NOT NULL DEFAULT 0);"
    // The account signed in on this machine, and where it signed in.
    "CREATE TABLE sign_in ("
    "  slot INTEGER PRIMARY KEY CHECK (slot = 1),"
    "  email TEXT NOT NULL,"
    "  api TEXT NOT NULL,"
    "  grpc_api TEXT NOT NULL);",
};

std::mutex& registryMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Connections live for the process: reopening a file per call would break
// the one-connection-per-file rule as soon as two threads use the library.
std::map<std::string, std::shared_ptr<Connection>>& registry() {
  static auto* connections = new std::map<std::string, std::shared_ptr<Connection>>();
  return *connections;
}

bool execOn(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool migrate(sqlite3* db) {
  // IMMEDIATE takes the write lock first, so two processes opening a new
  // store at once migrate it one after the other.
  if (!execOn(db, "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  int version = 0;
  {
    Statement st(db, "PRAGMA user_version");
    ok = st.prepared() && st.step() == SQLITE_ROW;
    if (ok) version = static_cast<int>(st.integer(0));
  }
  constexpr int latest = static_cast<int>(std::size(kMigrations));
  for (int v = version; ok && v < latest; ++v) ok = execOn(db, kMigrations[v]);
  if (ok && version < latest) {
    std::string set = "PRAGMA user_version = " + std::to_string(latest);  // a number of ours, not outside text
    ok = execOn(db, set.c_str());
  }
  if (!ok) {
    execOn(db, "ROLLBACK");
    return false;
  }
  return execOn(db, "COMMIT");
}

Result<std::shared_ptr<Connection>> connect(const std::filesystem::path& file) {
  std::lock_guard lock(registryMutex());
  auto& connections = registry();
  auto it = connections.find(file.string());
  if (it != connections.end()) return it->second;

  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return storeError();

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return storeError();
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL lets one process read while another writes; it needs no reset when
  // it is already set.
  execOn(db, "PRAGMA journal_mode=WAL");
  if (!execOn(db, "PRAGMA foreign_keys=ON") || !migrate(db)) {
    sqlite3_close(db);
    return storeError();
  }
  auto connection = std::make_shared<Connection>();
  connection->db = db;
  connections.emplace(file.string(), connection);
  return connection;
}

}  // namespace

std::error_code storeError() { return make_error_code(SyncError::store_unavailable); }

std::string newId() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  uint64_t hi = engine();
  uint64_t lo = engine();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return text;
}

Statement::Statement(sqlite3* db, std::string_view sql) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bindOptional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

int Statement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::filesystem::path Store::fileIn(const std::filesystem::path& home) { return home / "tolmare" / "state.db"; }

Result<Store> Store::open() {
  auto home = homeDirectory();
  if (!home) return home.error();
  auto connection = connect(fileIn(home.value()));
  if (!connection) return connection.error();
  return Store(std::move(connection).value());
}

Store::Store(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)), lock_(connection_->mu) {}

Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

sqlite3* Store::db() const { return connection_->db; }

Status Store::exec(const char* sql) {
  if (!execOn(db(), sql)) return storeError();
  return outcome::success();
}

Result<std::optional<std::string>> Store::setting(std::string_view key) {
  Statement st(db(), "SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  int rc = st.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(st.text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return storeError();
}

Status Store::setSetting(std::string_view key, std::string_view value) {
  Statement st(db(), "INSERT INTO settings (key, value) VALUES (?, ?) "
                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  st.bind(1, key).bind(2, value);
  if (st.step() != SQLITE_DONE) return storeError();
  return outcome::success();
}

Status Store::consumeFault(std::string_view operation) {
  // One statement, so two processes cannot both use up the last failure.
  Statement st(db(), "UPDATE faults SET remaining = remaining - 1 "
                     "WHERE operation = ? AND remaining > 0 RETURNING code");
  st.bind(1, operation);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    int code = static_cast<int>(st.integer(0));
    while (st.step() == SQLITE_ROW) {
    }
    return make_error_code(static_cast<SyncError>(code));
  }
  if (rc == SQLITE_DONE) return outcome::success();
  return storeError();
}

}  // namespace qvsync::detail
