/*
 * Holds one workspace and an optional project; workspace changes go to both the task and the
 * attribute service, the project to the attribute service alone.
 */
#include "public_api.h"

#include "sync_exception.h"
#include "tolmare/account_api.h"

namespace qvsync {

PyPublicApi::PyPublicApi(std::shared_ptr<PyApi> api, const std::optional<ProjectObject>& project) {
  if (project) {
    project_ = project;
    workspaceId_ = project->workspaceId;
  }
  // The project's workspace is stored above first; otherwise getWorkspaceId() would ask for the
  // user's userspace instead.
  tasks_ = std::make_shared<python::TaskApi>(api, getWorkspaceId());
  attributes_ = std::make_shared<python::AttributesApi>(std::move(api), getWorkspaceId());
  if (project) attributes_->setProject(project);
}

std::string PyPublicApi::getWorkspaceId() const {
  if (workspaceId_) return *workspaceId_;
  auto user = AccountApi(PyApi::instance()).getUser(true);
  if (!user) throw SyncException("Could not get user");
  return user.value().userspaceId;
}

void PyPublicApi::setWorkspaceId(const std::string& workspaceId) {
  workspaceId_ = workspaceId;
  tasks_->setWorkspaceId(workspaceId);
  attributes_->setWorkspaceId(workspaceId);
}

void PyPublicApi::setProject(const std::optional<ProjectObject>& project) {
  project_ = project;
  // Clearing the project keeps the last workspace; only a given project moves both services to its
  // own.
  if (project) {
    workspaceId_ = project->workspaceId;
    tasks_->setWorkspaceId(project->workspaceId);
    attributes_->setWorkspaceId(project->workspaceId);
  }
  attributes_->setProject(project);
}

}  // namespace qvsync
