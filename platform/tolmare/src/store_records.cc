/*
 * Holds the SQL that several services share for projects, users, workspace access, registered
 * objects and copying object data, along with the clock used to stamp rows. Functions given a
 * Transaction run their statements on that transaction's database, so a caller can chain them into
 * one unit of work. SQLITE_ROW and SQLITE_DONE are told apart from failure, which keeps "no such
 * row" separate from storeError(). The one piece of process-wide state is the calendar override,
 * an atomic that tests may set.
 */
#include "store_records.h"

#include "attribute_store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <climits>

namespace qvsync::detail {

// The indexes follow kProjectColumns one for one, so a column added or moved there has to change
// here too.
ProjectObject readProject(const Statement& st) {
  ProjectObject p;
  p.id = st.text(0);
  p.workspaceId = st.text(1);
  p.groupId = st.text(2);
  p.name = st.text(3);
  p.path = st.optionalText(4);
  p.description = st.optionalText(5);
  // The third argument turns exceptions off: broken JSON gives a discarded value, is_object() is
  // false and the metadata stays empty. Members that are not strings are left out.
  auto metadata = nlohmann::json::parse(st.text(6), nullptr, false);
  if (metadata.is_object())
    for (auto& [key, value] : metadata.items())
      if (value.is_string()) p.metadata.emplace(key, value.get<std::string>());
  p.archived = st.integer(7) != 0;
  p.createdAt = st.integer(8);
  // The column is tested as optional text first, so NULL leaves templateType unset instead of
  // being cast to an enumerator.
  if (st.optionalText(9)) p.templateType = static_cast<TemplateType>(st.integer(9));
  return p;
}

Result<ProjectObject> loadProject(Transaction& tx, const std::string& id,
                                  const std::optional<std::string>& workspaceId) {
  // The plain ? takes number 1, so ?2 is the workspace in both places; when it is NULL the second
  // condition holds for every row and only the id decides.
  Statement st(tx.db(), std::string("SELECT ") + kProjectColumns +
                            " FROM projects WHERE id = ? AND (?2 IS NULL OR workspace_id = ?2)");
  st.bind(1, id).bindOptional(2, workspaceId);
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  return readProject(st);
}

Result<UserObject> loadUser(Transaction& tx, const std::string& email) {
  if (email.empty()) return make_error_code(SyncError::not_authenticated);
  Statement st(tx.db(), "SELECT id, auth_id, userspace_id, email FROM users WHERE email = ?");
  st.bind(1, email);
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  return UserObject{st.text(0), st.text(1), st.text(2), st.text(3), {}};
}

Result<UserObject> requireMember(Transaction& tx, const std::string& account, const std::string& workspaceId) {
  constexpr int64_t kNoAccess = 65535;
  auto user = loadUser(tx, account);
  // An unknown account becomes not_authenticated here, so that not_found from this function can
  // only mean the workspace.
  if (!user) return user.error() == SyncError::not_found ? make_error_code(SyncError::not_authenticated) : user.error();
  // The row exists whenever the workspace does. Column 0 is 1 for the owner; column 1 is NULL
  // without an accepted membership, since a subquery that finds no row yields NULL.
  Statement ws(tx.db(),
               "SELECT owner_id = ?2, (SELECT access_level FROM workspace_members "
               "WHERE workspace_id = ?1 AND user_id = ?2 AND pending = 0) FROM workspaces WHERE id = ?1");
  ws.bind(1, workspaceId).bind(2, user.value().id);
  int rc = ws.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  bool owner = ws.integer(0) != 0;
  // A level of 65534 passes and 65535 does not. The owner needs no row in workspace_members.
  bool member = !ws.isNull(1) && ws.integer(1) < kNoAccess;
  if (!owner && !member) return make_error_code(SyncError::permission_denied);
  return user;
}

Result<Located> locate(Transaction& tx, const std::filesystem::path& path) {
  TOLMARE_ASSIGN_OR_RETURN(auto root, findProjectRoot(path));
  TOLMARE_ASSIGN_OR_RETURN(auto marker, readProjectMarker(root));
  TOLMARE_ASSIGN_OR_RETURN(auto project, loadProject(tx, marker.projectId));
  auto relative = projectRelative(root, path);
  return Located{std::move(project), relative.value_or(".")};
}

Result<std::optional<std::string>> findObject(Transaction& tx, const std::string& projectId,
                                              const std::string& relative) {
  Statement st(tx.db(), "SELECT id FROM objects WHERE project_id = ? AND path = ?");
  st.bind(1, projectId).bind(2, relative);
  int rc = st.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(st.text(0));
  // No row is a success holding an empty optional; registerObject relies on this to tell a missing
  // object from a failed query.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return storeError();
}

Result<std::string> registerObject(Transaction& tx, const std::string& projectId, const std::string& relative,
                                   ObjectType kind) {
  TOLMARE_ASSIGN_OR_RETURN(auto found, findObject(tx, projectId, relative));
  if (found) {
    // The same place may have changed kind on disk since it was registered.
    Statement st(tx.db(), "UPDATE objects SET kind = ? WHERE id = ?");
    st.bind(1, int64_t{static_cast<int32_t>(kind)}).bind(2, *found);
    TOLMARE_RETURN_IF_ERROR(st.run());
    return *found;
  }
  std::string id = newId();
  Statement st(tx.db(), "INSERT INTO objects (id, project_id, path, kind, created_at) VALUES (?, ?, ?, ?, ?)");
  st.bind(1, id)
      .bind(2, projectId)
      .bind(3, relative)
      .bind(4, int64_t{static_cast<int32_t>(kind)})
      .bind(5, nowSeconds());
  TOLMARE_RETURN_IF_ERROR(st.run());
  return id;
}

Status copyObjectData(Transaction& tx, const std::string& from, const std::string& to) {
  const char* statements[] = {
      "UPDATE objects SET metadata = (SELECT metadata FROM objects WHERE id = ?1) WHERE id = ?2",
      "DELETE FROM comments WHERE object_id = ?2",
      "DELETE FROM folder_icons WHERE object_id = ?2",
      "INSERT INTO folder_icons (object_id, path, color) SELECT ?2, path, color FROM folder_icons WHERE object_id = ?1",
      "DELETE FROM versioned_folders WHERE object_id = ?2",
      "INSERT INTO versioned_folders (object_id) SELECT ?2 FROM versioned_folders WHERE object_id = ?1",
  };
  for (const char* sql : statements) {
    Statement st(tx.db(), sql);
    // Some of these statements name only ?2, but SQLite counts parameters up to the highest
    // number, so binding 1 is valid for them as well.
    st.bind(1, from).bind(2, to);
    TOLMARE_RETURN_IF_ERROR(st.run());
  }
  // Each copied comment gets an id of its own.
  Statement comments(tx.db(), "SELECT user_id, text, created_at FROM comments WHERE object_id = ? ORDER BY rowid");
  comments.bind(1, from);
  int rc;
  while ((rc = comments.step()) == SQLITE_ROW) {
    Statement insert(tx.db(), "INSERT INTO comments (id, object_id, user_id, text, created_at) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, newId()).bind(2, to).bind(3, comments.text(0)).bindOptional(4, comments.optionalText(1));
    insert.bind(5, comments.integer(2));
    TOLMARE_RETURN_IF_ERROR(insert.run());
  }
  if (rc != SQLITE_DONE) return storeError();
  return copyCells(tx, from, to);
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {
// INT64_MIN: no clock set.
std::atomic<int64_t> calendarOverride{INT64_MIN};
}  // namespace

int64_t calendarNow() {
  // Loaded once, so the test and the returned value cannot come from two different settings.
  const int64_t set = calendarOverride.load(std::memory_order_relaxed);
  return set == INT64_MIN ? nowSeconds() : set;
}

void setCalendarNowForTesting(std::optional<int64_t> seconds) {
  calendarOverride.store(seconds.value_or(INT64_MIN), std::memory_order_relaxed);
}

}  // namespace qvsync::detail
