#pragma once
// Reading and writing records of the store that several services share.

#include "paths.h"
#include "store.h"
#include "tolmare/records.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qvsync::detail {

// Columns for readProject, in its order.
inline constexpr const char* kProjectColumns =
    "id, workspace_id, group_id, name, path, description, metadata, archived, created_at, template_type";
ProjectObject readProject(const Statement& st);

// The project with `id` (in `workspaceId` when one is given).
Result<ProjectObject> loadProject(Transaction& tx, const std::string& id,
                                  const std::optional<std::string>& workspaceId = std::nullopt);

// The user of an account e-mail; not_authenticated for an empty account,
// not_found for an unknown one.
Result<UserObject> loadUser(Transaction& tx, const std::string& email);

// The user of `account`, who must belong to the workspace: its owner, or a
// member whose invitation was accepted and whose level is not NoAccess.
// not_authenticated when the account is empty or unknown, not_found for an
// unknown workspace, permission_denied for anyone else.
Result<UserObject> requireMember(Transaction& tx, const std::string& account, const std::string& workspaceId);

// Where an absolute path lies: its project (found by the marker, known to
// the store) and its place relative to the project's root ("" for the root).
struct Located {
  ProjectObject project;
  std::string relative;
};
Result<Located> locate(Transaction& tx, const std::filesystem::path& path);

// The registered object at `relative` in the project, or nothing.
Result<std::optional<std::string>> findObject(Transaction& tx, const std::string& projectId,
                                              const std::string& relative);
// The object's id, registering it with a new id when missing.
Result<std::string> registerObject(Transaction& tx, const std::string& projectId, const std::string& relative,
                                   ObjectType kind);
// Copies what the store keeps of object `from` (metadata, comments, folder
// icon, version control, attribute cells) onto object `to`, replacing what
// `to` had.
Status copyObjectData(Transaction& tx, const std::string& from, const std::string& to);

// Unix seconds now.
int64_t nowSeconds();

// The "now" that relative dates (today, last week, ...) are measured from:
// nowSeconds(), unless a test set a clock of its own for this process.
int64_t calendarNow();
void setCalendarNowForTesting(std::optional<int64_t> seconds);

}  // namespace qvsync::detail
