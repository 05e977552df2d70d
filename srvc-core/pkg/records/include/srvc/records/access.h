#pragma once
// The meaning of an ordered access-rule list against an access pass.
// Pure functions: no state, no calls, no failures.

#include "srvc/records/records.h"

#include <initializer_list>
#include <span>
#include <string_view>

namespace srvc::records {

// The wildcard principal: every user in a USER rule, every workspace
// membership in a WORKSPACE rule; an ordinary id in a GROUP rule.
inline constexpr UUID AnyPrincipal{
    UUID::Bytes{0x41, 0x7b, 0x9c, 0xcb, 0xad, 0x6e, 0x4a, 0xe5, 0xb1, 0xcc, 0x22, 0x02, 0x67, 0xeb, 0x36, 0xda}};

// The one role that passes every check; compared exactly, case included.
inline constexpr std::string_view kRoleSysadmin = "sysadmin";

// The union (bitwise OR) of the flags; 0 for none.
PermissionMask NewPermissionMask(std::span<const PermissionMask> flags);
inline PermissionMask NewPermissionMask(std::initializer_list<PermissionMask> flags) {
  return NewPermissionMask(std::span<const PermissionMask>(flags.begin(), flags.size()));
}

// m with every bit of the union of flags set.
PermissionMask Allow(PermissionMask m, std::span<const PermissionMask> flags);
// m with every bit of the union of flags cleared.
PermissionMask Deny(PermissionMask m, std::span<const PermissionMask> flags);
// Whether m holds every bit of the union of flags; true for no flags.
bool Test(PermissionMask m, std::span<const PermissionMask> flags);
// Deny of the rule's permissions when it negates, else Allow.
PermissionMask Apply(PermissionMask m, const AccessRule& rule);

// Whether the rule concerns the pass:
//  USER: the pass's user is the principal, or the principal is AnyPrincipal
//        (never without a user pass; the rule's level plays no part);
//  WORKSPACE: the pass's workspace is the principal or the principal is
//        AnyPrincipal, and the pass's level is at most the rule's level;
//  GROUP: the first group of the workspace pass with the principal's id has
//        a level at most the rule's level;
//  any other class: never.
bool Matches(const AccessRule& rule, const AccessPass& pass);

// Whether the rules grant every requested permission to the pass. A
// "sysadmin" pass always passes; otherwise at least one rule must match, and
// matching rules apply in order, later ones overriding earlier ones.
bool Check(const AccessRules& rules, const AccessPass& pass, std::span<const PermissionMask> flags);
inline bool Check(const AccessRules& rules, const AccessPass& pass, std::initializer_list<PermissionMask> flags) {
  return Check(rules, pass, std::span<const PermissionMask>(flags.begin(), flags.size()));
}

// Whether the token holds the role exactly (same bytes).
bool IsRole(const TokenAuthInfo& info, std::string_view role);

}  // namespace srvc::records
