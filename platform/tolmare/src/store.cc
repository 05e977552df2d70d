#include "store.h"

#include "gate.h"
#include "privacy.h"
#include "tolmare/home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace qvsync::detail {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Read connections per file: enough for the threads of one process that
// read at the same time; more readers wait for a free one.
constexpr size_t kMaxReaders = 4;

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

    // 2: the library's own settings make room for the users' settings;
    // planted failures may wait for successes and carry a text; the change
    // counter; projects belong to their workspace; the registry of files
    // and folders.
    "ALTER TABLE settings RENAME TO library_settings;"
    "ALTER TABLE faults ADD COLUMN skip INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE faults ADD COLUMN message TEXT;"
    "CREATE TABLE change_counter ("
    "  slot INTEGER PRIMARY KEY CHECK (slot = 1),"
    "  value INTEGER NOT NULL);"
    "INSERT INTO change_counter (slot, value) VALUES (1, 0);"
    "CREATE TABLE projects_2 ("
    "  id TEXT PRIMARY KEY,"
    "  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,"
    "  group_id TEXT NOT NULL DEFAULT '',"
    "  name TEXT NOT NULL,"
    "  path TEXT UNIQUE,"
    "  description TEXT,"
    "  metadata TEXT NOT NULL DEFAULT '{}',"
    "  archived INTEGER NOT NULL DEFAULT 0,"
    "  created_at INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO projects_2 SELECT id, workspace_id, group_id, name, path, description, metadata, archived, created_at"
    "  FROM projects WHERE workspace_id IN (SELECT id FROM workspaces)"
    "  AND (path IS NULL OR rowid = (SELECT min(rowid) FROM projects AS p WHERE p.path = projects.path));"
    "DROP TABLE projects;"
    "ALTER TABLE projects_2 RENAME TO projects;"
    "CREATE INDEX projects_by_workspace ON projects (workspace_id);"
    "CREATE TABLE objects ("
    "  id TEXT PRIMARY KEY,"
    "  project_id TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,"
    "  path TEXT NOT NULL CHECK (path <> ''),"
    "  kind INTEGER NOT NULL CHECK (kind IN (0, 1)),"
    "  metadata TEXT NOT NULL DEFAULT '{}',"
    "  created_at INTEGER NOT NULL DEFAULT 0,"
    "  UNIQUE (project_id, path));",

    // 3: what hangs off files and folders; members of workspaces and of
    // groups (a project's members are those of its group). Lists keep the
    // order in which rows were added (rowid).
    "CREATE TABLE folder_icons ("
    "  object_id TEXT PRIMARY KEY REFERENCES objects (id) ON DELETE CASCADE,"
    "  path TEXT,"
    "  color TEXT);"
    "CREATE TABLE comments ("
    "  id TEXT PRIMARY KEY,"
    "  object_id TEXT NOT NULL REFERENCES objects (id) ON DELETE CASCADE,"
    "  user_id TEXT NOT NULL,"
    "  text TEXT,"
    "  created_at INTEGER NOT NULL);"
    "CREATE INDEX comments_by_object ON comments (object_id);"
    "CREATE TABLE versioned_folders ("
    "  object_id TEXT PRIMARY KEY REFERENCES objects (id) ON DELETE CASCADE);"
    "CREATE TABLE workspace_members ("
    "  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,"
    "  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,"
    "  access_level INTEGER NOT NULL,"
    "  pending INTEGER NOT NULL DEFAULT 0,"
    "  UNIQUE (workspace_id, user_id));"
    "CREATE TABLE groups ("
    "  id TEXT PRIMARY KEY,"
    "  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE);"
    "CREATE TABLE group_members ("
    "  group_id TEXT NOT NULL REFERENCES groups (id) ON DELETE CASCADE,"
    "  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,"
    "  access_level INTEGER NOT NULL,"
    "  UNIQUE (group_id, user_id));",

    // 4: invitations into workspaces, locks on files and folders, commit
    // trailers of projects (the linked issue as JSON text, NULL for none).
    "CREATE TABLE invites ("
    "  id TEXT PRIMARY KEY,"
    "  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,"
    "  inviter_id TEXT NOT NULL,"
    "  user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,"
    "  message TEXT NOT NULL);"
    "CREATE TABLE locks ("
    "  id TEXT PRIMARY KEY,"
    "  object_id TEXT NOT NULL REFERENCES objects (id) ON DELETE CASCADE,"
    "  owner_id TEXT NOT NULL,"
    "  description TEXT,"
    "  metadata TEXT NOT NULL DEFAULT '{}');"
    "CREATE INDEX locks_by_object ON locks (object_id);"
    "CREATE TABLE commit_trailers ("
    "  id TEXT PRIMARY KEY,"
    "  project_id TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,"
    "  linked_issue TEXT);"
    "CREATE INDEX commit_trailers_by_project ON commit_trailers (project_id);",

    // 5: templates are projects with a template type; shared settings of
    // workspaces and projects, one row per key (local settings live in
    // private files); a project's timeline channel and its journal entries.
    "ALTER TABLE projects ADD COLUMN template_type INTEGER;"
    "CREATE TABLE settings ("
    "  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,"
    "  project_id TEXT REFERENCES projects (id) ON DELETE CASCADE,"
    "  identifier TEXT NOT NULL,"
    "  key TEXT NOT NULL,"
    "  value TEXT NOT NULL);"
    "CREATE UNIQUE INDEX settings_by_key ON settings (workspace_id, coalesce(project_id, ''), identifier, key);"
    "CREATE TABLE timeline_channels ("
    "  project_id TEXT PRIMARY KEY REFERENCES projects (id) ON DELETE CASCADE,"
    "  id TEXT NOT NULL,"
    "  type TEXT NOT NULL DEFAULT '',"
    "  name TEXT NOT NULL,"
    "  icon_path TEXT,"
    "  icon_color TEXT,"
    "  has_icon INTEGER NOT NULL DEFAULT 0,"
    "  metadata TEXT NOT NULL DEFAULT '{}',"
    "  features TEXT NOT NULL DEFAULT '{}');"
    "CREATE TABLE timeline_entries ("
    "  id TEXT PRIMARY KEY,"
    "  project_id TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,"
    "  object_id TEXT REFERENCES objects (id) ON DELETE CASCADE,"
    "  object_type INTEGER,"
    "  user_id TEXT NOT NULL,"
    "  journal_type TEXT NOT NULL,"
    "  number INTEGER NOT NULL,"
    "  text TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL);"
    "CREATE INDEX timeline_entries_by_project ON timeline_entries (project_id);",

    // 6: attribute databases of folders and their views, attribute
    // definitions with their tags, cells, task lists' tasks, and the
    // history of attribute changes. A cell's object is a file, a folder
    // (objects) or a task; triggers drop the cells of a deleted object.
    // Values live in one column per kind (lists as JSON arrays), so
    // searches filter them in SQL.
    "CREATE TABLE attributes ("
    "  id TEXT PRIMARY KEY,"
    "  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,"
    "  project_id TEXT REFERENCES projects (id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  type TEXT NOT NULL,"
    "  rating_max INTEGER,"
    "  has_tags INTEGER NOT NULL DEFAULT 0,"
    "  default_value TEXT,"
    "  description TEXT,"
    "  created_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX attributes_by_workspace ON attributes (workspace_id, project_id);"
    "CREATE TABLE attribute_tags ("
    "  attribute_id TEXT NOT NULL REFERENCES attributes (id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  id TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  color TEXT NOT NULL,"
    "  PRIMARY KEY (attribute_id, position));"
    "CREATE TABLE databases ("
    "  id TEXT PRIMARY KEY,"
    "  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,"
    "  folder_id TEXT NOT NULL REFERENCES objects (id) ON DELETE CASCADE,"
    "  project_id TEXT REFERENCES projects (id) ON DELETE CASCADE,"
    "  type TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  location TEXT NOT NULL,"
    "  view_id TEXT NOT NULL,"
    "  view_type TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX databases_by_folder ON databases (folder_id, type);"
    "CREATE UNIQUE INDEX databases_one_per_kind ON databases (folder_id, type) WHERE type <> 'task';"
    "CREATE TABLE view_fields ("
    "  database_id TEXT NOT NULL REFERENCES databases (id) ON DELETE CASCADE,"
    "  attribute_id TEXT NOT NULL REFERENCES attributes (id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  PRIMARY KEY (database_id, attribute_id));"
    "CREATE TABLE tasks ("
    "  id TEXT PRIMARY KEY,"
    "  database_id TEXT NOT NULL REFERENCES databases (id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  icon_path TEXT,"
    "  icon_color TEXT,"
    "  created_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX tasks_by_database ON tasks (database_id);"
    "CREATE TABLE cells ("
    "  database_id TEXT NOT NULL REFERENCES databases (id) ON DELETE CASCADE,"
    "  attribute_id TEXT NOT NULL REFERENCES attributes (id) ON DELETE CASCADE,"
    "  object_id TEXT NOT NULL,"
    "  object_kind INTEGER NOT NULL,"
    "  text TEXT,"
    "  checked INTEGER,"
    "  date INTEGER,"
    "  rating INTEGER,"
    "  tags TEXT,"
    "  users TEXT,"
    "  timestamps TEXT,"
    "  previous TEXT,"
    "  synced_at INTEGER NOT NULL,"
    "  PRIMARY KEY (database_id, attribute_id, object_id));"
    "CREATE INDEX cells_by_object ON cells (object_id);"
    "CREATE INDEX cells_by_attribute ON cells (attribute_id, synced_at);"
    "CREATE TRIGGER cells_of_deleted_object AFTER DELETE ON objects BEGIN"
    "  DELETE FROM cells WHERE object_id = old.id; END;"
    "CREATE TRIGGER cells_of_deleted_task AFTER DELETE ON tasks BEGIN"
    "  DELETE FROM cells WHERE object_id = old.id; END;"
    "CREATE TABLE attribute_history ("
    "  id INTEGER PRIMARY KEY,"
    "  project_id TEXT REFERENCES projects (id) ON DELETE CASCADE,"
    "  database_id TEXT NOT NULL REFERENCES databases (id) ON DELETE CASCADE,"
    "  location TEXT NOT NULL,"
    "  attribute_id TEXT NOT NULL,"
    "  attribute_type TEXT NOT NULL,"
    "  object_id TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  previous TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL);",
    // 7: cells read by object within one database (newest change of an
    // object, values of a page of objects) and the newest change of a
    // database, each from an index alone.
    "CREATE INDEX cells_by_object_database ON cells (object_id, database_id, synced_at);"
    "CREATE INDEX cells_by_database_synced ON cells (database_id, synced_at);",
    // 8: a revision per cell, the change counter's value at the cell's last
    // change; cells written before got theirs from the same counter at their
    // last change, in synced_at. Files, folders and tasks keep the highest
    // revision their cells ever had (kept by triggers), which a search
    // reports for each match from the row it reads anyway.
    "ALTER TABLE cells ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;"
    "UPDATE cells SET revision = synced_at;"
    "ALTER TABLE objects ADD COLUMN cells_revision INTEGER;"
    "ALTER TABLE tasks ADD COLUMN cells_revision INTEGER;"
    "UPDATE objects SET cells_revision = (SELECT max(c.revision) FROM cells c WHERE c.object_id = objects.id);"
    "UPDATE tasks SET cells_revision = (SELECT max(c.revision) FROM cells c WHERE c.object_id = tasks.id);"
    "CREATE TRIGGER cells_revision_inserted AFTER INSERT ON cells BEGIN"
    "  UPDATE objects SET cells_revision = max(coalesce(cells_revision, 0), new.revision) WHERE id = new.object_id;"
    "  UPDATE tasks SET cells_revision = max(coalesce(cells_revision, 0), new.revision) WHERE id = new.object_id;"
    "  END;"
    "CREATE TRIGGER cells_revision_updated AFTER UPDATE OF revision ON cells BEGIN"
    "  UPDATE objects SET cells_revision = max(coalesce(cells_revision, 0), new.revision) WHERE id = new.object_id;"
    "  UPDATE tasks SET cells_revision = max(coalesce(cells_revision, 0), new.revision) WHERE id = new.object_id;"
    "  END;",
    // 9: an object's cell of one attribute from an index alone (the search
    // looks up each attribute a filter names for each object it reads).
    "CREATE INDEX IF NOT EXISTS cells_by_object_attribute ON cells (object_id, attribute_id, database_id);",
};

// An open SQLite connection. Never closed: connections live for the process
// (and are left alone in a forked child).
struct Connection {
  sqlite3* db = nullptr;
};

// The connections of one store file.
struct FileConnections {
  std::mutex writerMu;  // held by the one write handle
  Connection writer;
  std::mutex readersMu;
  std::condition_variable readerFree;
  std::vector<Connection> freeReaders;
  size_t openedReaders = 0;
};

struct Registry {
  std::mutex mu;  // held while a file is opened and migrated
  std::map<std::string, std::shared_ptr<FileConnections>> files;
};

Registry* registryInstance = nullptr;

// Handles alive in the process. SQLite keeps process-wide locks of its own
// (its allocator's among them): a fork while another thread works in SQLite
// would leave them locked in the child for ever, so a fork waits until no
// handle is open.
struct Activity {
  std::mutex mu;
  std::condition_variable idle;
  int handles = 0;
};

Activity& activity() {
  static auto* a = new Activity();  // leaked: used until the very end of the process
  return *a;
}

// Handles this thread holds; more than one would wait on itself.
thread_local int handlesHeld = 0;

// A forked child starts with a fresh, empty registry. The old one and its
// connections are left as they are: they belong to the parent, and the
// parent's threads may have held its locks at the moment of the fork.
void registerForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(
        [] {
          registryInstance->mu.lock();  // no new connection meanwhile
          std::unique_lock lock(activity().mu);
          activity().idle.wait(lock, [] { return activity().handles <= handlesHeld; });
          lock.release();  // held until the fork is over
        },
        [] {
          activity().mu.unlock();
          registryInstance->mu.unlock();
        },
        [] {
          registryInstance = new Registry();
          activity().handles = handlesHeld;
          activity().mu.unlock();
        });
  });
}

void handleOpened() {
  std::lock_guard lock(activity().mu);
  ++activity().handles;
}

void handleClosed() {
  std::lock_guard lock(activity().mu);
  if (--activity().handles == 0) activity().idle.notify_all();
}

Registry& registry() {
  static Registry* first = [] {
    registryInstance = new Registry();  // leaked: used until the very end of the process
    return registryInstance;
  }();
  (void)first;
  registerForkHandlers();
  return *registryInstance;
}

bool execOn(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::optional<int> schemaVersion(sqlite3* db) {
  Statement st(db, "PRAGMA user_version");
  if (!st.prepared() || st.step() != SQLITE_ROW) return std::nullopt;
  return static_cast<int>(st.integer(0));
}

bool migrate(sqlite3* db) {
  constexpr int latest = static_cast<int>(std::size(kMigrations));
  // A store that is up to date is only read: opening it never waits for a
  // writer in another process.
  if (auto current = schemaVersion(db); current && *current >= latest) return true;
  // IMMEDIATE takes the write lock first, so two processes opening a new
  // store at once migrate it one after the other.
  if (!execOn(db, "BEGIN IMMEDIATE")) return false;
  auto read = schemaVersion(db);
  bool ok = read.has_value();
  int version = read.value_or(0);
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

sqlite3* openConnection(const std::filesystem::path& file, bool reader) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  bool ok = execOn(db, "PRAGMA foreign_keys=ON");
  // Readers keep up to 16 MiB of pages: a search reads its candidates in
  // several transactions, each finding the pages of the one before.
  if (reader) ok = ok && execOn(db, "PRAGMA query_only=ON") && execOn(db, "PRAGMA cache_size=-16384");
  if (!ok) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The store's folders and file, private before SQLite opens it: the home
// and its tolmare folder 0700, the file 0600 (SQLite gives its -wal and
// -shm files the store's mode). What an older version left open to others
// is closed, the thumbnails below the home among them.
bool prepareStoreFile(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  const auto home = folder.parent_path();
  if (!makePrivateFolder(home) || !makePrivateFolder(folder)) return false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) closeOlder(file.string() + suffix);
  closeOlderTree(Store::thumbnailsIn(home));
  return true;
}

Result<std::shared_ptr<FileConnections>> connect(const std::filesystem::path& file) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.files.find(file.string());
  if (it != reg.files.end()) return it->second;

  if (!prepareStoreFile(file)) return storeError();
  sqlite3* db = openConnection(file, false);
  if (!db) return storeError();
  // WAL lets readers go on while a writer works, in this process and others.
  bool wal = false;
  {
    Statement mode(db, "PRAGMA journal_mode=WAL");
    wal = mode.step() == SQLITE_ROW && mode.text(0) == "wal";
  }
  if (!wal || !migrate(db)) {
    auto failure = storeErrorOf(db);
    sqlite3_close(db);
    return failure;
  }
  auto connections = std::make_shared<FileConnections>();
  connections->writer.db = db;
  reg.files.emplace(file.string(), connections);
  return connections;
}

}  // namespace

std::error_code storeError() { return make_error_code(SyncError::store_unavailable); }

std::error_code storeErrorOf(sqlite3* db) {
  if (db && (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY) return make_error_code(SyncError::store_busy);
  return storeError();
}

std::string newId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no random source: ids would collide
    got += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  char* out = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    out += std::snprintf(out, 3, "%02x", bytes[i]);
  }
  return std::string(text, 36);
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

Status Statement::run() {
  if (step() != SQLITE_DONE) return storeErrorOf(stmt_ ? sqlite3_db_handle(stmt_) : nullptr);
  return outcome::success();
}

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::textView(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// What a handle holds: the write connection's lock, or one read connection
// taken out of the free list. Giving it back happens in the destructor.
struct Store::Handle {
  std::shared_ptr<FileConnections> file;
  Access access = Access::read;
  std::unique_lock<std::mutex> writerLock;
  Connection connection;

  ~Handle() {
    if (access == Access::read && connection.db) {
      std::lock_guard lock(file->readersMu);
      file->freeReaders.push_back(connection);
      file->readerFree.notify_one();
    }
    --handlesHeld;
    handleClosed();
  }
};

std::filesystem::path Store::fileIn(const std::filesystem::path& home) { return home / "tolmare" / "state.db"; }
std::filesystem::path Store::thumbnailsIn(const std::filesystem::path& home) { return home / "tolmare" / "thumbnails"; }

Result<Store> Store::open(Access access) {
  if (handlesHeld > 0) return make_error_code(SyncError::internal);
  TOLMARE_ASSIGN_OR_RETURN(auto home, homeDirectory());
  auto file = fileIn(home);
  TOLMARE_ASSIGN_OR_RETURN(auto connections, connect(file));

  auto handle = std::make_unique<Handle>();
  ++handlesHeld;  // from here on the handle's destructor gives it back
  handleOpened();
  handle->file = std::move(connections);
  handle->access = access;
  FileConnections& fc = *handle->file;
  if (access == Access::write) {
    handle->writerLock = std::unique_lock(fc.writerMu);
    handle->connection = fc.writer;
    return Store(std::move(handle));
  }
  std::unique_lock lock(fc.readersMu);
  if (fc.freeReaders.empty() && fc.openedReaders < kMaxReaders) {
    ++fc.openedReaders;
    lock.unlock();
    sqlite3* db = openConnection(file, true);
    lock.lock();
    if (!db) {
      --fc.openedReaders;
      return storeError();
    }
    fc.freeReaders.push_back(Connection{db});
  }
  fc.readerFree.wait(lock, [&] { return !fc.freeReaders.empty(); });
  handle->connection = fc.freeReaders.back();
  fc.freeReaders.pop_back();
  return Store(std::move(handle));
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Store::Store(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

sqlite3* Store::db() const { return handle_->connection.db; }
Access Store::access() const { return handle_->access; }

Status Store::exec(const char* sql) {
  if (!execOn(db(), sql)) return storeErrorOf(db());
  return outcome::success();
}

Result<std::optional<std::string>> Store::setting(std::string_view key) {
  Statement st(db(), "SELECT value FROM library_settings WHERE key = ?");
  st.bind(1, key);
  int rc = st.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(st.text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return storeError();
}

Status Store::setSetting(std::string_view key, std::string_view value) {
  Statement st(db(),
               "INSERT INTO library_settings (key, value) VALUES (?, ?) "
               "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  st.bind(1, key).bind(2, value);
  return st.run();
}

Result<int64_t> Store::nextChange() {
  if (access() != Access::write || sqlite3_get_autocommit(db())) return make_error_code(SyncError::internal);
  Statement st(db(), "UPDATE change_counter SET value = value + 1 WHERE slot = 1 RETURNING value");
  if (st.step() != SQLITE_ROW) return storeError();
  int64_t value = st.integer(0);
  if (st.step() != SQLITE_DONE) return storeError();
  return value;
}

Result<Transaction> Transaction::begin(Store& store) {
  if (!sqlite3_get_autocommit(store.db())) return make_error_code(SyncError::internal);
  if (auto begun = store.exec(store.access() == Access::write ? "BEGIN IMMEDIATE" : "BEGIN"); !begun)
    return begun.error();
  return Transaction(store);
}

Transaction::Transaction(Transaction&& other) noexcept
    : store_(other.store_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) execOn(store_->db(), "ROLLBACK");
}

Status Transaction::commit() {
  if (!open_) return make_error_code(SyncError::internal);
  TOLMARE_RETURN_IF_ERROR(store_->exec("COMMIT"));  // the destructor rolls back
  open_ = false;
  return outcome::success();
}

Status enterOperation(std::string_view operation, const Cancellation* cancel) {
  if (cancel && cancel->cancelled()) return make_error_code(SyncError::cancelled);
  // Most calls find nothing planted: they only read, so they never wait for
  // a writer in another process. The gate is passed with the handle given
  // back: a call held there must hold up no fork.
  bool planned = false;
  {
    TOLMARE_ASSIGN_OR_RETURN(auto store, Store::open(Access::read));
    Statement st(store.db(), "SELECT 1 FROM faults WHERE operation = ? AND (skip > 0 OR remaining > 0)");
    st.bind(1, operation);
    int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return storeError();
    planned = rc == SQLITE_ROW;
  }
  if (!planned) return passGate(operation, cancel);
  // One write transaction reads and updates the plan, so two processes never
  // both use up its last failure.
  // What the plan says of this call: nothing, or the error it fails with.
  struct Planned {
    std::optional<std::error_code> error;
  };
  TOLMARE_ASSIGN_OR_RETURN(
      auto fired, inTransaction(Access::write, [&](Transaction& tx) -> Result<Planned> {
        Statement st(tx.db(), "SELECT skip, remaining, code, message FROM faults WHERE operation = ?");
        st.bind(1, operation);
        int rc = st.step();
        if (rc == SQLITE_DONE) return Planned{};
        if (rc != SQLITE_ROW) return storeError();
        int64_t skip = st.integer(0), remaining = st.integer(1);
        Planned planned;
        if (skip == 0 && remaining > 0) {
          auto message = st.optionalText(3);
          planned.error =
              message ? make_message_error(*message) : make_error_code(static_cast<SyncError>(st.integer(2)));
        }
        Statement update(tx.db(),
                         "UPDATE faults SET skip = max(skip - 1, 0), "
                         "remaining = CASE WHEN skip = 0 AND remaining > 0 THEN remaining - 1 ELSE remaining END "
                         "WHERE operation = ?");
        update.bind(1, operation);
        TOLMARE_RETURN_IF_ERROR(update.run());
        return planned;
      }));
  if (fired.error) return *fired.error;
  return passGate(operation, cancel);
}

}  // namespace qvsync::detail
