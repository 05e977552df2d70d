#pragma once
// One plain function per backend method the daemon uses. Each names its
// service and method, takes the REST path parameters from the request's
// fields of the same names (an empty field gives an empty value) and runs
// the call through the fallback ladder of fallback.h; it adds nothing to the
// ladder's errors. Safe from any number of threads; no state of its own.
//
// Results are the whole reply, one member of it, or only the error, as each
// declaration says.

#include "base/context.h"
#include "base/error.h"
#include "session/session.h"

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

#include <functional>
#include <string>
#include <vector>

namespace mirr::grpc_client {

using AnyList = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

// Unpacks each element in order. The first that does not unpack ends the
// call with "failed to unmarshal Any to Object: <cause>" (the cause kept).
qv::Result<std::vector<core::Object>> ConvertAnyToObjects(const AnyList& anys);
// The same for documents: "failed to unmarshal Any to Document: <cause>".
qv::Result<std::vector<core::Document>> ConvertAnyToDocuments(const AnyList& anys);

// Object search: the stream "ObjectService.SearchStream" (over gRPC, or over
// WebSocket when the ladder turns there; a WebSocket stream that restarts a
// failed gRPC stream starts from an empty list, so no object is listed
// twice). When the streaming stage fails in any way, its results are dropped
// and the unary "ObjectService.Search" of the same fields answers instead.
qv::Result<std::vector<core::Object>> SearchObjects(const qv::ContextPtr& ctx, const session::Session& session,
                                                    const core::SearchStreamObjectsRequest& request);
// Where a search's items go as they arrive: `add` takes each, `clear` drops
// every item taken so far when the search starts over (a stream restarted
// over WebSocket, or the unary search answering after the stream failed).
template <class Item>
struct SearchSink {
  std::function<void(Item&&)> add;
  std::function<void()> clear;
};
// The object search above, each object handed to `sink` as it arrives, so
// that the caller can work on it while the rest is on its way.
qv::Status SearchObjects(const qv::ContextPtr& ctx, const session::Session& session,
                         const core::SearchStreamObjectsRequest& request, const SearchSink<core::Object>& sink);
// Document search: the same with "DocumentService.SearchStream" and
// "DocumentService.Search", except that document streams have no WebSocket
// form: wherever the ladder would turn to WebSocket, the unary search runs.
qv::Result<std::vector<core::Document>> SearchDocuments(const qv::ContextPtr& ctx, const session::Session& session,
                                                        const core::SearchStreamDocumentsRequest& request);

// Unary calls (service and method as named; path parameters from the
// request's "workspace_id", "group_id", "user_id", "invite_id", "name" and
// "msg_id" where the route has them).
qv::Result<core::ListAccountSystemMessagesResponse> ListAccountSystemMessages(
    const qv::ContextPtr& ctx, const session::Session& session, const core::ListAccountSystemMessagesRequest& request);
qv::Result<core::MarkSystemMessageResponse> MarkSystemMessage(const qv::ContextPtr& ctx,
                                                              const session::Session& session,
                                                              const core::MarkSystemMessageRequest& request);
qv::Result<core::GetAccountSettingsResponse> GetSettings(const qv::ContextPtr& ctx, const session::Session& session,
                                                         const core::GetAccountSettingsRequest& request);
qv::Result<core::UpdateAccountSettingsResponse> UpdateSettings(const qv::ContextPtr& ctx,
                                                               const session::Session& session,
                                                               const core::UpdateAccountSettingsRequest& request);
qv::Result<core::ListActiveSessionsResponse> ListActiveSessions(const qv::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::ListActiveSessionsRequest& request);
qv::Result<std::vector<std::string>> ListDocumentRepos(const qv::ContextPtr& ctx, const session::Session& session,
                                                       const core::ListDocumentReposRequest& request);
qv::Result<std::vector<core::Document>> UpdateDocuments(const qv::ContextPtr& ctx, const session::Session& session,
                                                        const core::UpdateDocumentsRequest& request);
qv::Result<std::vector<core::Event>> SearchEvents(const qv::ContextPtr& ctx, const session::Session& session,
                                                  const core::SearchEventsRequest& request);
qv::Result<std::vector<core::Event>> CreateEvents(const qv::ContextPtr& ctx, const session::Session& session,
                                                  const core::CreateEventsRequest& request);
qv::Result<core::CreateGroupResponse> CreateGroup(const qv::ContextPtr& ctx, const session::Session& session,
                                                  const core::CreateGroupRequest& request);
qv::Result<core::ListGroupsResponse> ListGroups(const qv::ContextPtr& ctx, const session::Session& session,
                                                const core::ListGroupsRequest& request);
qv::Result<core::ListAllGroupsResponse> ListAllGroups(const qv::ContextPtr& ctx, const session::Session& session,
                                                      const core::ListAllGroupsRequest& request);
qv::Result<core::GetGroupResponse> GetGroup(const qv::ContextPtr& ctx, const session::Session& session,
                                            const core::GetGroupRequest& request);
qv::Result<core::DeleteGroupResponse> DeleteGroup(const qv::ContextPtr& ctx, const session::Session& session,
                                                  const core::DeleteGroupRequest& request);
qv::Result<core::ChangeGroupKindResponse> ChangeGroupKind(const qv::ContextPtr& ctx, const session::Session& session,
                                                          const core::ChangeGroupKindRequest& request);
qv::Result<core::ListGroupMembersResponse> ListGroupMembers(const qv::ContextPtr& ctx, const session::Session& session,
                                                            const core::ListGroupMembersRequest& request);
qv::Result<core::AddGroupMemberResponse> AddGroupMember(const qv::ContextPtr& ctx, const session::Session& session,
                                                        const core::AddGroupMemberRequest& request);
qv::Result<core::RemoveGroupMemberResponse> RemoveGroupMember(const qv::ContextPtr& ctx,
                                                              const session::Session& session,
                                                              const core::RemoveGroupMemberRequest& request);
// The backend's copies of the asked ids it holds (deleted ones included).
qv::Result<std::vector<core::Object>> GetObjects(const qv::ContextPtr& ctx, const session::Session& session,
                                                 const core::GetObjectsRequest& request);
qv::Result<std::vector<core::Document>> GetDocuments(const qv::ContextPtr& ctx, const session::Session& session,
                                                     const core::GetDocumentsRequest& request);
qv::Result<std::vector<core::Object>> UpdateObjects(const qv::ContextPtr& ctx, const session::Session& session,
                                                    const core::UpdateObjectsRequest& request);
qv::Result<std::vector<core::VFSFileInfo>> VFSList(const qv::ContextPtr& ctx, const session::Session& session,
                                                   const core::VFSListRequest& request);
qv::Result<core::VFSFileInfo> VFSStat(const qv::ContextPtr& ctx, const session::Session& session,
                                      const core::VFSStatRequest& request);
qv::Result<core::VFSPresignedUpload> VFSPresignedUpload(const qv::ContextPtr& ctx, const session::Session& session,
                                                        const core::VFSUploadRequest& request);
qv::Result<core::VFSPresignedDownload> VFSPresignedDownload(const qv::ContextPtr& ctx, const session::Session& session,
                                                            const core::VFSDownloadRequest& request);
// Success whenever the backend answers without error; the reply's result is not
// read.
qv::Status VFSDelete(const qv::ContextPtr& ctx, const session::Session& session, const core::VFSDeleteRequest& request);
// As VFSDelete.
qv::Status VFSCopyAll(const qv::ContextPtr& ctx, const session::Session& session,
                      const core::VFSCopyAllRequest& request);
qv::Result<core::CreateWorkspaceResponse> CreateWorkspace(const qv::ContextPtr& ctx, const session::Session& session,
                                                          const core::CreateWorkspaceRequest& request);
// Always sends an empty request.
qv::Result<core::ListWorkspacesResponse> ListWorkspaces(const qv::ContextPtr& ctx, const session::Session& session);
qv::Result<core::GetWorkspaceResponse> GetWorkspace(const qv::ContextPtr& ctx, const session::Session& session,
                                                    const core::GetWorkspaceRequest& request);
qv::Result<core::DeleteWorkspaceResponse> DeleteWorkspace(const qv::ContextPtr& ctx, const session::Session& session,
                                                          const core::DeleteWorkspaceRequest& request);
qv::Result<core::SetWorkspaceNameResponse> SetWorkspaceName(const qv::ContextPtr& ctx, const session::Session& session,
                                                            const core::SetWorkspaceNameRequest& request);
qv::Result<core::ListWorkspaceMembersResponse> ListWorkspaceMembers(const qv::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::ListWorkspaceMembersRequest& request);
qv::Result<core::AddWorkspaceMemberResponse> AddWorkspaceMember(const qv::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::AddWorkspaceMemberRequest& request);
qv::Result<core::SetWorkspaceMemberLevelResponse> SetWorkspaceMemberLevel(
    const qv::ContextPtr& ctx, const session::Session& session, const core::SetWorkspaceMemberLevelRequest& request);
qv::Result<core::RemoveWorkspaceMemberResponse> RemoveWorkspaceMember(
    const qv::ContextPtr& ctx, const session::Session& session, const core::RemoveWorkspaceMemberRequest& request);
qv::Result<core::ListWorkspaceInvitesResponse> ListWorkspaceInvites(const qv::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::ListWorkspaceInvitesRequest& request);
qv::Result<core::AddWorkspaceInviteResponse> AddWorkspaceInvite(const qv::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::AddWorkspaceInviteRequest& request);
qv::Result<core::RemoveWorkspaceInviteResponse> RemoveWorkspaceInvite(
    const qv::ContextPtr& ctx, const session::Session& session, const core::RemoveWorkspaceInviteRequest& request);
qv::Result<core::ListWorkspaceTokensResponse> ListWorkspaceTokens(const qv::ContextPtr& ctx,
                                                                  const session::Session& session,
                                                                  const core::ListWorkspaceTokensRequest& request);
qv::Result<core::CreateWorkspaceTokenResponse> CreateWorkspaceToken(const qv::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::CreateWorkspaceTokenRequest& request);
qv::Result<core::RevokeWorkspaceTokenResponse> RevokeWorkspaceToken(const qv::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::RevokeWorkspaceTokenRequest& request);

}  // namespace mirr::grpc_client
