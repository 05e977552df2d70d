/*
 * Copies domain records into protobuf messages and back, field by field and without shared state.
 * FromAccessPass is the widest path: it builds on FromUser and on FromWorkspacePass, which in turn
 * uses FromWorkspacePassGroups. In the other direction, ToUser and ToAccessRules parse ids from
 * text and return early on the first bad one, so a caller receives either a complete result or an
 * error.
 */
#include "srvc/pbconv/pbconv.h"

namespace srvc::pbconv {
namespace {

void FillProfile(const records::UserProfile& from, core::UserProfile* to) {
  to->set_first_name(from.FirstName);
  to->set_last_name(from.LastName);
  to->set_nickname(from.Nickname);
  to->set_picture(from.Picture);
}

records::UserProfile ReadProfile(const core::UserProfile& from) {
  // Filled by position, so the order must match the member order of records::UserProfile. Swapping
  // two texts would still compile.
  return records::UserProfile{from.first_name(), from.last_name(), from.nickname(), from.picture()};
}

}  // namespace

google::protobuf::RepeatedPtrField<core::WorkspacePassGroup> FromWorkspacePassGroups(
    const records::List<std::optional<records::WorkspacePassGroup>>& groups) {
  google::protobuf::RepeatedPtrField<core::WorkspacePassGroup> out;
  if (!groups) return out;
  // An upper bound: absent entries are skipped below, so the final size may be smaller.
  out.Reserve(static_cast<int>(groups->size()));
  for (const auto& group : *groups) {
    if (!group) continue;
    auto* g = out.Add();
    g->set_group_id(group->GroupID.String());
    g->set_level(group->Level);
  }
  return out;
}

core::WorkspacePass FromWorkspacePass(const records::WorkspacePass& pass) {
  core::WorkspacePass out;
  *out.mutable_groups() = FromWorkspacePassGroups(pass.Groups);
  out.set_workspace_id(pass.Workspace.ID.String());
  out.set_level(pass.Level);
  return out;
}

core::AccessPass FromAccessPass(const records::AccessPass& pass) {
  core::AccessPass out;
  // Calling the mutable accessor is what marks `auth_info` as present, even when both of its
  // fields stay empty.
  auto* info = out.mutable_auth_info();
  info->set_auth_id(pass.AuthInfo.AuthID);
  if (pass.AuthInfo.Permissions) {
    for (const auto& role : *pass.AuthInfo.Permissions) info->add_permissions(role);
  }
  // The accessor creates the submessage, so it may only run behind the check. Otherwise an absent
  // pass would arrive as a present, empty one.
  if (pass.UserPass) *out.mutable_user_pass()->mutable_user() = FromUser(pass.UserPass->User);
  if (pass.WorkspacePass) *out.mutable_workspace_pass() = FromWorkspacePass(*pass.WorkspacePass);
  out.set_client_id(pass.ClientID);
  return out;
}

// Values above the kept bits wrap rather than clamp: level 70000 becomes 70000 - 65536 = 4464.
srvc::base::Result<records::AccessRules> ToAccessRules(
    const google::protobuf::RepeatedPtrField<core::AccessRule>& rules) {
  records::AccessRules out;
  out.reserve(static_cast<size_t>(rules.size()));
  for (const auto& rule : rules) {
    // Returns from the whole function on a bad principal, dropping the rules collected so far.
    QV_ASSIGN_OR_RETURN(auto principal, records::UUID::Parse(rule.principal()));
    // The wire carries 32 bits; the domain form keeps the low bits on purpose.
    out.push_back(records::AccessRule{principal, static_cast<records::AccessClass>(rule.class_() & 0xFFFF),
                                      static_cast<records::AccessLevel>(rule.level() & 0xFFFF), rule.negate(),
                                      static_cast<records::PermissionMask>(rule.permissions() & 0xFF)});
  }
  return out;
}

core::Invite FromInvite(const records::Invite& invite) {
  core::Invite out;
  out.set_id(invite.ID.String());
  out.set_inviter_id(invite.InviterID.String());
  out.set_workspace_id(invite.WorkspaceID.String());
  out.set_user_id(invite.UserID.String());
  out.set_message(invite.Message);
  return out;
}

google::protobuf::RepeatedPtrField<core::Invite> FromInvites(
    const records::List<std::optional<records::Invite>>& invites) {
  google::protobuf::RepeatedPtrField<core::Invite> out;
  if (!invites) return out;
  out.Reserve(static_cast<int>(invites->size()));
  for (const auto& invite : *invites) {
    if (invite) *out.Add() = FromInvite(*invite);
  }
  return out;
}

core::User FromUser(const records::User& user) {
  core::User out;
  out.set_id(user.ID.String());
  out.set_auth_id(user.AuthID);
  out.set_userspace_id(user.UserspaceID.String());
  out.set_email(user.Email);
  out.set_flags(user.Flags);
  // Both profiles are created even when their texts are empty, which ToUser relies on to accept
  // the result of this function.
  FillProfile(user.Profile, out.mutable_profile());
  FillProfile(user.ExtProfile, out.mutable_ext_profile());
  return out;
}

srvc::base::Result<records::User> ToUser(const core::User& user) {
  // Ids come before the profile check, so a message lacking both `userspace_id` and the profiles
  // reports the UUID error.
  QV_ASSIGN_OR_RETURN(auto id, records::UUID::Parse(user.id()));
  QV_ASSIGN_OR_RETURN(auto userspace, records::UUID::Parse(user.userspace_id()));
  // Reading an absent profile as an empty one would silently erase the
  // user's names; the caller is expected to have refused such a user already.
  if (!user.has_profile() || !user.has_ext_profile()) {
    return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, "missing parameter: user");
  }
  records::User out;
  out.ID = id;
  out.AuthID = user.auth_id();
  out.UserspaceID = userspace;
  out.Email = user.email();
  out.Flags = user.flags();
  out.Profile = ReadProfile(user.profile());
  out.ExtProfile = ReadProfile(user.ext_profile());
  return out;
}

}  // namespace srvc::pbconv
