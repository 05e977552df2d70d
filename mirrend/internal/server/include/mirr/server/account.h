#pragma once
// AccountService and the workspace and group services of the local API.
//
// The handlers are thin: each reads the caller's session, refuses backend
// work while the session is offline, checks its one required parameter, and
// makes one call to the account REST client, the typed backend calls or the
// session cache. Backend and cache errors are answered unchanged.

#include "mirr/cache/cache.h"
#include "mirr/pb/frame.h"
#include "mirr/server/handler.h"

#include <mutex>
#include <string>
#include <string_view>

namespace mirr::server {

// Whether the peer text of a call ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000")
// names a loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into
// IPv6. Anything else, a unix socket or an unreadable text included, is not.
bool IsLoopbackPeer(std::string_view peer);

class AccountServer : public Framed<pb::UnimplementedAccountServiceServer> {
 public:
  // `cache` must outlive the server.
  explicit AccountServer(cache::BackendCache& cache) : cache_(cache) {}

  // The daemon's listen address, written to the info file by SetAuthToken;
  // known only once the server listens.
  void SetServerAddress(std::string address);

  grpc::Status SetAuthToken(grpc::ServerContext* context, const mirrend::SetAuthTokenRequest* request,
                            mirrend::SetAuthTokenResponse* response) override;
  grpc::Status GetAccess(grpc::ServerContext* context, const mirrend::GetAccountAccessRequest* request,
                         mirrend::GetAccountAccessResponse* response) override;
  grpc::Status GetUser(grpc::ServerContext* context, const mirrend::GetAccountUserRequest* request,
                       mirrend::GetAccountUserResponse* response) override;
  // Serves loopback peers only (PERMISSION_DENIED otherwise) and reads no
  // session: it hands out every registered session's token.
  grpc::Status GetAuthenticatedUsers(grpc::ServerContext* context, const mirrend::GetAuthenticatedUsersRequest* request,
                                     mirrend::GetAuthenticatedUsersResponse* response) override;
  grpc::Status UpdateUserProfile(grpc::ServerContext* context, const mirrend::UpdateUserProfileRequest* request,
                                 mirrend::UpdateUserProfileResponse* response) override;
  grpc::Status UpdateUserAvatar(grpc::ServerContext* context, const mirrend::UpdateUserAvatarRequest* request,
                                mirrend::UpdateUserAvatarResponse* response) override;
  grpc::Status DeleteAccount(grpc::ServerContext* context, const mirrend::DeleteAccountRequest* request,
                             mirrend::DeleteAccountResponse* response) override;
  grpc::Status ListInvites(grpc::ServerContext* context, const mirrend::ListAccountInvitesRequest* request,
                           mirrend::ListAccountInvitesResponse* response) override;
  grpc::Status AcceptInvite(grpc::ServerContext* context, const mirrend::AcceptInviteRequest* request,
                            mirrend::AcceptInviteResponse* response) override;
  grpc::Status RejectInvite(grpc::ServerContext* context, const mirrend::RejectInviteRequest* request,
                            mirrend::RejectInviteResponse* response) override;
  grpc::Status SubscribeNewsletter(grpc::ServerContext* context, const mirrend::SubscribeNewsletterRequest* request,
                                   mirrend::SubscribeNewsletterResponse* response) override;
  grpc::Status ListSystemMessages(grpc::ServerContext* context, const core::ListAccountSystemMessagesRequest* request,
                                  core::ListAccountSystemMessagesResponse* response) override;
  grpc::Status MarkSystemMessage(grpc::ServerContext* context, const core::MarkSystemMessageRequest* request,
                                 core::MarkSystemMessageResponse* response) override;
  grpc::Status GetSettings(grpc::ServerContext* context, const core::GetAccountSettingsRequest* request,
                           core::GetAccountSettingsResponse* response) override;
  grpc::Status UpdateSettings(grpc::ServerContext* context, const core::UpdateAccountSettingsRequest* request,
                              core::UpdateAccountSettingsResponse* response) override;

 private:
  std::string ServerAddress() const;

  cache::BackendCache& cache_;
  mutable std::mutex mu_;
  std::string server_address_;
};

// Every method but GetAccess, which the base answers UNIMPLEMENTED.
class WorkspaceServer : public Framed<pb::UnimplementedWorkspaceServiceServer> {
 public:
  explicit WorkspaceServer(cache::BackendCache& cache) : cache_(cache) {}

  grpc::Status List(grpc::ServerContext* context, const core::ListWorkspacesRequest* request,
                    core::ListWorkspacesResponse* response) override;
  grpc::Status Create(grpc::ServerContext* context, const core::CreateWorkspaceRequest* request,
                      core::CreateWorkspaceResponse* response) override;
  grpc::Status Get(grpc::ServerContext* context, const core::GetWorkspaceRequest* request,
                   core::GetWorkspaceResponse* response) override;
  grpc::Status Delete(grpc::ServerContext* context, const core::DeleteWorkspaceRequest* request,
                      core::DeleteWorkspaceResponse* response) override;
  grpc::Status SetName(grpc::ServerContext* context, const core::SetWorkspaceNameRequest* request,
                       core::SetWorkspaceNameResponse* response) override;
  grpc::Status ListMembers(grpc::ServerContext* context, const core::ListWorkspaceMembersRequest* request,
                           core::ListWorkspaceMembersResponse* response) override;
  // The four member changes drop the workspace's cached member list first,
  // whether or not the backend call then succeeds.
  grpc::Status AddMember(grpc::ServerContext* context, const core::AddWorkspaceMemberRequest* request,
                         core::AddWorkspaceMemberResponse* response) override;
  grpc::Status SetMemberLevel(grpc::ServerContext* context, const core::SetWorkspaceMemberLevelRequest* request,
                              core::SetWorkspaceMemberLevelResponse* response) override;
  grpc::Status RemoveMember(grpc::ServerContext* context, const core::RemoveWorkspaceMemberRequest* request,
                            core::RemoveWorkspaceMemberResponse* response) override;
  grpc::Status ListInvites(grpc::ServerContext* context, const core::ListWorkspaceInvitesRequest* request,
                           core::ListWorkspaceInvitesResponse* response) override;
  grpc::Status AddInvite(grpc::ServerContext* context, const core::AddWorkspaceInviteRequest* request,
                         core::AddWorkspaceInviteResponse* response) override;
  grpc::Status RemoveInvite(grpc::ServerContext* context, const core::RemoveWorkspaceInviteRequest* request,
                            core::RemoveWorkspaceInviteResponse* response) override;
  grpc::Status ListTokens(grpc::ServerContext* context, const core::ListWorkspaceTokensRequest* request,
                          core::ListWorkspaceTokensResponse* response) override;
  grpc::Status CreateToken(grpc::ServerContext* context, const core::CreateWorkspaceTokenRequest* request,
                           core::CreateWorkspaceTokenResponse* response) override;
  grpc::Status RevokeToken(grpc::ServerContext* context, const core::RevokeWorkspaceTokenRequest* request,
                           core::RevokeWorkspaceTokenResponse* response) override;

 private:
  cache::BackendCache& cache_;
};

// Every method but SetMemberLevel, which the base answers UNIMPLEMENTED.
class WorkspaceGroupServer : public Framed<pb::UnimplementedWorkspaceGroupServiceServer> {
 public:
  explicit WorkspaceGroupServer(cache::BackendCache& cache) : cache_(cache) {}

  // Fills an empty group id with a new random UUID; a request without a
  // group is refused with INVALID_ARGUMENT "missing parameter: group".
  grpc::Status Create(grpc::ServerContext* context, const core::CreateGroupRequest* request,
                      core::CreateGroupResponse* response) override;
  grpc::Status List(grpc::ServerContext* context, const core::ListGroupsRequest* request,
                    core::ListGroupsResponse* response) override;
  grpc::Status ListAll(grpc::ServerContext* context, const core::ListAllGroupsRequest* request,
                       core::ListAllGroupsResponse* response) override;
  grpc::Status Get(grpc::ServerContext* context, const core::GetGroupRequest* request,
                   core::GetGroupResponse* response) override;
  grpc::Status Delete(grpc::ServerContext* context, const core::DeleteGroupRequest* request,
                      core::DeleteGroupResponse* response) override;
  grpc::Status ChangeKind(grpc::ServerContext* context, const core::ChangeGroupKindRequest* request,
                          core::ChangeGroupKindResponse* response) override;
  grpc::Status ListMembers(grpc::ServerContext* context, const core::ListGroupMembersRequest* request,
                           core::ListGroupMembersResponse* response) override;
  grpc::Status AddMember(grpc::ServerContext* context, const core::AddGroupMemberRequest* request,
                         core::AddGroupMemberResponse* response) override;
  grpc::Status RemoveMember(grpc::ServerContext* context, const core::RemoveGroupMemberRequest* request,
                            core::RemoveGroupMemberResponse* response) override;

 private:
  cache::BackendCache& cache_;
};

}  // namespace mirr::server
