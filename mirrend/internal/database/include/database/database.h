#pragma once
// Per-workspace stores: one SQLite file per workspace, backend and account,
// so that objects, documents, events and cached storage files can be searched
// and edited locally and while offline.
//
// Layout: <RootDir>/<md5 of "API_Account">/<workspace id>.db. A file is
// created, migrated to the current schema and given its info row the first
// time the process opens it; every Open after that reuses the file's one
// pooled connection.

#include "base/context.h"
#include "base/error.h"
#include "core/documents.pb.h"
#include "core/events.pb.h"
#include "core/objects.pb.h"
#include "database/conn.h"
#include "mirrend/documents.pb.h"
#include "mirrend/objects.pb.h"
#include "session/session.h"
#include "srvc/uuid.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A put whose file is uploaded and copied into the cache, and whose index row
// is still to be recorded (Instance::VFSPutFile, Instance::VFSRecord).
struct VFSUploaded {
  std::string file;  // the cached copy
  // The index row.
  std::string repo;
  std::string objectID;
  std::string name;
  std::string digest;
};

// The store handle: made anew by every Open; holds no resource of its own.
struct Instance {
  std::shared_ptr<Conn> DB;    // the file's single connection, shared by all its handles
  std::string dataDir;         // the data directory
  session::Session session;    // the caller's session
  std::string workspaceID;     // canonical lower-case workspace id
  StoreMode mode = StoreMode::kOnline;  // decided when the handle is made
  // Held for the whole of a pull, push or access rescan through this handle.
  std::unique_ptr<std::mutex> pullMutex = std::make_unique<std::mutex>();

  // ---- Objects (objects.cc)

  // The objects that match every set filter, in no particular order; rows
  // deleted offline are never found. Kinds (and a single resource that ends
  // in "/%" or holds ":&&:" or ":!:") are LIKE expressions: parts joined by
  // ":&&:", a part starting with ":!:" negated; other resources compare
  // exactly after NFC. Tags, props and access ids are tested in memory.
  qv::Result<std::vector<core::Object>> SearchObjects(const mirrend::SearchObjectsRequest::Filters& filters) const;
  // The stored object, or for an id that is absent, deleted offline or not a
  // UUID, an object holding only the asked id and `deleted` (never NOT_FOUND).
  qv::Result<core::Object> GetObject(const std::string& id) const;
  // Applies a batch of packed object commands. Online: the backend first,
  // then its answer stored in one local transaction. Offline and on the
  // local-only store: applied here in one transaction (offline with marks for
  // the push), all or nothing; a serializable batch, and offline an exclusive
  // create or a delete that needs the backend, fail with UNKNOWN
  // "err_offline_mode_unsupported". Answers the objects the batch touched.
  qv::Result<std::vector<core::Object>> UpdateObjects(
      const google::protobuf::RepeatedPtrField<google::protobuf::Any>& commands, bool serializable) const;
  // One create (respectively delete) per object, as one batch.
  qv::Result<std::vector<core::Object>> CreateObjects(const std::vector<core::Object>& objects) const;
  qv::Result<std::vector<core::Object>> DeleteObjects(const std::vector<std::string>& ids) const;

  // ---- Object sync (object_sync.cc). None of these runs on the local-only
  // store, whose data never goes to the backend: FAILED_PRECONDITION.

  // Replays every offline change to the backend, one call per change. Only a
  // failure to list the pending rows fails the push; a change the backend
  // refuses for good is dropped (marks cleared, local value kept), any other
  // failure stays pending for the next push.
  qv::Status PushOfflineObjects() const;
  // Fetches the objects changed since the watermark (incremental) or all of
  // them, and applies them under the conflict rule in one transaction. With
  // `clean`, the rows without pending changes are removed in that same
  // transaction first, once the backend has answered. Answers what arrived.
  qv::Result<std::vector<core::Object>> PullRemoteObjects(bool incremental, bool clean) const;
  // Applies what the backend lists for `access_id` up to the watermark and
  // the store lacks, and removes what it reports deleted and the store holds.
  qv::Result<std::vector<core::Object>> RescanObjectAccess(const srvc::UUID& access_id) const;
  // Removes every local object, pending changes included; documents stay.
  qv::Status DropLocalObjects() const;
  // The conflict rule for one remote object, inside the caller's transaction
  // on this store: a remote deletion removes the row and its documents
  // whatever it carries; otherwise a row with pending changes (other than
  // its create) or a newer row (higher revision, or equal revision and later
  // synced_at) is kept, and anything else is overwritten with the remote
  // object and its synced_at.
  qv::Status SyncRemoteObject(Sql& tx, const core::Object& object) const;

  // ---- Documents (documents.cc)

  // Documents with their objects, grouped by object and repository. Only
  // documents whose object is stored are found; rows deleted offline never
  // are. Object kinds and resources compare exactly here. An object that
  // passes its filters stays listed when none of its documents passes the
  // content or access tests.
  qv::Result<mirrend::SearchDocumentsResponse> SearchDocuments(
      const mirrend::SearchObjectsRequest::Filters& object_filters,
      const mirrend::SearchDocumentsRequest::Filters& document_filters) const;
  // The document of `repo`, or a deleted stub (never NOT_FOUND).
  qv::Result<core::Document> GetDocument(const std::string& repo, const std::string& id) const;
  // Online: the backend first, then its answer in one transaction. Offline
  // and on the local-only store alike: applied here with marks (1 create,
  // 2 delete, 4 access, 8 content); a set command moves the document into
  // `repo`.
  qv::Result<std::vector<core::Document>> UpdateDocuments(
      const std::string& repo, const google::protobuf::RepeatedPtrField<google::protobuf::Any>& commands) const;
  qv::Result<std::vector<core::Document>> CreateDocuments(const std::string& repo,
                                                          const std::vector<core::Document>& documents) const;
  qv::Result<std::vector<core::Document>> DeleteDocuments(const std::string& repo,
                                                          const std::vector<std::string>& ids) const;
  // As for objects, each row under its own repository.
  qv::Status PushOfflineDocuments() const;
  qv::Result<std::vector<core::Document>> PullRemoteDocuments(const std::string& repo, bool incremental,
                                                              bool clean) const;
  // The conflict rule of objects, with the repository ignored when looking
  // for a pending or newer row.
  qv::Status SyncRemoteDocument(Sql& tx, const std::string& repo, const core::Document& document) const;
  // Only documents synced before the repository's watermark are applied.
  qv::Result<std::vector<core::Document>> RescanDocumentAccess(const std::string& repo,
                                                               const srvc::UUID& access_id) const;
  // Removes the repository's documents, pending ones included.
  qv::Status DropLocalDocuments(const std::string& repo) const;

  // ---- Events (events.cc)

  // Online: the backend creates them and its answer is stored (mark 0,
  // synced_at 0) and returned as it came. Offline and on the local-only
  // store: stored with the pending mark and returned as given. Rows saved
  // before a failing one stay.
  qv::Result<std::vector<core::Event>> CreateEvents(const std::vector<core::Event>& events) const;
  // Stored events of `subject` (all-zero: any), of one of `kinds` and one of
  // `actions` (empty: any), carrying every tag of `tags` (values compared
  // after NFC). No particular order.
  qv::Result<std::vector<core::Event>> QueryEvents(const srvc::UUID& subject, const std::vector<std::string>& kinds,
                                                   const std::vector<std::string>& actions,
                                                   const std::map<std::string, std::string>& tags) const;
  // Fetches the events newer than the watermark (`sync_all`: every event,
  // replacing the synced rows inside the apply transaction once the backend
  // has answered) and stores them; answers what arrived.
  qv::Result<std::vector<core::Event>> PullRemoteEvents(bool sync_all) const;
  // Sends each pending event with one backend call; failures are classified
  // like those of objects and never fail the push.
  qv::Status PushOfflineEvents() const;
  // Removes every stored event, pending ones included.
  qv::Status DropLocalEvents() const;

  // ---- Storage file cache (vfs_cache.cc, vfs_cache.h). Repository, object
  // id and name are checked first (invalid input, before any backend call or
  // file work).

  // Uploads `local_path` through a presigned URL, then copies it into the
  // cache (through a temporary file) and records the upload's digest.
  // Answers the cached copy's path.
  qv::Result<std::string> VFSPut(const qv::ContextPtr& ctx, const std::string& repo, const std::string& object_id,
                                 const std::string& name, const std::string& local_path) const;
  // VFSPut in two steps, for a caller that goes on with other work while the
  // disk commits: VFSPutFile uploads and copies, VFSRecord records the
  // digest. Index rows of one store file are committed together, every row
  // that came while the previous commit ran in one transaction, on a thread
  // of their own; `done` gets the row's outcome there, after the commit (at
  // once, on the caller's thread, when no such thread can be started and the
  // row is written inline).
  qv::Result<VFSUploaded> VFSPutFile(const qv::ContextPtr& ctx, const std::string& repo, const std::string& object_id,
                                     const std::string& name, const std::string& local_path) const;
  void VFSRecord(const VFSUploaded& put, std::function<void(const qv::Status&)> done) const;
  // The path of an up-to-date cached copy: at once after a get of it within
  // kVFSRecentGet; else the copy when its recorded digest equals the
  // backend's; else downloaded into a temporary file that is renamed into
  // place once complete.
  qv::Result<std::string> VFSGet(const qv::ContextPtr& ctx, const std::string& repo, const std::string& object_id,
                                 const std::string& name) const;
  // Deletes the remote file, then the cached copy (NOT_FOUND "file not found"
  // without an index row); the index row stays.
  qv::Status VFSDelete(const qv::ContextPtr& ctx, const std::string& repo, const std::string& object_id,
                       const std::string& name) const;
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
qv::Result<Instance> Open(const session::Session& session, std::string_view workspace_id);

// <root>/<lower-case hex MD5 of "<API>_<Account>">.
std::string GetDataDir(const std::string& root, const session::Session& session);

// A missing record becomes NOT_FOUND `message`; any other failure INTERNAL
// `message`, logged at error level with the failure.
qv::Error CheckDbError(const qv::Error& failure, std::string message);

// The failure of a lookup that found no row (kind qv::kNotFound).
qv::Error RecordNotFound();

// The info row of a store, or why it cannot be read ("db_info was empty",
// a JSON failure, RecordNotFound()).
qv::Result<DBInfo> LoadDBInfo(Sql& sql);

}  // namespace mirr::database
