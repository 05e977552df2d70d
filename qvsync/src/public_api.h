#pragma once
// PyPublicApi: the `Api` object of scripts. One workspace, optionally one
// project, and the tasks and attributes objects working in them.

#include "attributes_api.h"
#include "py_api.h"
#include "task_api.h"
#include "tolmare/records.h"

#include <memory>
#include <optional>
#include <string>

namespace qvsync {

class PyPublicApi {
 public:
  // With a project, the object works in the project's workspace; without
  // one, in the account's own workspace, looked up whenever it is needed.
  // Throws SyncException "Could not get user" when that lookup fails.
  PyPublicApi(std::shared_ptr<PyApi> api, const std::optional<ProjectObject>& project);

  // The workspace set by a project or setWorkspaceId, else the account's own
  // workspace, asked for anew on every call.
  std::string getWorkspaceId() const;
  void setWorkspaceId(const std::string& workspaceId);
  // Clearing the project keeps the workspace.
  void setProject(const std::optional<ProjectObject>& project);
  std::optional<ProjectObject> getProject() const { return project_; }

  const std::shared_ptr<python::TaskApi>& tasks() const { return tasks_; }
  const std::shared_ptr<python::AttributesApi>& attributes() const { return attributes_; }

 private:
  std::shared_ptr<python::TaskApi> tasks_;
  std::shared_ptr<python::AttributesApi> attributes_;
  std::optional<std::string> workspaceId_;
  std::optional<ProjectObject> project_;
};

}  // namespace qvsync
