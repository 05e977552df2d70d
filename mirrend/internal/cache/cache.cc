/*
 * Keeps backend answers per session in memory and drops them when a change notification or a break
 * in the stream may have made them stale. A read takes mu_, looks up the session's record and
 * falls through to the web or gRPC client on a miss. The lock stays held during that fetch, so an
 * invalidation arriving meanwhile runs after the store and clears it. While the cache is disabled
 * there are no records, and reads go straight to the backend.
 */
#include "mirr/cache/cache.h"

#include "core/invites.pb.h"
#include "core/users.pb.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/web_client/account.h"

#include <algorithm>

namespace mirr::cache {

namespace {

// A read of one list entry: a non-empty cached list answers a new response
// holding it; otherwise the backend is asked and a non-empty answer kept.
// `list` picks the response's repeated field.
template <class Resp, class T, class Fetch, class ListOf>
srvc::base::Result<Resp> ReadList(SharedList<T>* entry, Fetch&& fetch, ListOf&& list) {
  // A null `entry` means the cache is off. A hit fills just the list, so any other field of the
  // response keeps its default.
  if (entry && *entry && !(*entry)->empty()) {
    Resp hit;
    *list(hit) = **entry;
    return hit;
  }
  srvc::base::Result<Resp> reply = fetch();
  if (reply.ok() && entry) {
    // The list is copied, since the reply itself still goes to the caller. An empty answer is
    // stored as null and is therefore asked for again on the next read. A failed fetch skips this
    // and stores nothing.
    const auto& items = *list(*reply);
    *entry = items.empty() ? nullptr : std::make_shared<const google::protobuf::RepeatedPtrField<T>>(items);
  }
  return reply;
}

// The same for an entry of a map: a miss that keeps nothing leaves no entry.
template <class Resp, class T, class Fetch, class ListOf>
srvc::base::Result<Resp> ReadListIn(std::map<std::string, SharedList<T>>* map, const std::string& key, Fetch&& fetch,
                                    ListOf&& list) {
  if (!map) return ReadList<Resp, T>(nullptr, fetch, list);
  SharedList<T> entry;
  // Works on a local copy of the pointer, so looking up an unknown key doesn't insert it in the
  // map.
  if (auto it = map->find(key); it != map->end()) entry = it->second;
  auto reply = ReadList<Resp, T>(&entry, fetch, list);
  // If workspace "w1" answers with no members, `entry` is null here and "w1" ends up absent from
  // the map. Without the erase branch, null entries would pile up for keys that have nothing to
  // keep.
  if (entry) {
    (*map)[key] = std::move(entry);
  } else {
    map->erase(key);
  }
  return reply;
}

}  // namespace

// Enabling again replaces the whole map, so records gathered before are lost.
void BackendCache::Enable() {
  std::lock_guard lock(mu_);
  sessions_.emplace();
}

void BackendCache::Disable() {
  std::lock_guard lock(mu_);
  sessions_.reset();
}

// Call with mu_ held, and use the pointer only under that same lock, because Disable and Enable
// destroy the records. Null means the cache is off; otherwise a session's first use creates an
// empty record.
SessionCache* BackendCache::Record(const session::Session& session) {
  if (!sessions_) return nullptr;
  auto& record = (*sessions_)[session.Key()];
  if (!record) record = std::make_shared<SessionCache>();
  return record.get();
}

// The result is shared with the cache and immutable, so a caller may hold it past an invalidation,
// which drops just the cache's reference. An error returns before anything is stored.
srvc::base::Result<std::shared_ptr<const srvc::records::User>> BackendCache::GetAccountUser(
    const srvc::base::ContextPtr& ctx, const session::Session& session) {
  std::lock_guard lock(mu_);
  SessionCache* record = Record(session);
  if (record && record->account_user) return record->account_user;
  QV_ASSIGN_OR_RETURN(auto user, web_client::GetAccountUser(ctx, session));
  auto shared = std::make_shared<const srvc::records::User>(std::move(user));
  if (record) record->account_user = shared;
  return shared;
}

srvc::base::Result<core::ListWorkspacesResponse> BackendCache::ListWorkspaces(const srvc::base::ContextPtr& ctx,
                                                                              const session::Session& session) {
  std::lock_guard lock(mu_);
  SessionCache* record = Record(session);
  return ReadList<core::ListWorkspacesResponse>(
      record ? &record->workspaces : nullptr, [&] { return grpc_client::ListWorkspaces(ctx, session); },
      [](core::ListWorkspacesResponse& r) { return r.mutable_workspaces(); });
}

// The workspace id alone is the key: requests that differ in any other field share one entry.
srvc::base::Result<core::ListWorkspaceMembersResponse> BackendCache::ListWorkspaceMembers(
    const srvc::base::ContextPtr& ctx, const session::Session& session,
    const core::ListWorkspaceMembersRequest& request) {
  std::lock_guard lock(mu_);
  SessionCache* record = Record(session);
  return ReadListIn<core::ListWorkspaceMembersResponse>(
      record ? &record->workspace_members : nullptr, request.workspace_id(),
      [&] { return grpc_client::ListWorkspaceMembers(ctx, session, request); },
      [](core::ListWorkspaceMembersResponse& r) { return r.mutable_members(); });
}

srvc::base::Result<core::ListGroupsResponse> BackendCache::ListGroups(const srvc::base::ContextPtr& ctx,
                                                                      const session::Session& session,
                                                                      const core::ListGroupsRequest& request) {
  std::lock_guard lock(mu_);
  SessionCache* record = Record(session);
  return ReadListIn<core::ListGroupsResponse>(
      record ? &record->groups : nullptr, request.workspace_id(),
      [&] { return grpc_client::ListGroups(ctx, session, request); },
      [](core::ListGroupsResponse& r) { return r.mutable_groups(); });
}

// Kept in a map apart from ListGroups, as both use the workspace id as key and would otherwise
// overwrite each other.
srvc::base::Result<core::ListAllGroupsResponse> BackendCache::ListAllGroups(const srvc::base::ContextPtr& ctx,
                                                                            const session::Session& session,
                                                                            const core::ListAllGroupsRequest& request) {
  std::lock_guard lock(mu_);
  SessionCache* record = Record(session);
  return ReadListIn<core::ListAllGroupsResponse>(
      record ? &record->all_groups : nullptr, request.workspace_id(),
      [&] { return grpc_client::ListAllGroups(ctx, session, request); },
      [](core::ListAllGroupsResponse& r) { return r.mutable_groups(); });
}

srvc::base::Result<core::ListGroupMembersResponse> BackendCache::ListGroupMembers(
    const srvc::base::ContextPtr& ctx, const session::Session& session, const core::ListGroupMembersRequest& request) {
  std::lock_guard lock(mu_);
  SessionCache* record = Record(session);
  return ReadListIn<core::ListGroupMembersResponse>(
      record ? &record->group_members : nullptr, request.group_id(),
      [&] { return grpc_client::ListGroupMembers(ctx, session, request); },
      [](core::ListGroupMembersResponse& r) { return r.mutable_members(); });
}

srvc::base::Result<std::shared_ptr<const std::vector<std::string>>> BackendCache::ListDocumentRepos(
    const srvc::base::ContextPtr& ctx, const session::Session& session, const core::ListDocumentReposRequest& request) {
  std::lock_guard lock(mu_);
  SessionCache* record = Record(session);
  if (record) {
    auto it = record->document_repos.find(request.workspace_id());
    // An entry whose age equals kDocumentReposLifetime already counts as expired. Unlike the other
    // lists, an empty one is a hit here, since the test looks at age and not at content.
    if (it != record->document_repos.end() && clock_->Now() - it->second.cached_at < kDocumentReposLifetime) {
      return it->second.repos;
    }
  }
  QV_ASSIGN_OR_RETURN(auto repos, grpc_client::ListDocumentRepos(ctx, session, request));
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(repos));
  // The age counts from after the fetch, so a slow call doesn't use up the entry's lifetime.
  if (record) record->document_repos[request.workspace_id()] = {shared, clock_->Now()};
  return shared;
}

// Runs `clear` on the session's record with mu_ held. With the cache off there is nothing to
// clear, and the result is the same default Status.
template <class F>
srvc::base::Status BackendCache::Invalidate(const session::Session& session, F&& clear) {
  std::lock_guard lock(mu_);
  if (SessionCache* record = Record(session)) clear(*record);
  return {};
}

srvc::base::Status BackendCache::InvalidateAccountUser(const session::Session& session) {
  return Invalidate(session, [](SessionCache& c) { c.account_user = nullptr; });
}

srvc::base::Status BackendCache::InvalidateWorkspaces(const session::Session& session) {
  return Invalidate(session, [](SessionCache& c) { c.workspaces = nullptr; });
}

srvc::base::Status BackendCache::InvalidateWorkspaceMembers(const session::Session& session,
                                                            const std::string& workspace_id) {
  return Invalidate(session, [&](SessionCache& c) { c.workspace_members.erase(workspace_id); });
}

srvc::base::Status BackendCache::InvalidateAllWorkspaceMembers(const session::Session& session) {
  return Invalidate(session, [](SessionCache& c) { c.workspace_members.clear(); });
}

srvc::base::Status BackendCache::InvalidateWorkspaceMembersFromUserId(const session::Session& session,
                                                                      const std::string& user_id) {
  return Invalidate(session, [&](SessionCache& c) {
    // Drops each workspace whose cached members include the user. With w1 holding u1 and u2, and
    // w2 holding u3, a call for u1 erases w1 and keeps w2.
    std::erase_if(c.workspace_members, [&](const auto& entry) {
      return entry.second && std::any_of(entry.second->begin(), entry.second->end(),
                                         [&](const core::WorkspaceMember& m) { return m.user_id() == user_id; });
    });
  });
}

// Clears both group lists for every workspace of the session, but leaves group members cached.
srvc::base::Status BackendCache::InvalidateGroups(const session::Session& session) {
  return Invalidate(session, [](SessionCache& c) {
    c.groups.clear();
    c.all_groups.clear();
  });
}

srvc::base::Status BackendCache::InvalidateUserGroups(const session::Session& session) {
  return Invalidate(session, [](SessionCache& c) { c.groups.clear(); });
}

srvc::base::Status BackendCache::InvalidateGroupMembers(const session::Session& session, const std::string& group_id) {
  return Invalidate(session, [&](SessionCache& c) { c.group_members.erase(group_id); });
}

srvc::base::Status BackendCache::InvalidateAllGroupMembers(const session::Session& session) {
  return Invalidate(session, [](SessionCache& c) { c.group_members.clear(); });
}

srvc::base::Status BackendCache::InvalidateDocumentRepos(const session::Session& session) {
  return Invalidate(session, [](SessionCache& c) { c.document_repos.clear(); });
}

// Clears document repos on top of what a gap clears.
void BackendCache::InvalidateOnStreamEnd(const session::Session& session) {
  InvalidateAfterStreamGap(session);
  (void)InvalidateDocumentRepos(session);
}

// Each step takes mu_ for itself, so a read may run between two of them. Document repos are kept
// and age out by their lifetime.
void BackendCache::InvalidateAfterStreamGap(const session::Session& session) {
  (void)InvalidateAccountUser(session);
  (void)InvalidateWorkspaces(session);
  (void)InvalidateAllWorkspaceMembers(session);
  (void)InvalidateGroups(session);
  (void)InvalidateUserGroups(session);
  (void)InvalidateAllGroupMembers(session);
}

// Maps a notification to the entries it can make stale; the first matching type decides. An
// unrecognised message changes nothing and returns the default Status. No branch touches document
// repos.
srvc::base::Status BackendCache::OnChange(const session::Session& session, const google::protobuf::Message& change) {
  // Membership affects the per-user group lists, so those go for all workspaces, while all_groups
  // stays.
  if (const auto* m = dynamic_cast<const core::GroupMemberChangeNotification*>(&change)) {
    (void)InvalidateUserGroups(session);
    return InvalidateGroupMembers(session, m->group_id());
  }
  if (dynamic_cast<const core::WorkspaceChangeNotification*>(&change)) {
    (void)InvalidateAccountUser(session);
    return InvalidateWorkspaces(session);
  }
  if (const auto* m = dynamic_cast<const core::WorkspaceInviteChangeNotification*>(&change)) {
    (void)InvalidateWorkspaces(session);
    return InvalidateWorkspaceMembers(session, m->workspace_id());
  }
  if (dynamic_cast<const core::AccountInviteChangeNotification*>(&change)) return InvalidateWorkspaces(session);
  // Group members are keyed by group id alone, so the cache can't tell which groups belong to this
  // workspace and clears them all.
  if (const auto* m = dynamic_cast<const core::WorkspaceMemberChangeNotification*>(&change)) {
    (void)InvalidateWorkspaces(session);
    (void)InvalidateAllGroupMembers(session);
    return InvalidateWorkspaceMembers(session, m->workspace_id());
  }
  if (dynamic_cast<const core::GroupChangeNotification*>(&change)) return InvalidateGroups(session);
  if (const auto* m = dynamic_cast<const core::UserProfileChangeNotification*>(&change)) {
    (void)InvalidateAccountUser(session);
    return InvalidateWorkspaceMembersFromUserId(session, m->user_id());
  }
  return {};
}

}  // namespace mirr::cache
