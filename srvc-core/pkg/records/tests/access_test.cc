/*
 * Checks how access rules decide whether a pass gets the permissions it asks for. Matching rules
 * are applied in list order, each adding or removing bits, and at least one rule must match unless
 * the caller has the sysadmin role, which is granted without any rule. Small builders make passes
 * that hold just a user or just a workspace, and one table feeds them to the check along with a
 * rule list. Separate tests cover the mask operations, the AnyPrincipal id and the role lookup.
 */
#include "srvc/records/access.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace srvc::records {
namespace {

const UUID kUserId = *UUID::Parse("11111111-2222-4333-8444-555555555555");
const UUID kWorkspaceId = *UUID::Parse("22222222-2222-4333-8444-555555555555");
const UUID kGroupId = *UUID::Parse("33333333-2222-4333-8444-555555555555");
const UUID kOtherId = *UUID::Parse("44444444-2222-4333-8444-555555555555");

AccessPass UserOnly(std::vector<std::string> roles = {}) {
  AccessPass p;
  p.AuthInfo.Permissions = std::move(roles);
  p.UserPass = UserPass{};
  p.UserPass->User.ID = kUserId;
  return p;
}

// Leaves UserPass unset. Groups is set even when no groups are given, and a std::nullopt entry is
// an empty membership that matching has to skip.
AccessPass InWorkspace(AccessLevel level, std::vector<std::optional<WorkspacePassGroup>> groups = {}) {
  AccessPass p;
  p.WorkspacePass = WorkspacePass{};
  p.WorkspacePass->Workspace.ID = kWorkspaceId;
  p.WorkspacePass->Level = level;
  p.WorkspacePass->Groups = std::move(groups);
  return p;
}

// The default level suits user rules, which ignore it; a workspace or group rule with this default
// matches owners only.
AccessRule Rule(AccessClass cls, UUID principal, PermissionMask perms, bool negate = false,
                AccessLevel level = kLevelOwner) {
  return AccessRule{principal, cls, level, negate, perms};
}

constexpr PermissionMask R = kPermissionRead, U = kPermissionUpdate;

struct CheckCase {
  // Becomes part of the test name, so GoogleTest needs it to be unique and made of letters, digits
  // and underscores.
  std::string name;
  AccessRules rules;
  AccessPass pass;
  std::vector<PermissionMask> want_perms;
  bool granted;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name;
// without it a failing parameter would be shown as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class AccessCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(AccessCheck, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(Check(c.rules, c.pass, c.want_perms), c.granted);
}

// The same two rules in both orders. Granting R | U and then denying U leaves R; denying U first
// takes away nothing, and the later grant then gives both.
const AccessRules kAnyThenNegate = {Rule(kClassUser, AnyPrincipal, R | U), Rule(kClassUser, kUserId, U, true)};
const AccessRules kNegateThenAny = {Rule(kClassUser, kUserId, U, true), Rule(kClassUser, AnyPrincipal, R | U)};
// The level in a rule is the weakest that still matches: owner, admin and writer pass this one,
// reader does not.
const AccessRule kWriterRule = Rule(kClassWorkspace, kWorkspaceId, R, false, kLevelWriter);
const AccessRule kGroupAdminRule = Rule(kClassGroup, kGroupId, R, false, kLevelAdmin);

// Cases that request nothing tell a match that grants no bits from no match at all: the first is
// accepted, the second refused. In GroupListedTwice the reader entry comes first and is too weak
// for the admin rule, and the owner entry after it is not consulted. GroupFirstStrongEnough has no
// access to the workspace itself, so the group's own level is what counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessCheck,
    ::testing::Values(
        // 1: no rules
        CheckCase{"EmptyRulesNothingRequested", {}, UserOnly(), {}, false},
        CheckCase{"EmptyRulesSysadmin", {}, UserOnly({"viewer", "sysadmin"}), {R, U}, true},
        // 2: only the exact role text counts
        CheckCase{"RoleOtherCase", {}, UserOnly({"Sysadmin"}), {}, false},
        CheckCase{"RoleWithBlank", {}, UserOnly({" sysadmin", "sysadmin "}), {}, false},
        // 3: later matching rules override earlier ones
        CheckCase{"NegateAfterGrantUpdate", kAnyThenNegate, UserOnly(), {U}, false},
        CheckCase{"NegateAfterGrantRead", kAnyThenNegate, UserOnly(), {R}, true},
        CheckCase{"GrantAfterNegateUpdate", kNegateThenAny, UserOnly(), {U}, true},
        // 4: a matching rule that grants nothing
        CheckCase{"ZeroGrantNothingRequested", {Rule(kClassUser, kUserId, 0)}, UserOnly(), {}, true},
        CheckCase{"ZeroGrantRead", {Rule(kClassUser, kUserId, 0)}, UserOnly(), {R}, false},
        // 5: workspace levels (smaller is stronger)
        CheckCase{"WorkspaceOwner", {kWriterRule}, InWorkspace(kLevelOwner), {R}, true},
        CheckCase{"WorkspaceAdmin", {kWriterRule}, InWorkspace(kLevelAdmin), {R}, true},
        CheckCase{"WorkspaceWriter", {kWriterRule}, InWorkspace(kLevelWriter), {R}, true},
        CheckCase{"WorkspaceReader", {kWriterRule}, InWorkspace(kLevelReader), {R}, false},
        CheckCase{"WorkspaceNoAccess", {kWriterRule}, InWorkspace(kLevelNoAccess), {R}, false},
        CheckCase{"WorkspaceRuleAtNoAccessMatchesAll",
                  {Rule(kClassWorkspace, kWorkspaceId, R, false, kLevelNoAccess)},
                  InWorkspace(kLevelNoAccess),
                  {R},
                  true},
        CheckCase{"WorkspaceAnyPrincipal",
                  {Rule(kClassWorkspace, AnyPrincipal, R, false, kLevelReader)},
                  InWorkspace(kLevelReader),
                  {R},
                  true},
        CheckCase{"WorkspaceOtherId",
                  {Rule(kClassWorkspace, kOtherId, R, false, kLevelNoAccess)},
                  InWorkspace(kLevelOwner),
                  {},
                  false},
        // 6: only the first membership of a group decides
        CheckCase{"GroupListedTwice",
                  {kGroupAdminRule},
                  InWorkspace(kLevelOwner,
                              {WorkspacePassGroup{kGroupId, kLevelReader}, WorkspacePassGroup{kGroupId, kLevelOwner}}),
                  {},
                  false},
        CheckCase{"GroupFirstStrongEnough",
                  {kGroupAdminRule},
                  InWorkspace(kLevelNoAccess, {std::nullopt, WorkspacePassGroup{kGroupId, kLevelAdmin}}),
                  {R},
                  true},
        // 7: AnyPrincipal is an ordinary id in a GROUP rule
        CheckCase{"GroupAnyPrincipalOtherGroup",
                  {Rule(kClassGroup, AnyPrincipal, R, false, kLevelNoAccess)},
                  InWorkspace(kLevelOwner, {WorkspacePassGroup{kGroupId, kLevelOwner}}),
                  {},
                  false},
        CheckCase{"GroupAnyPrincipalThatGroup",
                  {Rule(kClassGroup, AnyPrincipal, R, false, kLevelNoAccess)},
                  InWorkspace(kLevelOwner, {WorkspacePassGroup{AnyPrincipal, kLevelOwner}}),
                  {R},
                  true},
        // 8: USER rules ignore the level and need a user pass
        CheckCase{"UserRuleIgnoresLevel", {Rule(kClassUser, kUserId, R, false, kLevelOwner)}, UserOnly(), {R}, true},
        CheckCase{"UserRuleWithoutUserPass",
                  {Rule(kClassUser, AnyPrincipal, R, false, kLevelNoAccess)},
                  InWorkspace(kLevelOwner),
                  {},
                  false},
        CheckCase{"UserRuleOtherUser", {Rule(kClassUser, kOtherId, R)}, UserOnly(), {}, false},
        // 9: unknown class
        CheckCase{"ClassThreeNeverMatches",
                  {Rule(3, AnyPrincipal, R, false, kLevelNoAccess)},
                  [] {
                    // This pass offers a user, a workspace and a group, so the refusal comes from
                    // the unknown class and not from a missing part.
                    AccessPass p = InWorkspace(kLevelOwner, {WorkspacePassGroup{AnyPrincipal, kLevelOwner}});
                    p.UserPass = UserPass{};
                    return p;
                  }(),
                  {},
                  false}),
    [](const auto& tc) { return tc.param.name; });

// 10: the mask operations
TEST(PermissionMask, Operations) {
  const std::vector<PermissionMask> none;
  // Qualified because the test body is a member of a class derived from testing::Test, whose name
  // would hide the function. An empty request holds even for mask 0.
  EXPECT_TRUE(srvc::records::Test(0, none));
  EXPECT_TRUE(srvc::records::Test(31, none));
  // 31 has all five bits set; create is 1 and read is 2, so 28 remains.
  EXPECT_EQ(Deny(31, std::vector<PermissionMask>{kPermissionCreate, kPermissionRead}), 28);
  EXPECT_EQ(Allow(0, std::vector<PermissionMask>{kPermissionGrant, kPermissionRemove}), 24);
  // Bits are combined with OR, so the repeated update counts once: 1 | 4 = 5.
  EXPECT_EQ(NewPermissionMask({kPermissionCreate, kPermissionUpdate, kPermissionUpdate}), 5);
  EXPECT_EQ(NewPermissionMask({}), 0);
  EXPECT_FALSE(srvc::records::Test(R, std::vector<PermissionMask>{R, U}));
  // R | U is 6: the negated rule clears it from 31 and leaves 25, the plain one adds it to 1 and
  // gives 7.
  EXPECT_EQ(Apply(31, Rule(kClassUser, kUserId, R | U, true)), 25);
  EXPECT_EQ(Apply(1, Rule(kClassUser, kUserId, R | U)), 7);
}

TEST(AnyPrincipal, IsTheWellKnownId) { EXPECT_EQ(AnyPrincipal, *UUID::Parse("417b9ccb-ad6e-4ae5-b1cc-220267eb36da")); }

TEST(IsRole, ExactMatchOnly) {
  TokenAuthInfo info{"a", std::vector<std::string>{"admin", "sysadmin"}};
  EXPECT_TRUE(IsRole(info, "sysadmin"));
  EXPECT_FALSE(IsRole(info, "sysadm"));
  EXPECT_FALSE(IsRole(TokenAuthInfo{}, "sysadmin"));
}

}  // namespace
}  // namespace srvc::records
