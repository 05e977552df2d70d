#include "tolmare/copy_service.h"

#include "attribute_store.h"
#include "object_registry.h"
#include "operation_names.h"
#include "paths.h"
#include "tolmare/logger.h"

#include <functional>
#include <set>
#include <vector>

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Statement;
using detail::Transaction;

CopyService::CopyService(std::shared_ptr<Api> /*api*/) {}

namespace {

using SuffixMap = std::function<std::optional<std::string>(const std::string& suffix)>;

enum class Kind { file, folder };

std::error_code fileError(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return make_error_code(SyncError::permission_denied);
  if (ec == std::errc::no_such_file_or_directory) return make_error_code(SyncError::not_found);
  if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty)
    return make_error_code(SyncError::already_exists);
  return ec;
}

// No copy or rename writes into the library's own folders (its store, the
// daemon's root), nor moves anything out of them.
std::error_code libraryFolderRefused() {
  return make_message_error(
      "a copy or rename cannot write into the library's own folders (its store's folder or the daemon's root)");
}

// An existing source of the given kind.
Result<fs::path> source(const std::string& path, Kind kind) {
  TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path));
  std::error_code ec;
  auto status = fs::symlink_status(normal, ec);
  if (!fs::exists(status)) return make_error_code(SyncError::not_found);
  if (kind == Kind::file && !fs::is_regular_file(status)) return make_error_code(SyncError::not_a_file);
  if (kind == Kind::folder && !fs::is_directory(status)) return make_error_code(SyncError::not_a_folder);
  return normal;
}

// A target whose folder exists; nothing may be there unless `mayExist`,
// and what is there must be of the given kind.
Result<fs::path> target(const std::string& path, Kind kind, bool mayExist) {
  TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path));
  if (detail::inLibraryFolders(normal)) return libraryFolderRefused();
  std::error_code ec;
  if (!fs::is_directory(normal.parent_path(), ec)) return make_error_code(SyncError::not_found);
  auto status = fs::symlink_status(normal, ec);
  if (fs::exists(status)) {
    if (!mayExist) return make_error_code(SyncError::already_exists);
    if (kind == Kind::file && !fs::is_regular_file(status)) return make_error_code(SyncError::not_a_file);
    if (kind == Kind::folder && !fs::is_directory(status)) return make_error_code(SyncError::not_a_folder);
  }
  return normal;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

Status checkWorkspace(const fs::path& target, const std::optional<std::string>& workspaceId) {
  if (!workspaceId) return outcome::success();
  return detail::inTransaction(Access::read, [&](Transaction& tx) -> Status {
    TOLMARE_ASSIGN_OR_RETURN(auto place, detail::placeOf(tx, target));
    if (place && place->workspaceId != *workspaceId) return make_error_code(SyncError::invalid_argument);
    return outcome::success();
  });
}

// Whether any of `entries` has an attribute value.
Result<bool> hasAttributeValues(Transaction& tx, const std::vector<detail::RegisteredEntry>& entries) {
  for (const auto& entry : entries) {
    Statement st(tx.db(), "SELECT 1 FROM cells WHERE object_id = ? LIMIT 1");
    st.bind(1, entry.id);
    int rc = st.step();
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) return detail::storeError();
  }
  return false;
}

// Gives the copies at `target` what the store keeps of the registered
// objects at `source`; `map` turns a source suffix into the target's (none:
// not carried).
Status carryCopies(const fs::path& source, const fs::path& target, const SuffixMap& map, bool filesOnly) {
  return detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_ASSIGN_OR_RETURN(auto from, detail::placeOf(tx, source));
    TOLMARE_ASSIGN_OR_RETURN(auto to, detail::placeOf(tx, target));
    if (!from || !to) return outcome::success();
    TOLMARE_ASSIGN_OR_RETURN(auto entries, detail::registeredBelow(tx, from->projectId, from->relative));
    for (const auto& entry : entries) {
      if (filesOnly && entry.kind != ObjectType::File) continue;
      auto suffix = map(entry.suffix);
      if (!suffix) continue;
      std::error_code ec;
      fs::path copied = *suffix == "" ? target : target / *suffix;
      if (!fs::exists(fs::symlink_status(copied, ec))) continue;  // registered, but gone from disk
      TOLMARE_ASSIGN_OR_RETURN(
          auto id, detail::registerObject(tx, to->projectId, detail::joinRelative(to->relative, *suffix), entry.kind));
      TOLMARE_RETURN_IF_ERROR(detail::copyObjectData(tx, entry.id, id));
    }
    return outcome::success();
  });
}

// What a copy changed on disk, so that it can be taken back when a later
// step (the store's part above all) fails: entries it made, removed again
// the last first, and entries it replaced, whose old version waits beside
// them under a temporary name until the copy is kept. Without keep(), the
// destructor takes everything back.
class DiskUndo {
 public:
  DiskUndo() = default;
  DiskUndo(const DiskUndo&) = delete;
  DiskUndo& operator=(const DiskUndo&) = delete;
  ~DiskUndo() {
    if (!kept_) takeBack();
  }

  void made(const fs::path& path) { steps_.push_back({path, {}}); }

  // Sets aside what is at `path` before it is replaced. A regular file
  // stays where it is (a second link to it is kept), so readers never miss
  // it; a link or an empty folder moves aside; a folder with entries is not
  // replaced (already_exists). Nothing there: nothing to keep.
  Status setAside(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return outcome::success();
    if (fs::is_directory(status) && !fs::is_empty(path, ec)) return make_error_code(SyncError::already_exists);
    fs::path aside = path;
    aside += "." + detail::newId() + ".undo";
    if (fs::is_regular_file(status)) {
      fs::create_hard_link(path, aside, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(path, aside, fs::copy_options::none, ec);
      }
    } else {
      fs::rename(path, aside, ec);
    }
    if (ec) return fileError(ec);
    steps_.push_back({path, aside});
    return outcome::success();
  }

  // The copy stays: what was set aside goes.
  void keep() {
    kept_ = true;
    std::error_code ec;
    for (const auto& step : steps_)
      if (!step.aside.empty()) fs::remove(step.aside, ec);
  }

 private:
  struct Step {
    fs::path path;
    fs::path aside;  // empty: `path` was made by the copy
  };

  void takeBack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      std::error_code ec;
      if (it->aside.empty()) {
        fs::remove(it->path, ec);  // a folder only when it is empty again
      } else {
        fs::rename(it->aside, it->path, ec);
      }
    }
  }

  std::vector<Step> steps_;
  bool kept_ = false;
};

Status copyOneFile(const fs::path& from, const fs::path& to) {
  // Into a temporary file beside the target, then renamed over it: a reader
  // sees the old file or the whole new one.
  fs::path temporary = to;
  temporary += "." + detail::newId() + ".tmp";
  std::error_code ec;
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fileError(ec);
  }
  return outcome::success();
}

// copyOneFile, noted in `undo`.
Status placeFile(const fs::path& from, const fs::path& to, DiskUndo& undo) {
  std::error_code ec;
  bool existed = fs::exists(fs::symlink_status(to, ec));
  if (existed) TOLMARE_RETURN_IF_ERROR(undo.setAside(to));
  TOLMARE_RETURN_IF_ERROR(copyOneFile(from, to));
  if (!existed) undo.made(to);
  return outcome::success();
}

Status rename(const std::string& sourcePath, const std::string& targetPath, Kind kind, const char* operation) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(operation));
  TOLMARE_ASSIGN_OR_RETURN(auto from, source(sourcePath, kind));
  if (detail::inLibraryFolders(from)) return libraryFolderRefused();
  TOLMARE_ASSIGN_OR_RETURN(auto to, target(targetPath, kind, false));
  if (inside(to, from)) return make_error_code(SyncError::invalid_argument);
  // Where the source was registered, read before it moves away.
  TOLMARE_ASSIGN_OR_RETURN(
      auto before, detail::inTransaction(Access::read, [&](Transaction& tx) { return detail::placeOf(tx, from); }));
  bool droppedValues = false;
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fileError(ec);
  auto moved = detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
    const auto& src = before;
    if (!src) return outcome::success();
    if (src->relative == ".") {
      // A whole project folder moved: its marker went with it.
      Statement st(tx.db(), "UPDATE projects SET path = ? WHERE id = ?");
      st.bind(1, to.string()).bind(2, src->projectId);
      return st.run();
    }
    TOLMARE_ASSIGN_OR_RETURN(auto dst, detail::placeOf(tx, to));
    TOLMARE_ASSIGN_OR_RETURN(auto entries, detail::registeredBelow(tx, src->projectId, src->relative));
    if (dst) {
      // Entries left at the target's place by files removed behind the
      // library's back give way to the moved ones.
      TOLMARE_ASSIGN_OR_RETURN(auto stale, detail::registeredBelow(tx, dst->projectId, dst->relative));
      for (const auto& entry : stale) {
        Statement st(tx.db(), "DELETE FROM objects WHERE id = ?");
        st.bind(1, entry.id);
        TOLMARE_RETURN_IF_ERROR(st.run());
      }
    }
    if (!dst) {
      // Out of every project: nothing keeps the records of what moved.
      TOLMARE_ASSIGN_OR_RETURN(auto had, hasAttributeValues(tx, entries));
      droppedValues = had;
      for (const auto& entry : entries) {
        Statement st(tx.db(), "DELETE FROM objects WHERE id = ?");
        st.bind(1, entry.id);
        TOLMARE_RETURN_IF_ERROR(st.run());
      }
      return outcome::success();
    }
    std::vector<std::string> moved;
    for (const auto& entry : entries) {
      Statement st(tx.db(), "UPDATE objects SET project_id = ?, path = ? WHERE id = ?");
      st.bind(1, dst->projectId).bind(2, detail::joinRelative(dst->relative, entry.suffix)).bind(3, entry.id);
      TOLMARE_RETURN_IF_ERROR(st.run());
      moved.push_back(entry.id);
    }
    return detail::followMovedCells(tx, moved);
  });
  if (!moved) {
    std::error_code ignored;
    fs::rename(to, from, ignored);  // the store did not follow: put it back
    return moved.error();
  }
  if (droppedValues)
    Logger::instance()
        ->warning()
        ->append("'" + to.string() + "' lies in no project: the attribute values of '" + from.string() +
                 "' are dropped")
        .end();
  return outcome::success();
}

// A name of a template entry with its variables resolved; refused when it
// would not name one entry in its folder.
Result<std::string> resolvedName(CopyService& service, const std::string& name,
                                 const std::map<std::string, std::string>& variables, VariableIdentifier identifier) {
  std::string resolved = service.resolveVariables(name, variables, identifier);
  if (resolved.empty() || resolved == "." || resolved == ".." || resolved.find('/') != std::string::npos ||
      resolved.find('\0') != std::string::npos)
    return make_error_code(SyncError::invalid_argument);
  return resolved;
}

// Names of entries in a folder copy: the source's name, or a new one.
using NameMap = std::function<Result<std::string>(const std::string& name)>;

// Where each entry below `from` goes below the copy (source suffix -> target
// suffix), worked out before anything is written. Project markers are left
// out: a copy of a project folder is no second place of that project.
Result<std::map<std::string, std::string>> plannedCopy(const fs::path& from, const NameMap& names) {
  std::map<std::string, std::string> suffixes;
  std::set<std::string> taken;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path relative = it->path().lexically_relative(from);
    if (relative.filename() == detail::kProjectMarkerFile && relative.has_parent_path() &&
        relative.parent_path().filename() == detail::kProjectMarkerDir)
      continue;
    std::string parent = relative.has_parent_path() ? suffixes.at(relative.parent_path().generic_string()) : "";
    TOLMARE_ASSIGN_OR_RETURN(auto name, names(relative.filename().string()));
    std::string suffix = parent.empty() ? name : parent + "/" + name;
    // Two entries resolving to one name would overwrite each other.
    if (!taken.insert(suffix).second) return make_error_code(SyncError::already_exists);
    suffixes[relative.generic_string()] = suffix;
  }
  if (ec) return fileError(ec);
  return suffixes;
}

// Copies the planned entries; files replace what is there, folders are
// used when they exist. Every change is noted in `undo`.
Status copyTree(const fs::path& from, const fs::path& to, const std::map<std::string, std::string>& suffixes,
                DiskUndo& undo) {
  std::error_code ec;
  if (fs::create_directory(to, ec)) undo.made(to);
  if (ec) return fileError(ec);
  for (const auto& [sourceSuffix, targetSuffix] : suffixes) {  // a folder sorts before what it holds
    fs::path original = from / sourceSuffix, copied = to / targetSuffix;
    auto status = fs::symlink_status(original, ec);
    if (ec) return fileError(ec);
    if (fs::is_symlink(status)) {
      TOLMARE_RETURN_IF_ERROR(undo.setAside(copied));
      fs::copy_symlink(original, copied, ec);
      if (!ec) undo.made(copied);
    } else if (fs::is_directory(status)) {
      if (fs::create_directory(copied, ec)) undo.made(copied);
    } else if (auto r = placeFile(original, copied, undo); !r) {
      return r;
    }
    if (ec) return fileError(ec);
  }
  return outcome::success();
}

// The carried part of a planned copy: the root itself when `withRoot`.
SuffixMap plannedMap(const std::map<std::string, std::string>& suffixes, bool withRoot) {
  return [&suffixes, withRoot](const std::string& suffix) -> std::optional<std::string> {
    if (suffix.empty()) return withRoot ? std::optional<std::string>("") : std::nullopt;
    auto it = suffixes.find(suffix);
    if (it == suffixes.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

Status CopyService::copyFile(const std::string& sourcePath, const std::string& targetPath, bool overwrite,
                             const std::optional<std::string>& workspaceId) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kCopyFile));
  TOLMARE_ASSIGN_OR_RETURN(auto from, source(sourcePath, Kind::file));
  TOLMARE_ASSIGN_OR_RETURN(auto to, target(targetPath, Kind::file, overwrite));
  if (to == from) return make_error_code(SyncError::invalid_argument);
  TOLMARE_RETURN_IF_ERROR(checkWorkspace(to, workspaceId));
  DiskUndo undo;  // takes the copy back unless the store follows
  TOLMARE_RETURN_IF_ERROR(placeFile(from, to, undo));
  TOLMARE_RETURN_IF_ERROR(carryCopies(
      from, to, [](const std::string& s) { return std::optional<std::string>(s); }, false));
  undo.keep();
  return outcome::success();
}

Status CopyService::copyFolder(const std::string& sourcePath, const std::string& targetPath, bool overwrite,
                               const std::optional<std::string>& workspaceId) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kCopyFolder));
  TOLMARE_ASSIGN_OR_RETURN(auto from, source(sourcePath, Kind::folder));
  TOLMARE_ASSIGN_OR_RETURN(auto to, target(targetPath, Kind::folder, true));
  if (to == from || inside(to, from)) return make_error_code(SyncError::invalid_argument);
  TOLMARE_RETURN_IF_ERROR(checkWorkspace(to, workspaceId));
  TOLMARE_ASSIGN_OR_RETURN(auto suffixes,
                           plannedCopy(from, [](const std::string& name) -> Result<std::string> { return name; }));
  if (!overwrite) {
    for (const auto& [sourceSuffix, targetSuffix] : suffixes) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(to / targetSuffix, ec))) return make_error_code(SyncError::already_exists);
    }
  }
  DiskUndo undo;  // takes the copy back unless the store follows
  TOLMARE_RETURN_IF_ERROR(copyTree(from, to, suffixes, undo));
  TOLMARE_RETURN_IF_ERROR(carryCopies(from, to, plannedMap(suffixes, true), false));
  undo.keep();
  return outcome::success();
}

Status CopyService::renameFile(const std::string& source, const std::string& target) {
  return rename(source, target, Kind::file, detail::op::kRenameFile);
}

Status CopyService::renameFolder(const std::string& source, const std::string& target) {
  return rename(source, target, Kind::folder, detail::op::kRenameFolder);
}

Result<std::string> CopyService::copyFromTemplate(const std::string& sourcePath, const std::string& targetPath,
                                                  const std::map<std::string, std::string>& variables, bool skipRoot,
                                                  VariableIdentifier identifier, bool filesOnly,
                                                  const std::optional<std::string>& workspaceId) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kCopyFromTemplate));
  TOLMARE_ASSIGN_OR_RETURN(auto from, source(sourcePath, Kind::folder));
  std::string resolvedTarget = resolveVariables(targetPath, variables, identifier);
  TOLMARE_ASSIGN_OR_RETURN(auto base, detail::normalPath(resolvedTarget));
  fs::path destination = base;
  if (!skipRoot) {
    TOLMARE_ASSIGN_OR_RETURN(auto name, resolvedName(*this, from.filename().string(), variables, identifier));
    destination /= name;
  }
  TOLMARE_ASSIGN_OR_RETURN(auto to, target(destination.string(), Kind::folder, false));
  if (inside(to, from)) return make_error_code(SyncError::invalid_argument);
  TOLMARE_RETURN_IF_ERROR(checkWorkspace(to, workspaceId));

  TOLMARE_ASSIGN_OR_RETURN(auto suffixes, plannedCopy(from, [&](const std::string& name) {
                             return resolvedName(*this, name, variables, identifier);
                           }));
  DiskUndo undo;  // takes the copy back unless the store follows
  TOLMARE_RETURN_IF_ERROR(copyTree(from, to, suffixes, undo));
  TOLMARE_RETURN_IF_ERROR(carryCopies(from, to, plannedMap(suffixes, !skipRoot), filesOnly));
  undo.keep();
  return to.string();
}

std::string CopyService::resolveVariables(const std::string& text, const std::map<std::string, std::string>& variables,
                                          VariableIdentifier identifier) {
  const char open = identifier == VariableIdentifier::SquareBrackets ? '[' : '{';
  const char close = identifier == VariableIdentifier::SquareBrackets ? ']' : '}';
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const std::string* value = nullptr;
    size_t length = 0;
    if (text[i] == open) {
      for (const auto& [key, replacement] : variables) {
        if (key.size() < 2 || key.front() != open || key.back() != close || key.size() <= length) continue;
        if (text.compare(i, key.size(), key) == 0) {
          value = &replacement;
          length = key.size();
        }
      }
    }
    if (value) {
      out += *value;
      i += length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace qvsync
