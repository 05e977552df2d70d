/*
 * Checks the library's error model: SyncError values become std::error_code in a category of their
 * own, Result holds either a value or such a code, and daemon errors keep free text under a
 * separate category.
 */
#include "tolmare/result.h"

#include <gtest/gtest.h>

#include <set>

using namespace qvsync;

TEST(SyncErrorTest, PathInNoProjectIsValueFiveOfTheLibraryCategory) {
  std::error_code ec = SyncError::path_in_no_project;
  EXPECT_EQ(ec.value(), 5);
  EXPECT_EQ(&ec.category(), &sync_category());
  EXPECT_EQ(ec.message(), "path in no project");
  EXPECT_EQ(ec, make_error_code(SyncError::path_in_no_project));
  // Same value, other category: not the same error.
  EXPECT_NE(ec, std::error_code(5, std::generic_category()));
}

TEST(SyncErrorTest, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  // The loop counts from 1 up to store_busy, so it relies on the codes having no gaps and on
  // store_busy being the last; a code placed after it would not be covered.
  for (int v = 1; v <= static_cast<int>(SyncError::store_busy); ++v) {
    std::string text = make_error_code(static_cast<SyncError>(v)).message();
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(texts.insert(text).second) << text;
  }
}

TEST(SyncErrorTest, ResultCarriesValueOrCode) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), 7);
  Result<int> bad = make_error_code(SyncError::not_found);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SyncError::not_found);
  EXPECT_THROW((void)bad.value(), std::system_error);
}

TEST(DaemonErrorTest, KeepsTheDaemonsText) {
  auto a = make_daemon_error("failed to start server: listen: address in use");
  auto b = make_daemon_error("failed to start server: listen: address in use");
  auto c = make_daemon_error("something else");
  EXPECT_EQ(a.message(), "failed to start server: listen: address in use");
  EXPECT_EQ(&a.category(), &daemon_category());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(c.message(), "something else");
  // The number of a is read as a SyncError here, yet the two differ because std::error_code
  // compares the category as well.
  EXPECT_NE(a, make_error_code(static_cast<SyncError>(a.value())));
}
