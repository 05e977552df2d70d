/*
 * Answers the gRPC calls on workspaces and their groups on behalf of local clients. Each handler
 * gives Relay a callback that receives a context and a session and returns either the reply or an
 * error. The callback takes one of three routes: it hands the request unchanged to a grpc_client
 * function, it asks cache_ for a list, or it invalidates the cached workspace member list and then
 * calls the backend. Creating a group differs, because its request is checked and completed before
 * it is sent. The only shared state the handlers touch is cache_.
 */
#include "backend_handler.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/server/account.h"
#include "srvc/records/uuid.h"

namespace mirr::server {

using detail::Relay;

namespace {

// Backend calls that take the request as it came.
template <class Req, class Resp>
using BackendCall = srvc::base::Result<Resp> (*)(const srvc::base::ContextPtr&, const session::Session&, const Req&);

// Req and Resp are deduced from the handler's own pointers as well as from the backend function,
// so pairing a handler with the function of another message type does not compile. The callback
// holds references to this frame's parameters, so it is valid only while Pass is still running.
// The request pointer is dereferenced without a check and must not be null.
template <class Req, class Resp>
grpc::Status Pass(std::string_view method, grpc::ServerContext* context, const Req* request, Resp* response,
                  BackendCall<Req, Resp> call) {
  return Relay(method, context, response,
               [&](const srvc::base::ContextPtr& ctx, const session::Session& s) { return call(ctx, s, *request); });
}

// A member change: the workspace's cached member list goes first, so that it
// is gone whether or not the backend takes the change.
template <class Req, class Resp>
grpc::Status MemberChange(std::string_view method, cache::BackendCache& cache, grpc::ServerContext* context,
                          const Req* request, Resp* response, BackendCall<Req, Resp> call) {
  // Both steps sit inside the callback because the session that the invalidation needs is first
  // available there.
  return Relay(method, context, response,
               [&](const srvc::base::ContextPtr& ctx, const session::Session& s) -> srvc::base::Result<Resp> {
                 // An error here returns at once and the backend call is not made, so a change is
                 // not sent while the old member list could not be dropped. This line also limits
                 // the template to request types that have a workspace_id().
                 QV_RETURN_IF_ERROR(cache.InvalidateWorkspaceMembers(s, request->workspace_id()));
                 return call(ctx, s, *request);
               });
}

}  // namespace

// The request parameter has no name because nothing in it is read: the answer depends on the
// context and the session alone.
grpc::Status WorkspaceServer::List(grpc::ServerContext* context, const core::ListWorkspacesRequest*,
                                   core::ListWorkspacesResponse* response) {
  return Relay(kList, context, response, [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
    return cache_.ListWorkspaces(ctx, s);
  });
}

// Goes to the backend exactly as received. Unlike the Create of groups further down, nothing is
// checked and no id is filled in here.
grpc::Status WorkspaceServer::Create(grpc::ServerContext* context, const core::CreateWorkspaceRequest* request,
                                     core::CreateWorkspaceResponse* response) {
  return Pass(kCreate, context, request, response, &grpc_client::CreateWorkspace);
}

grpc::Status WorkspaceServer::Get(grpc::ServerContext* context, const core::GetWorkspaceRequest* request,
                                  core::GetWorkspaceResponse* response) {
  return Pass(kGet, context, request, response, &grpc_client::GetWorkspace);
}

grpc::Status WorkspaceServer::Delete(grpc::ServerContext* context, const core::DeleteWorkspaceRequest* request,
                                     core::DeleteWorkspaceResponse* response) {
  return Pass(kDelete, context, request, response, &grpc_client::DeleteWorkspace);
}

grpc::Status WorkspaceServer::SetName(grpc::ServerContext* context, const core::SetWorkspaceNameRequest* request,
                                      core::SetWorkspaceNameResponse* response) {
  return Pass(kSetName, context, request, response, &grpc_client::SetWorkspaceName);
}

// Reads through the cache, and this is the list that MemberChange invalidates. A new handler that
// alters who belongs to a workspace, or at which level, has to go through MemberChange too, or
// this call may go on answering with the earlier list.
grpc::Status WorkspaceServer::ListMembers(grpc::ServerContext* context,
                                          const core::ListWorkspaceMembersRequest* request,
                                          core::ListWorkspaceMembersResponse* response) {
  return Relay(kListMembers, context, response, [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
    return cache_.ListWorkspaceMembers(ctx, s, *request);
  });
}

// The cache is passed along explicitly because MemberChange is a free function and cannot reach
// the server's cache_ itself.
grpc::Status WorkspaceServer::AddMember(grpc::ServerContext* context, const core::AddWorkspaceMemberRequest* request,
                                        core::AddWorkspaceMemberResponse* response) {
  return MemberChange(kAddMember, cache_, context, request, response, &grpc_client::AddWorkspaceMember);
}

// Nobody joins or leaves here, yet it counts as a member change, since the cached list would
// otherwise still show the former level.
grpc::Status WorkspaceServer::SetMemberLevel(grpc::ServerContext* context,
                                             const core::SetWorkspaceMemberLevelRequest* request,
                                             core::SetWorkspaceMemberLevelResponse* response) {
  return MemberChange(kSetMemberLevel, cache_, context, request, response, &grpc_client::SetWorkspaceMemberLevel);
}

grpc::Status WorkspaceServer::RemoveMember(grpc::ServerContext* context,
                                           const core::RemoveWorkspaceMemberRequest* request,
                                           core::RemoveWorkspaceMemberResponse* response) {
  return MemberChange(kRemoveMember, cache_, context, request, response, &grpc_client::RemoveWorkspaceMember);
}

// Invites are fetched from the backend on every call and not through cache_, so this handler has
// no cached copy to keep in step.
grpc::Status WorkspaceServer::ListInvites(grpc::ServerContext* context,
                                          const core::ListWorkspaceInvitesRequest* request,
                                          core::ListWorkspaceInvitesResponse* response) {
  return Pass(kListInvites, context, request, response, &grpc_client::ListWorkspaceInvites);
}

// Treated as a member change: the cached member list is dropped before the backend is asked, and
// if dropping it fails the invite is not sent.
grpc::Status WorkspaceServer::AddInvite(grpc::ServerContext* context, const core::AddWorkspaceInviteRequest* request,
                                        core::AddWorkspaceInviteResponse* response) {
  return MemberChange(kAddInvite, cache_, context, request, response, &grpc_client::AddWorkspaceInvite);
}

grpc::Status WorkspaceServer::RemoveInvite(grpc::ServerContext* context,
                                           const core::RemoveWorkspaceInviteRequest* request,
                                           core::RemoveWorkspaceInviteResponse* response) {
  return Pass(kRemoveInvite, context, request, response, &grpc_client::RemoveWorkspaceInvite);
}

// Like the two token handlers after it, this one bypasses cache_ and returns what the backend
// answers at the time of the call.
grpc::Status WorkspaceServer::ListTokens(grpc::ServerContext* context, const core::ListWorkspaceTokensRequest* request,
                                         core::ListWorkspaceTokensResponse* response) {
  return Pass(kListTokens, context, request, response, &grpc_client::ListWorkspaceTokens);
}

grpc::Status WorkspaceServer::CreateToken(grpc::ServerContext* context,
                                          const core::CreateWorkspaceTokenRequest* request,
                                          core::CreateWorkspaceTokenResponse* response) {
  return Pass(kCreateToken, context, request, response, &grpc_client::CreateWorkspaceToken);
}

grpc::Status WorkspaceServer::RevokeToken(grpc::ServerContext* context,
                                          const core::RevokeWorkspaceTokenRequest* request,
                                          core::RevokeWorkspaceTokenResponse* response) {
  return Pass(kRevokeToken, context, request, response, &grpc_client::RevokeWorkspaceToken);
}

// Works on a copy of the request so that a group arriving without an id can be given one. Three
// inputs are told apart: no group is refused, a group with an empty id gets a new id, and a group
// with an id is sent as it is.
grpc::Status WorkspaceGroupServer::Create(grpc::ServerContext* context, const core::CreateGroupRequest* request,
                                          core::CreateGroupResponse* response) {
  return Relay(kCreate, context, response,
               [&](const srvc::base::ContextPtr& ctx,
                   const session::Session& s) -> srvc::base::Result<core::CreateGroupResponse> {
                 // This has to come before the id is filled in: mutable_group() creates a missing
                 // group, so without the check an absent group would reach the backend as one that
                 // holds nothing but a fresh id. A group that is present but empty passes.
                 if (!request->has_group()) {
                   return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, "missing parameter: group");
                 }
                 // The incoming request is const, so the id can only be set on a copy.
                 core::CreateGroupRequest filled = *request;
                 // Only an empty id is replaced. An id chosen by the client is kept without
                 // checking its form, so any rule about its format has to be enforced elsewhere.
                 if (filled.group().id().empty()) filled.mutable_group()->set_id(srvc::records::UUID::New().String());
                 return grpc_client::CreateGroup(ctx, s, filled);
               });
}

// The whole request goes to the cache along with the session, so whatever it selects is
// interpreted there and not here.
grpc::Status WorkspaceGroupServer::List(grpc::ServerContext* context, const core::ListGroupsRequest* request,
                                        core::ListGroupsResponse* response) {
  return Relay(kList, context, response, [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
    return cache_.ListGroups(ctx, s, *request);
  });
}

// Uses a cache call of its own instead of combining results of List, so the two can differ in what
// they accept and return.
grpc::Status WorkspaceGroupServer::ListAll(grpc::ServerContext* context, const core::ListAllGroupsRequest* request,
                                           core::ListAllGroupsResponse* response) {
  return Relay(kListAll, context, response, [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
    return cache_.ListAllGroups(ctx, s, *request);
  });
}

grpc::Status WorkspaceGroupServer::Get(grpc::ServerContext* context, const core::GetGroupRequest* request,
                                       core::GetGroupResponse* response) {
  return Pass(kGet, context, request, response, &grpc_client::GetGroup);
}

grpc::Status WorkspaceGroupServer::Delete(grpc::ServerContext* context, const core::DeleteGroupRequest* request,
                                          core::DeleteGroupResponse* response) {
  return Pass(kDelete, context, request, response, &grpc_client::DeleteGroup);
}

grpc::Status WorkspaceGroupServer::ChangeKind(grpc::ServerContext* context, const core::ChangeGroupKindRequest* request,
                                              core::ChangeGroupKindResponse* response) {
  return Pass(kChangeKind, context, request, response, &grpc_client::ChangeGroupKind);
}

grpc::Status WorkspaceGroupServer::ListMembers(grpc::ServerContext* context,
                                               const core::ListGroupMembersRequest* request,
                                               core::ListGroupMembersResponse* response) {
  return Relay(kListMembers, context, response, [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
    return cache_.ListGroupMembers(ctx, s, *request);
  });
}

grpc::Status WorkspaceGroupServer::AddMember(grpc::ServerContext* context, const core::AddGroupMemberRequest* request,
                                             core::AddGroupMemberResponse* response) {
  return Pass(kAddMember, context, request, response, &grpc_client::AddGroupMember);
}

grpc::Status WorkspaceGroupServer::RemoveMember(grpc::ServerContext* context,
                                                const core::RemoveGroupMemberRequest* request,
                                                core::RemoveGroupMemberResponse* response) {
  return Pass(kRemoveMember, context, request, response, &grpc_client::RemoveGroupMember);
}

}  // namespace mirr::server
