/*
 * Keeps key-value settings in memory and saves them either to a private JSON file or to rows of
 * the shared store. A load fills the values, and later edits touch only memory while recording
 * what changed. Serializing reads the stored state again, applies the recorded changes to it,
 * writes the result and adopts it as the new state, so keys that other processes changed meanwhile
 * survive unless they were edited or cleared here too. It needs a successful load first and
 * otherwise fails with not_found. Both services use the same encoding of values.
 */
#include "tolmare/settings_service.h"

#include "json_forms.h"
#include "operation_names.h"
#include "paths.h"
#include "store.h"
#include "store_records.h"
#include "tolmare/account_api.h"
#include "tolmare/home.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <fstream>

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Statement;
using detail::Transaction;
using json = nlohmann::json;

namespace {

// A value as stored: {"<kind>": value}. Floats that JSON cannot hold are
// kept as the texts "inf", "-inf" and "nan".
json encode(const SettingsValue& v) {
  // The first member found set, in this order, decides the kind that is written.
  if (v.boolValue) return {{"bool", *v.boolValue}};
  if (v.textValue) return {{"text", *v.textValue}};
  if (v.intValue) return {{"int", *v.intValue}};
  if (v.floatValue) {
    float f = *v.floatValue;
    if (std::isnan(f)) return {{"float", "nan"}};
    if (std::isinf(f)) return {{"float", f > 0 ? "inf" : "-inf"}};
    // A double holds each finite float exactly, so decode gets the same float back.
    return {{"float", static_cast<double>(f)}};
  }
  if (v.listValue) return {{"list", *v.listValue}};
  if (v.mapValue) return {{"map", *v.mapValue}};
  return json::object();
}

// Undoes encode: the object must have exactly one member, whose key names the kind and whose value
// has the matching JSON type. For anything else the result is empty, which readFile and readRows
// turn into an error for the whole read.
std::optional<SettingsValue> decode(const json& j) {
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  // The member through an iterator that lives on: a binding to
  // *j.items().begin() would refer to an iterator gone at the end of the
  // statement.
  const auto member = j.begin();
  const std::string& kind = member.key();
  const json& value = member.value();
  SettingsValue v;
  try {
    if (kind == "bool" && value.is_boolean()) {
      v.boolValue = value.get<bool>();
    } else if (kind == "text" && value.is_string()) {
      v.textValue = value.get<std::string>();
    } else if (kind == "int" && value.is_number_integer()) {
      auto n = value.get<int64_t>();
      // JSON integers are wider than the stored type: 2147483648 is one past INT32_MAX and is
      // refused, not wrapped.
      if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
      v.intValue = static_cast<int32_t>(n);
    } else if (kind == "float" && value.is_number()) {
      // A number beyond the float range (a file written elsewhere) is
      // infinite rather than an undefined conversion.
      const double d = value.get<double>();
      // FLT_MAX is about 3.4e38, so 1e39 becomes infinity and -1e39 negative infinity; encode then
      // writes them as the texts "inf" and "-inf".
      v.floatValue = std::fabs(d) > FLT_MAX ? std::copysign(INFINITY, d) : static_cast<float>(d);
    } else if (kind == "float" && value.is_string()) {
      auto text = value.get<std::string>();
      if (text == "nan")
        v.floatValue = std::nanf("");
      else if (text == "inf")
        v.floatValue = INFINITY;
      else if (text == "-inf")
        v.floatValue = -INFINITY;
      else
        return std::nullopt;
    } else if (kind == "list") {
      // get() throws when the value is not an array of strings, and the catch below turns that
      // into an empty result; the map case relies on the same.
      v.listValue = value.get<std::vector<std::string>>();
    } else if (kind == "map") {
      v.mapValue = value.get<std::map<std::string, std::string>>();
    } else {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return v;
}

// The text form of a value; nothing when a text in it is not UTF-8.
std::optional<std::string> dumped(const json& j) {
  try {
    return j.dump();
  } catch (const json::type_error&) {
    return std::nullopt;
  }
}

// The name becomes a single path component. A slash or ".." would lead out of the settings folder,
// and an embedded NUL would cut the path short in system calls.
bool isFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Errors other than the two permission ones keep their errno value in the generic category, and
// with it the system's own text.
std::error_code systemError(int error) {
  if (error == EACCES || error == EPERM) return make_error_code(SyncError::permission_denied);
  return std::error_code(error, std::generic_category());
}

// Creates the missing folders of `folder`, each private to its owner.
Status makePrivateFolders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    // For /a/b this tries /, /a and /a/b in turn. EEXIST covers folders already there as well as
    // one that another process creates at the same moment; their modes stay unchanged.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return systemError(errno);
  }
  struct stat st {};
  // mkdir reports EEXIST for a plain file of that name too, so the final path is checked here.
  // stat follows links, so a link to a folder passes.
  if (::stat(folder.c_str(), &st) != 0) return systemError(errno);
  if (!S_ISDIR(st.st_mode)) return make_error_code(SyncError::not_a_folder);
  return outcome::success();
}

// The settings of a file; a missing file holds none.
Result<std::map<std::string, SettingsValue>> readFile(const fs::path& file) {
  std::map<std::string, SettingsValue> values;
  std::error_code ec;
  // The link itself is examined, not its target: a dangling link counts as present and fails at
  // the open below instead of passing for empty settings.
  if (!fs::exists(fs::symlink_status(file, ec))) return values;
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error_code(SyncError::permission_denied);
  // With exceptions turned off, malformed or empty text gives a discarded value, which is not an
  // object and fails the next check.
  json doc = json::parse(in, nullptr, false);
  if (!doc.is_object()) return make_error_code(SyncError::store_unavailable);
  for (const auto& [key, value] : doc.items()) {
    auto decoded = decode(value);
    // One unreadable entry fails the whole read. If it were skipped, the next serialize would drop
    // it from the file.
    if (!decoded) return make_error_code(SyncError::store_unavailable);
    values.emplace(key, std::move(*decoded));
  }
  return values;
}

// Holds an exclusive lock on the settings folder's lock file while alive,
// so that processes writing the same settings take turns.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    // The lock file is left in place after use. If it were removed, a process waiting on the old
    // file and another creating a new one could both believe they hold the lock. O_CLOEXEC keeps
    // the descriptor, and so the lock, from passing to an executed program.
    fd_ = ::open((folder / ".settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // The wait has no time limit. A signal may interrupt it, so EINTR tries again; other errors
    // leave fd_ at -1, which held() reports.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

namespace detail {
Result<std::map<std::string, SettingsValue>> readSettingsFile(const fs::path& file) { return readFile(file); }
std::optional<SettingsValue> decodeSettingsValue(const json& j) { return decode(j); }
json encodeSettingsValue(const SettingsValue& value) { return encode(value); }
}  // namespace detail

// ---- BaseSettingsService ----

BaseSettingsService::~BaseSettingsService() = default;

// Answers from memory with unsaved edits included, and hands out a copy.
std::optional<SettingsValue> BaseSettingsService::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The set() overloads end here. values_ makes the new value readable at once, and changes_ keeps
// it for merged(). The copy must come first because the second line moves the value away.
void BaseSettingsService::change(const std::string& key, SettingsValue value) {
  values_[key] = value;
  changes_[key] = std::move(value);
}

namespace {

// The pointer to member picks the kind: &SettingsValue::intValue with 5 gives a value that encode
// writes as {"int":5}.
template <class Member, class Value>
SettingsValue holding(Member SettingsValue::*member, Value value) {
  SettingsValue v;
  v.*member = std::move(value);
  return v;
}

}  // namespace

void BaseSettingsService::set(const std::string& key, const std::string& value) {
  change(key, holding(&SettingsValue::textValue, value));
}
void BaseSettingsService::set(const std::string& key, bool value) {
  change(key, holding(&SettingsValue::boolValue, value));
}
void BaseSettingsService::set(const std::string& key, int32_t value) {
  change(key, holding(&SettingsValue::intValue, value));
}
void BaseSettingsService::set(const std::string& key, float value) {
  change(key, holding(&SettingsValue::floatValue, value));
}
void BaseSettingsService::set(const std::string& key, const std::vector<std::string>& value) {
  change(key, holding(&SettingsValue::listValue, value));
}
void BaseSettingsService::set(const std::string& key, const std::map<std::string, std::string>& value) {
  change(key, holding(&SettingsValue::mapValue, value));
}

void BaseSettingsService::remove(const std::string& key) {
  values_.erase(key);
  // An empty optional records a deletion; without it merged() would bring the key back from the
  // stored state. It is recorded even when the key is not in memory, since another process may
  // have stored it.
  changes_[key] = std::nullopt;
}

bool BaseSettingsService::contains(const std::string& key) const { return values_.count(key) != 0; }

std::vector<std::string> BaseSettingsService::keys() const {
  std::vector<std::string> out;
  for (const auto& entry : values_) out.push_back(entry.first);
  return out;
}

// Touches memory only. Earlier changes can go because the clear overrides them, and cleared_ makes
// the next serialize drop the stored entries too, even those never loaded here. Edits made
// afterwards are recorded as usual.
Status BaseSettingsService::clear() {
  values_.clear();
  changes_.clear();
  cleared_ = true;
  return outcome::success();
}

// Clearing comes before the changes, so that edits made after clear() survive it. With a=1, b=2
// and c=3 stored, a set to 5 and b removed, the result is a=5 and c=3; after a clear() before
// those edits it is a=5 alone.
BaseSettingsService::Values BaseSettingsService::merged(Values stored) const {
  if (cleared_) stored.clear();
  for (const auto& [key, value] : changes_) {
    if (value)
      stored[key] = *value;
    else
      stored.erase(key);
  }
  return stored;
}

// Takes over a state that matches the storage and forgets the recorded changes. Call it only once
// the write has succeeded, or unsaved edits are lost.
void BaseSettingsService::written(Values stored) {
  values_ = std::move(stored);
  changes_.clear();
  cleared_ = false;
}

// Loading goes through written(), so it discards edits that were not serialized.
void BaseSettingsService::loadedWith(Values values) {
  written(std::move(values));
  loaded_ = true;
}

// ---- SettingsService ----

SettingsService::SettingsService(std::shared_ptr<Api> api) : api_(std::move(api)) {}

// The path is the base folder, then the name or "default", then the identifier if given. Name
// "editor" and identifier "x" without user or location give
// tolmare/settings/machine/editor/x/settings.json below the home. A location replaces the base,
// and user then has no effect. Members change only after the read succeeds, so a failed load keeps
// the earlier state.
Status SettingsService::load(const std::optional<std::string>& name, const std::optional<std::string>& identifier,
                             bool user, const std::optional<std::string>& location) {
  // Can return a failure planted in the store for this operation. It opens the store itself, so
  // the calling thread must not already hold a store handle.
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kLoadSettings));
  if ((name && !isFolderName(*name)) || (identifier && !isFolderName(*identifier)))
    return make_error_code(SyncError::invalid_argument);
  fs::path folder;
  if (location) {
    TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(*location));
    folder = normal;
  } else {
    TOLMARE_ASSIGN_OR_RETURN(auto home, homeDirectory());
    folder = home / "tolmare" / "settings";
    if (user) {
      TOLMARE_ASSIGN_OR_RETURN(auto id, AccountApi(api_).getUserId());
      folder /= "users";
      folder /= id;
    } else {
      folder /= "machine";
    }
  }
  folder /= name.value_or("default");
  if (identifier) folder /= *identifier;
  fs::path file = folder / "settings.json";
  // A missing file reads as no settings, so loading something never saved succeeds; its folders
  // are first made by serialize().
  TOLMARE_ASSIGN_OR_RETURN(auto values, readFile(file));
  file_ = file.string();
  loadedWith(std::move(values));
  return outcome::success();
}

Status SettingsService::serialize() {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kSerializeSettings));
  if (!isLoaded()) return make_error_code(SyncError::not_found);
  fs::path file(file_);
  // The folder has to exist before the lock file can be created in it.
  TOLMARE_RETURN_IF_ERROR(makePrivateFolders(file.parent_path()));
  FolderLock lock(file.parent_path());
  if (!lock.held()) return systemError(errno);
  // Read only once the lock is held: otherwise two processes could start from the same old
  // contents, and the later write would undo the earlier one.
  TOLMARE_ASSIGN_OR_RETURN(auto stored, readFile(file));
  Values values = merged(std::move(stored));
  json doc = json::object();
  for (const auto& [key, value] : values) doc[key] = encode(value);
  auto text = dumped(doc);
  // Text that is not UTF-8 stops the save before the file is touched, and the recorded changes
  // stay pending.
  if (!text) return make_error_code(SyncError::invalid_argument);
  TOLMARE_RETURN_IF_ERROR(detail::replaceFile(file, *text + "\n", 0600));
  written(std::move(values));
  return outcome::success();
}

std::string SettingsService::filePath() const { return file_; }

// ---- SharedSettingsService ----

SharedSettingsService::SharedSettingsService(std::shared_ptr<Api> api) : api_(std::move(api)) {}

namespace {

// The rows of one set of shared settings.
constexpr const char* kSetFilter = "workspace_id = ?1 AND coalesce(project_id, '') = ?2 AND identifier = ?3";

// Passes for the workspace's owner and for members who are no longer pending. The project is
// looked up before the verdict on membership, so its failure is reported ahead of
// permission_denied.
Status checkAccess(Transaction& tx, const std::string& account, const std::string& workspaceId,
                   const std::optional<std::string>& projectId) {
  TOLMARE_ASSIGN_OR_RETURN(auto user, detail::loadUser(tx, account));
  Statement ws(tx.db(),
               "SELECT owner_id = ?2 OR EXISTS (SELECT 1 FROM workspace_members WHERE workspace_id = ?1 "
               "AND user_id = ?2 AND pending = 0) FROM workspaces WHERE id = ?1");
  ws.bind(1, workspaceId).bind(2, user.id);
  int rc = ws.step();
  // An existing workspace yields one row holding 0 or 1, so no row at all means the workspace is
  // unknown.
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return detail::storeError();
  bool member = ws.integer(0) != 0;
  if (projectId) TOLMARE_RETURN_IF_ERROR(detail::loadProject(tx, *projectId, workspaceId));
  if (!member) return make_error_code(SyncError::permission_denied);
  return outcome::success();
}

Result<std::map<std::string, SettingsValue>> readRows(Transaction& tx, const std::string& workspaceId,
                                                      const std::optional<std::string>& projectId,
                                                      const std::string& identifier) {
  Statement st(tx.db(), std::string("SELECT key, value FROM settings WHERE ") + kSetFilter);
  // A missing project is bound as '' to match the filter's coalesce, because comparing NULL with
  // NULL is not true in SQL.
  st.bind(1, workspaceId).bind(2, projectId.value_or("")).bind(3, identifier);
  std::map<std::string, SettingsValue> values;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto decoded = decode(json::parse(st.text(1), nullptr, false));
    if (!decoded) return detail::storeError();
    values.emplace(st.text(0), std::move(*decoded));
  }
  // The loop also ends on errors. Without this check a partial set would pass for the whole, and
  // serialize() would then delete the rows it never saw.
  if (rc != SQLITE_DONE) return detail::storeError();
  return values;
}

}  // namespace

// An empty project id selects the settings of the workspace itself.
Status SharedSettingsService::load(const std::string& workspaceId, const std::string& identifier) {
  return load("", workspaceId, identifier);
}

Status SharedSettingsService::load(const std::string& projectId, const std::string& workspaceId,
                                   const std::string& identifier) {
  std::optional<std::string> project;
  if (!projectId.empty()) project = projectId;
  std::string account = api_->getAccount();
  TOLMARE_ASSIGN_OR_RETURN(
      auto values,
      detail::runOperation(detail::op::kLoadSharedSettings, Access::read, [&](Transaction& tx) -> Result<Values> {
        TOLMARE_RETURN_IF_ERROR(checkAccess(tx, account, workspaceId, project));
        return readRows(tx, workspaceId, project, identifier);
      }));
  // Remembered for serialize(), and only after the read succeeded, so the values in memory and the
  // set they belong to stay matched.
  workspaceId_ = workspaceId;
  projectId_ = project;
  identifier_ = identifier;
  loadedWith(std::move(values));
  return outcome::success();
}

Status SharedSettingsService::serialize() {
  if (!isLoaded()) return make_error_code(SyncError::not_found);
  std::string account = api_->getAccount();
  TOLMARE_ASSIGN_OR_RETURN(
      auto values,
      detail::runOperation(detail::op::kSerializeSharedSettings, Access::write, [&](Transaction& tx) -> Result<Values> {
        TOLMARE_RETURN_IF_ERROR(checkAccess(tx, account, workspaceId_, projectId_));
        TOLMARE_ASSIGN_OR_RETURN(auto stored, readRows(tx, workspaceId_, projectId_, identifier_));
        Values values = merged(std::move(stored));
        // Removes the whole set before inserting the merged one. Deleted keys vanish this way, and
        // kept keys do not collide with their old rows in the unique index settings_by_key.
        Statement drop(tx.db(), std::string("DELETE FROM settings WHERE ") + kSetFilter);
        drop.bind(1, workspaceId_).bind(2, projectId_.value_or("")).bind(3, identifier_);
        TOLMARE_RETURN_IF_ERROR(drop.run());
        for (const auto& [key, value] : values) {
          auto text = dumped(encode(value));
          if (!text) return make_error_code(SyncError::invalid_argument);
          Statement st(
              tx.db(),
              "INSERT INTO settings (workspace_id, project_id, identifier, key, value) VALUES (?, ?, ?, ?, ?)");
          // Without a project the column gets NULL, not '': project_id refers to projects, and
          // with foreign keys on an empty id would need a project row of that id.
          st.bind(1, workspaceId_).bindOptional(2, projectId_).bind(3, identifier_).bind(4, key).bind(5, *text);
          TOLMARE_RETURN_IF_ERROR(st.run());
        }
        return values;
      }));
  // Runs after the operation has succeeded, not inside the lambda, so a failed transaction leaves
  // the recorded changes in place for another try.
  written(std::move(values));
  return outcome::success();
}

}  // namespace qvsync
