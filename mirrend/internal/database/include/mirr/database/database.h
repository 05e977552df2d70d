#pragma once
// Per-workspace stores: one SQLite file per workspace, backend and account,
// so that objects, documents, events and cached storage files can be searched
// and edited locally and while offline.
//
// Layout: <RootDir>/<md5 of "API_Account">/<workspace id>.db. A file is
// created, migrated to the current schema and given its info row the first
// time the process opens it; every Open after that reuses the file's one
// pooled connection.

#include "core/documents.pb.h"
#include "core/events.pb.h"
#include "core/objects.pb.h"
#include "mirr/database/conn.h"
#include "mirr/database/documents.h"
#include "mirr/database/events.h"
#include "mirr/database/objects.h"
#include "mirr/database/vfs_cache.h"
#include "mirr/session/session.h"
#include "mirrend/documents.pb.h"
#include "mirrend/objects.pb.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/records/uuid.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirr::database {

// Schema version written into the info row.
inline constexpr int64_t kDBVersion = 3;
// Rows per page of the normalisation pass.
inline constexpr int64_t kItemsPerPage = 2000;
// Names the account's local-only store, whose data never goes to the backend.
inline constexpr const char* kLocalOnlyWorkspace = "00000000-0000-0000-0000-000000000000";
// The property that holds the info row.
inline constexpr const char* kDBInfoName = "db_info";

enum class StoreMode : int64_t {
  kOnline = 0,
  kOffline = 1,
  kLocalOnly = 2,
};

// The store handle: made anew by every Open; holds no resource of its own.
// The records of the store are reached through one small class per kind
// (objects.h, documents.h, events.h, vfs_cache.h), each a view over the
// handle that lives no longer than it. A mutable handle gives views that
// read and write; a const one gives views that only read (ReadOnlyObjects,
// ...), and so does any copy of them. A handle that is about to go (a
// temporary, as in `Open(...).value().objects()`) gives none: its view
// would outlive it.
class Store {
 public:
  Objects objects() & { return Objects(*this); }
  ReadOnlyObjects objects() const& { return ReadOnlyObjects(*this); }
  void objects() && = delete;
  void objects() const&& = delete;
  Documents documents() & { return Documents(*this); }
  ReadOnlyDocuments documents() const& { return ReadOnlyDocuments(*this); }
  void documents() && = delete;
  void documents() const&& = delete;
  Events events() & { return Events(*this); }
  ReadOnlyEvents events() const& { return ReadOnlyEvents(*this); }
  void events() && = delete;
  void events() const&& = delete;
  Files files() & { return Files(*this); }
  void files() && = delete;

  // The file's single connection, shared by all its handles.
  const std::shared_ptr<Conn>& conn() const { return conn_; }
  // The data directory.
  const std::string& data_dir() const { return data_dir_; }
  // The caller's session.
  const session::Session& session() const { return session_; }
  // Canonical lower-case workspace id.
  const std::string& workspace_id() const { return workspace_id_; }
  // Decided when the handle is made.
  StoreMode mode() const { return mode_; }
  // The file's locks, shared with every other handle of the file: pushes,
  // pulls and rescans of one file run one at a time, and a push replays a
  // row only between local writes.
  FileLocks& locks() const { return *locks_; }
  // The caller of the request the handle serves (the background context
  // unless set): nothing is sent to the backend for it once it has gone
  // (cancelled, or past its deadline), and its waits for the file's locks
  // end then. A call already sent is seen through, so that the store learns
  // what the backend did.
  const srvc::base::ContextPtr& caller() const { return caller_; }
  void set_caller(srvc::base::ContextPtr caller) { caller_ = std::move(caller); }

 private:
  friend srvc::base::Result<Store> Open(const session::Session& session, std::string_view workspace_id);
  Store() = default;

  std::shared_ptr<Conn> conn_;
  std::string data_dir_;
  session::Session session_;
  std::string workspace_id_;
  StoreMode mode_ = StoreMode::kOnline;
  std::shared_ptr<FileLocks> locks_;
  srvc::base::ContextPtr caller_ = srvc::base::Context::Background();
};

// The info row "db_info".
struct DBInfo {
  std::string ClientVersion;  // "cl_version"
  int64_t DBVersion = 0;      // "db_version"
  std::string API;            // "api"
  std::string Account;        // "account"
  std::string Workspace;      // "workspace"
};

// Opens or reuses the store of `workspace_id` for the session and returns a
// new handle. The id must be a UUID in one of the forms UUID parsing accepts;
// its canonical lower-case form names the file, so every spelling of one
// workspace reaches the same store. An empty id fails with
// FAILED_PRECONDITION "workspaceID must not be empty", any other non-UUID
// with FAILED_PRECONDITION "workspaceID must be a UUID"; neither creates
// anything. The data directory is created (mode 0700) on every call, and
// closed to other users when an older run left it open; so is the store file.
// Mode: local-only for the all-zero id; offline while the session registry
// marks the session offline; online otherwise.
srvc::base::Result<Store> Open(const session::Session& session, std::string_view workspace_id);

// <root>/<lower-case hex MD5 of "<API>_<Account>">.
std::string GetDataDir(const std::string& root, const session::Session& session);

// A missing record becomes NOT_FOUND `message`; any other failure INTERNAL
// `message`, logged at error level with the failure.
srvc::base::Error CheckDbError(const srvc::base::Error& failure, std::string message);

// The failure of a lookup that found no row (kind srvc::base::kNotFound).
srvc::base::Error RecordNotFound();

// The info row of a store, or why it cannot be read ("db_info was empty",
// a JSON failure, RecordNotFound()).
srvc::base::Result<DBInfo> LoadDBInfo(Sql& sql);

}  // namespace mirr::database
