/*
 * Pins the JSON form of the records and the errors of reading it, together with the RFC 3339 texts
 * used for times. Four tables drive parameterised tests: encoding against fixed text, decoding
 * that succeeds, decoding that fails, and times that are parsed and written back. A table entry
 * carries a function to run, an input text or both, so one short test body serves its whole table.
 * The helpers for ids, a sample user and a half-second time are shared between encoding and
 * round-trip cases, so changing their values also changes expected texts.
 */
#include "srvc/records/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace srvc::records {
namespace {

// Dereferences the parse result without a check, so it is meant for literals that are valid UUIDs.
UUID Id(const char* text) { return *UUID::Parse(text); }

constexpr char kUser[] = "11111111-2222-4333-8444-555555555555";
// The text of a default-constructed UUID; expected JSON splices it in where a case leaves an id
// unset.
constexpr char kZero[] = "00000000-0000-0000-0000-000000000000";

// LastLogin and ExtProfile stay unset, so encoding this user shows both treatments: the missing
// time drops its key, while the empty profile is written in full.
User SampleUser() {
  User u;
  u.ID = Id(kUser);
  u.AuthID = "auth|1";
  u.UserspaceID = Id("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  u.Email = "a@example.com";
  // The largest unsigned 64-bit value. A detour through a double would round it, since a double
  // holds every integer exactly only up to 2^53.
  u.Flags = 18446744073709551615ull;
  u.Profile = {"Ann", "Lee", "al", "https://pic/1"};
  return u;
}

// ---- encoding ----

struct EncodeCase {
  std::string name;
  // Runs inside the test body, so the record is built and encoded there and not while the table is
  // being registered.
  std::function<std::string()> encode;
  std::string want;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesTheFixedForm) { EXPECT_EQ(GetParam().encode(), GetParam().want); }

// No offset argument is passed, and the result prints with Z. The 500 ms become 500000000 in the
// nanosecond part, which is written as .5.
Timestamp HalfSecondUTC() {
  using namespace std::chrono;
  return *Timestamp::Make(sys_days(2026y / 12 / 17) + 10h + 20min + 30s + 500ms);
}

// Three ways of writing nothing are kept apart here: an unset last_login or pass leaves its key
// out, an unset list inside a record is written as null, and a list that is set but empty is
// written as []. A reader can therefore tell a list that was not set from an empty one. Zero
// numbers, empty strings and empty nested records still get their keys.
INSTANTIATE_TEST_SUITE_P(
    Records, Encode,
    ::testing::Values(
        EncodeCase{"UserWithoutLastLogin", [] { return EncodeJson(SampleUser()); },
                   R"({"id":"11111111-2222-4333-8444-555555555555","auth_id":"auth|1",)"
                   R"("userspace_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","email":"a@example.com",)"
                   R"("flags":18446744073709551615,)"
                   R"("profile":{"first_name":"Ann","last_name":"Lee","nickname":"al","picture":"https://pic/1"},)"
                   R"("ext_profile":{"first_name":"","last_name":"","nickname":"","picture":""}})"},
        EncodeCase{"UserLastLoginHalfSecondUTC",
                   [] {
                     User u;
                     u.LastLogin = HalfSecondUTC();
                     return EncodeJson(u);
                   },
                   std::string(R"({"id":")") + kZero + R"(","auth_id":"","userspace_id":")" + kZero +
                       R"(","email":"","flags":0,"last_login":"2026-12-17T10:20:30.5Z",)"
                       R"("profile":{"first_name":"","last_name":"","nickname":"","picture":""},)"
                       R"("ext_profile":{"first_name":"","last_name":"","nickname":"","picture":""}})"},
        EncodeCase{"AccessPassWithoutPasses", [] { return EncodeJson(AccessPass{}); },
                   R"({"auth_info":{"auth_id":"","permissions":null},"client_id":""})"},
        EncodeCase{"AccessPassWithZeroUserPass",
                   [] {
                     AccessPass p;
                     p.AuthInfo.Permissions.emplace();
                     p.UserPass.emplace();
                     return EncodeJson(p);
                   },
                   std::string(R"({"auth_info":{"auth_id":"","permissions":[]},"client_id":"",)") +
                       R"("user_pass":{"user":{"id":")" + kZero + R"(","auth_id":"","userspace_id":")" + kZero +
                       R"(","email":"","flags":0,)"
                       R"("profile":{"first_name":"","last_name":"","nickname":"","picture":""},)"
                       R"("ext_profile":{"first_name":"","last_name":"","nickname":"","picture":""}}}})"},
        EncodeCase{
            "AccessRuleAllKeysAtZero", [] { return EncodeJson(AccessRule{}); },
            std::string(R"({"principal":")") + kZero + R"(","class":0,"level":0,"negate":false,"permissions":0})"},
        EncodeCase{"AccessRulesList",
                   [] {
                     // The id is given in upper case and must come out in lower case.
                     // kLevelNoAccess is written as 65535 and kClassGroup as 2; 31 has the five
                     // lowest bits set.
                     return EncodeJson(AccessRules{
                         {Id("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), kClassGroup, kLevelNoAccess, true, 31}});
                   },
                   R"([{"principal":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","class":2,"level":65535,)"
                   R"("negate":true,"permissions":31}])"},
        EncodeCase{"EmptyAccessRules", [] { return EncodeJson(AccessRules{}); }, "[]"},
        EncodeCase{"WorkspaceSettingsEmptyObject",
                   [] {
                     Workspace w;
                     // A negative size shows that the metric is a signed number. The settings are
                     // not touched, yet they must be written as {} and not as null.
                     w.Metrics.StorageSize = -1;
                     return EncodeJson(w);
                   },
                   std::string(R"({"id":")") + kZero + R"(","name":"","owner_id":")" + kZero +
                       R"(","kind":"","visibility":"","metrics":{"object_count":0,"storage_size":-1},"settings":{}})"},
        EncodeCase{"AbsentInvitesAreNull", [] { return EncodeJson(InviteArray{}); }, R"({"entries":null})"},
        EncodeCase{"NullInviteElement",
                   [] {
                     InviteArray a;
                     // The first emplace() creates the list and emplace_back() adds one empty
                     // optional, so the list is set, has one element and is written as [null].
                     a.Entries.emplace().emplace_back();
                     return EncodeJson(a);
                   },
                   R"({"entries":[null]})"},
        EncodeCase{"InvalidUTF8IsReplaced",
                   [] {
                     UserProfile p;
                     // 0xff cannot occur in UTF-8. The encoder puts U+FFFD in its place, the bytes
                     // ef bf bd, instead of failing or passing the bad byte on.
                     p.Nickname = "a\xff";
                     return EncodeJson(p);
                   },
                   "{\"first_name\":\"\",\"last_name\":\"\",\"nickname\":\"a\xef\xbf\xbd\",\"picture\":\"\"}"},
        EncodeCase{"VFSFileInfo",
                   [] {
                     return EncodeJson(VFSFileInfo{"f.bin", 42, "abc"});
                   },
                   R"({"name":"f.bin","size":42,"digest":"abc"})"},
        // Every key of the remaining records, so that each field list is
        // pinned by a fixed text (decoding walks the same lists).
        EncodeCase{"WorkspacePassWithGroups",
                   [] {
                     WorkspacePass p;
                     p.Workspace.Name = "w";
                     p.Level = kLevelWriter;
                     // One real membership is followed by an empty one. Levels appear as numbers,
                     // 64 for kLevelWriter and 96 for kLevelReader, so renumbering the constants
                     // breaks this text.
                     p.Groups.emplace().push_back(WorkspacePassGroup{Id(kUser), kLevelReader});
                     p.Groups->emplace_back();
                     return EncodeJson(p);
                   },
                   std::string(R"({"workspace":{"id":")") + kZero + R"(","name":"w","owner_id":")" + kZero +
                       R"(","kind":"","visibility":"","metrics":{"object_count":0,"storage_size":0},"settings":{}},)"
                       R"("level":64,"groups":[{"group_id":")" +
                       kUser + R"(","level":96},null]})"},
        EncodeCase{"InviteEntry",
                   [] {
                     InviteArray a;
                     // The second and third ids stay zero while the first and fourth are set, so a
                     // swap between those pairs would show in the text.
                     a.Entries.emplace().push_back(Invite{Id(kUser), {}, {}, Id(kUser), "hi"});
                     return EncodeJson(a);
                   },
                   std::string(R"({"entries":[{"id":")") + kUser + R"(","inviter_id":")" + kZero +
                       R"(","workspace_id":")" + kZero + R"(","user_id":")" + kUser + R"(","message":"hi"}]})"}),
    [](const auto& tc) { return tc.param.name; });

// ---- decoding that succeeds ----

struct DecodeCase {
  std::string name;
  // Holds the expectations of the case itself. It returns void, which the fatal ASSERT_ macros
  // need; a failed one leaves this function only.
  std::function<void()> check;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Reads) { GetParam().check(); }

// Uses EXPECT_TRUE because the ASSERT_ macros cannot be used in a function that returns a value.
// On failure the test is marked failed and a default T comes back, so the caller's checks still
// run without dereferencing an error.
template <class T>
T MustDecode(std::string_view text) {
  auto r = DecodeJson<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().Text());
  return r.ok() ? *r : T{};
}

// What is missing is tolerated: null or an absent key leaves a field at its default, and a key the
// record does not know is skipped.
INSTANTIATE_TEST_SUITE_P(
    Records, Decode,
    ::testing::Values(
        DecodeCase{"UpperCasePrincipalEqualsLower",
                   [] {
                     auto r = MustDecode<AccessRule>(R"({"principal":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})");
                     EXPECT_EQ(r.Principal, Id("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
                   }},
        DecodeCase{"OtherUUIDForms",
                   [] {
                     // Braces make 38 characters, the URN prefix 45, and leaving out the dashes
                     // 32. These are the other lengths that UUID::Parse accepts, and all three
                     // must yield one canonical text.
                     auto r =
                         MustDecode<AccessRules>(R"([{"principal":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},)"
                                                 R"({"principal":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},)"
                                                 R"({"principal":"6ba7b8109dad11d180b400c04fd430c8"}])");
                     ASSERT_EQ(r.size(), 3u);
                     for (const auto& rule : r)
                       EXPECT_EQ(rule.Principal.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
                   }},
        DecodeCase{"NullOrMissingEntriesAreAbsent",
                   [] {
                     // null and a missing key must both give an unset list, while [] gives a list
                     // that is set and empty, the same distinction that the encoder writes.
                     EXPECT_FALSE(MustDecode<InviteArray>(R"({"entries":null})").Entries.has_value());
                     EXPECT_FALSE(MustDecode<InviteArray>(R"({})").Entries.has_value());
                     auto empty = MustDecode<InviteArray>(R"({"entries":[]})");
                     ASSERT_TRUE(empty.Entries.has_value());
                     EXPECT_TRUE(empty.Entries->empty());
                   }},
        DecodeCase{"NullElementIsAbsent",
                   [] {
                     auto a = MustDecode<InviteArray>(
                         R"({"entries":[null,{"id":"11111111-2222-4333-8444-555555555555",)"
                         R"("inviter_id":"11111111-2222-4333-8444-555555555555",)"
                         R"("workspace_id":"11111111-2222-4333-8444-555555555555",)"
                         R"("user_id":"11111111-2222-4333-8444-555555555555","message":"hi"}]})");
                     ASSERT_TRUE(a.Entries.has_value());
                     ASSERT_EQ(a.Entries->size(), 2u);
                     // The null keeps its place, so the real invite stays at index 1; dropping it
                     // would shift later elements.
                     EXPECT_FALSE((*a.Entries)[0].has_value());
                     ASSERT_TRUE((*a.Entries)[1].has_value());
                     EXPECT_EQ((*a.Entries)[1]->Message, "hi");
                     EXPECT_EQ((*a.Entries)[1]->WorkspaceID, Id(kUser));
                   }},
        DecodeCase{"NullKeepsZeroValueAndUnknownKeysIgnored",
                   [] {
                     // Null is tried on an object, a string, an optional pass, a number and a
                     // list, both at the top level and inside workspace_pass. The unknown key
                     // extra holds nested values, which must be skipped whole.
                     auto p = MustDecode<AccessPass>(
                         R"({"auth_info":null,"client_id":null,"user_pass":null,"extra":{"x":[1,2]},)"
                         R"("workspace_pass":{"workspace":{"id":"11111111-2222-4333-8444-555555555555",)"
                         R"("settings":{"theme":"dark"},"metrics":null},"level":null,"groups":null}})");
                     EXPECT_EQ(p.AuthInfo, TokenAuthInfo{});
                     EXPECT_EQ(p.ClientID, "");
                     EXPECT_FALSE(p.UserPass.has_value());
                     ASSERT_TRUE(p.WorkspacePass.has_value());
                     EXPECT_EQ(p.WorkspacePass->Workspace.ID, Id(kUser));
                     EXPECT_EQ(p.WorkspacePass->Level, 0);
                     EXPECT_FALSE(p.WorkspacePass->Groups.has_value());
                   }},
        DecodeCase{"OnlyFirstValueIsRead",
                   [] {
                     // Reading stops after the first complete value. A second object or plain
                     // garbage behind it neither causes an error nor overwrites name.
                     EXPECT_EQ(MustDecode<VFSFileInfo>(R"({"name":"a"} {"name":"b"})").Name, "a");
                     EXPECT_EQ(MustDecode<VFSFileInfo>(" {\"name\":\"a\"}\ngarbage").Name, "a");
                   }},
        DecodeCase{"LastLoginKeepsOffset",
                   [] {
                     auto u = MustDecode<User>(R"({"last_login":"2026-03-01T10:00:00.120+02:00"})");
                     ASSERT_TRUE(u.LastLogin.has_value());
                     EXPECT_EQ(u.LastLogin->utc_offset(), std::chrono::hours(2));
                     // The fraction .120 loses its last zero, but the clock time stays 10:00 at
                     // +02:00 and is not converted to 08:00Z.
                     EXPECT_EQ(u.LastLogin->Format(), "2026-03-01T10:00:00.12+02:00");
                     auto again = MustDecode<User>(EncodeJson(u));
                     EXPECT_EQ(again, u);
                   }},
        DecodeCase{"NullLastLoginIsAbsent",
                   [] { EXPECT_FALSE(MustDecode<User>(R"({"last_login":null})").LastLogin.has_value()); }},
        DecodeCase{"NumberLimits",
                   [] {
                     // The largest value of each field is accepted; the failing cases take the
                     // next one, 256 for permissions and 65536 for class. 255 is more than the
                     // five named permission bits add up to (31), so decoding checks the range and
                     // not which bits are set.
                     auto r = MustDecode<AccessRule>(R"({"class":65535,"level":65535,"permissions":255})");
                     EXPECT_EQ(r.Class, 65535);
                     EXPECT_EQ(r.Level, 65535);
                     EXPECT_EQ(r.Permissions, 255);
                     EXPECT_EQ(MustDecode<User>(R"({"flags":18446744073709551615})").Flags, 18446744073709551615ull);
                     // The lowest signed value has no positive counterpart in 64 bits, so reading
                     // the digits as a signed number and negating afterwards would overflow.
                     EXPECT_EQ(MustDecode<VFSFileInfo>(R"({"size":-9223372036854775808})").Size, INT64_MIN);
                   }},
        DecodeCase{"KeysOfOtherLetterCaseAreNotTheRecordsKeys",
                   [] {
                     // PERMISSIONS carries 256, which would be an error if keys were matched
                     // without regard to case. The decode succeeds, and only level, spelled
                     // exactly, takes effect.
                     auto r = MustDecode<AccessRule>(
                         R"({"Principal":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","PERMISSIONS":256,)"
                         R"("Negate":true,"level":5})");
                     EXPECT_EQ(r, (AccessRule{UUID(), kClassUser, 5, false, kPermissionNone}));
                   }},
        DecodeCase{"NullRuleListIsEmpty", [] { EXPECT_TRUE(MustDecode<AccessRules>("null").empty()); }},
        DecodeCase{"FullPassRoundTrip",
                   [] {
                     // Fills both optional passes and adds an empty role text, an unset group and
                     // a fractional time, so encoder and decoder must agree on all of these at
                     // once.
                     AccessPass p;
                     p.AuthInfo = {"auth|1", std::vector<std::string>{"sysadmin", ""}};
                     p.ClientID = "client";
                     p.UserPass = UserPass{SampleUser()};
                     p.UserPass->User.LastLogin = HalfSecondUTC();
                     WorkspacePass wp;
                     wp.Workspace.ID = Id(kUser);
                     wp.Workspace.Name = "w";
                     wp.Workspace.Metrics = {3, 1 << 20};
                     wp.Level = kLevelWriter;
                     wp.Groups = std::vector<std::optional<WorkspacePassGroup>>{
                         WorkspacePassGroup{Id(kUser), kLevelReader}, std::nullopt};
                     p.WorkspacePass = wp;
                     EXPECT_EQ(MustDecode<AccessPass>(EncodeJson(p)), p);
                   }}),
    [](const auto& tc) { return tc.param.name; });

// ---- decoding that fails ----

struct FailCase {
  std::string name;
  // Hides the record type behind one signature, which lets cases for different records share one
  // table.
  std::function<srvc::base::Status(std::string_view)> decode;
  std::string text;
  std::string want;  // exact error text, or a part of it when `exact` is false
  bool exact;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// Binds T and drops the decoded record, keeping only success or the error; an empty Status means
// success.
template <class T>
std::function<srvc::base::Status(std::string_view)> As() {
  return [](std::string_view text) -> srvc::base::Status {
    auto r = DecodeJson<T>(text);
    if (!r.ok()) return r.error();
    return {};
  };
}

class DecodeFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFails, WithError) {
  const auto& c = GetParam();
  auto st = c.decode(c.text);
  // Fatal, since the checks below read the error, which a successful decode does not have.
  ASSERT_FALSE(st.ok()) << c.text;
  if (c.exact) {
    EXPECT_EQ(st.error().Text(), c.want);
  } else {
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
  }
}

// Errors from UUID::Parse are expected without a prefix, while type and range errors inside a
// record name the path, such as auth_info.permissions[1]. A number must be written as an integer:
// 2.0 and 1e3 are refused although their values are whole. An integer beyond 64 bits is reported
// in floating form, so 18446744073709551616 appears as 1.8446744073709552e+19, whereas 256 is
// shown as it was written.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeFails,
    ::testing::Values(
        FailCase{"EmptyPrincipal", As<AccessRule>(), R"({"principal":""})", "invalid UUID length: 0", true},
        FailCase{"BadPrincipalInList", As<AccessRules>(), R"([{"principal":"6ba7b810-9dad-11d1-80b4-00c04fd430cz"}])",
                 "invalid UUID format", true},
        FailCase{"BadUrnPrefix", As<Invite>(), R"({"user_id":"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
                 "invalid urn prefix: \"urn:uuix:\"", true},
        FailCase{"EmptyUserspaceId", As<User>(), R"({"userspace_id":""})", "invalid UUID length: 0", true},
        FailCase{"UUIDNotAString", As<Workspace>(), R"({"owner_id":12})", "\"owner_id\": want a UUID string", false},
        FailCase{"Permissions256", As<AccessRule>(), R"({"permissions":256})",
                 "cannot decode JSON at \"permissions\": number 256 out of range 0..255", true},
        FailCase{"Class65536", As<AccessRule>(), R"({"class":65536})", "out of range 0..65535", false},
        FailCase{"NegativeLevel", As<AccessRule>(), R"({"level":-1})", "number -1 out of range", false},
        FailCase{"NegativeFlags", As<User>(), R"({"flags":-1})", "out of range", false},
        FailCase{"Int64Overflow", As<WorkspaceMetrics>(), R"({"object_count":9223372036854775808})", "out of range",
                 false},
        FailCase{"BeyondUint64", As<User>(), R"({"flags":18446744073709551616})",
                 "cannot decode JSON at \"flags\": number 1.8446744073709552e+19 out of range 0..18446744073709551615",
                 true},
        FailCase{"BelowInt64", As<WorkspaceMetrics>(), R"({"storage_size":-9223372036854775809})",
                 "\"storage_size\": number -9.223372036854776e+18 out of range", false},
        FailCase{"Fraction", As<AccessRule>(), R"({"permissions":1.5})", "is not an integer", false},
        FailCase{"WholeFloat", As<AccessRule>(), R"({"level":2.0})", "is not an integer", false},
        FailCase{"Exponent", As<VFSFileInfo>(), R"({"size":1e3})", "is not an integer", false},
        FailCase{"NumericString", As<AccessRule>(), R"({"permissions":"2"})",
                 "cannot decode JSON at \"permissions\": want an integer, got string", true},
        FailCase{"BoolAsString", As<AccessRule>(), R"({"negate":"true"})", "want a boolean, got string", false},
        FailCase{"TextAsNumber", As<UserProfile>(), R"({"nickname":5})", "want a string, got number", false},
        FailCase{"NestedPath", As<AccessPass>(), R"({"auth_info":{"permissions":["a",7]}})",
                 "\"auth_info.permissions[1]\": want a string", false},
        FailCase{"NotRFC3339", As<User>(), R"({"last_login":"2026-12-17 10:00:00Z"})", "invalid RFC 3339 time", false},
        FailCase{"NoZone", As<User>(), R"({"last_login":"2026-12-17T10:00:00"})", "invalid RFC 3339 time", false},
        FailCase{"NoSuchDay", As<User>(), R"({"last_login":"2026-02-29T10:00:00Z"})", "invalid RFC 3339 time", false},
        FailCase{"TimeAsNumber", As<User>(), R"({"last_login":1700000000})", "want an RFC 3339 time string", false},
        FailCase{"SettingsNotObject", As<Workspace>(), R"({"settings":5})", "want an object, got number", false},
        FailCase{"ListNotArray", As<InviteArray>(), R"({"entries":{}})", "want an array, got object", false},
        FailCase{"BadElement", As<InviteArray>(), R"({"entries":[5]})", "\"entries[0]\": want an object", false},
        FailCase{"TopLevelNotObject", As<AccessPass>(), "[]", "cannot decode JSON: want an object, got array", true},
        FailCase{"EmptyBody", As<User>(), "", "cannot decode JSON: ", false},
        FailCase{"Truncated", As<User>(), R"({"id":)", "cannot decode JSON: ", false}),
    [](const auto& tc) { return tc.param.name; });

// ---- RFC 3339 times ----

struct TimeCase {
  std::string name;
  std::string text;
  std::string want;  // the time written back; empty when parsing must fail
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class Rfc3339 : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339, ParsesStrictlyAndKeepsOffset) {
  const auto& c = GetParam();
  auto t = Timestamp::Parse(c.text);
  if (c.want.empty()) {
    // The streamed t->Format() is evaluated only if the assertion fails, that is, when t does hold
    // a time.
    EXPECT_FALSE(t.ok()) << t->Format();
  } else {
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->Format(), c.want);
  }
}

// At the edges only the local date has to lie in years 0 to 9999: 9999-12-31T23:59:59 at -23:59 is
// an instant in year 10000 in UTC, and 0000-01-01T00:00:00 at +01:00 falls in the year before 0.
// The offset -00:00 comes back as Z, since a zero offset keeps no sign. A tenth fraction digit is
// cut off, not rounded. Second 60 is refused, so leap seconds cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Times, Rfc3339,
    ::testing::Values(
        TimeCase{"UTC", "2026-12-17T10:20:30Z", "2026-12-17T10:20:30Z"},
        TimeCase{"TrailingZerosDropped", "2026-12-17T10:20:30.500000Z", "2026-12-17T10:20:30.5Z"},
        TimeCase{"Nanoseconds", "2026-12-17T10:20:30.000000001Z", "2026-12-17T10:20:30.000000001Z"},
        TimeCase{"BeyondNanosecondsTruncated", "2026-12-17T10:20:30.1234567891Z", "2026-12-17T10:20:30.123456789Z"},
        TimeCase{"NegativeOffsetAcrossYear", "2027-01-01T00:30:00-05:30", "2027-01-01T00:30:00-05:30"},
        TimeCase{"MinusZeroIsUTC", "2026-12-17T10:20:30-00:00", "2026-12-17T10:20:30Z"},
        TimeCase{"LeapDay", "2028-02-29T00:00:00+14:00", "2028-02-29T00:00:00+14:00"},
        TimeCase{"LowerCaseT", "2026-12-17t10:20:30Z", ""}, TimeCase{"LowerCaseZ", "2026-12-17T10:20:30z", ""},
        TimeCase{"Hour24", "2026-12-17T24:00:00Z", ""}, TimeCase{"LeapSecond", "2026-12-31T23:59:60Z", ""},
        TimeCase{"EmptyFraction", "2026-12-17T10:20:30.Z", ""},
        TimeCase{"OffsetWithoutColon", "2026-12-17T10:20:30+0100", ""},
        TimeCase{"OffsetHour24", "2026-12-17T10:20:30+24:00", ""},
        TimeCase{"TrailingText", "2026-12-17T10:20:30Z ", ""},
        TimeCase{"GoZeroTime", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        TimeCase{"YearZeroAndLast", "0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
        TimeCase{"Year9999", "9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59"},
        TimeCase{"Month13", "2026-13-01T00:00:00Z", ""}),
    [](const auto& tc) { return tc.param.name; });

TEST(Timestamp, MakeNeedsWholeMinuteOffset) {
  using namespace std::chrono;
  // 30 seconds fails the whole-minute test, and 24 hours lies just outside the allowed range,
  // which ends at 23:59 on both sides.
  EXPECT_FALSE(Timestamp::Make(Timestamp::Nanos{}, seconds(30)).ok());
  EXPECT_FALSE(Timestamp::Make(Timestamp::Nanos{}, hours(24)).ok());
  // Make takes the instant as UTC: midnight on the 17th shown at -03:00 is 21:00 on the 16th. The
  // same clock time given to Parse would count as local.
  auto t = Timestamp::Make(sys_days(2026y / 12 / 17), -hours(3));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Format(), "2026-12-16T21:00:00-03:00");
}

}  // namespace
}  // namespace srvc::records
