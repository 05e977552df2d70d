#pragma once
// python::TaskApi: task lists and tasks of one workspace, the `Tasks` object
// of an `Api`. It holds the workspace it works in (the `Api` object that owns
// it keeps that in step with its own) and the library services it was made
// with, for its whole life.

#include "tolmare/api.h"
#include "tolmare/attribute_records.h"
#include "tolmare/database_api.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/task_api.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace python {

struct TaskBase {
  std::string workspaceId;
  std::optional<std::string> projectId;
};

struct TaskList : TaskBase {
  std::string name;
  std::string id;
};

struct Task : TaskBase {
  std::string name;
  std::string id;
  std::string listId;
  std::optional<qvsync::Icon> icon;
};

TaskList toTaskList(const qvsync::DatabaseObject& database);
Task toTask(const qvsync::TaskObject& task);

struct TaskApiImpl {
  std::shared_ptr<qvsync::TaskApi> tasks;
  std::shared_ptr<qvsync::ObjectApi> objects;
  std::shared_ptr<qvsync::ProjectsApi> projects;
  std::shared_ptr<qvsync::DatabaseApi> databases;
};

class TaskApi {
 public:
  TaskApi(const std::shared_ptr<qvsync::Api>& api, std::string workspaceId);

  void setWorkspaceId(const std::string& workspaceId) { workspaceId_ = workspaceId; }
  const std::string& workspaceId() const { return workspaceId_; }

  // Task lists. Folder paths must name a directory ("path must be a folder").
  TaskList createTaskList(const std::string& target, const std::string& name);
  void renameTaskList(TaskList& list, const std::string& name);
  void removeTaskList(const TaskList& list);
  std::vector<TaskList> getTaskLists(const std::string& target);
  std::optional<TaskList> getTaskList(const std::string& target, const std::string& name);
  TaskList getTaskListById(const std::string& id);

  // Tasks.
  Task createTask(const TaskList& list, const std::string& name);
  // Finds the folder's list by name, creating it when there is none.
  Task createTask(const std::string& target, const std::string& listName, const std::string& name);
  std::optional<Task> getTask(const TaskList& list, const std::string& name);
  Task getTaskById(const std::string& id);
  std::vector<Task> getTasks(const TaskList& list);
  void renameTask(Task& task, const std::string& name);
  void removeTask(const Task& task);
  Task copyTask(const Task& task);
  void setTaskIcon(const Task& task, const std::optional<qvsync::Icon>& icon);
  void setTaskIcons(const std::vector<Task>& tasks, const std::optional<qvsync::Icon>& icon);

 private:
  struct Folder;
  Folder folderOf(const std::string& target);

  std::string workspaceId_;
  std::shared_ptr<TaskApiImpl> impl_;
};

}  // namespace python
