#pragma once
// python::TaskApi: tasks and task lists of one workspace, the `Tasks` object
// of an `Api`. It holds the workspace it works in; the `Api` object that owns
// it keeps that in step with its own.

#include <string>

namespace python {

class TaskApi {
 public:
  explicit TaskApi(std::string workspaceId) : workspaceId_(std::move(workspaceId)) {}

  void setWorkspaceId(const std::string& workspaceId) { workspaceId_ = workspaceId; }
  const std::string& workspaceId() const { return workspaceId_; }

 private:
  std::string workspaceId_;
};

}  // namespace python
