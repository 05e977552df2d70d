/*
 * Checks that a build's required version is matched against the interpreter's version text as a
 * whole release line, and that the mismatch message has its exact wording.
 */
#include "version_check.h"

#include <gtest/gtest.h>

using python::interpreterVersionMatches;

struct VersionCase {
  const char* required;
  const char* runtime;
  bool accepted;
};

class VersionCheckTest : public ::testing::TestWithParam<VersionCase> {};

// The runtime text is streamed into the failure message because a generated case name does not
// show which version failed.
TEST_P(VersionCheckTest, AcceptsOnlyTheBuildLine) {
  const auto& c = GetParam();
  EXPECT_EQ(interpreterVersionMatches(c.required, c.runtime), c.accepted) << c.runtime;
}

// The boundary after the minor number matters: "3.130" starts with "3.13" yet is refused, while
// "3.13rc1" passes because a letter ends the number. "3.1" and the empty text cover a runtime
// shorter than the requirement.
INSTANTIATE_TEST_SUITE_P(Cases, VersionCheckTest,
                         ::testing::Values(VersionCase{"3.13", "3.13.0 (main, Oct  7 2024) [Clang 15.0.0]", true},
                                           VersionCase{"3.13", "3.13.5", true}, VersionCase{"3.13", "3.13", true},
                                           VersionCase{"3.13", "3.13rc1", true}, VersionCase{"3.13", "3.12.1", false},
                                           VersionCase{"3.13", "3.14.0", false}, VersionCase{"3.13", "3.130", false},
                                           VersionCase{"3.13", "3.1", false}, VersionCase{"3.13", "", false},
                                           VersionCase{"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]",
                                                       true},
                                           VersionCase{"3.11", "3.13.0", false}));

TEST(VersionMismatchMessage, NamesBothVersions) {
  EXPECT_EQ(python::versionMismatchMessage("3.11", "3.12.4 (main)"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
            "incompatible: 3.12.4 (main).");
}
