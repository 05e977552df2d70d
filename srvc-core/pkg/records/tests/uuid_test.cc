/*
 * Checks how a UUID is read from text, printed and generated. A table of cases feeds one
 * parameterized test, which parses each text and compares the printed result or the full error
 * text, so rewording an error breaks a row here. Separate tests draw fresh ids, check their fixed
 * bits and send them through print and parse, and confirm what a default-constructed id prints.
 */
#include "srvc/records/uuid.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace srvc::records {
namespace {

// Accepted spellings of this id must print as this one form, lower case with hyphens, whatever the
// input looked like.
constexpr char kLower[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The name also becomes the suffix of the generated test name, so it must be unique and hold only
// letters, digits or underscores.
struct ParseCase {
  std::string name;
  std::string text;
  std::string want;  // the printed UUID, or the exact error text
  bool ok;
};
// GoogleTest finds this by argument lookup and shows the case name on failure instead of a dump of
// the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class UUIDParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UUIDParse, AcceptsFormsAndReportsExactErrors) {
  const auto& c = GetParam();
  auto id = UUID::Parse(c.text);
  // A mismatch has to stop the test here, since the lines below read the value or the error
  // according to c.ok.
  ASSERT_EQ(id.ok(), c.ok) << (id.ok() ? id->String() : id.error().Text());
  if (c.ok) {
    EXPECT_EQ(id->String(), c.want);
  } else {
    EXPECT_EQ(id.error().Text(), c.want);
  }
}

// Length picks the form: 36 characters for the plain one, 38 with outer characters, 45 with a
// nine-byte URN prefix, 32 for bare hex. UrnPrefixCutsRune counts bytes: eight of prefix, two for
// one character and 35 of id make 45, so the quoted prefix ends in half a character, shown as
// \xc3. Literals are split after a hex escape because a following hex digit would be read as part
// of it.
INSTANTIATE_TEST_SUITE_P(
    Forms, UUIDParse,
    ::testing::Values(
        ParseCase{"Canonical", kLower, kLower, true},
        ParseCase{"UpperCase", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", kLower, true},
        ParseCase{"Braces", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", kLower, true},
        ParseCase{"OuterCharsUnchecked", "x6ba7b810-9dad-11d1-80b4-00c04fd430c8y", kLower, true},
        ParseCase{"Urn", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", kLower, true},
        ParseCase{"UrnAnyCase", "URN:Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", kLower, true},
        ParseCase{"HexOnly", "6ba7b8109dad11d180b400c04fd430c8", kLower, true},
        ParseCase{"Zero", "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000", true},
        ParseCase{"Empty", "", "invalid UUID length: 0", false},
        ParseCase{"TenChars", "abcdefghij", "invalid UUID length: 10", false},
        ParseCase{"MissingDigit", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35", false},
        ParseCase{"BadUrnPrefix", "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\"",
                  false},
        ParseCase{"UrnPrefixQuoted",
                  "a\"b\\c\td\x01\xff"
                  "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                  "invalid urn prefix: \"a\\\"b\\\\c\\td\\x01\\xff\"", false},
        ParseCase{"UrnPrefixNonAscii",
                  "urn:uui\xc3\xa9"
                  "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                  "invalid urn prefix: \"urn:uui\xc3\xa9\"", false},
        ParseCase{"UrnPrefixCutsRune",
                  "urn:uuid\xc3\xa9"
                  "ba7b810-9dad-11d1-80b4-00c04fd430c8",
                  "invalid urn prefix: \"urn:uuid\\xc3\"", false},
        ParseCase{"UrnPrefixControlRunes",
                  "urn:\xc2\x85\xc2\xa0\n"
                  "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                  "invalid urn prefix: \"urn:\\u0085\\u00a0\\n\"", false},
        ParseCase{"HyphenMisplaced", "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format", false},
        ParseCase{"NonHex36", "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format", false},
        ParseCase{"NonHex32", "6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format", false},
        ParseCase{"SignInsideHex", "+ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID format", false}),
    [](const auto& tc) { return tc.param.name; });

TEST(UUID, NewIsVersion4VariantRFC4122AndDistinct) {
  std::set<UUID> seen;
  for (int i = 0; i < 64; ++i) {
    UUID id = UUID::New();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    std::string text = id.String();
    // Eight digits, a hyphen, four digits and a hyphen fill indexes 0 to 13, so index 14 shows the
    // high half of byte 6, the version.
    EXPECT_EQ(text[14], '4');
    auto back = UUID::Parse(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, DefaultIsZero) {
  EXPECT_TRUE(UUID().IsZero());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace srvc::records
