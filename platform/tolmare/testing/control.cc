/*
 * Puts rows straight into the library's store and reads them back, so that a test can start from a
 * known state without going through a server. Each function that touches the store does its work
 * in one `inTransaction` call, opened for writing or reading, and hands back the error of the
 * first step that fails. Paths are first made normal, then split into a project and a path
 * relative to it, and only then matched to an object id. Workspaces must be there before projects
 * are added to them. The gate, clock and timeout functions open no transaction here and only
 * forward to the library's internals.
 */
#include "tolmare/testing/control.h"

#include "gate.h"
#include "ipc_internal.h"
#include "object_registry.h"
#include "paths.h"
#include "store.h"
#include "store_records.h"

#include <nlohmann/json.hpp>

namespace qvsync::control {
namespace {

using detail::Access;
using detail::inTransaction;
using detail::Statement;
using detail::storeError;
using detail::Transaction;

// Fails with `code` when the query finds a row.
Status refuseIfFound(Transaction& tx, const char* sql, const std::string& value, SyncError code) {
  Statement st(tx.db(), sql);
  st.bind(1, value);
  int rc = st.step();
  // Any result other than a row or SQLITE_DONE is a failed read. Taking it for "no row" would let
  // the caller's insert go ahead on an answer that was never given.
  if (rc == SQLITE_ROW) return make_error_code(code);
  if (rc != SQLITE_DONE) return storeError();
  return outcome::success();
}

}  // namespace

Result<UserObject> addUser(const std::string& email, const UserProfile& profile) {
  if (email.empty()) return make_error_code(SyncError::invalid_argument);
  return inTransaction(Access::write, [&](Transaction& tx) -> Result<UserObject> {
    // The check shares the transaction with both inserts below, so it judges the same state of the
    // table that they write to.
    if (auto r = refuseIfFound(tx, "SELECT 1 FROM users WHERE email = ?", email, SyncError::invalid_argument); !r)
      return r.error();
    // The ids are made here and not by the store, because the two rows below need each other's id
    // and the caller gets all three back.
    UserObject user{detail::newId(), detail::newId(), detail::newId(), email, profile};
    // The two rows name each other: the workspace has the user as owner, and the user row has the
    // workspace as userspace. The workspace takes the e-mail as its name. If the second insert
    // fails, returning the error drops the first as well.
    Statement ws(tx.db(), "INSERT INTO workspaces (id, name, owner_id) VALUES (?, ?, ?)");
    ws.bind(1, user.userspaceId).bind(2, email).bind(3, user.id);
    TOLMARE_RETURN_IF_ERROR(ws.run());
    Statement us(tx.db(),
                 "INSERT INTO users (id, auth_id, userspace_id, email, firstname, lastname, nickname, picture) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    us.bind(1, user.id).bind(2, user.authId).bind(3, user.userspaceId).bind(4, email);
    us.bind(5, profile.firstname).bind(6, profile.lastname).bind(7, profile.nickname).bind(8, profile.picture);
    TOLMARE_RETURN_IF_ERROR(us.run());
    return user;
  });
}

Result<std::string> addWorkspace(const std::string& name) {
  return inTransaction(Access::write, [&](Transaction& tx) -> Result<std::string> {
    std::string id = detail::newId();
    // Unlike the workspace that `addUser` makes, this one names no owner, so `owner_id` takes the
    // column's default.
    Statement st(tx.db(), "INSERT INTO workspaces (id, name) VALUES (?, ?)");
    st.bind(1, id).bind(2, name);
    TOLMARE_RETURN_IF_ERROR(st.run());
    return id;
  });
}

Result<ProjectObject> addProject(ProjectObject project) {
  // Done before anything uses the path, so that the duplicate check, the stored row, the marker
  // and the returned object all carry the same spelling.
  if (project.path) {
    TOLMARE_ASSIGN_OR_RETURN(auto path, detail::normalPath(*project.path));
    project.path = path.string();
  }
  // An id given by the caller is kept, which lets a test choose a fixed one.
  if (project.id.empty()) project.id = detail::newId();
  auto stored = inTransaction(Access::write, [&](Transaction& tx) -> Result<ProjectObject> {
    Statement ws(tx.db(), "SELECT 1 FROM workspaces WHERE id = ?");
    ws.bind(1, project.workspaceId);
    int rc = ws.step();
    // Here a missing row is the failure, the reverse of `refuseIfFound`, so the step's result is
    // read by hand.
    if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
    if (rc != SQLITE_ROW) return storeError();
    if (project.path) {
      // One folder can belong to one project only. Projects without a path skip this check, and
      // any number of them can be stored.
      if (auto r = refuseIfFound(tx, "SELECT 1 FROM projects WHERE path = ?", *project.path, SyncError::already_exists);
          !r)
        return r.error();
    }
    Statement st(tx.db(),
                 "INSERT INTO projects (id, workspace_id, group_id, name, path, description, metadata, archived, "
                 "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, project.id).bind(2, project.workspaceId).bind(3, project.groupId).bind(4, project.name);
    st.bindOptional(5, project.path).bindOptional(6, project.description);
    // The metadata map is kept as JSON text in a single column.
    st.bind(7, nlohmann::json(project.metadata).dump());
    st.bind(8, int64_t{project.archived ? 1 : 0}).bind(9, project.createdAt);
    TOLMARE_RETURN_IF_ERROR(st.run());
    // The marker is written inside the transaction: when it cannot be
    // written, the project is not stored either.
    if (project.path) {
      std::error_code ec;
      // The overload with `ec` keeps a file system error from being thrown through the
      // transaction. A folder that already exists is no error.
      std::filesystem::create_directories(*project.path, ec);
      TOLMARE_RETURN_IF_ERROR(detail::writeProjectMarker(*project.path, {project.id, project.workspaceId}));
    }
    return project;
  });
  return stored;
}

Status addWorkspaceMember(const std::string& workspaceId, const std::string& userId, int accessLevel, bool pending) {
  return inTransaction(Access::write, [&](Transaction& tx) -> Status {
    Statement st(tx.db(),
                 "INSERT INTO workspace_members (workspace_id, user_id, access_level, pending) VALUES (?, ?, ?, ?)");
    // Ids and level go in as given. This function looks up neither the workspace nor the user
    // first, unlike `addProject`.
    st.bind(1, workspaceId).bind(2, userId).bind(3, int64_t{accessLevel}).bind(4, int64_t{pending ? 1 : 0});
    return st.run();
  });
}

Status addGroupMember(const std::string& workspaceId, const std::string& groupId, const std::string& userId,
                      int accessLevel) {
  return inTransaction(Access::write, [&](Transaction& tx) -> Status {
    // An existing group is left as it is, workspace included: adding members to group "g" with
    // "w1" and later with "w2" leaves "g" in "w1". The group goes in before the member row that
    // names it.
    Statement group(tx.db(), "INSERT INTO groups (id, workspace_id) VALUES (?, ?) ON CONFLICT (id) DO NOTHING");
    group.bind(1, groupId).bind(2, workspaceId);
    TOLMARE_RETURN_IF_ERROR(group.run());
    Statement st(tx.db(), "INSERT INTO group_members (group_id, user_id, access_level) VALUES (?, ?, ?)");
    st.bind(1, groupId).bind(2, userId).bind(3, int64_t{accessLevel});
    return st.run();
  });
}

namespace {

// The registered object at `path`, if any.
Result<std::optional<std::string>> objectAt(Transaction& tx, const std::string& path) {
  // Gives three kinds of answer: an error when a step fails, nothing when the path lies in no
  // project or has no object, and otherwise the object's id.
  TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path));
  TOLMARE_ASSIGN_OR_RETURN(auto place, detail::placeOf(tx, normal));
  if (!place) return std::optional<std::string>();
  return detail::findObject(tx, place->projectId, place->relative);
}

}  // namespace

Result<std::vector<std::optional<std::string>>> comments(const std::string& path) {
  return inTransaction(Access::read, [&](Transaction& tx) -> Result<std::vector<std::optional<std::string>>> {
    TOLMARE_ASSIGN_OR_RETURN(auto id, objectAt(tx, path));
    std::vector<std::optional<std::string>> out;
    // An unregistered path gives an empty list, the same as a registered one without comments.
    if (!id) return out;
    // SQL promises no order by itself; sorting by rowid gives the comments in the order they were
    // added.
    Statement st(tx.db(), "SELECT text FROM comments WHERE object_id = ? ORDER BY rowid");
    st.bind(1, *id);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.push_back(st.optionalText(0));
    // The loop stops at anything that is not a row, so only SQLITE_DONE proves that the list is
    // complete.
    if (rc != SQLITE_DONE) return storeError();
    return out;
  });
}

Result<bool> versionControlled(const std::string& path) {
  return inTransaction(Access::read, [&](Transaction& tx) -> Result<bool> {
    TOLMARE_ASSIGN_OR_RETURN(auto id, objectAt(tx, path));
    if (!id) return false;
    Statement st(tx.db(), "SELECT 1 FROM versioned_folders WHERE object_id = ?");
    st.bind(1, *id);
    int rc = st.step();
    // Tested before the answer is formed, or a failed read would look like "version control is
    // off".
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return storeError();
    return rc == SQLITE_ROW;
  });
}

Result<std::string> addLock(const std::string& path, ObjectType kind, const std::string& ownerId,
                            const std::optional<std::string>& description,
                            const std::unordered_map<std::string, std::string>& metadata) {
  return inTransaction(Access::write, [&](Transaction& tx) -> Result<std::string> {
    TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path));
    TOLMARE_ASSIGN_OR_RETURN(auto place, detail::placeOf(tx, normal));
    // A lock needs an object, and an object needs a project, so a path outside every project is an
    // error here, while `objectAt` treats it as nothing found.
    if (!place) return make_error_code(SyncError::path_in_no_project);
    // Registering in the same transaction means that a failed lock insert leaves no newly
    // registered object behind.
    TOLMARE_ASSIGN_OR_RETURN(auto object, detail::registerObject(tx, place->projectId, place->relative, kind));
    std::string id = detail::newId();
    Statement st(tx.db(), "INSERT INTO locks (id, object_id, owner_id, description, metadata) VALUES (?, ?, ?, ?, ?)");
    st.bind(1, id)
        .bind(2, object)
        .bind(3, ownerId)
        .bindOptional(4, description)
        .bind(5, nlohmann::json(metadata).dump());
    TOLMARE_RETURN_IF_ERROR(st.run());
    return id;
  });
}

Status signIn(const std::string& email, const std::string& api, const std::string& grpcApi) {
  return inTransaction(Access::write, [&](Transaction& tx) -> Status {
    // The fixed slot 1 keeps at most one account signed in: a second sign-in replaces the e-mail
    // and both endpoints of the first.
    Statement st(tx.db(),
                 "INSERT INTO sign_in (slot, email, api, grpc_api) VALUES (1, ?, ?, ?) "
                 "ON CONFLICT (slot) DO UPDATE SET email = excluded.email, api = excluded.api, "
                 "grpc_api = excluded.grpc_api");
    st.bind(1, email).bind(2, api).bind(3, grpcApi);
    return st.run();
  });
}

Status signOut() {
  // Deleting from an empty table succeeds, so signing out twice is no error.
  return inTransaction(Access::write,
                       [](Transaction& tx) -> Status { return Statement(tx.db(), "DELETE FROM sign_in").run(); });
}

Status setServerVersion(const std::string& version) {
  return inTransaction(Access::write,
                       [&](Transaction& tx) { return tx.store().setSetting(detail::kServerVersionSetting, version); });
}

Status setDaemonPath(const std::string& path) {
  return inTransaction(Access::write,
                       [&](Transaction& tx) { return tx.store().setSetting(detail::kDaemonPathSetting, path); });
}

void setClock(std::optional<int64_t> seconds) { detail::setCalendarNowForTesting(seconds); }

Status failOperation(const std::string& operation, const PlannedFailure& plan) {
  // Checked before the store is opened, so a refused plan leaves an earlier one untouched.
  if (operation.empty() || plan.times < 0 || plan.after < 0) return make_error_code(SyncError::invalid_argument);
  return inTransaction(Access::write, [&](Transaction& tx) -> Status {
    // With `times` at 0 the other members of the plan are ignored. `remainingFailures` then
    // answers 0, as for an operation that never had a plan.
    if (plan.times == 0) {
      Statement st(tx.db(), "DELETE FROM faults WHERE operation = ?");
      st.bind(1, operation);
      return st.run();
    }
    // A new plan overwrites every column and adds nothing up: 3 failures after 2 successes,
    // followed by a plan of 1 failure after 0, leaves 1 and 0. A message of the old plan goes too
    // when the new one has none.
    Statement st(tx.db(),
                 "INSERT INTO faults (operation, remaining, code, skip, message) VALUES (?, ?, ?, ?, ?) "
                 "ON CONFLICT (operation) DO UPDATE SET remaining = excluded.remaining, code = excluded.code, "
                 "skip = excluded.skip, message = excluded.message");
    st.bind(1, operation).bind(2, int64_t{plan.times}).bind(3, int64_t{static_cast<int>(plan.code)});
    st.bind(4, int64_t{plan.after}).bindOptional(5, plan.message);
    return st.run();
  });
}

Status failOperation(const std::string& operation, int times, SyncError code) {
  return failOperation(operation, PlannedFailure{times, 0, code, std::nullopt});
}

Result<int> remainingFailures(const std::string& operation) {
  return inTransaction(Access::read, [&](Transaction& tx) -> Result<int> {
    Statement st(tx.db(), "SELECT remaining FROM faults WHERE operation = ?");
    st.bind(1, operation);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return storeError();
    // Successes still to come are not counted: right after planning 2 failures after 3 successes,
    // the answer is 2.
    return static_cast<int>(st.integer(0));
  });
}

// Unlike a planned failure, a hold is not written to the store here, so other processes with the
// same home do not see it.
void holdOperation(const std::string& operation) { detail::holdGate(operation); }
void releaseOperation(const std::string& operation) { detail::releaseGate(operation); }
bool waitUntilHeld(const std::string& operation, int count, std::chrono::milliseconds limit) {
  return detail::waitAtGate(operation, count, limit);
}
void releaseAll() { detail::resetGates(); }

void setIpcTimeout(std::chrono::milliseconds timeout) { detail::setIpcTimeoutForTesting(timeout); }

}  // namespace qvsync::control
