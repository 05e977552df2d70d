/*
 * Exercises errors, results, contexts, channels, Base64, path cleaning and clocks through their
 * public calls. Most checks are plain calls with fixed expected texts or values. Where a call
 * blocks, a second thread sleeps, sends or cancels, and the test joins it or waits on a condition
 * before it reads the outcome. Manual clocks stand in for long waits, so hours pass without real
 * delay.
 */
#include "srvc/base/channel.h"
#include "srvc/base/clock.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace srvc::base {
namespace {

// The code and the kind are set on the inner error alone, so what the outer one reports must come
// through its cause chain.
TEST(ErrorTest, WrapChainsTextCodeAndKinds) {
  Error inner(grpc::StatusCode::NOT_FOUND, "no such object", kNotFound);
  Error outer = Error::Wrap("failed to get object", inner);
  EXPECT_EQ(outer.Text(), "failed to get object: no such object");
  EXPECT_EQ(outer.Code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(outer.Is(kNotFound));
  EXPECT_FALSE(outer.Is(kNetwork));
  EXPECT_EQ(Error("plain").Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(Error("plain").HasCode());
}

TEST(ErrorTest, FromStatusReadsLikeAGoClientAndRoundTrips) {
  grpc::Status st(grpc::StatusCode::PERMISSION_DENIED, "no access");
  Error e = Error::FromStatus(st);
  EXPECT_EQ(e.Text(), "rpc error: code = PermissionDenied desc = no access");
  grpc::Status back = e.ToStatus();
  EXPECT_EQ(back.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(back.error_message(), "no access");
  // 42 is no gRPC status code, so the name falls back to the number.
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "broken");
  Status s = Status::Ok();
  EXPECT_TRUE(s.ok());
}

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  bool called = false;
  child->OnCancel([&] { called = true; });
  EXPECT_FALSE(child->Done());
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  // The flag is read straight after Cancel() on the same thread, so this holds only if the
  // callback of the child has run by the time the parent's Cancel() returns.
  EXPECT_TRUE(called);
  EXPECT_EQ(child->Err()->Text(), "context canceled");
  EXPECT_TRUE(child->Err()->Is(kCanceled));
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, DeadlineEndsSleepAndFiresCallbacks) {
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  // The deadline's own thread fires the callbacks, maybe after the sleep
  // saw the deadline: the test waits for the call itself.
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  ctx->OnCancel([&] {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  });
  // False means the sleep was cut short: the 50 ms deadline ends it long before the 60 s are over.
  EXPECT_FALSE(ctx->SleepFor(60s));
  ASSERT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(ctx->Err()->Code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  {
    // The cap only ends a test that would hang.
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so a callback that ran earlier is not missed.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return fired > 0; })) << "the callback never ran";
    EXPECT_EQ(fired, 1);
  }
  EXPECT_TRUE(Context::Background()->SleepFor(1ms));
}

TEST(ChannelTest, BoundedCloseAndDrain) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  // The channel is still full here and nobody receives, so a Send that merely waited for room
  // would hang; closing must make it return false. The values accepted before the close can still
  // be received, and nullopt comes once they are gone.
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.Drained());
}

TEST(ChannelTest, BlockedSenderReleasedByReceiverOrCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  // The only slot holds 1, so this Send can finish only after the Recv below takes it. The result
  // is the same whether the thread blocks first or starts late.
  std::thread t([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_EQ(ch.Recv(), 2);

  ASSERT_TRUE(ch.Send(3));
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  // The slot holds 3 and nobody receives, so the cancel is the one way out of this Send. The size
  // of 1 below shows that 4 was not queued.
  EXPECT_FALSE(ch.Send(4, ctx));
  canceller.join();
  EXPECT_EQ(ch.Size(), 1u);
}

}  // namespace
}  // namespace srvc::base

#include "srvc/base/base64.h"

namespace srvc::base {
namespace {

TEST(Base64Test, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 4 cover each padding case. The explicit length 3 keeps the leading NUL byte, at
  // which a plain C string would end.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(*Base64Decode("YW\r\nJj"), "abc");
  struct Bad {
    const char* text;
    const char* error;
  };
  // The offset in each text is where decoding stops: the "!" at 2, the end at 3 where padding is
  // missing, the "=" that comes too early at 1, and the data after the padding at 4.
  for (auto [text, error] :
       {Bad{"YW!j", "illegal base64 data at input byte 2"}, Bad{"YWI", "illegal base64 data at input byte 3"},
        Bad{"Y===", "illegal base64 data at input byte 1"}, Bad{"YWI=YWJj", "illegal base64 data at input byte 4"}}) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text(), error) << text;
  }
}

}  // namespace
}  // namespace srvc::base

#include "srvc/base/path.h"

namespace srvc::base {
namespace {

TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},   {"/a/b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"./a", "a"},        {"a/b/../../..", ".."}, {"a//b", "a/b"},
      {"a/../b", "b"}, {"../a", "../a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace srvc::base

namespace srvc::base {
namespace {

TEST(ClockTest, ManualClockWakesASleeperOnlyWhenTheTimeComes) {
  ManualClock clock;
  const auto start = clock.Now();
  // -1 while the sleeper has not returned, 1 after a full sleep, 0 after one cut short.
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.SleepFor(std::chrono::hours(12)) ? 1 : 0; });
  // The sleeper must be waiting before the clock moves. If it began only after the first Advance,
  // its 12 hours would end at hour 23, and the join below would hang with the clock at 12.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::hours(11));
  EXPECT_EQ(clock.Sleepers(), 1u);  // still asleep: an hour to go
  EXPECT_EQ(result.load(), -1);
  clock.Advance(std::chrono::hours(1));
  sleeper.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.Now() - start, std::chrono::hours(12));
  EXPECT_EQ(clock.Sleepers(), 0u);
  // No one sleeps any more, yet this holds: finished sleeps count here, unlike in Sleepers().
  EXPECT_TRUE(clock.WaitForSleeps(1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(clock.WaitForSleeps(2, std::chrono::milliseconds(0)));
}

TEST(ClockTest, AnEndedContextCutsTheSleepShortOnBothClocks) {
  ManualClock manual;
  // The cast gives both list elements the type Clock*, which the loop needs to deduce its list.
  for (Clock* clock : {static_cast<Clock*>(&manual), &SystemClock()}) {
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> result{-1};
    std::thread sleeper([&] { result = clock->SleepFor(std::chrono::hours(1), ctx) ? 1 : 0; });
    // Only the manual clock can tell that someone sleeps. On the system clock the cancel may come
    // before or during the sleep, and the result is 0 either way.
    if (clock == &manual) {
      ASSERT_TRUE(manual.WaitForSleepers(1));
    }
    ctx->Cancel();
    sleeper.join();
    EXPECT_EQ(result.load(), 0);
    // Already ended: no wait at all.
    EXPECT_FALSE(clock->SleepFor(std::chrono::hours(1), ctx));
  }
  EXPECT_TRUE(SystemClock().SleepFor(std::chrono::milliseconds(1), Context::Background()));
}

TEST(ClockTest, WallClocksTellUnixTime) {
  using namespace std::chrono;
  // Readings on both sides keep the check true when a second turns over between the calls.
  const int64_t before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const int64_t now = SystemWallClock().UnixSeconds();
  const int64_t after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  ManualWallClock manual(system_clock::time_point(seconds(1797284405)));  // 2026-12-14T21:40:05Z
  EXPECT_EQ(manual.UnixSeconds(), 1797284405);
  manual.Advance(minutes(2) + milliseconds(999));
  // Two minutes add 120 seconds; the 999 ms are cut off, not rounded up.
  EXPECT_EQ(manual.UnixSeconds(), 1797284525);
  manual.Set(system_clock::time_point(seconds(5)));
  EXPECT_EQ(manual.UnixSeconds(), 5);
}

}  // namespace
}  // namespace srvc::base
