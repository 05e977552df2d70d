/*
 * Checks that QV_RETURN_IF_ERROR and QV_ASSIGN_OR_RETURN hand an error up with its text and code
 * intact and evaluate their expression once. A fixture with two failing-on-request steps runs them
 * in both orders, once in a function that returns a value and once in one that returns a status.
 * Each path gets a fresh fixture, so the run counters of one do not mix with the other's.
 */
#include "srvc/base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace srvc::base {
namespace {

// Two steps that fail on request; counts how often each runs.
struct Steps {
  bool fail_first = false;
  bool fail_second = false;
  int first_runs = 0;
  int second_runs = 0;

  Status First() {
    ++first_runs;
    if (fail_first) return Error(grpc::StatusCode::NOT_FOUND, "no first", kNotFound);
    return Status::Ok();
  }
  Result<std::unique_ptr<std::string>> Second() {
    ++second_runs;
    // The wrap puts its prefix before the inner text and keeps the inner code: "second: gone" with
    // ABORTED.
    if (fail_second) return Error::Wrap("second", Error(grpc::StatusCode::ABORTED, "gone"));
    return std::make_unique<std::string>("value");
  }

  // The same steps through each macro, into a value and into a status.
  Result<std::string> Value() {
    QV_RETURN_IF_ERROR(First());
    QV_ASSIGN_OR_RETURN(auto owned, Second());  // a type that only moves
    std::string out;
    // Assigns to a variable that already exists, where the use above declares a new one.
    QV_ASSIGN_OR_RETURN(out, Result<std::string>(*owned + "!"));
    return out;
  }
  Status Done() {
    // The reference is read on the next line, so what it binds to must outlive the macro's own
    // statements.
    QV_ASSIGN_OR_RETURN(const auto& owned, Second());
    if (owned->empty()) return Error("empty");
    QV_RETURN_IF_ERROR(First());
    return Status::Ok();
  }
};

TEST(Propagate, ReturnsTheFirstErrorUnchangedAndEvaluatesEachStepOnce) {
  struct Case {
    const char* name;
    bool fail_first, fail_second;
    std::string want_error;  // empty: success
    grpc::StatusCode want_code;
    int want_second_runs;  // in Value, which runs First before Second
  };
  const Case cases[] = {
      {"both pass", false, false, "", grpc::StatusCode::OK, 1},
      {"first fails", true, false, "no first", grpc::StatusCode::NOT_FOUND, 0},
      {"second fails", false, true, "second: gone", grpc::StatusCode::ABORTED, 1},
  };
  for (const Case& c : cases) {
    Steps steps{c.fail_first, c.fail_second};
    auto value = steps.Value();
    EXPECT_EQ(steps.first_runs, 1) << c.name;
    EXPECT_EQ(steps.second_runs, c.want_second_runs) << c.name;
    Steps again{c.fail_first, c.fail_second};
    // Done runs Second before First, but at most one step fails per case, so both orders must end
    // in the same error.
    auto done = again.Done();
    if (c.want_error.empty()) {
      ASSERT_TRUE(value.ok()) << c.name;
      EXPECT_EQ(*value, "value!");
      EXPECT_TRUE(done.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(value.ok()) << c.name;
    ASSERT_FALSE(done.ok()) << c.name;
    for (const Error* e : {&value.error(), &done.error()}) {
      EXPECT_EQ(e->Text(), c.want_error) << c.name;
      EXPECT_EQ(e->Code(), c.want_code) << c.name;
    }
    // Only First attaches a kind, so the wrapped ABORTED error must not answer to kNotFound.
    EXPECT_EQ(value.error().Is(kNotFound), c.fail_first) << c.name;
  }
}

}  // namespace
}  // namespace srvc::base
