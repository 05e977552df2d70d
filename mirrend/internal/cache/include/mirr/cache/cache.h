#pragma once
// The daemon's in-memory cache of backend answers, per session key.
//
// One BackendCache exists per daemon: the server start makes it, enables it and
// hands it to the services that read through it. Entries live until
// something clears them (a local write that changed the data, a change
// notification, the end of the session's change stream); only repository
// names also expire, 24 hours after they were stored. Nothing is kept on
// disk.
//
// A list counts as cached only while it holds at least one element: an empty
// backend answer is not kept and the next read asks again. Repository names
// are the exception (an empty list is served while it is young).
//
// Locking: one mutex guards everything and every operation holds it from
// start to end, a read on a miss also across the backend call. Lock order:
// this mutex, then the backend connection pool's, then the API-version
// cache's (mirr/grpc_client/connection.h). OnChange, InvalidateOnStreamEnd and
// InvalidateAfterStreamGap take it once per invalidation they run.

#include "core/documents.pb.h"
#include "core/groups.pb.h"
#include "core/workspaces.pb.h"
#include "mirr/session/session.h"
#include "srvc/base/clock.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/records/records.h"

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirr::cache {

// How long repository names are served without asking again.
inline constexpr std::chrono::hours kDocumentReposLifetime{24};

template <class T>
using SharedList = std::shared_ptr<const google::protobuf::RepeatedPtrField<T>>;

struct DocumentReposCache {
  std::shared_ptr<const std::vector<std::string>> repos;
  srvc::base::Clock::time_point cached_at;
};

// What is cached for one session key. Shared entries are never changed once
// stored; an invalidation replaces or drops them.
struct SessionCache {
  SharedList<core::UserWorkspace> workspaces;
  std::map<std::string, SharedList<core::WorkspaceMember>> workspace_members;  // by workspace id
  std::map<std::string, SharedList<core::UserGroup>> groups;                   // the user's, by workspace id
  std::map<std::string, SharedList<core::Group>> all_groups;                   // by workspace id
  std::map<std::string, SharedList<core::GroupMember>> group_members;          // by group id
  std::shared_ptr<const srvc::records::User> account_user;
  std::map<std::string, DocumentReposCache> document_repos;  // by workspace id
};

class BackendCache {
 public:
  // `clock` dates the repository names.
  explicit BackendCache(srvc::base::Clock* clock = &srvc::base::SystemClock()) : clock_(clock) {}
  BackendCache(const BackendCache&) = delete;
  BackendCache& operator=(const BackendCache&) = delete;

  // Switches the cache on with nothing in it; whatever was cached is gone.
  void Enable();
  // Switches the cache off: reads go straight to the backend and
  // invalidations do nothing until the next Enable.
  void Disable();

  // Reads. A hit answers a new response holding the cached list; a miss
  // answers the backend's reply as it came and keeps its list when it is not
  // empty. A failed backend call is returned unchanged and keeps nothing.
  srvc::base::Result<std::shared_ptr<const srvc::records::User>> GetAccountUser(const srvc::base::ContextPtr& ctx,
                                                                                const session::Session& session);
  srvc::base::Result<core::ListWorkspacesResponse> ListWorkspaces(const srvc::base::ContextPtr& ctx,
                                                                  const session::Session& session);
  srvc::base::Result<core::ListWorkspaceMembersResponse> ListWorkspaceMembers(
      const srvc::base::ContextPtr& ctx, const session::Session& session,
      const core::ListWorkspaceMembersRequest& request);
  srvc::base::Result<core::ListGroupsResponse> ListGroups(const srvc::base::ContextPtr& ctx,
                                                          const session::Session& session,
                                                          const core::ListGroupsRequest& request);
  srvc::base::Result<core::ListAllGroupsResponse> ListAllGroups(const srvc::base::ContextPtr& ctx,
                                                                const session::Session& session,
                                                                const core::ListAllGroupsRequest& request);
  // Keyed by the request's group id alone.
  srvc::base::Result<core::ListGroupMembersResponse> ListGroupMembers(const srvc::base::ContextPtr& ctx,
                                                                      const session::Session& session,
                                                                      const core::ListGroupMembersRequest& request);
  // Served for kDocumentReposLifetime after it was stored, also when empty.
  srvc::base::Result<std::shared_ptr<const std::vector<std::string>>> ListDocumentRepos(
      const srvc::base::ContextPtr& ctx, const session::Session& session,
      const core::ListDocumentReposRequest& request);

  // Invalidations. They cannot fail; each makes an (empty) record for a
  // session key seen for the first time.
  srvc::base::Status InvalidateAccountUser(const session::Session& session);
  srvc::base::Status InvalidateWorkspaces(const session::Session& session);
  srvc::base::Status InvalidateWorkspaceMembers(const session::Session& session, const std::string& workspace_id);
  srvc::base::Status InvalidateAllWorkspaceMembers(const session::Session& session);
  // Drops the member list of every workspace that lists this user.
  srvc::base::Status InvalidateWorkspaceMembersFromUserId(const session::Session& session, const std::string& user_id);
  // The user's groups and all groups.
  srvc::base::Status InvalidateGroups(const session::Session& session);
  srvc::base::Status InvalidateUserGroups(const session::Session& session);
  srvc::base::Status InvalidateGroupMembers(const session::Session& session, const std::string& group_id);
  srvc::base::Status InvalidateAllGroupMembers(const session::Session& session);
  srvc::base::Status InvalidateDocumentRepos(const session::Session& session);

  // Everything of the session: its change stream ended, so nothing cached
  // can be trusted any more.
  void InvalidateOnStreamEnd(const session::Session& session);
  // Everything a change notification can make stale, that is all but the
  // repository names: the change stream had a gap (it reconnected), and the
  // notifications the backend sent into it are not sent again.
  void InvalidateAfterStreamGap(const session::Session& session);
  // What a change notification from the backend makes stale (`change` is
  // the unpacked message); other messages clear nothing.
  srvc::base::Status OnChange(const session::Session& session, const google::protobuf::Message& change);

 private:
  // The session's record, made on first use; nullptr while the cache is off.
  // Called with mu_ held.
  SessionCache* Record(const session::Session& session);
  template <class F>
  srvc::base::Status Invalidate(const session::Session& session, F&& clear);

  mutable std::mutex mu_;
  srvc::base::Clock* clock_;
  // Absent while the cache is off.
  std::optional<std::map<std::string, std::shared_ptr<SessionCache>>> sessions_;
};

}  // namespace mirr::cache
