/*
 * Ties files and folders on disk to ids in the database. A path is made normal, checked on disk
 * for its kind and handed to locate, which gives the project and the path relative to it. That
 * pair is the key under which objects are found or registered, and loading by id joins the
 * project's folder back on to give an absolute path. Everything runs inside the caller's
 * transaction, so a registration and the read that follows it see the same state.
 */
#include "object_registry.h"

namespace qvsync::detail {

namespace fs = std::filesystem;

fs::path absoluteIn(const fs::path& root, const std::string& relative) {
  // The root is returned as it stands because "/p" / "." normalises to "/p/", whose trailing
  // separator would make it differ from the stored "/p".
  return relative == "." ? root : (root / relative).lexically_normal();
}

std::string joinRelative(const std::string& relative, const std::string& suffix) {
  if (suffix.empty()) return relative;
  if (relative == ".") return suffix;
  return relative + "/" + suffix;
}

namespace {

// The place of an existing object of `kind` at `path`.
Result<Located> existing(Transaction& tx, const std::string& path, ObjectType kind) {
  TOLMARE_ASSIGN_OR_RETURN(auto normal, normalPath(path));
  std::error_code ec;
  auto status = fs::status(normal, ec);
  // Checked before the kind, so a missing path answers not_found and not not_a_file. The status
  // follows symbolic links: a link to a folder counts as a folder.
  if (!fs::exists(status)) return make_error_code(SyncError::not_found);
  if (kind == ObjectType::File && !fs::is_regular_file(status)) return make_error_code(SyncError::not_a_file);
  if (kind == ObjectType::Folder && !fs::is_directory(status)) return make_error_code(SyncError::not_a_folder);
  return locate(tx, normal);
}

template <class Record>
Result<Record> loadObject(Transaction& tx, const std::string& id, ObjectType kind) {
  Statement st(tx.db(),
               "SELECT o.id, p.workspace_id, o.created_at, p.id, p.path, o.path, i.path, i.path IS NOT NULL OR "
               "i.color IS NOT NULL, i.color FROM objects AS o JOIN projects AS p ON p.id = o.project_id "
               "LEFT JOIN folder_icons AS i ON i.object_id = o.id WHERE o.id = ? AND o.kind = ?");
  // The kind is part of the lookup, so the id of a folder given to loadFile answers not_found.
  st.bind(1, id).bind(2, int64_t{static_cast<int32_t>(kind)});
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  Record r;
  r.id = st.text(0);
  r.workspaceId = st.text(1);
  r.createdAt = st.integer(2);
  // Parent and project are the same column: an object's parent is its project, however deep its
  // path lies.
  r.parentId = st.text(3);
  r.kind = static_cast<int32_t>(kind);
  r.projectId = st.text(3);
  r.path = absoluteIn(st.text(4), st.text(5)).string();
  if constexpr (std::is_same_v<Record, FolderObject>) {
    // Column 7 is 0 when the left join found no icon row and also when the row holds neither path
    // nor colour; both leave the icon unset.
    if (st.integer(7) != 0) r.icon = Icon{st.optionalText(6), st.optionalText(8)};
  }
  return r;
}

}  // namespace

Result<FileObject> loadFile(Transaction& tx, const std::string& id) {
  return loadObject<FileObject>(tx, id, ObjectType::File);
}
Result<FolderObject> loadFolder(Transaction& tx, const std::string& id) {
  return loadObject<FolderObject>(tx, id, ObjectType::Folder);
}

Result<std::optional<std::string>> registeredAt(Transaction& tx, const std::string& path, ObjectType kind) {
  TOLMARE_ASSIGN_OR_RETURN(auto located, existing(tx, path, kind));
  return findObject(tx, located.project.id, located.relative);
}

Result<FileObject> identifyFile(Transaction& tx, const std::string& path) {
  TOLMARE_ASSIGN_OR_RETURN(auto located, existing(tx, path, ObjectType::File));
  TOLMARE_ASSIGN_OR_RETURN(auto id, registerObject(tx, located.project.id, located.relative, ObjectType::File));
  // Read back by id, so a new and an earlier registration are filled in by the same query.
  return loadFile(tx, id);
}

Result<FolderObject> identifyFolder(Transaction& tx, const std::string& path) {
  TOLMARE_ASSIGN_OR_RETURN(auto located, existing(tx, path, ObjectType::Folder));
  TOLMARE_ASSIGN_OR_RETURN(auto id, registerObject(tx, located.project.id, located.relative, ObjectType::Folder));
  return loadFolder(tx, id);
}

Result<std::vector<RegisteredEntry>> registeredBelow(Transaction& tx, const std::string& projectId,
                                                     const std::string& relative) {
  // The prefix is compared with substr and not LIKE, where "%" and "_" in a name would act as
  // wildcards. For "a/b" the first four characters must be "a/b/": "a/b/c" matches and "a/bc" does
  // not.
  Statement st(tx.db(),
               "SELECT id, path, kind FROM objects WHERE project_id = ?1 AND "
               "(?2 = '.' OR path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/') ORDER BY rowid");
  st.bind(1, projectId).bind(2, relative);
  std::vector<RegisteredEntry> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    std::string path = st.text(1);
    std::string suffix;
    if (relative == ".") {
      suffix = path == "." ? "" : path;
    } else if (path.size() > relative.size()) {
      // Skips the separator too: "a/b/c.txt" below "a/b" is cut at 4 and gives "c.txt". The place
      // itself is no longer than `relative` and keeps "".
      suffix = path.substr(relative.size() + 1);
    }
    out.push_back({st.text(0), suffix, static_cast<ObjectType>(st.integer(2))});
  }
  if (rc != SQLITE_DONE) return storeError();
  return out;
}

Result<std::optional<Place>> placeOf(Transaction& tx, const fs::path& path) {
  // Goes to locate without the check on disk that `existing` makes.
  auto located = locate(tx, path);
  if (!located) {
    if (located.error() == SyncError::path_in_no_project || located.error() == SyncError::not_found)
      return std::optional<Place>();
    return located.error();
  }
  auto& l = located.value();
  return std::optional<Place>(Place{l.project.id, l.project.workspaceId, l.relative});
}

}  // namespace qvsync::detail
