/*
 * Lists the members of a workspace or a group, each in one read transaction. A listing first
 * checks that the container exists, because the member query alone would give an empty list for an
 * unknown id. The rows then go through one shared template, which relies on both queries naming
 * their columns in the same order.
 */
#include "tolmare/members_api.h"

#include "operation_names.h"
#include "store.h"

namespace qvsync {

using detail::Access;
using detail::Statement;
using detail::Transaction;

namespace {

// Success when `sql` finds a row, not_found when it finds none, a store error otherwise. It binds
// two parameters, so `sql` must have both.
Status mustExist(Transaction& tx, const char* sql, const std::string& a, const std::string& b) {
  Statement st(tx.db(), sql);
  st.bind(1, a).bind(2, b);
  int rc = st.step();
  if (rc == SQLITE_ROW) return outcome::success();
  return rc == SQLITE_DONE ? make_error_code(SyncError::not_found) : detail::storeError();
}

// Columns 0 to 6 must be id, access level, email, first name, last name, nickname and picture. A
// WorkspaceMember query adds pending as column 7, which is not read for other types.
template <class M>
Result<std::vector<M>> members(Transaction& tx, const char* sql, const std::string& key) {
  Statement st(tx.db(), sql);
  st.bind(1, key);
  std::vector<M> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    M m;
    m.id = st.text(0);
    m.accessLevel = static_cast<int32_t>(st.integer(1));
    m.email = st.text(2);
    m.profile = UserProfile{st.text(3), st.text(4), st.text(5), st.text(6)};
    if constexpr (std::is_same_v<M, WorkspaceMember>) m.pending = st.integer(7) != 0;
    out.push_back(std::move(m));
  }
  if (rc != SQLITE_DONE) return detail::storeError();
  return out;
}

}  // namespace

WorkspacesApi::WorkspacesApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Result<std::vector<WorkspaceMember>> WorkspacesApi::listMembers(const std::string& workspaceId) {
  return detail::runOperation(
      detail::op::kListWorkspaceMembers, Access::read, [&](Transaction& tx) -> Result<std::vector<WorkspaceMember>> {
        // This query needs one key only; ?2 = ?2 is true for any text and just takes up the second
        // parameter.
        TOLMARE_RETURN_IF_ERROR(mustExist(tx, "SELECT 1 FROM workspaces WHERE id = ?1 AND ?2 = ?2", workspaceId, ""));
        return members<WorkspaceMember>(
            tx,
            "SELECT u.id, m.access_level, u.email, u.firstname, u.lastname, u.nickname, u.picture, m.pending "
            "FROM workspace_members AS m JOIN users AS u ON u.id = m.user_id WHERE m.workspace_id = ? ORDER BY m.rowid",
            workspaceId);
      });
}

GroupsApi::GroupsApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Result<std::vector<GroupMember>> GroupsApi::listMembers(const std::string& workspaceId, const std::string& groupId) {
  return detail::runOperation(
      detail::op::kListGroupMembers, Access::read, [&](Transaction& tx) -> Result<std::vector<GroupMember>> {
        // The member query below filters by group id alone, so this check is what ties the group
        // to the workspace.
        if (auto r = mustExist(tx, "SELECT 1 FROM groups WHERE id = ? AND workspace_id = ?", groupId, workspaceId); !r)
          return r.error();
        return members<GroupMember>(
            tx,
            "SELECT u.id, m.access_level, u.email, u.firstname, u.lastname, u.nickname, u.picture "
            "FROM group_members AS m JOIN users AS u ON u.id = m.user_id WHERE m.group_id = ? ORDER BY m.rowid",
            groupId);
      });
}

}  // namespace qvsync
