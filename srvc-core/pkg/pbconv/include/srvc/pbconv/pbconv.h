#pragma once
// Converters between the domain records (srvc/records/records.h) and their protobuf
// messages of package `core`.
//
// UUIDs become 36-character lower-case text; texts and lists are carried as
// they are. Only ToAccessRules and ToUser can fail, and then with the UUID
// parser's error unchanged. No converter changes its input.

#include "core/access.pb.h"
#include "core/invites.pb.h"
#include "core/users.pb.h"
#include "srvc/base/error.h"
#include "srvc/records/records.h"

#include <google/protobuf/repeated_ptr_field.h>

namespace srvc::pbconv {

// Same order. Absent elements (null in the backend's reply) carry nothing and
// are left out rather than sent on as empty memberships.
google::protobuf::RepeatedPtrField<core::WorkspacePassGroup> FromWorkspacePassGroups(
    const records::List<std::optional<records::WorkspacePassGroup>>& groups);

// Keeps only the workspace's id of the workspace record.
core::WorkspacePass FromWorkspacePass(const records::WorkspacePass& pass);

// The result always has `auth_info`; `user_pass` and `workspace_pass` are
// present exactly when the pass has them.
core::AccessPass FromAccessPass(const records::AccessPass& pass);

// Same order; `class` and `level` keep their low 16 bits and `permissions`
// its low 8 bits. The first principal that is not a UUID text fails the whole
// conversion with the parser's error, and no rules are returned.
srvc::base::Result<records::AccessRules> ToAccessRules(
    const google::protobuf::RepeatedPtrField<core::AccessRule>& rules);

core::Invite FromInvite(const records::Invite& invite);

// Same order; absent elements are left out (see FromWorkspacePassGroups).
google::protobuf::RepeatedPtrField<core::Invite> FromInvites(
    const records::List<std::optional<records::Invite>>& invites);

// Both profiles are always present in the result; LastLogin has no field in
// the message and is not carried.
core::User FromUser(const records::User& user);

// `id` is parsed before `userspace_id`, so when both are bad the error
// concerns `id`. After both parse, a message without `profile` or
// `ext_profile` is refused with INVALID_ARGUMENT "missing parameter: user"
// instead of being read as empty profiles. LastLogin is absent in the result.
srvc::base::Result<records::User> ToUser(const core::User& user);

}  // namespace srvc::pbconv
