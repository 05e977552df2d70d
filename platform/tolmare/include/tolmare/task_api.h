#pragma once
// TaskApi: task lists (task databases of folders) and their tasks.

#include "tolmare/api.h"
#include "tolmare/attribute_records.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvsync {

class TaskApi {
 public:
  explicit TaskApi(std::shared_ptr<Api> api);

  // A new, empty task list of the registered `folder` (not_found
  // otherwise); invalid_argument for an empty name. Names need not be
  // unique.
  Result<DatabaseObject> createTaskDatabase(const std::string& name, const BaseObject& folder,
                                            const std::optional<std::string>& projectId);
  Result<DatabaseObject> getTaskDatabase(const std::string& id, const std::string& workspaceId);
  // The folder's first task list named `name`, if any.
  Result<std::optional<DatabaseObject>> getTaskDatabase(const std::string& name, const BaseObject& folder);
  Result<std::vector<DatabaseObject>> getTaskDatabases(const BaseObject& folder);
  // Deletes the list with its tasks and their cells.
  Status deleteTaskDatabase(const std::string& id, const std::string& workspaceId);

  Result<TaskObject> addTask(const DatabaseObject& list, const std::string& name);
  Result<TaskObject> getTask(const std::string& id, const std::string& workspaceId);
  // The list's tasks in the order they were added.
  Result<std::vector<TaskObject>> getTasks(const std::string& listId, const std::string& workspaceId);
  Status setName(const TaskObject& task, const std::string& name);
  Status deleteTask(const std::string& id, const std::string& workspaceId);
  // A copy of `task` (name, icon and cells) at the end of `list`.
  Result<TaskObject> copyTask(const DatabaseObject& list, const TaskObject& task);
  // Sets (or, with none, removes) the icon of every task; all or nothing:
  // not_found when one of them is not a task of the workspace.
  Status setIcons(const std::vector<std::string>& ids, const std::optional<Icon>& icon, const std::string& workspaceId);
};

}  // namespace qvsync
