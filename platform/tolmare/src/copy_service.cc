#include "tolmare/copy_service.h"

#include "attribute_store.h"
#include "object_registry.h"
#include "paths.h"
#include "operation_names.h"
#include "tolmare/logger.h"

#include <functional>
#include <set>
#include <vector>

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Statement;
using detail::Transaction;

CopyService::CopyService(std::shared_ptr<Api> api) : api_(std::move(api)) {}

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
  auto normal = detail::normalPath(path);
  if (!normal) return normal.error();
  std::error_code ec;
  auto status = fs::symlink_status(normal.value(), ec);
  if (!fs::exists(status)) return make_error_code(SyncError::not_found);
  if (kind == Kind::file && !fs::is_regular_file(status)) return make_error_code(SyncError::not_a_file);
  if (kind == Kind::folder && !fs::is_directory(status)) return make_error_code(SyncError::not_a_folder);
  return normal;
}

// A target whose folder exists; nothing may be there unless `mayExist`,
// and what is there must be of the given kind.
Result<fs::path> target(const std::string& path, Kind kind, bool mayExist) {
  auto normal = detail::normalPath(path);
  if (!normal) return normal.error();
  if (detail::inLibraryFolders(normal.value())) return libraryFolderRefused();
  std::error_code ec;
  if (!fs::is_directory(normal.value().parent_path(), ec)) return make_error_code(SyncError::not_found);
  auto status = fs::symlink_status(normal.value(), ec);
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
    auto place = detail::placeOf(tx, target);
    if (!place) return place.error();
    if (place.value() && place.value()->workspaceId != *workspaceId) return make_error_code(SyncError::invalid_argument);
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
    auto from = detail::placeOf(tx, source);
    if (!from) return from.error();
    auto to = detail::placeOf(tx, target);
    if (!to) return to.error();
    if (!from.value() || !to.value()) return outcome::success();
    auto entries = detail::registeredBelow(tx, from.value()->projectId, from.value()->relative);
    if (!entries) return entries.error();
    for (const auto& entry : entries.value()) {
      if (filesOnly && entry.kind != ObjectType::File) continue;
      auto suffix = map(entry.suffix);
      if (!suffix) continue;
      std::error_code ec;
      fs::path copied = *suffix == "" ? target : target / *suffix;
      if (!fs::exists(fs::symlink_status(copied, ec))) continue;  // registered, but gone from disk
      auto id = detail::registerObject(tx, to.value()->projectId, detail::joinRelative(to.value()->relative, *suffix),
                                       entry.kind);
      if (!id) return id.error();
      if (auto r = detail::copyObjectData(tx, entry.id, id.value()); !r) return r;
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
  if (existed)
    if (auto r = undo.setAside(to); !r) return r;
  if (auto r = copyOneFile(from, to); !r) return r;
  if (!existed) undo.made(to);
  return outcome::success();
}

Status rename(const std::string& sourcePath, const std::string& targetPath, Kind kind, const char* operation) {
  if (auto entered = detail::enterOperation(operation); !entered) return entered.error();
  auto from = source(sourcePath, kind);
  if (!from) return from.error();
  if (detail::inLibraryFolders(from.value())) return libraryFolderRefused();
  auto to = target(targetPath, kind, false);
  if (!to) return to.error();
  if (inside(to.value(), from.value())) return make_error_code(SyncError::invalid_argument);
  // Where the source was registered, read before it moves away.
  auto before = detail::inTransaction(Access::read, [&](Transaction& tx) { return detail::placeOf(tx, from.value()); });
  if (!before) return before.error();
  bool droppedValues = false;
  std::error_code ec;
  fs::rename(from.value(), to.value(), ec);
  if (ec) return fileError(ec);
  auto moved = detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
    const auto& src = before.value();
    if (!src) return outcome::success();
    if (src->relative == ".") {
      // A whole project folder moved: its marker went with it.
      Statement st(tx.db(), "UPDATE projects SET path = ? WHERE id = ?");
      st.bind(1, to.value().string()).bind(2, src->projectId);
      return st.run();
    }
    auto dst = detail::placeOf(tx, to.value());
    if (!dst) return dst.error();
    auto entries = detail::registeredBelow(tx, src->projectId, src->relative);
    if (!entries) return entries.error();
    if (dst.value()) {
      // Entries left at the target's place by files removed behind the
      // library's back give way to the moved ones.
      auto stale = detail::registeredBelow(tx, dst.value()->projectId, dst.value()->relative);
      if (!stale) return stale.error();
      for (const auto& entry : stale.value()) {
        Statement st(tx.db(), "DELETE FROM objects WHERE id = ?");
        st.bind(1, entry.id);
        if (auto r = st.run(); !r) return r;
      }
    }
    if (!dst.value()) {
      // Out of every project: nothing keeps the records of what moved.
      auto had = hasAttributeValues(tx, entries.value());
      if (!had) return had.error();
      droppedValues = had.value();
      for (const auto& entry : entries.value()) {
        Statement st(tx.db(), "DELETE FROM objects WHERE id = ?");
        st.bind(1, entry.id);
        if (auto r = st.run(); !r) return r;
      }
      return outcome::success();
    }
    std::vector<std::string> moved;
    for (const auto& entry : entries.value()) {
      Statement st(tx.db(), "UPDATE objects SET project_id = ?, path = ? WHERE id = ?");
      st.bind(1, dst.value()->projectId).bind(2, detail::joinRelative(dst.value()->relative, entry.suffix)).bind(3, entry.id);
      if (auto r = st.run(); !r) return r;
      moved.push_back(entry.id);
    }
    return detail::followMovedCells(tx, moved);
  });
  if (!moved) {
    std::error_code ignored;
    fs::rename(to.value(), from.value(), ignored);  // the store did not follow: put it back
    return moved.error();
  }
  if (droppedValues)
    Logger::instance()
        ->warning()
        ->append("'" + to.value().string() + "' lies in no project: the attribute values of '" + from.value().string() +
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
    auto name = names(relative.filename().string());
    if (!name) return name.error();
    std::string suffix = parent.empty() ? name.value() : parent + "/" + name.value();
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
      if (auto r = undo.setAside(copied); !r) return r;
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
  if (auto entered = detail::enterOperation(detail::op::kCopyFile); !entered) return entered.error();
  auto from = source(sourcePath, Kind::file);
  if (!from) return from.error();
  auto to = target(targetPath, Kind::file, overwrite);
  if (!to) return to.error();
  if (to.value() == from.value()) return make_error_code(SyncError::invalid_argument);
  if (auto r = checkWorkspace(to.value(), workspaceId); !r) return r;
  DiskUndo undo;  // takes the copy back unless the store follows
  if (auto r = placeFile(from.value(), to.value(), undo); !r) return r;
  auto carried =
      carryCopies(from.value(), to.value(), [](const std::string& s) { return std::optional<std::string>(s); }, false);
  if (!carried) return carried;
  undo.keep();
  return outcome::success();
}

Status CopyService::copyFolder(const std::string& sourcePath, const std::string& targetPath, bool overwrite,
                               const std::optional<std::string>& workspaceId) {
  if (auto entered = detail::enterOperation(detail::op::kCopyFolder); !entered) return entered.error();
  auto from = source(sourcePath, Kind::folder);
  if (!from) return from.error();
  auto to = target(targetPath, Kind::folder, true);
  if (!to) return to.error();
  if (to.value() == from.value() || inside(to.value(), from.value())) return make_error_code(SyncError::invalid_argument);
  if (auto r = checkWorkspace(to.value(), workspaceId); !r) return r;
  auto suffixes = plannedCopy(from.value(), [](const std::string& name) -> Result<std::string> { return name; });
  if (!suffixes) return suffixes.error();
  if (!overwrite) {
    for (const auto& [sourceSuffix, targetSuffix] : suffixes.value()) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(to.value() / targetSuffix, ec))) return make_error_code(SyncError::already_exists);
    }
  }
  DiskUndo undo;  // takes the copy back unless the store follows
  if (auto r = copyTree(from.value(), to.value(), suffixes.value(), undo); !r) return r;
  auto carried = carryCopies(from.value(), to.value(), plannedMap(suffixes.value(), true), false);
  if (!carried) return carried;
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
  if (auto entered = detail::enterOperation(detail::op::kCopyFromTemplate); !entered) return entered.error();
  auto from = source(sourcePath, Kind::folder);
  if (!from) return from.error();
  std::string resolvedTarget = resolveVariables(targetPath, variables, identifier);
  auto base = detail::normalPath(resolvedTarget);
  if (!base) return base.error();
  fs::path destination = base.value();
  if (!skipRoot) {
    auto name = resolvedName(*this, from.value().filename().string(), variables, identifier);
    if (!name) return name.error();
    destination /= name.value();
  }
  auto to = target(destination.string(), Kind::folder, false);
  if (!to) return to.error();
  if (inside(to.value(), from.value())) return make_error_code(SyncError::invalid_argument);
  if (auto r = checkWorkspace(to.value(), workspaceId); !r) return r.error();

  auto suffixes = plannedCopy(from.value(), [&](const std::string& name) {
    return resolvedName(*this, name, variables, identifier);
  });
  if (!suffixes) return suffixes.error();
  DiskUndo undo;  // takes the copy back unless the store follows
  if (auto r = copyTree(from.value(), to.value(), suffixes.value(), undo); !r) return r.error();
  auto carried = carryCopies(from.value(), to.value(), plannedMap(suffixes.value(), !skipRoot), filesOnly);
  if (!carried) return carried.error();
  undo.keep();
  return to.value().string();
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
