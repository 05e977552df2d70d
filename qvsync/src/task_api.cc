/*
 * Serves task lists and tasks by calling the library's services and copying the results into plain
 * records. Calls that take a folder path resolve it through folderOf first; calls that take a
 * TaskList or Task use the id and workspace stored in that record; lookups by bare id use the
 * workspace held by the object. Library steps go through expect with the text for that step's
 * failure. The steps of a method run in order, and nothing here undoes an earlier one when a later
 * one fails.
 */
#include "task_api.h"

#include "library_calls.h"

namespace python {

using qvsync::SyncException;

TaskList toTaskList(const qvsync::DatabaseObject& database) {
  TaskList list;
  list.id = database.id;
  list.name = database.name;
  list.workspaceId = database.workspaceId;
  list.projectId = database.projectId;
  return list;
}

Task toTask(const qvsync::TaskObject& object) {
  Task task;
  task.id = object.id;
  task.name = object.name;
  task.workspaceId = object.workspaceId;
  task.projectId = object.projectId;
  // The library keeps a task list as a database, so this is the same id that toTaskList stores as
  // the list's id.
  task.listId = object.databaseId;
  task.icon = object.icon;
  return task;
}

// All four services are built on the same api handle. The workspace is only stored here and passed
// along per call, so a later setWorkspaceId needs no new services.
TaskApi::TaskApi(const std::shared_ptr<qvsync::Api>& api, std::string workspaceId)
    : workspaceId_(std::move(workspaceId)),
      impl_(std::make_shared<TaskApiImpl>(
          TaskApiImpl{std::make_shared<qvsync::TaskApi>(api), std::make_shared<qvsync::ObjectApi>(api),
                      std::make_shared<qvsync::ProjectsApi>(api), std::make_shared<qvsync::DatabaseApi>(api)})) {}

// What a target path resolves to. projectId stays empty for a folder that belongs to no project.
struct TaskApi::Folder {
  qvsync::FolderObject folder;
  std::optional<std::string> projectId;
};

TaskApi::Folder TaskApi::folderOf(const std::string& target) {
  // Checked before any lookup, so a target that is no directory never reaches the library's
  // services.
  if (!isDirectory(target)) throw SyncException("path must be a folder");
  auto project = findProjectForPath(*impl_->projects, target);
  Folder f;
  if (project) f.projectId = project->id;
  f.folder = expect([&] { return impl_->objects->identifyFolder(target); }, "Could not get folder identifier");
  return f;
}

TaskList TaskApi::createTaskList(const std::string& target, const std::string& name) {
  auto f = folderOf(target);
  return toTaskList(expect([&] { return impl_->tasks->createTaskDatabase(name, f.folder, f.projectId); },
                           "Could not create new task list"));
}

void TaskApi::renameTaskList(TaskList& list, const std::string& name) {
  // The stored record is fetched and only its name changed, so the update sends the other fields
  // back as they were read.
  auto database =
      expect([&] { return impl_->tasks->getTaskDatabase(list.id, list.workspaceId); }, "Could not get task list");
  database.name = name;
  expect([&] { return impl_->databases->updateDatabase(database); }, "Could not rename task list");
  // The caller's record follows last, so it keeps its old name when the update fails.
  list.name = name;
}

void TaskApi::removeTaskList(const TaskList& list) {
  expect([&] { return impl_->tasks->deleteTaskDatabase(list.id, list.workspaceId); }, "Could not remove task list");
}

std::vector<TaskList> TaskApi::getTaskLists(const std::string& target) {
  auto f = folderOf(target);
  std::vector<TaskList> out;
  for (const auto& d : expect([&] { return impl_->tasks->getTaskDatabases(f.folder); }, "Could not get task lists"))
    out.push_back(toTaskList(d));
  return out;
}

std::optional<TaskList> TaskApi::getTaskList(const std::string& target, const std::string& name) {
  auto f = folderOf(target);
  auto found = expect([&] { return impl_->tasks->getTaskDatabase(name, f.folder); }, "Could not get task list");
  // A name without a list is an ordinary empty result; only a failed lookup is reported as an
  // error.
  if (!found) return std::nullopt;
  return toTaskList(*found);
}

TaskList TaskApi::getTaskListById(const std::string& id) {
  // The workspace is copied into the lambda before the call starts, so the lookup keeps that value
  // even if setWorkspaceId changes the member meanwhile.
  return toTaskList(
      expect([&, ws = workspaceId_] { return impl_->tasks->getTaskDatabase(id, ws); }, "Could not get task list"));
}

Task TaskApi::createTask(const TaskList& list, const std::string& name) {
  // addTask needs the library's own database object, which the record does not hold, so it is
  // fetched by id.
  auto database =
      expect([&] { return impl_->tasks->getTaskDatabase(list.id, list.workspaceId); }, "Could not get task list");
  return toTask(expect([&] { return impl_->tasks->addTask(database, name); }, "Could not create task"));
}

Task TaskApi::createTask(const std::string& target, const std::string& listName, const std::string& name) {
  auto f = folderOf(target);
  auto database = expect([&] { return impl_->tasks->getTaskDatabase(listName, f.folder); }, "Could not get task list");
  // A missing list is created in the same folder, with the project found for it. If adding the
  // task then fails, the new list stays.
  if (!database)
    database = expect([&] { return impl_->tasks->createTaskDatabase(listName, f.folder, f.projectId); },
                      "Could not create task list");
  return toTask(expect([&] { return impl_->tasks->addTask(*database, name); }, "Could not create task"));
}

// Fetches the whole list and compares names exactly. Among tasks of the same name, the first in
// the library's order wins.
std::optional<Task> TaskApi::getTask(const TaskList& list, const std::string& name) {
  for (const auto& t :
       expect([&] { return impl_->tasks->getTasks(list.id, list.workspaceId); }, "Could not get tasks for list"))
    if (t.name == name) return toTask(t);
  return std::nullopt;
}

Task TaskApi::getTaskById(const std::string& id) {
  return toTask(expect([&, ws = workspaceId_] { return impl_->tasks->getTask(id, ws); }, "Could not get task"));
}

std::vector<Task> TaskApi::getTasks(const TaskList& list) {
  std::vector<Task> out;
  for (const auto& t :
       expect([&] { return impl_->tasks->getTasks(list.id, list.workspaceId); }, "Could not get tasks for list"))
    out.push_back(toTask(t));
  return out;
}

void TaskApi::renameTask(Task& task, const std::string& name) {
  auto object = expect([&] { return impl_->tasks->getTask(task.id, task.workspaceId); }, "Could not get task");
  expect([&] { return impl_->tasks->setName(object, name); }, "Could not rename task");
  task.name = name;
}

void TaskApi::removeTask(const Task& task) {
  expect([&] { return impl_->tasks->deleteTask(task.id, task.workspaceId); }, "Could not remove task");
}

Task TaskApi::copyTask(const Task& task) {
  auto object = expect([&] { return impl_->tasks->getTask(task.id, task.workspaceId); }, "Could not get task");
  // The list is taken from the task as just read, not from the caller's listId, which may be out
  // of date.
  auto list = expect([&] { return impl_->tasks->getTaskDatabase(object.databaseId, object.workspaceId); },
                     "Could not get task list");
  return toTask(expect([&] { return impl_->tasks->copyTask(list, object); }, "Could not copy the task"));
}

void TaskApi::setTaskIcon(const Task& task, const std::optional<qvsync::Icon>& icon) {
  setTaskIcons(std::vector<Task>{task}, icon);
}

void TaskApi::setTaskIcons(const std::vector<Task>& tasks, const std::optional<qvsync::Icon>& icon) {
  // Needed before the call below, since back() on an empty vector is undefined.
  if (tasks.empty()) throw SyncException("No Tasks provided");
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  // One call covers all the ids and carries a single workspace, read from the last task, so the
  // tasks are expected to share it.
  expect([&] { return impl_->tasks->setIcons(ids, icon, tasks.back().workspaceId); }, "Could not set task icons");
}

}  // namespace python
