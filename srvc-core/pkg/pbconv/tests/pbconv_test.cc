/*
 * Tests the converters mostly through protobuf text format: FromText builds input or expected
 * messages, and MessageDifferencer compares them. ToAccessRules and ToUser run from tables in
 * which an empty `error` means success and any other text must match exactly. The user tests share
 * FullUser, whose values are chosen to expose lost, swapped or altered fields, and the access pass
 * test builds on it too.
 */
#include "srvc/pbconv/pbconv.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace srvc::pbconv {
namespace {

using google::protobuf::RepeatedPtrField;
using google::protobuf::util::MessageDifferencer;

constexpr char kId[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The text of a default-constructed UUID. Unset ids are sent in this form, not as empty strings.
constexpr char kZero[] = "00000000-0000-0000-0000-000000000000";

// Dereferences the parse result unchecked, so pass only texts that are valid UUIDs.
records::UUID Id(const char* text) { return *records::UUID::Parse(text); }

template <class M>
M FromText(const std::string& text) {
  // A text that does not parse is recorded as a failure, but the test goes on with whatever the
  // message holds.
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// ---- ToAccessRules ----

struct RulesCase {
  std::string name;
  // Rules are separated by '|', and each piece is the text form of one core.AccessRule. An empty
  // string means no rules.
  std::string rules;  // text form of the rules, each as `rule { ... }` of a wrapper
  records::AccessRules want;
  std::string error;  // exact text when the conversion must fail
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a raw
// byte dump.
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

class ToAccessRulesTest : public ::testing::TestWithParam<RulesCase> {};

TEST_P(ToAccessRulesTest, Converts) {
  const auto& c = GetParam();
  // core.AccessPass has no rule list; build the list from one text per rule.
  RepeatedPtrField<core::AccessRule> rules;
  std::string text = c.rules;
  // Cuts the text at each '|'. For "a|b", the first pass takes [0, 1) and moves to 2; the second
  // finds no separator, takes [2, 3) and moves to 4, which ends the loop. An empty text never
  // enters it.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('|', start);
    if (end == std::string::npos) end = text.size();
    *rules.Add() = FromText<core::AccessRule>(text.substr(start, end - start));
    start = end + 1;
  }
  // A deep copy taken before the call, compared at the end to show that the input is unchanged on
  // success and on failure alike.
  const RepeatedPtrField<core::AccessRule> before = rules;
  auto got = ToAccessRules(rules);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(rules.size(), before.size());
  for (int i = 0; i < rules.size(); ++i) EXPECT_TRUE(MessageDifferencer::Equals(rules[i], before[i]));
}

// NarrowsToLowBits expects class 65537 to become 1 and permissions 287 to become 31, while 256
// becomes 0. The failing cases separate the parser's checks: a wrong length is reported with that
// length, whereas a 36-character text with a bad digit gives the format error.
// SecondPrincipalTooShort has valid rules on both sides of the bad one, and still nothing is
// returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToAccessRulesTest,
    ::testing::Values(
        RulesCase{"Empty", "", {}, ""},
        RulesCase{"KeepsValues",
                  std::string("principal: '") + kId + "' class: 2 level: 65535 negate: true permissions: 31",
                  {{Id(kId), records::kClassGroup, records::kLevelNoAccess, true, 31}},
                  ""},
        RulesCase{"NarrowsToLowBits",
                  std::string("principal: '") + kId + "' class: 65537 level: 70000 permissions: 287|" + "principal: '" +
                      kId + "' class: 3 permissions: 256",
                  {{Id(kId), records::kClassWorkspace, 4464, false, 31}, {Id(kId), 3, 0, false, 0}},
                  ""},
        RulesCase{
            "UpperCaseAndBraces",
            "principal: '6BA7B810-9DAD-11D1-80B4-00C04FD430C8'|principal: '{6ba7b810-9dad-11d1-80b4-00c04fd430c8}'",
            {{Id(kId)}, {Id(kId)}},
            ""},
        RulesCase{"SecondPrincipalTooShort",
                  std::string("principal: '") + kId + "'|principal: 'abcdefghij'|principal: '" + kId + "'",
                  {},
                  "invalid UUID length: 10"},
        RulesCase{"EmptyPrincipal", "permissions: 2", {}, "invalid UUID length: 0"},
        RulesCase{"BadUrn",
                  "principal: 'urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8'",
                  {},
                  "invalid urn prefix: \"urn:uuix:\""},
        RulesCase{"NotHex", "principal: '6ba7b810-9dad-11d1-80b4-00c04fd430cx'", {}, "invalid UUID format"}),
    [](const auto& tc) { return tc.param.name; });

TEST(ToAccessRules, BackToTextIsLowerCase36) {
  RepeatedPtrField<core::AccessRule> rules;
  // The 45-character URN form is accepted with its prefix in upper case, and the output still has
  // the plain form.
  rules.Add()->set_principal("URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  auto got = ToAccessRules(rules);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].Principal.String(), kId);
}

// ---- ToUser ----

struct UserCase {
  std::string name;
  std::string user;   // text form of core.User
  std::string error;  // exact text, empty when the conversion succeeds
};
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class ToUserTest : public ::testing::TestWithParam<UserCase> {};

// Success cases check only that the conversion is accepted. The values are compared in the
// round-trip test further down.
TEST_P(ToUserTest, Converts) {
  const auto& c = GetParam();
  auto got = ToUser(FromText<core::User>(c.user));
  if (c.error.empty()) {
    EXPECT_TRUE(got.ok()) << got.error().Text();
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Empty braces make a profile present with no texts in it, which is enough for ToUser, since it
// checks presence and not content.
const std::string kProfiles = " profile {} ext_profile {}";

// Several cases fix the order of checks. In IdCheckedFirst both ids are bad, and the reported
// length 1 belongs to 'x', not to the empty userspace id. EmptyUserspaceIdWithoutProfiles expects
// the UUID error ahead of the missing profile. BadIdFormat keeps 36 characters but puts an 'x'
// where the first dash belongs, so it passes the length check and fails on format.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToUserTest,
    ::testing::Values(
        UserCase{"Valid", std::string("id: '") + kId + "' userspace_id: '" + kId + "'" + kProfiles, ""},
        UserCase{"EmptyUserspaceId", std::string("id: '") + kId + "'" + kProfiles, "invalid UUID length: 0"},
        UserCase{"EmptyUserspaceIdWithoutProfiles", std::string("id: '") + kId + "'", "invalid UUID length: 0"},
        UserCase{"BadUserspaceId", std::string("id: '") + kId + "' userspace_id: 'nope'" + kProfiles,
                 "invalid UUID length: 4"},
        UserCase{"IdCheckedFirst", "id: 'x' userspace_id: ''" + kProfiles, "invalid UUID length: 1"},
        UserCase{"BadIdFormat",
                 std::string("id: '6ba7b810x9dad-11d1-80b4-00c04fd430c8' userspace_id: '") + kId + "'" + kProfiles,
                 "invalid UUID format"},
        UserCase{"MissingExtProfile", std::string("id: '") + kId + "' userspace_id: '" + kId + "' profile {}",
                 "missing parameter: user"},
        UserCase{"MissingProfile", std::string("id: '") + kId + "' userspace_id: '" + kId + "' ext_profile {}",
                 "missing parameter: user"}),
    [](const auto& tc) { return tc.param.name; });

// The table compares only the error text, so the status code is checked here.
TEST(ToUser, MissingProfileIsInvalidArgument) {
  auto got = ToUser(FromText<core::User>(std::string("id: '") + kId + "' userspace_id: '" + kId + "'"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Code(), grpc::StatusCode::INVALID_ARGUMENT);
}

// ---- users both ways ----

records::User FullUser() {
  records::User u;
  u.ID = Id("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  // The spaces around the value, like the malformed email below, show that texts are neither
  // trimmed nor validated.
  u.AuthID = " auth|1 ";
  u.UserspaceID = Id("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  u.Email = "Not An Email";
  // Sets the highest and the lowest bit, 2^63 + 1 = 9223372036854775809. A detour through a signed
  // or 32-bit type would lose or change it.
  u.Flags = 0x8000000000000001ull;
  u.LastLogin = *records::Timestamp::Parse("2026-12-17T10:00:00Z");
  u.Profile = {"Ann", "Lee", "al", "https://p/1"};
  // Only the nickname is set, and it differs from the one in Profile, so mixing up the two
  // profiles would show.
  u.ExtProfile = {"", "", "ext", ""};
  return u;
}

TEST(FromUser, CarriesEverythingButLastLoginAndRoundTrips) {
  core::User pb = FromUser(FullUser());
  auto want =
      FromText<core::User>(std::string("id: '") + kId +
                           "' auth_id: ' auth|1 ' userspace_id: 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' "
                           "email: 'Not An Email' flags: 9223372036854775809 "
                           "profile { first_name: 'Ann' last_name: 'Lee' nickname: 'al' picture: 'https://p/1' } "
                           "ext_profile { nickname: 'ext' }");
  EXPECT_TRUE(MessageDifferencer::Equals(pb, want)) << pb.DebugString();

  auto back = ToUser(pb);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  records::User expected = FullUser();
  // The message has no place for this value, so it is cleared in the expected record before the
  // comparison.
  expected.LastLogin.reset();
  EXPECT_EQ(*back, expected);
}

// Normalising happens in two steps: ToUser parses the upper-case and braced forms into UUID
// values, and FromUser writes them back in the one canonical form.
TEST(ToUser, UpperCaseIdsComeBackLowerCase) {
  auto got = ToUser(FromText<core::User>(
      "id: '6BA7B810-9DAD-11D1-80B4-00C04FD430C8' userspace_id: '{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}'" + kProfiles));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  core::User back = FromUser(*got);
  EXPECT_EQ(back.id(), kId);
  EXPECT_EQ(back.userspace_id(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
}

// A default record must still give present profiles, or sending it back through ToUser would be
// refused.
TEST(FromUser, EmptyProfilesStayPresent) {
  core::User pb = FromUser(records::User{});
  EXPECT_TRUE(pb.has_profile());
  EXPECT_TRUE(pb.has_ext_profile());
  EXPECT_EQ(pb.id(), kZero);
  EXPECT_EQ(pb.userspace_id(), kZero);
}

// ---- access passes ----

TEST(FromAccessPass, WithoutUserOrWorkspacePass) {
  records::AccessPass pass;
  pass.ClientID = "client-1";
  core::AccessPass pb = FromAccessPass(pass);
  EXPECT_TRUE(pb.has_auth_info());
  EXPECT_FALSE(pb.has_user_pass());
  EXPECT_FALSE(pb.has_workspace_pass());
  EXPECT_EQ(pb.client_id(), "client-1");
  EXPECT_EQ(pb.auth_info().permissions_size(), 0);
}

TEST(FromAccessPass, CarriesBothPasses) {
  records::AccessPass pass;
  pass.AuthInfo = {"auth|9", std::vector<std::string>{"sysadmin", "reader"}};
  pass.ClientID = "c";
  pass.UserPass = records::UserPass{FullUser()};
  records::WorkspacePass wp;
  // The name and the metrics are set only to show that they do not reach the message. The
  // workspace id is left at its default, so kZero is expected below.
  wp.Workspace.Name = "not carried";
  wp.Workspace.Metrics.ObjectCount = 7;
  wp.Level = records::kLevelAdmin;
  // The absent entry sits between two real ones, so the expected message has exactly two groups in
  // their original order.
  wp.Groups = std::vector<std::optional<records::WorkspacePassGroup>>{
      records::WorkspacePassGroup{Id(kId), records::kLevelReader}, std::nullopt,
      records::WorkspacePassGroup{Id("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), records::kLevelNoAccess}};
  pass.WorkspacePass = wp;

  core::AccessPass pb = FromAccessPass(pass);
  auto want = FromText<core::AccessPass>(
      std::string("auth_info { auth_id: 'auth|9' permissions: 'sysadmin' permissions: 'reader' } client_id: 'c' "
                  "workspace_pass { workspace_id: '") +
      kZero + "' level: 32 groups { group_id: '" + kId +
      "' level: 96 } groups { group_id: 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' level: 65535 } }");
  *want.mutable_user_pass()->mutable_user() = FromUser(FullUser());
  EXPECT_TRUE(MessageDifferencer::Equals(pb, want)) << pb.DebugString();
}

// An absent list and an empty one give the same result, because a repeated field cannot express
// the difference.
TEST(FromWorkspacePassGroups, AbsentOrEmptyGivesEmpty) {
  EXPECT_EQ(FromWorkspacePassGroups(std::nullopt).size(), 0);
  EXPECT_EQ(FromWorkspacePassGroups(std::vector<std::optional<records::WorkspacePassGroup>>{}).size(), 0);
}

// ---- invites ----

TEST(FromInvites, KeepsOrderAndSkipsAbsentEntries) {
  // Initialised by position: id, inviter, workspace, user, message. The default workspace id must
  // be written as the all-zero text instead of being left out.
  records::Invite a{Id(kId), Id("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), records::UUID(), Id(kId), " hello "};
  records::Invite b = a;
  b.Message = "second";
  auto pb = FromInvites(std::vector<std::optional<records::Invite>>{a, std::nullopt, b});
  // Stops here on a wrong count, since the checks below index both entries.
  ASSERT_EQ(pb.size(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(
      pb[0], FromText<core::Invite>(std::string("id: '") + kId +
                                    "' inviter_id: 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' workspace_id: '" + kZero +
                                    "' user_id: '" + kId + "' message: ' hello '")));
  EXPECT_EQ(pb[1].message(), "second");
  EXPECT_EQ(FromInvites(std::nullopt).size(), 0);
}

}  // namespace
}  // namespace srvc::pbconv
