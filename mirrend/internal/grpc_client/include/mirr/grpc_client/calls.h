#pragma once
// One plain function per backend method the daemon uses. Each names its
// service and method, takes the REST path parameters from the request's
// fields of the same names (an empty field gives an empty value) and runs
// the call through the fallback ladder of fallback.h; it adds nothing to the
// ladder's errors. Safe from any number of threads; no state of its own.
//
// Results are the whole reply, one member of it, or only the error, as each
// declaration says.

#include "mirr/session/session.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/pb/encoded.h"

#include "core/account.pb.h"
#include "core/changes.pb.h"
#include "core/documents.pb.h"
#include "core/events.pb.h"
#include "core/groups.pb.h"
#include "core/objects.pb.h"
#include "core/vfs.pb.h"
#include "core/workspaces.pb.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>
#include <vector>

namespace mirr::grpc_client {

using AnyList = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

// Unpacks each element in order. The first that does not unpack ends the
// call with "failed to unmarshal Any to Object: <cause>" (the cause kept).
srvc::base::Result<std::vector<core::Object>> ConvertAnyToObjects(const AnyList& anys);
// The same for documents: "failed to unmarshal Any to Document: <cause>".
srvc::base::Result<std::vector<core::Document>> ConvertAnyToDocuments(const AnyList& anys);

// Object search: the stream "ObjectService.SearchStream" (over gRPC, or over
// WebSocket when the ladder turns there; a WebSocket stream that restarts a
// failed gRPC stream starts from an empty list, so no object is listed
// twice). When the streaming stage fails in any way, its results are dropped
// and the unary "ObjectService.Search" of the same fields answers instead.
srvc::base::Result<std::vector<core::Object>> SearchObjects(const srvc::base::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::SearchStreamObjectsRequest& request);
// The same search with the objects kept in their encoded form, for a long
// list that is walked once.
srvc::base::Result<srvc::pb::EncodedList<core::Object>> SearchEncodedObjects(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::SearchStreamObjectsRequest& request);
// Document search: the same with "DocumentService.SearchStream" and
// "DocumentService.Search", except that document streams have no WebSocket
// form: wherever the ladder would turn to WebSocket, the unary search runs.
srvc::base::Result<std::vector<core::Document>> SearchDocuments(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::SearchStreamDocumentsRequest& request);

// Unary calls (service and method as named; path parameters from the
// request's "workspace_id", "group_id", "user_id", "invite_id", "name" and
// "msg_id" where the route has them).
srvc::base::Result<core::ListAccountSystemMessagesResponse> ListAccountSystemMessages(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListAccountSystemMessagesRequest& request);
srvc::base::Result<core::MarkSystemMessageResponse> MarkSystemMessage(const srvc::base::ContextPtr& ctx,
                                                                      const session::Session& session,
                                                                      const core::MarkSystemMessageRequest& request);
srvc::base::Result<core::GetAccountSettingsResponse> GetSettings(const srvc::base::ContextPtr& ctx,
                                                                 const session::Session& session,
                                                                 const core::GetAccountSettingsRequest& request);
srvc::base::Result<core::UpdateAccountSettingsResponse> UpdateSettings(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::UpdateAccountSettingsRequest& request);
srvc::base::Result<core::ListActiveSessionsResponse> ListActiveSessions(const srvc::base::ContextPtr& ctx,
                                                                        const session::Session& session,
                                                                        const core::ListActiveSessionsRequest& request);
srvc::base::Result<std::vector<std::string>> ListDocumentRepos(const srvc::base::ContextPtr& ctx,
                                                               const session::Session& session,
                                                               const core::ListDocumentReposRequest& request);
srvc::base::Result<std::vector<core::Document>> UpdateDocuments(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::UpdateDocumentsRequest& request);
srvc::base::Result<std::vector<core::Event>> SearchEvents(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::SearchEventsRequest& request);
srvc::base::Result<std::vector<core::Event>> CreateEvents(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::CreateEventsRequest& request);
srvc::base::Result<core::CreateGroupResponse> CreateGroup(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::CreateGroupRequest& request);
srvc::base::Result<core::ListGroupsResponse> ListGroups(const srvc::base::ContextPtr& ctx,
                                                        const session::Session& session,
                                                        const core::ListGroupsRequest& request);
srvc::base::Result<core::ListAllGroupsResponse> ListAllGroups(const srvc::base::ContextPtr& ctx,
                                                              const session::Session& session,
                                                              const core::ListAllGroupsRequest& request);
srvc::base::Result<core::GetGroupResponse> GetGroup(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                                    const core::GetGroupRequest& request);
srvc::base::Result<core::DeleteGroupResponse> DeleteGroup(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::DeleteGroupRequest& request);
srvc::base::Result<core::ChangeGroupKindResponse> ChangeGroupKind(const srvc::base::ContextPtr& ctx,
                                                                  const session::Session& session,
                                                                  const core::ChangeGroupKindRequest& request);
srvc::base::Result<core::ListGroupMembersResponse> ListGroupMembers(const srvc::base::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::ListGroupMembersRequest& request);
srvc::base::Result<core::AddGroupMemberResponse> AddGroupMember(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::AddGroupMemberRequest& request);
srvc::base::Result<core::RemoveGroupMemberResponse> RemoveGroupMember(const srvc::base::ContextPtr& ctx,
                                                                      const session::Session& session,
                                                                      const core::RemoveGroupMemberRequest& request);
// The backend's copies of the asked ids it holds (deleted ones included).
srvc::base::Result<std::vector<core::Object>> GetObjects(const srvc::base::ContextPtr& ctx,
                                                         const session::Session& session,
                                                         const core::GetObjectsRequest& request);
srvc::base::Result<std::vector<core::Document>> GetDocuments(const srvc::base::ContextPtr& ctx,
                                                             const session::Session& session,
                                                             const core::GetDocumentsRequest& request);
srvc::base::Result<std::vector<core::Object>> UpdateObjects(const srvc::base::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::UpdateObjectsRequest& request);
srvc::base::Result<std::vector<core::VFSFileInfo>> VFSList(const srvc::base::ContextPtr& ctx,
                                                           const session::Session& session,
                                                           const core::VFSListRequest& request);
srvc::base::Result<core::VFSFileInfo> VFSStat(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                              const core::VFSStatRequest& request);
srvc::base::Result<core::VFSPresignedUpload> VFSPresignedUpload(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::VFSUploadRequest& request);
srvc::base::Result<core::VFSPresignedDownload> VFSPresignedDownload(const srvc::base::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::VFSDownloadRequest& request);
// Success whenever the backend answers without error; the reply's result is not
// read.
srvc::base::Status VFSDelete(const srvc::base::ContextPtr& ctx, const session::Session& session,
                             const core::VFSDeleteRequest& request);
// As VFSDelete.
srvc::base::Status VFSCopyAll(const srvc::base::ContextPtr& ctx, const session::Session& session,
                              const core::VFSCopyAllRequest& request);
srvc::base::Result<core::CreateWorkspaceResponse> CreateWorkspace(const srvc::base::ContextPtr& ctx,
                                                                  const session::Session& session,
                                                                  const core::CreateWorkspaceRequest& request);
// Always sends an empty request.
srvc::base::Result<core::ListWorkspacesResponse> ListWorkspaces(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session);
srvc::base::Result<core::GetWorkspaceResponse> GetWorkspace(const srvc::base::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::GetWorkspaceRequest& request);
srvc::base::Result<core::DeleteWorkspaceResponse> DeleteWorkspace(const srvc::base::ContextPtr& ctx,
                                                                  const session::Session& session,
                                                                  const core::DeleteWorkspaceRequest& request);
srvc::base::Result<core::SetWorkspaceNameResponse> SetWorkspaceName(const srvc::base::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::SetWorkspaceNameRequest& request);
srvc::base::Result<core::ListWorkspaceMembersResponse> ListWorkspaceMembers(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListWorkspaceMembersRequest& request);
srvc::base::Result<core::AddWorkspaceMemberResponse> AddWorkspaceMember(const srvc::base::ContextPtr& ctx,
                                                                        const session::Session& session,
                                                                        const core::AddWorkspaceMemberRequest& request);
srvc::base::Result<core::SetWorkspaceMemberLevelResponse> SetWorkspaceMemberLevel(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::SetWorkspaceMemberLevelRequest& request);
srvc::base::Result<core::RemoveWorkspaceMemberResponse> RemoveWorkspaceMember(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::RemoveWorkspaceMemberRequest& request);
srvc::base::Result<core::ListWorkspaceInvitesResponse> ListWorkspaceInvites(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListWorkspaceInvitesRequest& request);
srvc::base::Result<core::AddWorkspaceInviteResponse> AddWorkspaceInvite(const srvc::base::ContextPtr& ctx,
                                                                        const session::Session& session,
                                                                        const core::AddWorkspaceInviteRequest& request);
srvc::base::Result<core::RemoveWorkspaceInviteResponse> RemoveWorkspaceInvite(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::RemoveWorkspaceInviteRequest& request);
srvc::base::Result<core::ListWorkspaceTokensResponse> ListWorkspaceTokens(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListWorkspaceTokensRequest& request);
srvc::base::Result<core::CreateWorkspaceTokenResponse> CreateWorkspaceToken(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::CreateWorkspaceTokenRequest& request);
srvc::base::Result<core::RevokeWorkspaceTokenResponse> RevokeWorkspaceToken(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::RevokeWorkspaceTokenRequest& request);

}  // namespace mirr::grpc_client
