#include "tolmare/testing/control.h"

#include "store.h"

#include <nlohmann/json.hpp>

namespace qvsync::control {
namespace {

using detail::Statement;
using detail::Store;
using detail::storeError;

Status done(Statement& st) {
  if (st.step() != SQLITE_DONE) return storeError();
  return outcome::success();
}

}  // namespace

Result<UserObject> addUser(const std::string& email, const UserProfile& profile) {
  if (email.empty()) return make_error_code(SyncError::invalid_argument);
  auto store = Store::open();
  if (!store) return store.error();
  Store& s = store.value();
  {
    Statement st(s.db(), "SELECT 1 FROM users WHERE email = ?");
    st.bind(1, email);
    int rc = st.step();
    if (rc == SQLITE_ROW) return make_error_code(SyncError::invalid_argument);
    if (rc != SQLITE_DONE) return storeError();
  }
  UserObject user{detail::newId(), detail::newId(), detail::newId(), email, profile};

  if (auto r = s.exec("BEGIN IMMEDIATE"); !r) return r.error();
  Statement ws(s.db(), "INSERT INTO workspaces (id, name, owner_id) VALUES (?, ?, ?)");
  ws.bind(1, user.userspaceId).bind(2, email).bind(3, user.id);
  Statement us(s.db(),
               "INSERT INTO users (id, auth_id, userspace_id, email, firstname, lastname, nickname, picture) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  us.bind(1, user.id).bind(2, user.authId).bind(3, user.userspaceId).bind(4, email);
  us.bind(5, profile.firstname).bind(6, profile.lastname).bind(7, profile.nickname).bind(8, profile.picture);
  if (!done(ws) || !done(us)) {
    (void)s.exec("ROLLBACK");
    return storeError();
  }
  if (auto r = s.exec("COMMIT"); !r) return r.error();
  return user;
}

Result<std::string> addWorkspace(const std::string& name) {
  auto store = Store::open();
  if (!store) return store.error();
  std::string id = detail::newId();
  Statement st(store.value().db(), "INSERT INTO workspaces (id, name) VALUES (?, ?)");
  st.bind(1, id).bind(2, name);
  if (auto r = done(st); !r) return r.error();
  return id;
}

Result<ProjectObject> addProject(ProjectObject project) {
  auto store = Store::open();
  if (!store) return store.error();
  Store& s = store.value();
  {
    Statement st(s.db(), "SELECT 1 FROM workspaces WHERE id = ?");
    st.bind(1, project.workspaceId);
    int rc = st.step();
    if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
    if (rc != SQLITE_ROW) return storeError();
  }
  if (project.id.empty()) project.id = detail::newId();
  Statement st(s.db(),
               "INSERT INTO projects (id, workspace_id, group_id, name, path, description, metadata, archived, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, project.id).bind(2, project.workspaceId).bind(3, project.groupId).bind(4, project.name);
  st.bindOptional(5, project.path).bindOptional(6, project.description);
  st.bind(7, nlohmann::json(project.metadata).dump());
  st.bind(8, int64_t{project.archived ? 1 : 0}).bind(9, project.createdAt);
  if (auto r = done(st); !r) return r.error();
  return project;
}

Status signIn(const std::string& email, const std::string& api, const std::string& grpcApi) {
  auto store = Store::open();
  if (!store) return store.error();
  Statement st(store.value().db(),
               "INSERT INTO sign_in (slot, email, api, grpc_api) VALUES (1, ?, ?, ?) "
               "ON CONFLICT (slot) DO UPDATE SET email = excluded.email, api = excluded.api, "
               "grpc_api = excluded.grpc_api");
  st.bind(1, email).bind(2, api).bind(3, grpcApi);
  return done(st);
}

Status signOut() {
  auto store = Store::open();
  if (!store) return store.error();
  Statement st(store.value().db(), "DELETE FROM sign_in");
  return done(st);
}

Status setServerVersion(const std::string& version) {
  auto store = Store::open();
  if (!store) return store.error();
  return store.value().setSetting(detail::kServerVersionSetting, version);
}

Status setDaemonPath(const std::string& path) {
  auto store = Store::open();
  if (!store) return store.error();
  return store.value().setSetting(detail::kDaemonPathSetting, path);
}

Status failOperation(const std::string& operation, int times, SyncError code) {
  if (operation.empty() || times < 0) return make_error_code(SyncError::invalid_argument);
  auto store = Store::open();
  if (!store) return store.error();
  if (times == 0) {
    Statement st(store.value().db(), "DELETE FROM faults WHERE operation = ?");
    st.bind(1, operation);
    return done(st);
  }
  Statement st(store.value().db(),
               "INSERT INTO faults (operation, remaining, code) VALUES (?, ?, ?) "
               "ON CONFLICT (operation) DO UPDATE SET remaining = excluded.remaining, code = excluded.code");
  st.bind(1, operation).bind(2, int64_t{times}).bind(3, int64_t{static_cast<int>(code)});
  return done(st);
}

Result<int> remainingFailures(const std::string& operation) {
  auto store = Store::open();
  if (!store) return store.error();
  Statement st(store.value().db(), "SELECT remaining FROM faults WHERE operation = ?");
  st.bind(1, operation);
  int rc = st.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return storeError();
  return static_cast<int>(st.integer(0));
}

}  // namespace qvsync::control
