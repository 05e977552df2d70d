#pragma once
// ProjectsApi: projects of the workspaces the handle's account works in.
//
// A project is a folder on this machine with the hidden marker
// `.qv/project.json` naming the project and its workspace, and a record in
// the library's store. Paths are made absolute and lexically normal first
// (see the README); an empty path or one holding a NUL is invalid_argument.
//
// Every operation that names a workspace (all but the lookups by path) needs
// the handle's account to belong to it, as the cloud service would: the
// workspace's owner, or a member whose invitation was accepted and whose
// level is not NoAccess. Otherwise it fails with not_authenticated (no
// account, or one the store does not know) or permission_denied, and
// changes nothing; an unknown workspace is not_found.
//
// The root folder, the library's home and the folders above it are never a
// project's folder (createProject, createProjectFile): a marker there would
// put every path below it into the project.

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvsync {

// What makes a new project a template.
struct TemplateInfo {
  TemplateType type = TemplateType::Project;
};

class ProjectsApi {
 public:
  explicit ProjectsApi(std::shared_ptr<Api> api);

  // A new project named `name` in `workspaceId`, else in the account's own
  // workspace (not_authenticated without an account). With a path, the
  // folder is created when missing and gets its marker (not_a_folder when
  // the path is a file, already_exists when it holds a project). The
  // project gets a group of its own holding the account's user as owner;
  // `invite` "team" adds every member of the workspace to it as well (any
  // other text: invalid_argument). Errors: invalid_argument for an empty
  // name, not_found for an unknown workspace.
  Result<ProjectObject> createProject(const std::optional<Url>& path, const std::string& name,
                                      const std::optional<std::string>& workspaceId,
                                      const std::optional<std::string>& invite);

  // The full form. With `templateInfo` the project is a template of that type;
  // a template needs a path (invalid_argument otherwise). `source` and
  // `fromSource` would create the project from another one on the server,
  // which this library does not keep: a present `source` or a true
  // `fromSource` is invalid_argument.
  Result<ProjectObject> createProject(const std::optional<Url>& path, const std::string& name,
                                      const std::optional<std::string>& workspaceId, const std::optional<Url>& source,
                                      const std::optional<TemplateInfo>& templateInfo, bool fromSource,
                                      const std::optional<std::string>& invite);

  // Removes the project's record, with everything the store keeps of it,
  // and its marker; the folder and its files stay. not_found when the
  // workspace has no such project.
  Status deleteProject(const std::string& projectId, const std::optional<Url>& path, const std::string& workspaceId);

  // Projects of the workspace in the order they were created, archived ones
  // included; with `archivedOnly` just the archived ones.
  Result<std::vector<ProjectObject>> listProjects(const std::string& workspaceId, bool archivedOnly);

  // Writes the marker of a known project into the folder at `path` (which
  // must exist: not_found, not_a_folder) and records that folder as the
  // project's path. An existing marker is replaced only with `force`
  // (already_exists otherwise). `name` is not used by this library.
  Status createProjectFile(const std::string& projectId, const std::string& workspaceId, const Url& path,
                           const std::optional<std::string>& name, bool force);

  // Whether the folder at `path` is a project's root; with `recursive`,
  // also whether it lies anywhere inside a project.
  Result<bool> isProject(const Url& path, bool recursive);

  // The project the file or folder at `path` belongs to: the nearest marker
  // at or above it (path_in_no_project when there is none; not_found when
  // the marker names a project the store does not know).
  Result<ProjectObject> getProjectForPath(const Url& path);
  // As getProjectForPath, with a path in no project as nothing instead of
  // an error.
  Result<std::optional<ProjectObject>> getProjectByPath(const std::string& path);

  // not_found unless the workspace has the project.
  Result<ProjectObject> getProject(const std::string& projectId, const std::string& workspaceId);

  // Replaces the project's metadata; returns the project as stored.
  Result<ProjectObject> setProjectMetadata(const std::string& projectId,
                                           const std::unordered_map<std::string, std::string>& metadata,
                                           const std::string& workspaceId);

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
