// Changing who belongs to a workspace and to a group, and the current
// user's own workspaces and groups. Listing members is in members_api.cc.

#include "tolmare/members_api.h"

#include "operation_names.h"
#include "store.h"
#include "store_records.h"

#include <array>

namespace qvsync {

using detail::Access;
using detail::Statement;
using detail::Transaction;

namespace {

// GroupsApi::list writes this same number into its SQL as a literal, so the two must change
// together.
constexpr int64_t kNoAccess = 65535;
constexpr int64_t kAdmin = 32;

// Only these five exact values pass; a number between them, such as 33, is refused. Both addInvite
// and addMember check with it before they touch the store.
bool validLevel(int64_t level) {
  constexpr std::array<int64_t, 5> levels = {0, 32, 64, 96, kNoAccess};
  for (int64_t l : levels)
    if (l == level) return true;
  return false;
}

// Runs `sql` with the bound texts; the first column of its first row, or
// nothing.
Result<std::optional<int64_t>> firstInteger(Transaction& tx, const char* sql, std::initializer_list<std::string> args) {
  // SQLite numbers parameters from 1, so the texts are bound in list order to the first, second
  // and following placeholders. An empty optional means that no row was found, which callers must
  // keep apart from a failed query.
  Statement st(tx.db(), sql);
  int i = 1;
  for (const auto& a : args) st.bind(i++, a);
  int rc = st.step();
  if (rc == SQLITE_ROW) return std::optional<int64_t>(st.integer(0));
  if (rc == SQLITE_DONE) return std::optional<int64_t>();
  return detail::storeError();
}

// The current user, who must be owner or admin of the workspace.
Result<UserObject> requireAdmin(Transaction& tx, const Api& api, const std::string& workspaceId) {
  // The workspace is checked first, so that an unknown id gives not_found rather than
  // permission_denied.
  TOLMARE_ASSIGN_OR_RETURN(auto ws, firstInteger(tx, "SELECT 1 FROM workspaces WHERE id = ?", {workspaceId}));
  if (!ws) return make_error_code(SyncError::not_found);
  TOLMARE_ASSIGN_OR_RETURN(auto user, detail::loadUser(tx, api.getAccount()));
  // A pending membership does not count: someone invited as admin gets no row here and is refused
  // below.
  TOLMARE_ASSIGN_OR_RETURN(auto level, firstInteger(tx,
                                                    "SELECT access_level FROM workspace_members "
                                                    "WHERE workspace_id = ? AND user_id = ? AND pending = 0",
                                                    {workspaceId, user.id}));
  // A lower number means more rights. Levels 0 and 32 pass, while 64, 96 and 65535 are denied, as
  // is a user without a membership row.
  if (!level || *level > kAdmin) return make_error_code(SyncError::permission_denied);
  return user;
}

// The group must belong to this very workspace; one that exists in another workspace is not_found
// as well. Since requireAdmin only covers the workspace it is given, callers need both checks
// before they change a group.
Status requireGroup(Transaction& tx, const std::string& workspaceId, const std::string& groupId) {
  TOLMARE_ASSIGN_OR_RETURN(
      auto found, firstInteger(tx, "SELECT 1 FROM groups WHERE id = ? AND workspace_id = ?", {groupId, workspaceId}));
  if (!found) return make_error_code(SyncError::not_found);
  return outcome::success();
}

}  // namespace

Result<std::vector<WorkspaceObject>> WorkspacesApi::list() {
  std::string account = api_->getAccount();
  return detail::runOperation(
      detail::op::kListWorkspaces, Access::read, [&](Transaction& tx) -> Result<std::vector<WorkspaceObject>> {
        TOLMARE_ASSIGN_OR_RETURN(auto user, detail::loadUser(tx, account));
        // Starts from the user's own membership rows, so the level returned is that user's level
        // in each workspace. Workspaces with an invitation still pending are left out.
        Statement st(tx.db(),
                     "SELECT w.id, w.name, w.owner_id, m.access_level FROM workspace_members AS m "
                     "JOIN workspaces AS w ON w.id = m.workspace_id WHERE m.user_id = ? AND m.pending = 0 "
                     "ORDER BY w.rowid");
        st.bind(1, user.id);
        std::vector<WorkspaceObject> out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.text(1), st.text(2), st.integer(3)});
        if (rc != SQLITE_DONE) return detail::storeError();
        return out;
      });
}

Result<InviteObject> WorkspacesApi::addInvite(const std::string& workspaceId, const std::string& email, int64_t level,
                                              const std::string& message, const std::string& /*inviterName*/,
                                              const std::string& /*workspaceName*/,
                                              const std::string& /*projectName*/) {
  return detail::runOperation(detail::op::kAddInvite, Access::write, [&](Transaction& tx) -> Result<InviteObject> {
    // The address is only checked for an "@", and the level against the fixed list, before any
    // query runs.
    if (email.find('@') == std::string::npos || !validLevel(level)) return make_error_code(SyncError::invalid_argument);
    TOLMARE_ASSIGN_OR_RETURN(auto inviter, requireAdmin(tx, *api_, workspaceId));

    // Stays empty when no user has this address. The block ends the lookup statement before the
    // inserts below begin.
    std::string userId;
    {
      Statement st(tx.db(), "SELECT id FROM users WHERE email = ?");
      st.bind(1, email);
      int rc = st.step();
      if (rc == SQLITE_ROW) {
        userId = st.text(0);
      } else if (rc != SQLITE_DONE) {
        return detail::storeError();
      }
    }
    // An address without a user gets a new user row that holds just an id and the email, so that
    // the membership and the invite have a user id to refer to. A later invite to the same address
    // finds this row and uses it again.
    if (userId.empty()) {
      userId = detail::newId();
      Statement add(tx.db(), "INSERT INTO users (id, auth_id, userspace_id, email) VALUES (?, '', '', ?)");
      TOLMARE_RETURN_IF_ERROR(add.bind(1, userId).bind(2, email).run());
    }
    // The new membership starts as pending. An insert that conflicts with an existing row is
    // skipped, so that row keeps its level and its pending flag: a full member at level 64 who is
    // invited at 96 stays a full member at 64. The invite below is recorded in either case.
    Statement member(tx.db(),
                     "INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, access_level, pending) "
                     "VALUES (?, ?, ?, 1)");
    TOLMARE_RETURN_IF_ERROR(member.bind(1, workspaceId).bind(2, userId).bind(3, level).run());

    // The inviter is the user that requireAdmin found, not the inviter name passed in, which is
    // ignored along with the workspace and project names.
    InviteObject invite{detail::newId(), inviter.id, workspaceId, userId, message};
    Statement st(tx.db(),
                 "INSERT INTO invites (id, workspace_id, inviter_id, user_id, message) VALUES (?, ?, ?, ?, ?)");
    st.bind(1, invite.id).bind(2, workspaceId).bind(3, invite.inviterId).bind(4, userId).bind(5, message);
    TOLMARE_RETURN_IF_ERROR(st.run());
    return invite;
  });
}

Status WorkspacesApi::removeMember(const std::string& workspaceId, const std::string& userId) {
  return detail::runOperation(detail::op::kRemoveWorkspaceMember, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(requireAdmin(tx, *api_, workspaceId));
    Statement st(tx.db(), "DELETE FROM workspace_members WHERE workspace_id = ? AND user_id = ?");
    TOLMARE_RETURN_IF_ERROR(st.bind(1, workspaceId).bind(2, userId).run());
    // sqlite3_changes reports on the latest completed change, so it must be read before the group
    // delete runs. Zero rows means that the user was no member.
    if (sqlite3_changes(tx.db()) == 0) return make_error_code(SyncError::not_found);
    // Out of the workspace is out of its projects.
    Statement groups(tx.db(),
                     "DELETE FROM group_members WHERE user_id = ? "
                     "AND group_id IN (SELECT id FROM groups WHERE workspace_id = ?)");
    return groups.bind(1, userId).bind(2, workspaceId).run();
  });
}

Result<std::vector<GroupObject>> GroupsApi::list(const std::string& workspaceId) {
  std::string account = api_->getAccount();
  return detail::runOperation(
      detail::op::kListGroups, Access::read, [&](Transaction& tx) -> Result<std::vector<GroupObject>> {
        TOLMARE_ASSIGN_OR_RETURN(auto user, detail::loadUser(tx, account));
        // Without this check an unknown workspace would look like one that has no groups.
        TOLMARE_ASSIGN_OR_RETURN(auto ws, firstInteger(tx, "SELECT 1 FROM workspaces WHERE id = ?", {workspaceId}));
        if (!ws) return make_error_code(SyncError::not_found);
        // A group takes the name of its project with the lowest rowid, or an empty name when it
        // has none. Groups the user does not belong to are listed too, with level 65535. The
        // parameters are numbered because ?2 comes before ?1 in the text.
        Statement st(
            tx.db(),
            "SELECT g.id, coalesce((SELECT name FROM projects WHERE group_id = g.id ORDER BY rowid LIMIT 1), ''), "
            "coalesce((SELECT access_level FROM group_members WHERE group_id = g.id AND user_id = ?2), 65535) "
            "FROM groups AS g WHERE g.workspace_id = ?1 ORDER BY g.rowid");
        st.bind(1, workspaceId).bind(2, user.id);
        std::vector<GroupObject> out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.text(1), "project", st.integer(2)});
        if (rc != SQLITE_DONE) return detail::storeError();
        return out;
      });
}

Status GroupsApi::addMember(const std::string& workspaceId, const std::string& groupId, const std::string& userId,
                            int64_t level) {
  return detail::runOperation(detail::op::kAddGroupMember, Access::write, [&](Transaction& tx) -> Status {
    if (!validLevel(level)) return make_error_code(SyncError::invalid_argument);
    TOLMARE_RETURN_IF_ERROR(requireAdmin(tx, *api_, workspaceId));
    TOLMARE_RETURN_IF_ERROR(requireGroup(tx, workspaceId, groupId));
    // Only someone who already has a row in the workspace can join one of its groups. The pending
    // flag is not looked at, so an invited user can be added before accepting.
    TOLMARE_ASSIGN_OR_RETURN(auto member,
                             firstInteger(tx, "SELECT 1 FROM workspace_members WHERE workspace_id = ? AND user_id = ?",
                                          {workspaceId, userId}));
    if (!member) return make_error_code(SyncError::not_found);
    // Adding a member again changes the level instead of failing: a call with 64 and then one with
    // 96 leave a single row at 96.
    Statement st(tx.db(),
                 "INSERT INTO group_members (group_id, user_id, access_level) VALUES (?, ?, ?) "
                 "ON CONFLICT (group_id, user_id) DO UPDATE SET access_level = excluded.access_level");
    return st.bind(1, groupId).bind(2, userId).bind(3, level).run();
  });
}

Status GroupsApi::removeMember(const std::string& workspaceId, const std::string& groupId, const std::string& userId) {
  return detail::runOperation(detail::op::kRemoveGroupMember, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(requireAdmin(tx, *api_, workspaceId));
    TOLMARE_RETURN_IF_ERROR(requireGroup(tx, workspaceId, groupId));
    // Only the group row goes; the user stays in the workspace and in its other groups.
    // WorkspacesApi::removeMember is the one that clears both.
    Statement st(tx.db(), "DELETE FROM group_members WHERE group_id = ? AND user_id = ?");
    TOLMARE_RETURN_IF_ERROR(st.bind(1, groupId).bind(2, userId).run());
    // Removing someone who is not in the group is reported as not_found, not as success.
    if (sqlite3_changes(tx.db()) == 0) return make_error_code(SyncError::not_found);
    return outcome::success();
  });
}

}  // namespace qvsync
