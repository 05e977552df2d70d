#pragma once
// python::AttributesApi: attributes of files, folders and tasks in one
// workspace and, when set, one project; the `Attributes` object of an `Api`.
// It keeps the library handle it was made with for its whole life, so it
// goes on working on that handle after the process-wide one is replaced.

#include "tolmare/api.h"
#include "tolmare/records.h"

#include <memory>
#include <optional>
#include <string>

namespace python {

class AttributesApi {
 public:
  AttributesApi(std::shared_ptr<qvsync::Api> api, std::string workspaceId)
      : workspaceId_(std::move(workspaceId)), api_(std::move(api)) {}

  void setWorkspaceId(const std::string& workspaceId) { workspaceId_ = workspaceId; }
  // A project also moves the object into the project's workspace.
  void setProject(const std::optional<qvsync::ProjectObject>& project) {
    project_ = project;
    if (project_) workspaceId_ = project_->workspaceId;
  }

  const std::string& workspaceId() const { return workspaceId_; }
  const std::optional<qvsync::ProjectObject>& project() const { return project_; }
  const std::shared_ptr<qvsync::Api>& api() const { return api_; }

 private:
  std::string workspaceId_;
  std::optional<qvsync::ProjectObject> project_;
  std::shared_ptr<qvsync::Api> api_;
};

}  // namespace python
