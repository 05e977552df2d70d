// Users, account, health, notifications and the change stream's backlog.
#include "standin/backend/state.h"

#include "standin/backend/ids.h"
#include "state_internal.h"
#include "status.h"

#include <algorithm>

namespace standin::backend {

using grpc::Status;
using grpc::StatusCode;

// Holds users, tokens, avatars and account data in memory, answers the account calls on them, and
// supplies the lookup and permission helpers that the workspace calls share. Methods that read or
// change the maps take mu_ first; the private helpers take no lock and rely on their caller
// holding it. A change is stored first and then announced through hub_, still under mu_, to a set
// of user ids worked out from workspace membership. OpenListen depends on that: it gathers what a
// client missed and subscribes it under one lock, so no announced change can fall between the two.
State::State(ChangeHub& hub) : hub_(hub) {}

// ------------------------------------------------------------------ helpers

State::WorkspaceRec* State::FindWs(const std::string& id) {
  // The pointer leads into the map entry itself, so edits through it change the stored workspace.
  // Use it only while mu_ is held; null means the id is unknown.
  auto it = workspaces_.find(id);
  return it == workspaces_.end() ? nullptr : &it->second;
}

// Read-only twin for const methods such as FindObject and FindDocument.
const State::WorkspaceRec* State::FindWs(const std::string& id) const {
  auto it = workspaces_.find(id);
  return it == workspaces_.end() ? nullptr : &it->second;
}

// Pending members are found too, so a caller that grants access must test the pending flag itself.
// The pointer goes stale once ws.members gains or loses an entry.
const State::Member* State::FindMember(const WorkspaceRec& ws, const std::string& user_id) const {
  for (const auto& m : ws.members) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

State::UserRec* State::FindUserRec(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

// Checks run from the request outward: an empty id, then an unknown workspace, then a caller
// without full membership. *out is written only on success, so callers must not use it after an
// error.
Status State::NeedMember(const Caller& who, const std::string& workspace_id, WorkspaceRec** out) {
  if (workspace_id.empty()) return Status(StatusCode::INVALID_ARGUMENT, "workspace_id must be set");
  WorkspaceRec* ws = FindWs(workspace_id);
  if (!ws) return Status(StatusCode::NOT_FOUND, "workspace not found");
  // Someone who is invited but has not accepted yet is turned away just like a stranger.
  const Member* m = FindMember(*ws, who.user_id);
  if (!m || m->pending) return Status(StatusCode::PERMISSION_DENIED, "no permissions");
  *out = ws;
  return Status::OK;
}

// A lower level number means more rights, and max_level is the weakest level still let in. With
// max_level 2, a member at level 1 or 2 passes and one at level 3 is refused.
Status State::Need(const Caller& who, const std::string& workspace_id, uint32_t max_level, WorkspaceRec** out) {
  WorkspaceRec* ws = nullptr;
  STANDIN_RETURN_IF_ERROR(NeedMember(who, workspace_id, &ws));
  // NeedMember has already proved that the caller is a member, which is why the result of
  // FindMember is used without a null test.
  if (FindMember(*ws, who.user_id)->level > max_level) return Status(StatusCode::PERMISSION_DENIED, "no permissions");
  *out = ws;
  return Status::OK;
}

// Applies the same test as OpenListen, so live data changes go to the same members who would be
// given them as backlog.
std::set<std::string> State::Readers(const WorkspaceRec& ws) const {
  std::set<std::string> out;
  for (const auto& m : ws.members) {
    if (!m.pending && m.level <= kReader) out.insert(m.user_id);
  }
  return out;
}

// Unlike Readers this includes pending members and every level, since news about membership also
// concerns those who have only been invited.
std::set<std::string> State::MemberIds(const WorkspaceRec& ws) const {
  std::set<std::string> out;
  for (const auto& m : ws.members) out.insert(m.user_id);
  return out;
}

// Starts with the user's own id, so the user hears of the change even without any workspace. The
// set merges people met twice: sharing two workspaces with the same colleague still gives two ids
// in all.
std::set<std::string> State::CoMembers(const std::string& user_id) const {
  std::set<std::string> out{user_id};
  for (const auto& [id, ws] : workspaces_) {
    if (!FindMember(ws, user_id)) continue;
    for (const auto& m : ws.members) out.insert(m.user_id);
  }
  return out;
}

void State::Notify(const std::vector<google::protobuf::Any>& changes, const std::set<std::string>& users) {
  // With nothing to tell or nobody to tell, no message is published, so callers may pass empty
  // collections.
  if (changes.empty() || users.empty()) return;
  // All the changes travel in one message, so a receiver gets them together and in the order
  // given.
  core::ChangeNotificationMessage msg;
  for (const auto& c : changes) *msg.add_changes() = c;
  // The filter borrows users by reference and is therefore only good for the duration of this
  // call.
  hub_.Publish(msg, [&users](const std::string& user_id) { return users.count(user_id) > 0; });
}

// When the user record is gone, the email and profile stay unset but the id, level and pending
// flag are still filled in.
core::WorkspaceMember State::MemberRecord(const Member& m) const {
  core::WorkspaceMember out;
  out.set_user_id(m.user_id);
  out.set_level(m.level);
  out.set_pending(m.pending);
  auto it = users_.find(m.user_id);
  if (it != users_.end()) {
    out.set_email(it->second.user.email());
    *out.mutable_profile() = it->second.user.profile();
  }
  return out;
}

int64_t State::SyncClock() const {
  std::lock_guard lock(mu_);
  return clock_;
}

void State::SetStorageBase(const std::string& base_url) {
  std::lock_guard lock(mu_);
  storage_base_ = base_url;
}

// ------------------------------------------------------------------ users

core::User State::AddUser(const std::string& email, const std::string& first_name, const std::string& last_name) {
  std::lock_guard lock(mu_);
  UserRec rec;
  rec.user.set_id(NewUuid());
  rec.user.set_auth_id("auth|" + RandomHex(8));
  rec.user.set_userspace_id(NewUuid());
  rec.user.set_email(email);
  rec.user.mutable_profile()->set_first_name(first_name);
  rec.user.mutable_profile()->set_last_name(last_name);
  // Calling the mutable accessor marks ext_profile as present although it is empty.
  rec.user.mutable_ext_profile();
  // The copy is taken before rec is moved into the map; both the key and the return value come
  // from it.
  core::User out = rec.user;
  // user_order_ remembers the order of creation next to the map, so adding or removing a user must
  // change both.
  user_order_.push_back(out.id());
  users_[out.id()] = std::move(rec);
  return out;
}

// Adding a token that exists already overwrites it: it then belongs to the given user and is no
// longer expired.
void State::AddToken(const std::string& token, const std::string& user_id) {
  std::lock_guard lock(mu_);
  tokens_[token] = TokenRec{user_id, false};
}

// Afterwards CheckToken reports the token as unknown, whereas ExpireToken keeps the entry and
// makes it report expired. False means there was nothing to remove.
bool State::RemoveToken(const std::string& token) {
  std::lock_guard lock(mu_);
  return tokens_.erase(token) > 0;
}

bool State::ExpireToken(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  it->second.expired = true;
  return true;
}

// *user_id is filled for an expired token as well as a valid one, and left alone for an unknown
// one, so the returned state must be looked at first.
State::TokenState State::CheckToken(const std::string& token, std::string* user_id) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return TokenState::kUnknown;
  *user_id = it->second.user_id;
  return it->second.expired ? TokenState::kExpired : TokenState::kValid;
}

// Stores the picture under a new random key, writes the resulting URL into the user's profile and
// tells everyone who shares a workspace with the user.
Status State::SetAvatar(const Caller& who, std::string bytes, const std::string& url_base, std::string* url) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  if (bytes.empty()) return Status(StatusCode::INVALID_ARGUMENT, "empty avatar");
  // A new key for each upload gives each picture its own URL, so a changed avatar also shows as a
  // changed profile field.
  std::string key = NewUuid();
  avatars_[key] = std::move(bytes);
  *url = url_base + "/" + key;
  u->user.mutable_profile()->set_picture(*url);
  core::UserProfileChangeNotification n;
  n.set_user_id(who.user_id);
  NotifyOne(n, CoMembers(who.user_id));
  return Status::OK;
}

// Returns a copy, so the caller can go on using the bytes after the lock is released.
std::optional<std::string> State::Avatar(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = avatars_.find(key);
  if (it == avatars_.end()) return std::nullopt;
  return it->second;
}

// Removes the user from each workspace, then the tokens, the user record and the newsletter entry,
// and finally ends the open streams.
Status State::DeleteAccount(const Caller& who) {
  std::lock_guard lock(mu_);
  if (!FindUserRec(who.user_id)) return Status(StatusCode::NOT_FOUND, "user not found");
  // Ownership is checked over all workspaces before anything is removed, so a refusal leaves the
  // account whole.
  for (const auto& [id, ws] : workspaces_) {
    if (ws.ws.owner_id() == who.user_id) {
      return Status(StatusCode::FAILED_PRECONDITION, "the user still owns workspace " + id);
    }
  }
  for (auto& [id, ws] : workspaces_) {
    // Taken before the removal, so the list still contains the leaving user if they were a member.
    std::set<std::string> told = MemberIds(ws);
    // The sum serves to detect a change: 5 members and 1 invite make 6, and if the user was one of
    // those members it drops to 5 and a notice goes out. Workspaces the user had no part in stay
    // silent.
    size_t before = ws.members.size() + ws.invites.size();
    ws.members.erase(
        std::remove_if(ws.members.begin(), ws.members.end(), [&](const Member& m) { return m.user_id == who.user_id; }),
        ws.members.end());
    ws.invites.erase(std::remove_if(ws.invites.begin(), ws.invites.end(),
                                    [&](const InviteRec& r) { return r.invite.user_id() == who.user_id; }),
                     ws.invites.end());
    for (auto& g : ws.groups) {
      g.members.erase(
          std::remove_if(g.members.begin(), g.members.end(), [&](const auto& gm) { return gm.first == who.user_id; }),
          g.members.end());
    }
    if (ws.members.size() + ws.invites.size() != before) NotifyMemberChange(ws, who.user_id, told);
  }
  // erase returns the iterator after the removed entry; advancing an erased iterator would be
  // undefined behaviour.
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    it = it->second.user_id == who.user_id ? tokens_.erase(it) : std::next(it);
  }
  users_.erase(who.user_id);
  user_order_.erase(std::remove(user_order_.begin(), user_order_.end(), who.user_id), user_order_.end());
  newsletter_.erase(who.user_id);
  // Comes after the membership notices, so those are published before the user's streams are
  // ended.
  hub_.EndStreams(who.user_id, Status(StatusCode::UNAUTHENTICATED, "the account was deleted"));
  return Status::OK;
}

// Repeating the call changes nothing, as the ids are kept without duplicates.
Status State::SubscribeNewsletter(const Caller& who) {
  std::lock_guard lock(mu_);
  if (!FindUserRec(who.user_id)) return Status(StatusCode::NOT_FOUND, "user not found");
  newsletter_.insert(who.user_id);
  return Status::OK;
}

bool State::Subscribed(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  return newsletter_.count(user_id) > 0;
}

std::optional<core::User> State::FindUser(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return std::nullopt;
  return it->second.user;
}

// Keeps an id or creation time that the caller supplied and fills in the missing ones, but always
// sets user_id to the receiver. Returns the final id, or an empty string when the user is unknown.
std::string State::AddSystemMessage(const std::string& user_id, core::SystemMessage message) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(user_id);
  if (!u) return "";
  if (message.id().empty()) message.set_id(NewUuid());
  if (message.created_at() == 0) message.set_created_at(UnixNow());
  message.set_user_id(user_id);
  u->messages.push_back(message);
  core::SystemMessageChangeNotification n;
  n.set_msg_id(message.id());
  NotifyOne(n, {user_id});
  return message.id();
}

// ------------------------------------------------------------------ health

Status State::GetVersion(const core::GetVersionRequest&, core::GetVersionResponse* out) {
  out->set_serverversion("standin-backend");
  // The version is read through load() and needs no mu_, so this call never waits for other work
  // on the state.
  out->set_apiversion(api_version_.load());
  return Status::OK;
}

// ------------------------------------------------------------------ account

Status State::GetAccess(const Caller& who, const core::GetAccountAccessRequest&, core::GetAccountAccessResponse* out) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  auto* pass = out->mutable_pass();
  pass->mutable_auth_info()->set_auth_id(u->user.auth_id());
  // The client id comes from the caller's own request context, while the rest of the pass comes
  // from the stored user.
  pass->set_client_id(who.client_id);
  *pass->mutable_user_pass()->mutable_user() = u->user;
  return Status::OK;
}

Status State::GetUser(const Caller& who, const core::GetAccountUserRequest&, core::GetAccountUserResponse* out) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  *out->mutable_user() = u->user;
  return Status::OK;
}

// Replaces the whole profile instead of merging it: a field the request leaves out is cleared,
// including a picture set by SetAvatar.
Status State::UpdateUserProfile(const Caller& who, const core::UpdateAccountUserProfileRequest& req,
                                core::UpdateAccountUserProfileResponse* out) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  *u->user.mutable_profile() = req.profile();
  out->set_result(true);
  core::UserProfileChangeNotification n;
  n.set_user_id(who.user_id);
  NotifyOne(n, CoMembers(who.user_id));
  return Status::OK;
}

Status State::ListAccountInvites(const Caller& who, const core::ListAccountInvitesRequest&,
                                 core::ListAccountInvitesResponse* out) {
  std::lock_guard lock(mu_);
  // Going through workspace_order_ gives the invites a fixed order. Each id in it must exist in
  // workspaces_, because at() throws otherwise.
  for (const auto& id : workspace_order_) {
    const WorkspaceRec& ws = workspaces_.at(id);
    for (const auto& inv : ws.invites) {
      if (inv.invite.user_id() == who.user_id) *out->add_invites() = inv.invite;
    }
  }
  return Status::OK;
}

// Turns the caller's invite into full membership at the level stored with the invite, not one
// taken from the request.
Status State::AcceptInvite(const Caller& who, const core::AcceptInviteRequest& req, core::AcceptInviteResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = FindWs(req.workspace_id());
  if (!ws) return Status(StatusCode::NOT_FOUND, "workspace not found");
  auto it = std::find_if(ws->invites.begin(), ws->invites.end(),
                         [&](const InviteRec& r) { return r.invite.user_id() == who.user_id; });
  if (it == ws->invites.end()) return Status(StatusCode::NOT_FOUND, "invite not found");
  // Read before the erase, which invalidates the iterator.
  uint32_t level = it->level;
  ws->invites.erase(it);
  bool found = false;
  // A pending entry for the caller is promoted in place; the flag found prevents a second entry
  // for the same person.
  for (auto& m : ws->members) {
    if (m.user_id == who.user_id) {
      m.pending = false;
      m.level = level;
      found = true;
    }
  }
  if (!found) ws->members.push_back(Member{who.user_id, level, false});
  out->set_result(true);
  core::WorkspaceMemberChangeNotification mn;
  mn.set_workspace_id(ws->ws.id());
  mn.set_user_id(who.user_id);
  core::WorkspaceInviteChangeNotification wn;
  wn.set_workspace_id(ws->ws.id());
  // MemberIds is evaluated after the change, so the new member is among those told.
  Notify({Pack(mn), Pack(wn)}, MemberIds(*ws));
  // Carries no fields and goes to the caller alone, as a signal that their own list of invites has
  // changed.
  NotifyOne(core::AccountInviteChangeNotification(), {who.user_id});
  return Status::OK;
}

Status State::RejectInvite(const Caller& who, const core::RejectInviteRequest& req, core::RejectInviteResponse* out) {
  std::lock_guard lock(mu_);
  WorkspaceRec* ws = FindWs(req.workspace_id());
  if (!ws) return Status(StatusCode::NOT_FOUND, "workspace not found");
  auto it = std::find_if(ws->invites.begin(), ws->invites.end(),
                         [&](const InviteRec& r) { return r.invite.user_id() == who.user_id; });
  if (it == ws->invites.end()) return Status(StatusCode::NOT_FOUND, "invite not found");
  ws->invites.erase(it);
  // Collected before the pending entry is erased, so the caller is still included if they had one.
  std::set<std::string> told = MemberIds(*ws);
  // Only a pending entry is dropped; a full member who turns down an invite keeps their
  // membership.
  ws->members.erase(std::remove_if(ws->members.begin(), ws->members.end(),
                                   [&](const Member& m) { return m.user_id == who.user_id && m.pending; }),
                    ws->members.end());
  out->set_result(true);
  core::WorkspaceInviteChangeNotification wn;
  wn.set_workspace_id(ws->ws.id());
  core::WorkspaceMemberChangeNotification mn;
  mn.set_workspace_id(ws->ws.id());
  mn.set_user_id(who.user_id);
  Notify({Pack(wn), Pack(mn)}, told);
  NotifyOne(core::AccountInviteChangeNotification(), {who.user_id});
  return Status::OK;
}

Status State::ListSystemMessages(const Caller& who, const core::ListAccountSystemMessagesRequest& req,
                                 core::ListAccountSystemMessagesResponse* out) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  for (const auto& m : u->messages) {
    // Messages flagged as read are left out unless the request asks for them.
    if (!req.show_read() && (m.flags() & core::SystemMessage::READ)) continue;
    *out->add_messages() = m;
  }
  return Status::OK;
}

Status State::MarkSystemMessage(const Caller& who, const core::MarkSystemMessageRequest& req,
                                core::MarkSystemMessageResponse*) {
  std::lock_guard lock(mu_);
  if (req.msg_id().empty()) return Status(StatusCode::INVALID_ARGUMENT, "msg_id must be set");
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  for (auto& m : u->messages) {
    if (m.id() != req.msg_id()) continue;
    // The flag is used as a bit mask, so other flags survive. With stored flags 5 and flag 4,
    // clearing leaves 1, while setting keeps 5. The notice is sent even when the value did not
    // change.
    int64_t bit = static_cast<int64_t>(req.flag());
    m.set_flags(req.clear() ? (m.flags() & ~bit) : (m.flags() | bit));
    core::SystemMessageChangeNotification n;
    n.set_msg_id(m.id());
    NotifyOne(n, {who.user_id});
    return Status::OK;
  }
  return Status(StatusCode::NOT_FOUND, "system message not found");
}

Status State::GetSettings(const Caller& who, const core::GetAccountSettingsRequest&,
                          core::GetAccountSettingsResponse* out) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  *out->mutable_settings() = u->settings;
  return Status::OK;
}

// Swaps in the complete settings message and, unlike the profile update, announces nothing.
Status State::UpdateSettings(const Caller& who, const core::UpdateAccountSettingsRequest& req,
                             core::UpdateAccountSettingsResponse*) {
  std::lock_guard lock(mu_);
  UserRec* u = FindUserRec(who.user_id);
  if (!u) return Status(StatusCode::NOT_FOUND, "user not found");
  u->settings = req.settings();
  return Status::OK;
}

// ------------------------------------------------------------------ change stream

Status State::OpenListen(const Caller& who, const core::ChangeNotificationRequest& req,
                         std::vector<core::ChangeNotificationMessage>* backlog, std::shared_ptr<Subscriber>* sub) {
  // Held from the first read until Subscribe returns. Changes are published under the same lock,
  // so each is either in the backlog or reaches the new subscriber.
  std::lock_guard lock(mu_);
  const size_t chunk = static_cast<size_t>(chunk_size_.load());
  // Wraps each change in a message of its own, so a message holds at most one chunk.
  auto emit = [&](const google::protobuf::Message& change) {
    core::ChangeNotificationMessage msg;
    msg.add_changes()->PackFrom(change);
    backlog->push_back(std::move(msg));
  };
  // Map order keeps the backlog deterministic.
  std::map<std::string, core::ChangeNotificationRequest::SyncTimes> marks(req.workspace_sync().begin(),
                                                                          req.workspace_sync().end());
  for (const auto& [ws_id, times] : marks) {
    const WorkspaceRec* ws = FindWs(ws_id);
    // Workspaces that are unknown or not readable by the caller are skipped without an error, so
    // one outdated entry does not block the rest of the stream.
    if (!ws) continue;
    const Member* m = FindMember(*ws, who.user_id);
    if (!m || m->pending || m->level > kReader) continue;

    std::vector<const core::Object*> objects;
    for (const auto& [id, stored] : ws->objects) {
      const core::Object& o = stored.object;
      // The comparison is strict because the mark names the last change the client has seen: with
      // mark 10, an object at 10 is not sent again but one at 11 is. Deleted objects are included,
      // which is how a client learns of deletions.
      if (o.synced_at() > times.object_sync()) objects.push_back(&o);
    }
    // Oldest first, so a client that stops halfway can resume from the highest mark it has
    // received.
    std::sort(objects.begin(), objects.end(),
              [](const core::Object* a, const core::Object* b) { return a->synced_at() < b->synced_at(); });
    // Splits the list into pieces of at most chunk items: 5 objects with a chunk of 2 give
    // messages of 2, 2 and 1. An empty list sends nothing.
    for (size_t i = 0; i < objects.size(); i += chunk) {
      core::ObjectChange change;
      change.set_workspace_id(ws_id);
      for (size_t k = i; k < objects.size() && k < i + chunk; ++k) *change.add_objects() = *objects[k];
      emit(change);
    }

    std::vector<const core::Event*> events;
    for (const auto& [id, e] : ws->events) {
      if (e.synced_at() > times.event_sync()) events.push_back(&e);
    }
    std::sort(events.begin(), events.end(),
              [](const core::Event* a, const core::Event* b) { return a->synced_at() < b->synced_at(); });
    for (size_t i = 0; i < events.size(); i += chunk) {
      core::EventChange change;
      change.set_workspace_id(ws_id);
      for (size_t k = i; k < events.size() && k < i + chunk; ++k) *change.add_events() = *events[k];
      emit(change);
    }

    // Documents have one mark per repo, and only repos named in the request are considered; one
    // that the client does not list yields no backlog.
    std::map<std::string, int64_t> repo_marks(times.repo_sync().begin(), times.repo_sync().end());
    for (const auto& [repo, mark] : repo_marks) {
      auto rit = ws->docs.find(repo);
      if (rit == ws->docs.end()) continue;
      std::vector<const core::Document*> docs;
      for (const auto& [id, d] : rit->second) {
        if (d.synced_at() > mark) docs.push_back(&d);
      }
      std::sort(docs.begin(), docs.end(),
                [](const core::Document* a, const core::Document* b) { return a->synced_at() < b->synced_at(); });
      for (size_t i = 0; i < docs.size(); i += chunk) {
        core::DocumentChange change;
        change.set_workspace_id(ws_id);
        change.set_repo_name(repo);
        for (size_t k = i; k < docs.size() && k < i + chunk; ++k) *change.add_documents() = *docs[k];
        emit(change);
      }
    }
  }
  *sub = hub_.Subscribe(who.user_id, who.client_id);
  return Status::OK;
}

Status State::ListActiveSessions(const Caller& who, const core::ListActiveSessionsRequest&,
                                 core::ListActiveSessionsResponse* out) {
  // Asks only the hub and touches none of the maps, hence no lock on mu_.
  for (auto& s : hub_.Sessions(who.user_id)) *out->add_sessions() = std::move(s);
  return Status::OK;
}

// ------------------------------------------------------------------ inspection

std::optional<core::Object> State::FindObject(const std::string& workspace_id, const std::string& object_id) const {
  // Makes no membership check and also returns objects marked as deleted, so the caller has to
  // look at that flag. The result is a copy.
  std::lock_guard lock(mu_);
  const WorkspaceRec* ws = FindWs(workspace_id);
  if (!ws) return std::nullopt;
  auto it = ws->objects.find(object_id);
  if (it == ws->objects.end()) return std::nullopt;
  return it->second.object;
}

std::optional<core::Document> State::FindDocument(const std::string& workspace_id, const std::string& repo,
                                                  const std::string& document_id) const {
  // Works like FindObject with one more level, the repo; a missing workspace, repo or document all
  // give the same empty result.
  std::lock_guard lock(mu_);
  const WorkspaceRec* ws = FindWs(workspace_id);
  if (!ws) return std::nullopt;
  auto rit = ws->docs.find(repo);
  if (rit == ws->docs.end()) return std::nullopt;
  auto it = rit->second.find(document_id);
  if (it == rit->second.end()) return std::nullopt;
  return it->second;
}

}  // namespace standin::backend
