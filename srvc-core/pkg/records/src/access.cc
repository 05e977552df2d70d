/*
 * Decides whether an access pass gets the permissions it asks for by folding an ordered rule list
 * into one bit mask. Check looks for the sysadmin role first, then puts the rules through Matches
 * and folds the matching ones in with Apply, which sets or clears bits. Test finally compares that
 * mask with the request.
 */
#include "srvc/records/access.h"

#include <algorithm>

namespace srvc::records {

PermissionMask NewPermissionMask(std::span<const PermissionMask> flags) {
  PermissionMask m = 0;
  for (PermissionMask f : flags) m |= f;
  return m;
}

PermissionMask Allow(PermissionMask m, std::span<const PermissionMask> flags) {
  return static_cast<PermissionMask>(m | NewPermissionMask(flags));
}

PermissionMask Deny(PermissionMask m, std::span<const PermissionMask> flags) {
  // The operands widen to int, so ~ sets high bits too, but the & with m drops them: 7 without 2
  // gives 5.
  return static_cast<PermissionMask>(m & ~NewPermissionMask(flags));
}

bool Test(PermissionMask m, std::span<const PermissionMask> flags) {
  PermissionMask want = NewPermissionMask(flags);
  return (m & want) == want;
}

PermissionMask Apply(PermissionMask m, const AccessRule& rule) {
  std::span<const PermissionMask> bits(&rule.Permissions, 1);
  return rule.Negate ? Deny(m, bits) : Allow(m, bits);
}

bool Matches(const AccessRule& rule, const AccessPass& pass) {
  switch (rule.Class) {
    case kClassUser:
      if (!pass.UserPass) return false;
      return rule.Principal == AnyPrincipal || rule.Principal == pass.UserPass->User.ID;
    case kClassWorkspace:
      if (!pass.WorkspacePass) return false;
      if (rule.Principal != AnyPrincipal && rule.Principal != pass.WorkspacePass->Workspace.ID) return false;
      // Smaller is stronger: a rule at 96 matches a pass at 64, while a rule at 64 rejects a pass
      // at 96.
      return pass.WorkspacePass->Level <= rule.Level;
    case kClassGroup: {
      if (!pass.WorkspacePass || !pass.WorkspacePass->Groups) return false;
      // Only the first membership of a group counts, even if a later entry
      // lists it again at a stronger level.
      for (const auto& group : *pass.WorkspacePass->Groups) {
        // An absent entry is skipped before its id is read.
        if (group && group->GroupID == rule.Principal) return group->Level <= rule.Level;
      }
      return false;
    }
    default:
      return false;
  }
}

bool IsRole(const TokenAuthInfo& info, std::string_view role) {
  if (!info.Permissions) return false;
  return std::any_of(info.Permissions->begin(), info.Permissions->end(),
                     [&](const std::string& r) { return r == role; });
}

bool Check(const AccessRules& rules, const AccessPass& pass, std::span<const PermissionMask> flags) {
  if (IsRole(pass.AuthInfo, kRoleSysadmin)) return true;
  PermissionMask grant = 0;
  bool matched = false;
  for (const auto& rule : rules) {
    if (!Matches(rule, pass)) continue;
    // Order decides the result: allowing 6 and then negating 4 leaves 2, while the reverse order
    // leaves 6.
    grant = Apply(grant, rule);
    matched = true;
  }
  // No matching rule means no access, even when nothing is asked for.
  return matched && Test(grant, flags);
}

}  // namespace srvc::records
