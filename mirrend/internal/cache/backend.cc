/*
 * Reads a user's account, workspaces, groups, members and document repos from the backend for one
 * session. The list reads share one path through Call: dial the session's connection, build its
 * call metadata, then run a single unary request on a fresh stub. The account read goes to the web
 * client instead. No reply is kept here between calls, and a failed step comes back as the error
 * of the returned Result.
 */
#include "backend.h"

#include "core/documents.grpc.pb.h"
#include "core/groups.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"
#include "grpc_client/connection.h"
#include "pb/call.h"
#include "web_client/account.h"

namespace mirr::cache::backend {

namespace {

// One unary call of `Service` over the session's pooled connection with the
// session's call metadata.
template <class Service, class Method, class Req>
auto Call(const qv::ContextPtr& ctx, const session::Session& session, Method method, const Req& request)
    -> decltype(srvc::pb::Unary(ctx, std::declval<typename Service::Stub&>(), method, request)) {
  // The return type is whatever Unary yields for this method, so a failed dial is turned into that
  // Result and no request is sent.
  auto conn = grpc_client::Connection::Dial(session);
  if (!conn.ok()) return conn.error();
  auto options = grpc_client::AuthContext(session);
  if (!options.ok()) return options.error();
  // The stub is a local that lives until Unary returns, so what Unary hands back must not refer to
  // it.
  auto stub = Service::NewStub(conn->channel());
  return srvc::pb::Unary(ctx, *stub, method, request, *options);
}

}  // namespace

// Takes no context, unlike the other reads, so a caller has none to pass for this request.
qv::Result<srvc::User> GetAccountUser(const session::Session& session) {
  return web_client::GetAccountUser(session);
}

qv::Result<core::ListWorkspacesResponse> ListWorkspaces(const qv::ContextPtr& ctx, const session::Session& session) {
  return Call<core::WorkspaceService>(ctx, session, &core::WorkspaceService::Stub::List,
                                      core::ListWorkspacesRequest());
}

qv::Result<core::ListWorkspaceMembersResponse> ListWorkspaceMembers(const qv::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::ListWorkspaceMembersRequest& request) {
  return Call<core::WorkspaceService>(ctx, session, &core::WorkspaceService::Stub::ListMembers, request);
}

qv::Result<core::ListGroupsResponse> ListGroups(const qv::ContextPtr& ctx, const session::Session& session,
                                                const core::ListGroupsRequest& request) {
  return Call<core::WorkspaceGroupService>(ctx, session, &core::WorkspaceGroupService::Stub::List, request);
}

qv::Result<core::ListAllGroupsResponse> ListAllGroups(const qv::ContextPtr& ctx, const session::Session& session,
                                                      const core::ListAllGroupsRequest& request) {
  return Call<core::WorkspaceGroupService>(ctx, session, &core::WorkspaceGroupService::Stub::ListAll, request);
}

qv::Result<core::ListGroupMembersResponse> ListGroupMembers(const qv::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::ListGroupMembersRequest& request) {
  return Call<core::WorkspaceGroupService>(ctx, session, &core::WorkspaceGroupService::Stub::ListMembers, request);
}

qv::Result<std::vector<std::string>> ListDocumentRepos(const qv::ContextPtr& ctx, const session::Session& session,
                                                       const core::ListDocumentReposRequest& request) {
  auto reply = Call<core::DocumentService>(ctx, session, &core::DocumentService::Stub::ListRepos, request);
  if (!reply.ok()) return reply.error();
  // The names are copied out because the reply dies on return. A reply without repos gives an
  // empty vector and not an error, so callers can tell "none" from a failed call.
  return std::vector<std::string>(reply->repos().begin(), reply->repos().end());
}

}  // namespace mirr::cache::backend
