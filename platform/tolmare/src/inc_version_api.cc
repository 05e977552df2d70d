/*
 * Finds the next free version name of a file, copies the file to it, and records comments and
 * versioned folders in the store. Both version calls share nextFreePath, which looks at the disk
 * and not at the store. The comment and toggle calls resolve the path to a registered object
 * inside their write operation.
 */
#include "tolmare/inc_version_api.h"

#include "object_registry.h"
#include "operation_names.h"
#include "tolmare/copy_service.h"

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Statement;
using detail::Transaction;

IncVersionServiceHelperApi::IncVersionServiceHelperApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

namespace {

// The name of the version after `name`.
std::string nextName(const std::string& name) {
  // Raises the last run of digits before the extension and keeps its width: "shot_v009.blend"
  // becomes "shot_v010.blend", and "a2_final.txt" becomes "a3_final.txt". Without digits,
  // "scene.blend" becomes "scene_v001.blend".
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();  // ".blend" is a name, not an extension
  std::string stem = name.substr(0, dot), extension = name.substr(dot);
  size_t end = stem.find_last_of("0123456789");
  if (end == std::string::npos) return stem + "_v001" + extension;
  size_t begin = stem.find_last_not_of("0123456789", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string digits = stem.substr(begin, end + 1 - begin);
  // Decimal increment on the text: no width limit, no overflow.
  int i = static_cast<int>(digits.size()) - 1;
  while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
  // Every digit was 9 and is now 0, so the number grows by one place: "99" became "00" and now
  // "100".
  if (i < 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[static_cast<size_t>(i)];
  }
  return stem.substr(0, begin) + digits + stem.substr(end + 1) + extension;
}

Result<fs::path> nextFreePath(const std::string& path) {
  TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path));
  fs::path next = normal;
  std::error_code ec;
  do {
    // Steps at least once, so the given name is not the answer even when it is free. Links are not
    // followed, so a dangling link also counts as taken.
    next = next.parent_path() / nextName(next.filename().string());
  } while (fs::exists(fs::symlink_status(next, ec)));
  return next;
}

}  // namespace

Status IncVersionServiceHelperApi::commentFile(const std::string& path, const std::optional<std::string>& comment) {
  std::string account = api_->getAccount();
  return detail::runOperation(detail::op::kCommentFile, Access::write, [&](Transaction& tx) -> Status {
    auto user = detail::loadUser(tx, account);
    // An account without a stored user is reported as not signed in, so that not_found is not
    // mistaken for a missing file.
    if (!user)
      return user.error() == SyncError::not_found ? make_error_code(SyncError::not_authenticated) : user.error();
    TOLMARE_ASSIGN_OR_RETURN(auto file, detail::identifyFile(tx, path));
    Statement st(tx.db(), "INSERT INTO comments (id, object_id, user_id, text, created_at) VALUES (?, ?, ?, ?, ?)");
    st.bind(1, detail::newId()).bind(2, file.id).bind(3, user.value().id).bindOptional(4, comment);
    st.bind(5, detail::nowSeconds());
    return st.run();
  });
}

Result<std::string> IncVersionServiceHelperApi::getNextVersionName(const std::string& path) {
  // Creates and reserves nothing, so a later call may answer another name.
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kGetNextVersionName));
  TOLMARE_ASSIGN_OR_RETURN(auto next, nextFreePath(path));
  return next.string();
}

Result<std::string> IncVersionServiceHelperApi::createNextVersion(const std::string& path) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kCreateNextVersion));
  TOLMARE_ASSIGN_OR_RETURN(auto next, nextFreePath(path));
  if (auto copied = CopyService(api_).copyFile(path, next.string(), false, std::nullopt); !copied)
    return copied.error();
  return next.string();
}

Status IncVersionServiceHelperApi::toggleVersionControl(const std::string& path, bool enable) {
  return detail::runOperation(detail::op::kToggleVersionControl, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_ASSIGN_OR_RETURN(auto folder, detail::identifyFolder(tx, path));
    // Both statements take the object id as their one parameter, and repeating either changes
    // nothing.
    Statement st(tx.db(), enable ? "INSERT INTO versioned_folders (object_id) VALUES (?) ON CONFLICT DO NOTHING"
                                 : "DELETE FROM versioned_folders WHERE object_id = ?");
    st.bind(1, folder.id);
    return st.run();
  });
}

}  // namespace qvsync
