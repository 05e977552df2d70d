/*
 * Declares stateless reads of account, workspace, group and document repo data. Each takes the
 * session whose backend is asked and returns either the data or an error in a qv::Result. The list
 * calls hand back the whole protobuf response, apart from document repos, which come as plain
 * strings. No call depends on an earlier one.
 */
#pragma once
// The backend reads the cache falls through to on a miss, in one place.

#include "base/context.h"
#include "base/error.h"
#include "core/documents.pb.h"
#include "core/groups.pb.h"
#include "core/workspaces.pb.h"
#include "session/session.h"
#include "srvc/records.h"

#include <string>
#include <vector>

namespace mirr::cache::backend {

qv::Result<srvc::User> GetAccountUser(const session::Session& session);
qv::Result<core::ListWorkspacesResponse> ListWorkspaces(const qv::ContextPtr& ctx, const session::Session& session);
// The request goes to the backend unchanged, so the caller sets the workspace to list.
qv::Result<core::ListWorkspaceMembersResponse> ListWorkspaceMembers(const qv::ContextPtr& ctx,
                                                                    const session::Session& session,
                                                                    const core::ListWorkspaceMembersRequest& request);
qv::Result<core::ListGroupsResponse> ListGroups(const qv::ContextPtr& ctx, const session::Session& session,
                                                const core::ListGroupsRequest& request);
qv::Result<core::ListAllGroupsResponse> ListAllGroups(const qv::ContextPtr& ctx, const session::Session& session,
                                                      const core::ListAllGroupsRequest& request);
qv::Result<core::ListGroupMembersResponse> ListGroupMembers(const qv::ContextPtr& ctx,
                                                            const session::Session& session,
                                                            const core::ListGroupMembersRequest& request);
// The vector belongs to the caller; an empty one is a successful answer.
qv::Result<std::vector<std::string>> ListDocumentRepos(const qv::ContextPtr& ctx, const session::Session& session,
                                                       const core::ListDocumentReposRequest& request);

}  // namespace mirr::cache::backend
