#pragma once
// WorkspacesApi and GroupsApi: the members of a workspace, and of a group
// (a project's members are those of the project's group).

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <memory>
#include <string>
#include <vector>

namespace qvsync {

class WorkspacesApi {
 public:
  explicit WorkspacesApi(std::shared_ptr<Api> api);
  // Members in the order they joined, pending invitations included.
  // not_found for an unknown workspace.
  Result<std::vector<WorkspaceMember>> listMembers(const std::string& workspaceId);

 private:
  std::shared_ptr<Api> api_;
};

class GroupsApi {
 public:
  explicit GroupsApi(std::shared_ptr<Api> api);
  // Members in the order they joined. not_found unless the workspace has
  // the group.
  Result<std::vector<GroupMember>> listMembers(const std::string& workspaceId, const std::string& groupId);

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
