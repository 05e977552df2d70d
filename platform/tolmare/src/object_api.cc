/*
 * Turns paths into registered file and folder objects, turns object ids back into absolute paths,
 * and stores folder icons. Identifying looks the path up in a read transaction and opens a write
 * transaction only when the path is not yet registered. Files and folders share that route through
 * one template, which is given the load and register functions for its type. Resolving and icon
 * changes work on objects that are registered already.
 */
#include "tolmare/object_api.h"

#include "object_registry.h"
#include "operation_names.h"
#include "store_records.h"

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Statement;
using detail::Transaction;

// Drops "qrc" but keeps the colon, which gives the form Qt's file classes take: "qrc:/icons/a.svg"
// becomes ":/icons/a.svg". Other paths come back unchanged.
std::string iconResourcePath(const std::string& path) {
  constexpr std::string_view kScheme = "qrc:";
  if (path.compare(0, kScheme.size(), kScheme) == 0) return path.substr(kScheme.size() - 1);
  return path;
}

ObjectApi::ObjectApi(std::shared_ptr<Api> /*api*/) {}

namespace {

// Known objects are read without the write lock; only a first
// identification registers, in a write transaction.
template <class Record>
Result<Record> identify(const char* operation, const std::string& path, ObjectType kind,
                        Result<Record> (*load)(Transaction&, const std::string&),
                        Result<Record> (*registering)(Transaction&, const std::string&)) {
  // Entered once here, because the work below may take two transactions.
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(operation));
  struct Known {
    std::optional<Record> record;
  };
  TOLMARE_ASSIGN_OR_RETURN(auto known, detail::inTransaction(Access::read, [&](Transaction& tx) -> Result<Known> {
                             TOLMARE_ASSIGN_OR_RETURN(auto id, detail::registeredAt(tx, path, kind));
                             // An unregistered path is no error and leads on to registering. A
                             // failed lookup returns its error from here, and nothing is
                             // registered.
                             if (!id) return Known{};
                             TOLMARE_ASSIGN_OR_RETURN(auto record, load(tx, *id));
                             return Known{std::move(record)};
                           }));
  if (known.record) return std::move(*known.record);
  // The read transaction is over by now, so another writer may have registered the path meanwhile.
  // For that reason `registering` gets the path and not the outcome of the first lookup.
  return detail::inTransaction(Access::write, [&](Transaction& tx) { return registering(tx, path); });
}

}  // namespace

Result<FileObject> ObjectApi::identifyFile(const std::string& path) {
  return identify<FileObject>(detail::op::kIdentifyFile, path, ObjectType::File, &detail::loadFile,
                              &detail::identifyFile);
}

Result<FolderObject> ObjectApi::identifyFolder(const std::string& path) {
  return identify<FolderObject>(detail::op::kIdentifyFolder, path, ObjectType::Folder, &detail::loadFolder,
                                &detail::identifyFolder);
}

Result<std::string> ObjectApi::resolvePath(const std::optional<ProjectObject>& project, const std::string& id,
                                           const std::string& workspaceId, ObjectType type, FileObject* file,
                                           FolderObject* folder) {
  return detail::runOperation(detail::op::kResolvePath, Access::read, [&](Transaction& tx) -> Result<std::string> {
    // The id, kind and workspace must all match, and the project too when one is given; a null ?4
    // turns that last test off. An object whose project has no local path gives not_found.
    Statement st(tx.db(),
                 "SELECT p.path, o.path FROM objects AS o JOIN projects AS p ON p.id = o.project_id "
                 "WHERE o.id = ? AND o.kind = ? AND p.workspace_id = ? AND (?4 IS NULL OR p.id = ?4) "
                 "AND p.path IS NOT NULL");
    st.bind(1, id).bind(2, int64_t{static_cast<int32_t>(type)}).bind(3, workspaceId);
    st.bindOptional(4, project ? std::optional<std::string>(project->id) : std::nullopt);
    int rc = st.step();
    if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
    if (rc != SQLITE_ROW) return detail::storeError();
    std::string absolute = detail::absoluteIn(st.text(0), st.text(1)).string();
    // `file` and `folder` are optional outputs and may be null. Each is assigned only after its
    // record has loaded, so a failed load leaves that output as it was.
    if (file) {
      TOLMARE_ASSIGN_OR_RETURN(auto record, detail::loadFile(tx, id));
      *file = std::move(record);
    }
    if (folder) {
      TOLMARE_ASSIGN_OR_RETURN(auto record, detail::loadFolder(tx, id));
      *folder = std::move(record);
    }
    return absolute;
  });
}

Status ObjectApi::setFolderIcon(const FolderObject& folder, const Icon& icon) {
  return detail::runOperation(detail::op::kSetFolderIcon, Access::write, [&](Transaction& tx) -> Status {
    // Only an object of kind 1 can take an icon; an id that belongs to another kind is not_found.
    Statement known(tx.db(), "SELECT 1 FROM objects WHERE id = ? AND kind = 1");
    known.bind(1, folder.id);
    if (int rc = known.step(); rc != SQLITE_ROW)
      return rc == SQLITE_DONE ? make_error_code(SyncError::not_found) : detail::storeError();
    // An icon with neither path nor color removes the stored one. This succeeds even when there
    // was none.
    if (!icon.path && !icon.color) {
      Statement st(tx.db(), "DELETE FROM folder_icons WHERE object_id = ?");
      st.bind(1, folder.id);
      return st.run();
    }
    // Both columns are replaced together: saving an icon with only a color clears a path stored
    // earlier.
    Statement st(tx.db(),
                 "INSERT INTO folder_icons (object_id, path, color) VALUES (?, ?, ?) "
                 "ON CONFLICT (object_id) DO UPDATE SET path = excluded.path, color = excluded.color");
    st.bind(1, folder.id).bindOptional(2, icon.path).bindOptional(3, icon.color);
    return st.run();
  });
}

}  // namespace qvsync
