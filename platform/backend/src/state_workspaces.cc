// Workspaces, members, invites, tokens and groups.
#include "standin/backend/ids.h"
#include "state_internal.h"
#include "status.h"

#include <algorithm>
#include <cctype>

namespace standin::backend {

using grpc::Status;
using grpc::StatusCode;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Status GroupMissing() { return Status(StatusCode::NOT_FOUND, "group not found"); }

}  // namespace

// ------------------------------------------------------------------ workspaces

Status State::CreateWorkspace(const Caller& who, const core::CreateWorkspaceRequest& req,
                              core::CreateWorkspaceResponse* out) {
  // Makes the caller the first member, at owner level. The owner_id set here is what
  // SetWorkspaceMemberLevel and RemoveWorkspaceMember later compare against, so it has to agree
  // with that member entry.
  std::lock_guard lock(mu_);
  if (!FindUserRec(who.user_id)) return Status(StatusCode::NOT_FOUND, "user not found");
  if (req.name().empty()) return Status(StatusCode::INVALID_ARGUMENT, "name must be set");
  WorkspaceRec rec;
  rec.ws.set_id(NewUuid());
  rec.ws.set_name(req.name());
  rec.ws.set_owner_id(who.user_id);
  rec.ws.set_kind(req.kind());
  rec.members.push_back(Member{who.user_id, kOwner, false});
  // Both the id and the reply are copied out before rec is moved into the map.
  std::string id = rec.ws.id();
  *out->mutable_workspace() = rec.ws;
  // workspace_order_ keeps creation order for the lists and must hold exactly the ids in
  // workspaces_. An id found only here would make the at() calls in the list methods throw.
  workspace_order_.push_back(id);
  workspaces_[id] = std::move(rec);
  core::WorkspaceChangeNotification n;
  n.set_workspace_id(id);
  // Sent after the change and with mu_ still held, as in the other changing methods here, so
  // notices are handed over in the order the changes were made.
  NotifyOne(n, {who.user_id});
  return Status::OK;
}

namespace {
void FillMetrics(core::Workspace* ws, int64_t objects, int64_t bytes) {
  ws->mutable_metrics()->set_object_count(objects);
  ws->mutable_metrics()->set_storage_size(bytes);
}
}  // namespace

// Walks all workspaces in creation order and keeps those the caller has joined. A pending member
// is left out until the membership is no longer pending.
Status State::ListWorkspaces(const Caller& who, const core::ListWorkspacesRequest&, core::ListWorkspacesResponse* out) {
  std::lock_guard lock(mu_);
  for (const auto& id : workspace_order_) {
    const WorkspaceRec& ws = workspaces_.at(id);
    const Member* m = FindMember(ws, who.user_id);
    if (!m || m->pending) continue;
    auto* uw = out->add_workspaces();
    *uw->mutable_workspace() = ws.ws;
    uw->set_level(m->level);
  }
  return Status::OK;
}

// Returns the plain workspace records in creation order, with neither a level nor the metrics that
// GetWorkspace computes.
Status State::ListAllWorkspaces(const Caller&, const core::ListAllWorkspacesRequest&,
                                core::ListAllWorkspacesResponse* out) {
  std::lock_guard lock(mu_);
  for (const auto& id : workspace_order_) *out->add_workspaces() = workspaces_.at(id).ws;
  return Status::OK;
}

// Counts the metrics anew on each call, so no other method has to keep totals up to date. The cost
// grows with the number of objects and files in the workspace.
Status State::GetWorkspace(const Caller& who, const core::GetWorkspaceRequest& req, core::GetWorkspaceResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(NeedMember(who, req.workspace_id(), &ws));
  *out->mutable_workspace() = ws->ws;
  int64_t objects = 0;
  // Deleted objects stay in the map with a flag and are not counted: three objects with one
  // deleted give 2.
  for (const auto& [id, stored] : ws->objects) objects += stored.object.deleted() ? 0 : 1;
  int64_t bytes = 0;
  for (const auto& [repo, by_obj] : ws->files) {
    for (const auto& [obj, by_name] : by_obj) {
      // Sums file sizes over every repo and object. A file copied by VfsCopyAll counts once for
      // each copy.
      for (const auto& [name, blob] : by_name) bytes += static_cast<int64_t>(blob.bytes.size());
    }
  }
  // Fills the copy in the reply, so the stored workspace record keeps no metrics that could go
  // stale.
  FillMetrics(out->mutable_workspace(), objects, bytes);
  return Status::OK;
}

// Only the owner level is enough here. Erasing the record also drops its members, invites, tokens,
// groups, objects and files, which are held inside it.
Status State::DeleteWorkspace(const Caller& who, const core::DeleteWorkspaceRequest& req,
                              core::DeleteWorkspaceResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kOwner, &ws));
  // The recipients must be collected first: ws points into the map and dangles after the erase.
  // For the same reason the notice below takes its id from the request.
  std::set<std::string> told = MemberIds(*ws);
  workspaces_.erase(req.workspace_id());
  // The id has to leave the order list together with the map entry, or the next ListWorkspaces
  // would throw at at().
  workspace_order_.erase(std::remove(workspace_order_.begin(), workspace_order_.end(), req.workspace_id()),
                         workspace_order_.end());
  out->set_result(true);
  core::WorkspaceChangeNotification n;
  n.set_workspace_id(req.workspace_id());
  NotifyOne(n, told);
  return Status::OK;
}

// Builds the caller's own pass: client, user, workspace level and the groups the caller belongs
// to.
Status State::GetWorkspaceAccess(const Caller& who, const core::GetWorkspaceAccessRequest& req,
                                 core::GetWorkspaceAccessResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(NeedMember(who, req.workspace_id(), &ws));
  UserRec* u = FindUserRec(who.user_id);
  auto* pass = out->mutable_pass();
  pass->set_client_id(who.client_id);
  // A caller without a user record still gets a pass, with the user parts left unset.
  if (u) {
    pass->mutable_auth_info()->set_auth_id(u->user.auth_id());
    *pass->mutable_user_pass()->mutable_user() = u->user;
  }
  auto* wp = pass->mutable_workspace_pass();
  wp->set_workspace_id(ws->ws.id());
  // The result of FindMember is used without a null check, so this line depends on NeedMember
  // having let through only callers with a member entry.
  wp->set_level(FindMember(*ws, who.user_id)->level);
  for (const auto& g : ws->groups) {
    // Each group holds a user at most once, because AddGroupMember refuses duplicates, so a group
    // appears at most once in the pass.
    for (const auto& [uid, level] : g.members) {
      if (uid != who.user_id) continue;
      auto* pg = wp->add_groups();
      pg->set_group_id(g.group.id());
      pg->set_level(level);
    }
  }
  return Status::OK;
}

// Takes administrator level. An empty name is refused, as in CreateWorkspace, so a rename cannot
// leave a workspace nameless.
Status State::SetWorkspaceName(const Caller& who, const core::SetWorkspaceNameRequest& req,
                               core::SetWorkspaceNameResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  if (req.name().empty()) return Status(StatusCode::INVALID_ARGUMENT, "name must be set");
  ws->ws.set_name(req.name());
  out->set_result(true);
  core::WorkspaceChangeNotification n;
  n.set_workspace_id(ws->ws.id());
  NotifyOne(n, MemberIds(*ws));
  return Status::OK;
}

// Lists pending members along with joined ones, unlike ListWorkspaces, which hides a workspace
// from a pending member.
Status State::ListWorkspaceMembers(const Caller& who, const core::ListWorkspaceMembersRequest& req,
                                   core::ListWorkspaceMembersResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(NeedMember(who, req.workspace_id(), &ws));
  for (const auto& m : ws->members) *out->add_members() = MemberRecord(m);
  return Status::OK;
}

// The caller passes the recipients because the right moment to collect them differs:
// AddWorkspaceMember takes them after the change, RemoveWorkspaceMember before it, so that the
// affected user is among them in both cases.
void State::NotifyMemberChange(const WorkspaceRec& ws, const std::string& user_id, const std::set<std::string>& users) {
  core::WorkspaceMemberChangeNotification n;
  n.set_workspace_id(ws.ws.id());
  n.set_user_id(user_id);
  NotifyOne(n, users);
}

// Adds a user who already has an account; AddWorkspaceInvite is the way in for an email address
// without one. The level check comes before the membership check, so asking for owner level fails
// even for an existing member.
Status State::AddWorkspaceMember(const Caller& who, const core::AddWorkspaceMemberRequest& req,
                                 core::AddWorkspaceMemberResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  if (!FindUserRec(req.user_id())) return Status(StatusCode::NOT_FOUND, "user not found");
  // kOwner is 0, which is also the protobuf default for a number, so a request that leaves the
  // level out is refused too.
  if (req.level() == kOwner) return Status(StatusCode::FAILED_PRECONDITION, "the owner level cannot be granted");
  if (FindMember(*ws, req.user_id())) {
    // Already a member: nothing changes, and the flag says so.
    out->set_result(false);
    return Status::OK;
  }
  // FindMember returned null above, which keeps each user to one entry in the list. The other
  // methods rely on that when they stop at the first match.
  ws->members.push_back(Member{req.user_id(), req.level(), req.pending()});
  out->set_result(true);
  NotifyMemberChange(*ws, req.user_id(), MemberIds(*ws));
  return Status::OK;
}

// Changes the workspace level only; levels inside groups are kept separately and stay as they are.
Status State::SetWorkspaceMemberLevel(const Caller& who, const core::SetWorkspaceMemberLevelRequest& req,
                                      core::SetWorkspaceMemberLevelResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  // Searches the list directly because the entry is written to below, while FindMember is used for
  // reading.
  auto it =
      std::find_if(ws->members.begin(), ws->members.end(), [&](const Member& m) { return m.user_id == req.user_id(); });
  if (it == ws->members.end()) return Status(StatusCode::NOT_FOUND, "member not found");
  // Ownership is not handed around by level changes: an administrator could
  // otherwise demote the owner or make itself owner.
  if (req.user_id() == ws->ws.owner_id()) {
    return Status(StatusCode::FAILED_PRECONDITION, "cannot change the level of the workspace owner");
  }
  if (req.level() == kOwner) return Status(StatusCode::FAILED_PRECONDITION, "the owner level cannot be granted");
  it->level = req.level();
  out->set_result(true);
  NotifyMemberChange(*ws, req.user_id(), MemberIds(*ws));
  // What the member may read changed: its change streams start over.
  hub_.EndStreams(req.user_id(), Status(StatusCode::PERMISSION_DENIED, "workspace permissions changed"));
  return Status::OK;
}

// Takes the user out of the workspace and out of all its groups, then tells the members and ends
// the user's change streams.
Status State::RemoveWorkspaceMember(const Caller& who, const core::RemoveWorkspaceMemberRequest& req,
                                    core::RemoveWorkspaceMemberResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  // Members may always leave; removing someone else takes an administrator.
  uint32_t needed = req.user_id() == who.user_id ? kNoAccess : kAdmin;
  // kNoAccess is the largest level number, so as a limit it admits a member of any level.
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), needed, &ws));
  auto it =
      std::find_if(ws->members.begin(), ws->members.end(), [&](const Member& m) { return m.user_id == req.user_id(); });
  if (it == ws->members.end()) return Status(StatusCode::NOT_FOUND, "member not found");
  // Holds for the owner leaving as well, so a workspace always keeps the member named by its
  // owner_id.
  if (req.user_id() == ws->ws.owner_id()) {
    return Status(StatusCode::FAILED_PRECONDITION, "cannot remove the workspace owner");
  }
  // Collected before the erase so that the removed user is told too.
  std::set<std::string> told = MemberIds(*ws);
  ws->members.erase(it);
  // Group entries are stored apart from the member list. If they stayed, a user who is added again
  // later would get the old group levels back.
  for (auto& g : ws->groups) {
    g.members.erase(
        std::remove_if(g.members.begin(), g.members.end(), [&](const auto& gm) { return gm.first == req.user_id(); }),
        g.members.end());
  }
  out->set_result(true);
  NotifyMemberChange(*ws, req.user_id(), told);
  hub_.EndStreams(req.user_id(), Status(StatusCode::PERMISSION_DENIED, "removed from the workspace"));
  return Status::OK;
}

// Returns the invite messages only. The level offered is kept beside the message in InviteRec and
// is not copied here.
Status State::ListWorkspaceInvites(const Caller& who, const core::ListWorkspaceInvitesRequest& req,
                                   core::ListWorkspaceInvitesResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  for (const auto& inv : ws->invites) *out->add_invites() = inv.invite;
  return Status::OK;
}

// Finds or creates the user for the address, records the invite and adds a pending member entry.
// Until the entry stops being pending, ListWorkspaces hides the workspace and AddGroupMember
// refuses the user.
Status State::AddWorkspaceInvite(const Caller& who, const core::AddWorkspaceInviteRequest& req,
                                 core::AddWorkspaceInviteResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  if (req.email().empty()) return Status(StatusCode::INVALID_ARGUMENT, "email must be set");
  std::string user_id;
  for (const auto& [id, u] : users_) {
    if (Lower(u.user.email()) == Lower(req.email())) user_id = id;
  }
  if (user_id.empty()) {
    // Someone without an account yet: the invite makes the user record that
    // a later sign-up would claim.
    UserRec rec;
    rec.user.set_id(NewUuid());
    rec.user.set_userspace_id(NewUuid());
    rec.user.set_email(req.email());
    // Calling the mutable accessors is enough to create both submessages, so they are present
    // though empty.
    rec.user.mutable_profile();
    rec.user.mutable_ext_profile();
    user_id = rec.user.id();
    // The id goes into both the order list and the map, as with workspaces. The local user_id is a
    // copy, so it stays valid after rec is moved.
    user_order_.push_back(user_id);
    users_[user_id] = std::move(rec);
  }
  const Member* existing = FindMember(*ws, user_id);
  // A pending entry may pass, since AddWorkspaceMember can create one without an invite. The loop
  // below then refuses a second invite for the same user.
  if (existing && !existing->pending) return Status(StatusCode::ALREADY_EXISTS, "user is already a member");
  for (const auto& inv : ws->invites) {
    if (inv.invite.user_id() == user_id) return Status(StatusCode::ALREADY_EXISTS, "user is already invited");
  }
  InviteRec inv;
  inv.invite.set_id(NewUuid());
  inv.invite.set_inviter_id(who.user_id);
  inv.invite.set_workspace_id(ws->ws.id());
  inv.invite.set_user_id(user_id);
  inv.invite.set_message(req.message());
  inv.level = req.level();
  *out->mutable_invite() = inv.invite;
  ws->invites.push_back(inv);
  // A pending entry that was already there is kept, so the user does not end up in the list twice.
  if (!existing) ws->members.push_back(Member{user_id, req.level(), true});
  core::WorkspaceInviteChangeNotification wn;
  wn.set_workspace_id(ws->ws.id());
  core::WorkspaceMemberChangeNotification mn;
  mn.set_workspace_id(ws->ws.id());
  mn.set_user_id(user_id);
  std::set<std::string> told = MemberIds(*ws);
  // The invited user is taken out of the workspace notices and gets the account notice below
  // instead. The other members receive the invite change and the member change in one call.
  told.erase(user_id);
  Notify({Pack(wn), Pack(mn)}, told);
  NotifyOne(core::AccountInviteChangeNotification(), {user_id});
  return Status::OK;
}

// Withdraws an invite together with the pending membership that came with it. A user record made
// by AddWorkspaceInvite is kept.
Status State::RemoveWorkspaceInvite(const Caller& who, const core::RemoveWorkspaceInviteRequest& req,
                                    core::RemoveWorkspaceInviteResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  auto it = std::find_if(ws->invites.begin(), ws->invites.end(),
                         [&](const InviteRec& r) { return r.invite.id() == req.invite_id(); });
  if (it == ws->invites.end()) return Status(StatusCode::NOT_FOUND, "invite not found");
  // Copied because erasing the invite destroys the string it refers to.
  std::string user_id = it->invite.user_id();
  ws->invites.erase(it);
  std::set<std::string> told = MemberIds(*ws);
  // Only a pending entry is removed. Someone who has become a full member in the meantime keeps
  // the membership.
  ws->members.erase(std::remove_if(ws->members.begin(), ws->members.end(),
                                   [&](const Member& m) { return m.user_id == user_id && m.pending; }),
                    ws->members.end());
  out->set_result(true);
  core::WorkspaceInviteChangeNotification wn;
  wn.set_workspace_id(ws->ws.id());
  core::WorkspaceMemberChangeNotification mn;
  mn.set_workspace_id(ws->ws.id());
  mn.set_user_id(user_id);
  // Same split as in AddWorkspaceInvite: the user concerned gets only the account notice.
  told.erase(user_id);
  Notify({Pack(wn), Pack(mn)}, told);
  NotifyOne(core::AccountInviteChangeNotification(), {user_id});
  return Status::OK;
}

Status State::ListWorkspaceTokens(const Caller& who, const core::ListWorkspaceTokensRequest& req,
                                  core::ListWorkspaceTokensResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  for (const auto& t : ws->tokens) *out->add_tokens() = t;
  return Status::OK;
}

// Records who created the token, the workspace level and the group levels as requested, and the
// expiry time.
Status State::CreateWorkspaceToken(const Caller& who, const core::CreateWorkspaceTokenRequest& req,
                                   core::CreateWorkspaceTokenResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  if (req.name().empty()) return Status(StatusCode::INVALID_ARGUMENT, "name must be set");
  // Names must be unique within the workspace because RevokeWorkspaceToken finds a token by its
  // name.
  for (const auto& t : ws->tokens) {
    if (t.name() == req.name()) return Status(StatusCode::ALREADY_EXISTS, "token already exists: " + req.name());
  }
  core::WorkspaceToken token;
  token.set_name(req.name());
  token.set_description(req.description());
  token.set_owner_id(who.user_id);
  token.set_workspace_level(req.workspace_level());
  *token.mutable_group_levels() = req.group_levels();
  token.set_expires_at(req.expires_at());
  ws->tokens.push_back(token);
  *out->mutable_token() = token;
  out->set_secret(RandomHex(24));
  return Status::OK;
}

// Erases the token, after which its name is free for CreateWorkspaceToken again.
Status State::RevokeWorkspaceToken(const Caller& who, const core::RevokeWorkspaceTokenRequest& req,
                                   core::RevokeWorkspaceTokenResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  auto it = std::find_if(ws->tokens.begin(), ws->tokens.end(),
                         [&](const core::WorkspaceToken& t) { return t.name() == req.name(); });
  if (it == ws->tokens.end()) return Status(StatusCode::NOT_FOUND, "token not found");
  ws->tokens.erase(it);
  out->set_result(true);
  return Status::OK;
}

// ------------------------------------------------------------------ groups

namespace {

// A template so that it serves both const and non-const group lists: the return type follows the
// argument, giving a pointer to const for a const list. decltype does not run front(), so an empty
// list is fine and yields nullptr. The pointer must not be used after groups are added or removed.
template <class Groups>
auto FindGroup(Groups& groups, const std::string& id) -> decltype(&groups.front()) {
  for (auto& g : groups) {
    if (g.group.id() == id) return &g;
  }
  return nullptr;
}

}  // namespace

// The client may choose the group id; without one a new UUID is made. Either way the id goes
// through the same format and duplicate checks, and nothing is stored until both have passed.
Status State::CreateGroup(const Caller& who, const core::CreateGroupRequest& req, core::CreateGroupResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  GroupRec g;
  g.group = req.group();
  if (g.group.id().empty()) g.group.set_id(NewUuid());
  if (!IsUuidText(g.group.id())) {
    return Status(StatusCode::INVALID_ARGUMENT, "invalid group id: \"" + g.group.id() + "\"");
  }
  // Duplicates are looked for in this workspace only.
  if (FindGroup(ws->groups, g.group.id())) {
    return Status(StatusCode::ALREADY_EXISTS, "group already exists: " + g.group.id());
  }
  // The creator belongs to the group it made, so that its own group list shows it.
  g.members.emplace_back(who.user_id, kOwner);
  *out->mutable_group() = g.group;
  ws->groups.push_back(std::move(g));
  core::GroupChangeNotification n;
  n.set_workspace_id(ws->ws.id());
  // Read from the reply because g has been moved into the list.
  n.set_group_id(out->group().id());
  NotifyOne(n, MemberIds(*ws));
  return Status::OK;
}

// Lists the groups the caller belongs to, each with the caller's own level in it. A workspace
// member without groups gets an empty list; ListAllGroups is the one that ignores membership.
Status State::ListGroups(const Caller& who, const core::ListGroupsRequest& req, core::ListGroupsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(NeedMember(who, req.workspace_id(), &ws));
  for (const auto& g : ws->groups) {
    for (const auto& [uid, level] : g.members) {
      if (uid != who.user_id) continue;
      auto* ug = out->add_groups();
      *ug->mutable_group() = g.group;
      ug->set_level(level);
    }
  }
  return Status::OK;
}

// Returns all groups to anyone with reader level, without saying which of them the caller is in.
Status State::ListAllGroups(const Caller& who, const core::ListAllGroupsRequest& req,
                            core::ListAllGroupsResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  for (const auto& g : ws->groups) *out->add_groups() = g.group;
  return Status::OK;
}

Status State::GetGroup(const Caller& who, const core::GetGroupRequest& req, core::GetGroupResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  GroupRec* g = FindGroup(ws->groups, req.group_id());
  if (!g) return GroupMissing();
  *out->mutable_group() = g->group;
  return Status::OK;
}

// The group's member list is stored inside the group and goes with it. Workspace membership is not
// affected.
Status State::DeleteGroup(const Caller& who, const core::DeleteGroupRequest& req, core::DeleteGroupResponse*) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  // Uses an iterator rather than FindGroup because erase needs one.
  auto it = std::find_if(ws->groups.begin(), ws->groups.end(),
                         [&](const GroupRec& g) { return g.group.id() == req.group_id(); });
  if (it == ws->groups.end()) return GroupMissing();
  ws->groups.erase(it);
  core::GroupChangeNotification n;
  n.set_workspace_id(ws->ws.id());
  // Taken from the request, since the group itself is already gone.
  n.set_group_id(req.group_id());
  NotifyOne(n, MemberIds(*ws));
  return Status::OK;
}

// Changes the kind in place, so members and their levels stay, and tells the whole workspace, not
// just the group's members.
Status State::ChangeGroupKind(const Caller& who, const core::ChangeGroupKindRequest& req,
                              core::ChangeGroupKindResponse*) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  GroupRec* g = FindGroup(ws->groups, req.group_id());
  if (!g) return GroupMissing();
  g->group.set_kind(req.kind());
  core::GroupChangeNotification n;
  n.set_workspace_id(ws->ws.id());
  n.set_group_id(req.group_id());
  NotifyOne(n, MemberIds(*ws));
  return Status::OK;
}

// Joins the group's entries, which hold only an id and a level, with the user records for email
// and profile.
Status State::ListGroupMembers(const Caller& who, const core::ListGroupMembersRequest& req,
                               core::ListGroupMembersResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kReader, &ws));
  GroupRec* g = FindGroup(ws->groups, req.group_id());
  if (!g) return GroupMissing();
  for (const auto& [uid, level] : g->members) {
    auto* m = out->add_members();
    m->set_user_id(uid);
    m->set_level(level);
    auto u = users_.find(uid);
    // A user id without a record is still listed, with email and profile left unset.
    if (u != users_.end()) {
      m->set_email(u->second.user.email());
      *m->mutable_profile() = u->second.user.profile();
    }
  }
  return Status::OK;
}

// A group may only take in people who have joined the workspace; a pending member is refused as
// well. RemoveWorkspaceMember keeps the rule from the other side by clearing the group entries.
Status State::AddGroupMember(const Caller& who, const core::AddGroupMemberRequest& req, core::AddGroupMemberResponse*) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  GroupRec* g = FindGroup(ws->groups, req.group_id());
  if (!g) return GroupMissing();
  const Member* m = FindMember(*ws, req.user_id());
  if (!m || m->pending) return Status(StatusCode::FAILED_PRECONDITION, "user is not a member of the workspace");
  // Keeps one entry per user, which lets SetGroupMemberLevel and RemoveGroupMember stop at the
  // first match.
  for (const auto& [uid, level] : g->members) {
    if (uid == req.user_id()) return Status(StatusCode::ALREADY_EXISTS, "user is already a member of the group");
  }
  g->members.emplace_back(req.user_id(), req.level());
  core::GroupMemberChangeNotification n;
  n.set_workspace_id(ws->ws.id());
  n.set_group_id(req.group_id());
  n.set_user_id(req.user_id());
  NotifyOne(n, MemberIds(*ws));
  return Status::OK;
}

// Replaces the level of an existing entry and does not add a missing user; that is left to
// AddGroupMember.
Status State::SetGroupMemberLevel(const Caller& who, const core::SetGroupMemberLevelRequest& req,
                                  core::SetGroupMemberLevelResponse*) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  GroupRec* g = FindGroup(ws->groups, req.group_id());
  if (!g) return GroupMissing();
  // Bound by reference, not const, so that the assignment to level changes the stored pair and not
  // a copy.
  for (auto& [uid, level] : g->members) {
    if (uid != req.user_id()) continue;
    level = req.level();
    core::GroupMemberChangeNotification n;
    n.set_workspace_id(ws->ws.id());
    n.set_group_id(req.group_id());
    n.set_user_id(req.user_id());
    NotifyOne(n, MemberIds(*ws));
    return Status::OK;
  }
  // Reached only when no entry matched, because a match returns from inside the loop.
  return Status(StatusCode::NOT_FOUND, "member not found");
}

// Takes the user out of this one group; the workspace membership and other groups stay. The group
// remains even when its last member leaves.
Status State::RemoveGroupMember(const Caller& who, const core::RemoveGroupMemberRequest& req,
                                core::RemoveGroupMemberResponse*) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(Need(who, req.workspace_id(), kAdmin, &ws));
  GroupRec* g = FindGroup(ws->groups, req.group_id());
  if (!g) return GroupMissing();
  auto it = std::find_if(g->members.begin(), g->members.end(), [&](const auto& m) { return m.first == req.user_id(); });
  if (it == g->members.end()) return Status(StatusCode::NOT_FOUND, "member not found");
  g->members.erase(it);
  core::GroupMemberChangeNotification n;
  n.set_workspace_id(ws->ws.id());
  n.set_group_id(req.group_id());
  n.set_user_id(req.user_id());
  // The recipients are the workspace members, so the removed user, who is still one of them, is
  // told as well.
  NotifyOne(n, MemberIds(*ws));
  return Status::OK;
}

}  // namespace standin::backend
