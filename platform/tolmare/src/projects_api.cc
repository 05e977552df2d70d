/*
 * Keeps project records in the database in step with the marker files in their folders. Methods
 * that take a workspace id first check that the account is a member and, for a single project,
 * load it within that workspace; the path lookups work without an account. Writing methods do
 * their database work and marker changes inside one write transaction, with the marker last, so
 * that an error from it is returned before the transaction ends. The account name is fetched from
 * the shared Api before the transaction starts.
 */
#include "tolmare/projects_api.h"

#include "operation_names.h"
#include "paths.h"
#include "store.h"
#include "store_records.h"

#include <nlohmann/json.hpp>

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Statement;
using detail::Transaction;

ProjectsApi::ProjectsApi(std::shared_ptr<Api> api) : api_(std::move(api)) {}

namespace {

// The absolute, normal path of a folder that must exist.
Result<fs::path> existingFolder(const Url& url) {
  TOLMARE_ASSIGN_OR_RETURN(auto path, detail::normalPath(url.path));
  std::error_code ec;
  auto status = fs::status(path, ec);
  // The existence test comes first so that a missing folder is not reported as not_a_folder.
  if (!fs::exists(status)) return make_error_code(SyncError::not_found);
  if (!fs::is_directory(status)) return make_error_code(SyncError::not_a_folder);
  return path;
}

Status addGroupMember(Transaction& tx, const std::string& groupId, const std::string& userId, int64_t level) {
  // A user already in the group keeps the level they have; the new one is dropped without an
  // error.
  Statement st(tx.db(),
               "INSERT INTO group_members (group_id, user_id, access_level) VALUES (?, ?, ?) "
               "ON CONFLICT (group_id, user_id) DO NOTHING");
  st.bind(1, groupId).bind(2, userId).bind(3, level);
  return st.run();
}

constexpr int64_t kOwnerLevel = 0;

}  // namespace

Result<ProjectObject> ProjectsApi::createProject(const std::optional<Url>& path, const std::string& name,
                                                 const std::optional<std::string>& workspaceId,
                                                 const std::optional<std::string>& invite) {
  // Passes no source and no template, so the conditions left to meet are a name and, if given, the
  // invite "team".
  return createProject(path, name, workspaceId, std::nullopt, std::nullopt, false, invite);
}

Result<ProjectObject> ProjectsApi::createProject(const std::optional<Url>& path, const std::string& name,
                                                 const std::optional<std::string>& workspaceId,
                                                 const std::optional<Url>& source,
                                                 const std::optional<TemplateInfo>& templateInfo, bool fromSource,
                                                 const std::optional<std::string>& invite) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kCreateProject));
  // An invite other than "team" is refused, as is any request for a source. A template needs a
  // path, while a project without one may be created without a path.
  if (name.empty() || (invite && *invite != "team") || source || fromSource || (templateInfo && !path))
    return make_error_code(SyncError::invalid_argument);
  std::optional<fs::path> root;
  if (path) {
    TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path->path));
    root = normal;
    // Refused places are turned away before the disk or the database is touched.
    TOLMARE_RETURN_IF_ERROR(detail::checkProjectRoot(*root));
    std::error_code ec;
    // A root that does not exist yet is accepted; it is made at the end.
    if (fs::exists(*root, ec) && !fs::is_directory(*root, ec)) return make_error_code(SyncError::not_a_folder);
    // Tests for the bare file and not hasProjectMarker, so a marker that would be skipped when
    // reading still blocks creation and is not overwritten.
    if (fs::exists(detail::projectMarker(*root), ec)) return make_error_code(SyncError::already_exists);
  }
  std::string account = api_->getAccount();
  return detail::inTransaction(Access::write, [&](Transaction& tx) -> Result<ProjectObject> {
    auto user = detail::loadUser(tx, account);
    // Whatever the reason the user could not be loaded, the caller sees not_authenticated.
    if (!user) return make_error_code(SyncError::not_authenticated);
    ProjectObject p;
    p.id = detail::newId();
    // Without a workspace the project goes into the user's own userspace; membership is checked
    // for either.
    p.workspaceId = workspaceId ? *workspaceId : user.value().userspaceId;
    TOLMARE_ASSIGN_OR_RETURN(auto creator, detail::requireMember(tx, account, p.workspaceId));
    p.name = name;
    // Made here because the group, its members and the project row all name it.
    p.groupId = detail::newId();
    p.createdAt = detail::nowSeconds();
    if (root) p.path = root->string();
    if (templateInfo) p.templateType = templateInfo->type;

    Statement group(tx.db(), "INSERT INTO groups (id, workspace_id) VALUES (?, ?)");
    group.bind(1, p.groupId).bind(2, p.workspaceId);
    TOLMARE_RETURN_IF_ERROR(group.run());
    // Must come before the team is added. The creator is a workspace member too, and the later
    // insert skips users already present, so the creator keeps level 0 instead of the workspace
    // level.
    TOLMARE_RETURN_IF_ERROR(addGroupMember(tx, p.groupId, creator.id, kOwnerLevel));
    if (invite) {
      // Copies the members as they are now, each with their workspace level; people who join the
      // workspace later are not added by this.
      Statement team(tx.db(),
                     "INSERT INTO group_members (group_id, user_id, access_level) "
                     "SELECT ?, user_id, access_level FROM workspace_members WHERE workspace_id = ? "
                     "ORDER BY rowid ON CONFLICT (group_id, user_id) DO NOTHING");
      team.bind(1, p.groupId).bind(2, p.workspaceId);
      TOLMARE_RETURN_IF_ERROR(team.run());
    }
    Statement st(tx.db(),
                 "INSERT INTO projects (id, workspace_id, group_id, name, path, created_at, template_type) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, p.id)
        .bind(2, p.workspaceId)
        .bind(3, p.groupId)
        .bind(4, p.name)
        .bindOptional(5, p.path)
        .bind(6, p.createdAt);
    // Left unbound without a template, which SQLite stores as NULL.
    if (p.templateType) st.bind(7, static_cast<int64_t>(*p.templateType));
    // Stepped directly so that the extended error code can be read before another call on the
    // connection replaces it.
    if (st.step() != SQLITE_DONE) {
      // The one constraint a caller can break: another project's folder.
      return sqlite3_extended_errcode(tx.db()) == SQLITE_CONSTRAINT_UNIQUE ? make_error_code(SyncError::already_exists)
                                                                           : detail::storeError();
    }
    // Last, so that a failed marker leaves no record behind.
    if (root) {
      std::error_code ec;
      // The error is not looked at here: writeProjectMarker makes the same folders again and
      // reports a failure.
      fs::create_directories(*root, ec);
      TOLMARE_RETURN_IF_ERROR(detail::writeProjectMarker(*root, {p.id, p.workspaceId}));
    }
    return p;
  });
}

Status ProjectsApi::deleteProject(const std::string& projectId, const std::optional<Url>&,
                                  const std::string& workspaceId) {
  std::string account = api_->getAccount();
  return detail::runOperation(detail::op::kDeleteProject, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(detail::requireMember(tx, account, workspaceId));
    // Loaded before the delete, since the group id and the path are needed after the row is gone.
    // It also ties the id to the workspace, which the delete by id alone does not check.
    TOLMARE_ASSIGN_OR_RETURN(auto project, detail::loadProject(tx, projectId, workspaceId));
    Statement st(tx.db(), "DELETE FROM projects WHERE id = ?");
    st.bind(1, projectId);
    TOLMARE_RETURN_IF_ERROR(st.run());
    Statement group(tx.db(), "DELETE FROM groups WHERE id = ?");
    group.bind(1, project.groupId);
    TOLMARE_RETURN_IF_ERROR(group.run());
    // The marker goes only when it still names this project.
    if (project.path) {
      fs::path root(*project.path);
      auto marker = detail::readProjectMarker(root);
      // The folder may have been given to another project since, for instance by createProjectFile
      // with `force`; that project's marker must stay.
      if (marker && marker.value().projectId == projectId) {
        std::error_code ec;
        // A marker that cannot be removed does not fail the call, and the record is still deleted.
        fs::remove(detail::projectMarker(root), ec);
        fs::remove(root / detail::kProjectMarkerDir, ec);  // only when empty
      }
    }
    return outcome::success();
  });
}

Result<std::vector<ProjectObject>> ProjectsApi::listProjects(const std::string& workspaceId, bool archivedOnly) {
  std::string account = api_->getAccount();
  return detail::runOperation(
      detail::op::kListProjects, Access::read, [&](Transaction& tx) -> Result<std::vector<ProjectObject>> {
        TOLMARE_RETURN_IF_ERROR(detail::requireMember(tx, account, workspaceId));
        Statement st(
            tx.db(),
            std::string("SELECT ") + detail::kProjectColumns +
                " FROM projects WHERE workspace_id = ? AND (? = 0 OR archived = 1) ORDER BY created_at, rowid");
        // With false the first half of the condition is 0 = 0 and archived projects are listed
        // along with the others; with true it is 1 = 0 and only archived ones remain. Projects
        // made in the same second keep their row order.
        st.bind(1, workspaceId).bind(2, int64_t{archivedOnly ? 1 : 0});
        std::vector<ProjectObject> out;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) out.push_back(detail::readProject(st));
        if (rc != SQLITE_DONE) return detail::storeError();
        return out;
      });
}

Status ProjectsApi::createProjectFile(const std::string& projectId, const std::string& workspaceId, const Url& path,
                                      const std::optional<std::string>&, bool force) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kCreateProjectFile));
  // Unlike createProject, this needs the folder to exist already.
  TOLMARE_ASSIGN_OR_RETURN(auto root, existingFolder(path));
  TOLMARE_RETURN_IF_ERROR(detail::checkProjectRoot(root));
  std::string account = api_->getAccount();
  return detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(detail::requireMember(tx, account, workspaceId));
    // Only success matters here: the project must be in this workspace, because the update below
    // selects by id alone.
    TOLMARE_RETURN_IF_ERROR(detail::loadProject(tx, projectId, workspaceId));
    std::error_code ec;
    // `force` allows an existing marker to be replaced, but not the path of another project's
    // record, which still ends in already_exists below.
    if (!force && fs::exists(detail::projectMarker(root), ec)) return make_error_code(SyncError::already_exists);
    Statement st(tx.db(), "UPDATE projects SET path = ? WHERE id = ?");
    st.bind(1, root.string()).bind(2, projectId);
    if (st.step() != SQLITE_DONE)
      return sqlite3_extended_errcode(tx.db()) == SQLITE_CONSTRAINT_UNIQUE ? make_error_code(SyncError::already_exists)
                                                                           : detail::storeError();
    // Follows the update so that a folder the database refuses gets no marker.
    return detail::writeProjectMarker(root, {projectId, workspaceId});
  });
}

Result<bool> ProjectsApi::isProject(const Url& path, bool recursive) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kIsProject));
  TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path.path));
  // Answers from the disk alone, without the database. The marker's contents are not read, so one
  // that holds no valid ids still counts.
  if (!recursive) return detail::hasProjectMarker(normal);
  // Includes the folder itself. A path in no project is the answer false and not an error.
  return detail::findProjectRoot(normal).has_value();
}

Result<ProjectObject> ProjectsApi::getProjectForPath(const Url& path) {
  TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path.path));
  return detail::runOperation(detail::op::kGetProjectForPath, Access::read,
                              [&](Transaction& tx) -> Result<ProjectObject> {
                                TOLMARE_ASSIGN_OR_RETURN(auto located, detail::locate(tx, normal));
                                // `located` is local to this call, so its project can be moved
                                // out.
                                return std::move(located.project);
                              });
}

Result<std::optional<ProjectObject>> ProjectsApi::getProjectByPath(const std::string& path) {
  auto project = getProjectForPath(Url{path, 1});
  if (project) return std::optional<ProjectObject>(std::move(project).value());
  // Only this error becomes an empty answer. Others are passed on, not_found among them, so a
  // caller can tell "no project here" from a lookup that failed.
  if (project.error() == SyncError::path_in_no_project) return std::optional<ProjectObject>();
  return project.error();
}

Result<ProjectObject> ProjectsApi::getProject(const std::string& projectId, const std::string& workspaceId) {
  std::string account = api_->getAccount();
  return detail::runOperation(detail::op::kGetProject, Access::read, [&](Transaction& tx) -> Result<ProjectObject> {
    // Checked ahead of the load, so someone outside the workspace gets the membership error
    // whether or not the project exists.
    TOLMARE_RETURN_IF_ERROR(detail::requireMember(tx, account, workspaceId));
    return detail::loadProject(tx, projectId, workspaceId);
  });
}

Result<ProjectObject> ProjectsApi::setProjectMetadata(const std::string& projectId,
                                                      const std::unordered_map<std::string, std::string>& metadata,
                                                      const std::string& workspaceId) {
  std::string account = api_->getAccount();
  return detail::runOperation(detail::op::kSetProjectMetadata, Access::write,
                              [&](Transaction& tx) -> Result<ProjectObject> {
                                TOLMARE_RETURN_IF_ERROR(detail::requireMember(tx, account, workspaceId));
                                TOLMARE_ASSIGN_OR_RETURN(auto project, detail::loadProject(tx, projectId, workspaceId));
                                // Replaces the stored metadata as a whole: keys missing from the
                                // new map are gone afterwards, and an empty map is stored as "{}".
                                Statement st(tx.db(), "UPDATE projects SET metadata = ? WHERE id = ?");
                                st.bind(1, nlohmann::json(metadata).dump()).bind(2, projectId);
                                TOLMARE_RETURN_IF_ERROR(st.run());
                                // The project was loaded before the update and still holds the old
                                // map; setting it here saves a second read.
                                project.metadata = metadata;
                                return project;
                              });
}

}  // namespace qvsync
