/*
 * Creates, finds, changes, copies and deletes tasks and the databases of type task that hold them.
 * The public methods wrap their work in one runOperation call with read or write access, and the
 * SQL runs on the Transaction handed to the lambda. A change to an existing task or list first
 * looks it up by id and workspace, so an unknown id ends in not_found and not in a statement that
 * touches no row. A task's workspace and project are read from its database row through a join.
 */
#include "tolmare/task_api.h"

#include "attribute_store.h"
#include "operation_names.h"
#include "store_records.h"

namespace qvsync {

using detail::Access;
using detail::Statement;
using detail::Transaction;

namespace {

// readTask reads these by position. Workspace and project belong to the databases row (d), so a
// query using these columns needs kTaskFrom.
constexpr const char* kTaskColumns =
    "t.id, d.workspace_id, t.created_at, t.database_id, t.name, t.icon_path, t.icon_color, d.project_id";
constexpr const char* kTaskFrom = " FROM tasks AS t JOIN databases AS d ON d.id = t.database_id";

TaskObject readTask(const Statement& st) {
  TaskObject t;
  t.id = st.text(0);
  t.workspaceId = st.text(1);
  t.createdAt = st.integer(2);
  t.databaseId = st.text(3);
  t.parentId = t.databaseId;
  t.kind = static_cast<int32_t>(ObjectType::Task);
  t.name = st.text(4);
  // One non-NULL column is enough for an icon. An Icon saved with neither path nor colour is
  // stored as two NULLs and reads back as no icon.
  if (!st.isNull(5) || !st.isNull(6)) t.icon = Icon{st.optionalText(5), st.optionalText(6)};
  t.projectId = st.optionalText(7);
  return t;
}

Result<TaskObject> loadTask(Transaction& tx, const std::string& id, const std::string& workspaceId) {
  // The workspace condition is on the joined database, so a task of another workspace looks the
  // same as a missing one.
  Statement st(tx.db(), std::string("SELECT ") + kTaskColumns + kTaskFrom + " WHERE t.id = ? AND d.workspace_id = ?");
  st.bind(1, id).bind(2, workspaceId);
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return detail::storeError();
  return readTask(st);
}

Result<DatabaseObject> loadTaskList(Transaction& tx, const std::string& id, const std::string& workspaceId) {
  auto list = detail::loadDatabase(tx, id, workspaceId);
  // A database of another type counts as missing. An error from loadDatabase passes through
  // unchanged, as `list` is then false.
  if (list && list.value().type != DatabaseType::task()) return make_error_code(SyncError::not_found);
  return list;
}

Result<TaskObject> insertTask(Transaction& tx, const DatabaseObject& list, const std::string& name,
                              const std::optional<Icon>& icon) {
  if (name.empty()) return make_error_code(SyncError::invalid_argument);
  // The caller's DatabaseObject may be out of date, so the list is looked up again: it must still
  // exist, be a task list and lie in the workspace named.
  TOLMARE_RETURN_IF_ERROR(loadTaskList(tx, list.id, list.workspaceId));
  std::string id = detail::newId();
  Statement st(
      tx.db(),
      "INSERT INTO tasks (id, database_id, name, icon_path, icon_color, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  st.bind(1, id).bind(2, list.id).bind(3, name);
  st.bindOptional(4, icon ? icon->path : std::nullopt).bindOptional(5, icon ? icon->color : std::nullopt);
  st.bind(6, detail::nowSeconds());
  TOLMARE_RETURN_IF_ERROR(st.run());
  // Reading the row back fills in what the insert does not know, such as the project id from the
  // join.
  return loadTask(tx, id, list.workspaceId);
}

}  // namespace

TaskApi::TaskApi(std::shared_ptr<Api> /*api*/) {}

Result<DatabaseObject> TaskApi::createTaskDatabase(const std::string& name, const BaseObject& folder,
                                                   const std::optional<std::string>& projectId) {
  return detail::runOperation(detail::op::kCreateTaskDatabase, Access::write, [&](Transaction& tx) {
    return detail::insertDatabase(tx, DatabaseType::task(), folder, std::nullopt, name, projectId, std::nullopt);
  });
}

Result<DatabaseObject> TaskApi::getTaskDatabase(const std::string& id, const std::string& workspaceId) {
  return detail::runOperation(detail::op::kGetTaskDatabase, Access::read,
                              [&](Transaction& tx) { return loadTaskList(tx, id, workspaceId); });
}

namespace {

Result<std::vector<DatabaseObject>> taskListsOf(Transaction& tx, const BaseObject& folder,
                                                const std::optional<std::string>& name) {
  // A NULL ?3 switches the name test off, which lets one query serve both the lookup by name and
  // the full listing. Rows come in rowid order.
  Statement st(tx.db(), std::string("SELECT ") + detail::kDatabaseColumns +
                            " FROM databases WHERE folder_id = ?1 AND type = ?2 AND (?3 IS NULL OR name = ?3)"
                            " ORDER BY rowid");
  st.bind(1, folder.id).bind(2, DatabaseType::task().name).bindOptional(3, name);
  std::vector<DatabaseObject> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(detail::readDatabase(st));
  if (rc != SQLITE_DONE) return detail::storeError();
  return out;
}

}  // namespace

Result<std::optional<DatabaseObject>> TaskApi::getTaskDatabase(const std::string& name, const BaseObject& folder) {
  return detail::runOperation(detail::op::kGetTaskDatabaseByName, Access::read,
                              [&](Transaction& tx) -> Result<std::optional<DatabaseObject>> {
                                TOLMARE_ASSIGN_OR_RETURN(auto lists, taskListsOf(tx, folder, name));
                                if (lists.empty()) return std::optional<DatabaseObject>();
                                // Should several lists share the name, the one with the lowest
                                // rowid is returned.
                                return std::optional(std::move(lists.front()));
                              });
}

Result<std::vector<DatabaseObject>> TaskApi::getTaskDatabases(const BaseObject& folder) {
  return detail::runOperation(detail::op::kGetTaskDatabases, Access::read,
                              [&](Transaction& tx) { return taskListsOf(tx, folder, std::nullopt); });
}

Status TaskApi::deleteTaskDatabase(const std::string& id, const std::string& workspaceId) {
  return detail::runOperation(detail::op::kDeleteTaskDatabase, Access::write, [&](Transaction& tx) -> Status {
    // Without this check the DELETE would take a database of any type, and an unknown id would
    // pass as success.
    TOLMARE_RETURN_IF_ERROR(loadTaskList(tx, id, workspaceId));
    // Tasks go by cascade; their cells by trigger.
    Statement st(tx.db(), "DELETE FROM databases WHERE id = ?");
    st.bind(1, id);
    return st.run();
  });
}

Result<TaskObject> TaskApi::addTask(const DatabaseObject& list, const std::string& name) {
  return detail::runOperation(detail::op::kAddTask, Access::write,
                              [&](Transaction& tx) { return insertTask(tx, list, name, std::nullopt); });
}

Result<TaskObject> TaskApi::getTask(const std::string& id, const std::string& workspaceId) {
  return detail::runOperation(detail::op::kGetTask, Access::read,
                              [&](Transaction& tx) { return loadTask(tx, id, workspaceId); });
}

Result<std::vector<TaskObject>> TaskApi::getTasks(const std::string& listId, const std::string& workspaceId) {
  return detail::runOperation(
      detail::op::kGetTasks, Access::read, [&](Transaction& tx) -> Result<std::vector<TaskObject>> {
        // Tells a missing list (not_found) from one without tasks (an empty vector); the query
        // below gives no rows for both.
        TOLMARE_RETURN_IF_ERROR(loadTaskList(tx, listId, workspaceId));
        Statement st(tx.db(),
                     std::string("SELECT ") + kTaskColumns + kTaskFrom + " WHERE t.database_id = ? ORDER BY t.rowid");
        st.bind(1, listId);
        std::vector<TaskObject> out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) out.push_back(readTask(st));
        if (rc != SQLITE_DONE) return detail::storeError();
        return out;
      });
}

Status TaskApi::setName(const TaskObject& task, const std::string& name) {
  return detail::runOperation(detail::op::kSetTaskName, Access::write, [&](Transaction& tx) -> Status {
    if (name.empty()) return make_error_code(SyncError::invalid_argument);
    TOLMARE_RETURN_IF_ERROR(loadTask(tx, task.id, task.workspaceId));
    Statement st(tx.db(), "UPDATE tasks SET name = ? WHERE id = ?");
    st.bind(1, name).bind(2, task.id);
    return st.run();
  });
}

Status TaskApi::deleteTask(const std::string& id, const std::string& workspaceId) {
  return detail::runOperation(detail::op::kDeleteTask, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(loadTask(tx, id, workspaceId));
    Statement st(tx.db(), "DELETE FROM tasks WHERE id = ?");
    st.bind(1, id);
    return st.run();
  });
}

Result<TaskObject> TaskApi::copyTask(const DatabaseObject& list, const TaskObject& task) {
  return detail::runOperation(detail::op::kCopyTask, Access::write, [&](Transaction& tx) -> Result<TaskObject> {
    // Name, icon and database come from the stored row, not from the caller's `task`, which may be
    // stale.
    TOLMARE_ASSIGN_OR_RETURN(auto source, loadTask(tx, task.id, task.workspaceId));
    TOLMARE_ASSIGN_OR_RETURN(auto copy, insertTask(tx, list, source.name, source.icon));
    // The copy's cells: those the task has in its own list's database.
    TOLMARE_ASSIGN_OR_RETURN(auto change, tx.store().nextChange());
    // Attribute ids and values are kept; the database, the object and the number from nextChange()
    // are new. ?3 is used twice, so synced_at and revision of a copied cell hold the same number.
    Statement cells(
        tx.db(),
        "INSERT INTO cells (database_id, attribute_id, object_id, object_kind, text, checked, date, rating, "
        "tags, users, timestamps, previous, synced_at, revision) SELECT ?1, attribute_id, ?2, object_kind, "
        "text, checked, date, rating, tags, users, timestamps, previous, ?3, ?3 FROM cells "
        "WHERE database_id = ?4 AND object_id = ?5");
    cells.bind(1, list.id).bind(2, copy.id).bind(3, change);
    cells.bind(4, source.databaseId).bind(5, source.id);
    TOLMARE_RETURN_IF_ERROR(cells.run());
    // Brings the source list's view fields along, placed after those already there: with 3 fields
    // in the target, a source field at position 1 gets position 4. OR IGNORE passes over rows that
    // break a uniqueness constraint, and ?1 <> ?2 makes this a no-op for a copy within the same
    // list.
    Statement view(tx.db(),
                   "INSERT OR IGNORE INTO view_fields (database_id, attribute_id, position) "
                   "SELECT ?1, attribute_id, (SELECT count(*) FROM view_fields WHERE database_id = ?1) + position "
                   "FROM view_fields WHERE database_id = ?2 AND ?1 <> ?2");
    view.bind(1, list.id).bind(2, source.databaseId);
    TOLMARE_RETURN_IF_ERROR(view.run());
    return copy;
  });
}

Status TaskApi::setIcons(const std::vector<std::string>& ids, const std::optional<Icon>& icon,
                         const std::string& workspaceId) {
  return detail::runOperation(detail::op::kSetTaskIcons, Access::write, [&](Transaction& tx) -> Status {
    // Each id is checked and updated in turn, so the first missing one ends the loop with its
    // error after earlier ids were already updated in this transaction. No ids at all is a
    // success.
    for (const auto& id : ids) {
      TOLMARE_RETURN_IF_ERROR(loadTask(tx, id, workspaceId));
      Statement st(tx.db(), "UPDATE tasks SET icon_path = ?, icon_color = ? WHERE id = ?");
      st.bindOptional(1, icon ? icon->path : std::nullopt).bindOptional(2, icon ? icon->color : std::nullopt);
      st.bind(3, id);
      TOLMARE_RETURN_IF_ERROR(st.run());
    }
    return outcome::success();
  });
}

}  // namespace qvsync
