#pragma once
// LocksApi: locks that users hold on files and folders of projects.

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvsync {

// A lock. Of the base record: `id` is the lock's id, `workspaceId` the
// project's workspace and `parentId` the id of the locked file or folder.
struct LockObject : BaseObject {
  ObjectType type = ObjectType::File;
  std::unordered_map<std::string, std::string> metadata;
  std::optional<std::string> description;
  std::string projectId;
  std::string ownerId;
  std::optional<std::string> path;  // set by resolveLockedPaths
};

class LocksApi {
 public:
  explicit LocksApi(std::shared_ptr<Api> api);

  // The locks in the workspace, of `project` only when one is given, in the
  // order they were taken; paths unset.
  Result<std::vector<LockObject>> getLocks(const std::string& workspaceId, const std::optional<ProjectObject>& project);
  // The same locks, each with the absolute path of its object when the
  // object's project has a folder on this machine (`project` supplies the
  // folder of its own locks).
  Result<std::vector<LockObject>> resolveLockedPaths(std::vector<LockObject> locks, const ProjectObject& project);
};

}  // namespace qvsync
