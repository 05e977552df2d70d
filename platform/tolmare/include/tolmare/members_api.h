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

// A workspace of the current user, with the user's level in it (library
// scale: 0 owner, 32 admin, 64 writer, 96 reader, 65535 no access).
struct WorkspaceObject {
  std::string id;
  std::string name;
  std::string ownerId;
  int64_t accessLevel = 65535;
};

// A group of a workspace (each project has one), with the current user's
// level in it (65535 when the user is no member).
struct GroupObject {
  std::string id;
  std::string name;  // the name of the group's project
  std::string kind;  // "project"
  int64_t accessLevel = 65535;
};

// An invitation into a workspace.
struct InviteObject {
  std::string id;
  std::string inviterId;
  std::string workspaceId;
  std::string userId;  // the invited user, made for the address when unknown
  std::string message;
};

// Changing members needs the current user to be owner or admin of the
// workspace: permission_denied otherwise, not_authenticated without an
// account. Levels passed in must be one of the five of the scale
// (invalid_argument otherwise).
class WorkspacesApi {
 public:
  explicit WorkspacesApi(std::shared_ptr<Api> api);
  // Members in the order they joined, pending invitations included.
  // not_found for an unknown workspace.
  Result<std::vector<WorkspaceMember>> listMembers(const std::string& workspaceId);
  // The workspaces the current user is a member of (pending invitations not
  // counted), in the order they were made.
  Result<std::vector<WorkspaceObject>> list();
  // Invites `email` into the workspace with `level`: a pending member, made
  // a user first when the address is unknown (invalid_argument for an
  // address without "@"). An address that is already a member keeps its
  // membership; the invitation is recorded either way. `inviterName`,
  // `workspaceName` and `projectName` are texts of the invitation mail.
  Result<InviteObject> addInvite(const std::string& workspaceId, const std::string& email, int64_t level,
                                 const std::string& message, const std::string& inviterName,
                                 const std::string& workspaceName, const std::string& projectName);
  // Removes the user from the workspace and from every group of it;
  // not_found unless the user is a member.
  Status removeMember(const std::string& workspaceId, const std::string& userId);

 private:
  std::shared_ptr<Api> api_;
};

class GroupsApi {
 public:
  explicit GroupsApi(std::shared_ptr<Api> api);
  // Members in the order they joined. not_found unless the workspace has
  // the group.
  Result<std::vector<GroupMember>> listMembers(const std::string& workspaceId, const std::string& groupId);
  // The groups of the workspace, in the order they were made.
  Result<std::vector<GroupObject>> list(const std::string& workspaceId);
  // Adds the user to the group with `level`, or sets the level of a member.
  // The user must be a member of the workspace (pending counts): not_found
  // otherwise.
  Status addMember(const std::string& workspaceId, const std::string& groupId, const std::string& userId,
                   int64_t level);
  // not_found unless the user is a member of the group.
  Status removeMember(const std::string& workspaceId, const std::string& groupId, const std::string& userId);

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
