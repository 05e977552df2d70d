#pragma once
// Tests that need rights an ordinary user lacks: a second user id (root's
// setuid), a file system of their own (mount). Without the right such a test
// skips; but a run that has it says so (QV_REQUIRE_PRIVILEGED_TESTS=1, which
// test.sh sets when it runs as root), and there the same test fails with its
// reason instead: a check that skips where it should run tests nothing.
//
// Header-only, with GoogleTest only, like the other helpers of the tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace srvc::base {

// Whether this run demands that privileged tests run.
inline bool PrivilegedTestsRequired() {
  const char* v = std::getenv("QV_REQUIRE_PRIVILEGED_TESTS");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// The skip text of a test that needs a file system of its own when the
// mount failed with `err` although the test runs as root: the usual cause is
// a container started without the right to mount.
inline std::string MountRefused(int err) {
  return std::string("cannot mount a file system of the test's own: ") + std::strerror(err) +
         " (a container started without the right to mount file systems: CAP_SYS_ADMIN)";
}

}  // namespace srvc::base

// Skips the current test (in a function returning void: the test body, or
// SetUp) for `reason`, a text or a streamable value; fails it instead when
// the run demands privileged tests.
#define QV_SKIP_PRIVILEGED(reason)                                                                     \
  do {                                                                                                 \
    if (::srvc::base::PrivilegedTestsRequired()) {                                                     \
      GTEST_FAIL() << "a test that needs privileges cannot run, and QV_REQUIRE_PRIVILEGED_TESTS says " \
                      "that this run has them: "                                                       \
                   << reason;                                                                          \
    }                                                                                                  \
    GTEST_SKIP() << reason;                                                                            \
  } while (0)
