#include "mirr/grpc_client/change_stream.h"

#include "core/changes.pb.h"
#include "core/workspaces.pb.h"
#include "mirr/grpc_client/connection.h"
#include "standin/backend/backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace mirr::grpc_client {
namespace {

using namespace std::chrono_literals;

// The limit for waiting on the backend and the channel. It is separate from the reconnect waits,
// which pass only when a test advances clock_.
constexpr auto kWait = std::chrono::seconds(30);

// One stand-in backend, a session pointed at it, a manual clock, and a
// request builder that hands out a fresh object mark on every build.
class ChangeStreamTest : public ::testing::Test {
 protected:
  // The pool, the version cache and the failure memory are process-wide, so they are emptied
  // before each test. The account name joins a counter and the process id, which keeps the session
  // data of tests apart, also between processes running at once. The token comes last because the
  // registry update is addressed by the finished session_.
  void SetUp() override {
    ResetForTesting();
    ASSERT_TRUE(backend_.Start().ok());
    static std::atomic<int> next{0};
    session_.API = backend_.HttpUrl();
    session_.GrpcAPI = backend_.GrpcUrl();
    session_.Account = "stream" + std::to_string(next++) + "@" + std::to_string(::getpid()) + ".test";
    SetToken(backend_.User().token);
  }

  // The task uses clock_ and, through the builder, the fixture's counters, so it must end before
  // they are destroyed. It closes the channel when it ends; reading until Recv returns nothing
  // therefore waits for that. stream_ is null when a test never got a stream.
  void TearDown() override {
    ctx_->Cancel();
    if (stream_) {
      while (stream_->Recv()) {
      }
    }
  }

  // Changes the registry's data and not session_ itself, so a stream that is already open can find
  // the new token at its next attempt.
  void SetToken(const std::string& token) {
    session::Sessions().Update(session_, [&](session::SessionData& d) { d.Token = token; });
  }

  ChangeRequestBuilder Builder() {
    return [this](const session::Session&) -> srvc::base::Result<core::ChangeNotificationRequest> {
      // Counted before the failure check, so a failed build uses up a number too and leaves a hole
      // in the marks the backend sees.
      int n = ++builds_;
      if (fail_builds_ > 0) {
        --fail_builds_;
        return srvc::base::Error("store unavailable");
      }
      core::ChangeNotificationRequest request;
      (*request.mutable_workspace_sync())["ws-1"].set_object_sync(n);
      return request;
    };
  }

  // The first build runs inside the open call, so builds_ is already 1 when this returns.
  void Open() {
    auto opened = OpenChangeNotificationStream(ctx_, session_, Builder(), &clock_);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    stream_ = *opened;
  }

  // Recorded Listen calls of one transport, "grpc" or "ws", in the order the backend recorded
  // them.
  std::vector<standin::backend::RecordedCall> Listens(const std::string& transport) {
    std::vector<standin::backend::RecordedCall> out;
    for (auto& call : backend_.Calls().Calls(standin::backend::kListenMethod)) {
      if (call.transport == transport) out.push_back(call);
    }
    return out;
  }

  // The object mark a Listen call asked from.
  static int64_t MarkOf(const standin::backend::RecordedCall& call) {
    const auto* request = call.RequestAs<core::ChangeNotificationRequest>();
    // Marks from Builder start at 1, so -1 cannot be mistaken for one.
    return request ? request->workspace_sync().at("ws-1").object_sync() : -1;
  }

  // The n-th wait of the reconnect task has begun: it lasts exactly `wait`.
  void ExpectWait(uint64_t nth, srvc::base::Clock::duration wait) {
    // `nth` counts every sleep since the test began, not since the last call. The count of Listen
    // calls is taken while the task sleeps, when no attempt can be adding to it. The step to 1 ms
    // short proves the wait is not shorter, the last 1 ms that it is not longer. Use it only where
    // the next attempt reaches the backend: it waits for one more Listen, over either transport.
    ASSERT_TRUE(clock_.WaitForSleeps(nth));
    const size_t before = backend_.Calls().Count(standin::backend::kListenMethod);
    clock_.Advance(wait - 1ms);
    EXPECT_EQ(clock_.Sleepers(), 1u);
    EXPECT_EQ(backend_.Calls().Count(standin::backend::kListenMethod), before)
        << "reconnected before the wait was over";
    clock_.Advance(1ms);
    ASSERT_TRUE(backend_.Calls().WaitFor(standin::backend::kListenMethod, before + 1, kWait));
  }

  static core::ChangeNotificationMessage OneChange(const std::string& name) {
    core::ChangeNotificationMessage message;
    core::WorkspaceChangeNotification change;
    change.set_workspace_id(name);
    message.add_changes()->PackFrom(change);
    return message;
  }

  // Empty when the time ran out or the channel closed, so callers check the item before using it.
  std::optional<ChangeStreamMessage> Next() {
    auto item = stream_->RecvFor(kWait);
    EXPECT_TRUE(item.has_value()) << "no item arrived";
    return item;
  }

  standin::backend::Backend backend_;
  // Drives only the stream. SetUp leaves the version cache and the failure memory on the system
  // clock, so advancing this one does not age them.
  srvc::base::ManualClock clock_;
  session::Session session_;
  srvc::base::ContextPtr ctx_ = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  std::shared_ptr<ChangeStreamChannel> stream_;
  // Both counters are atomic because builds after the first run on the task's thread while the
  // test reads or sets them.
  std::atomic<int> builds_{0};
  std::atomic<int> fail_builds_{0};
};

TEST(ChangeStreamClassify, ErrorsAndRateLimitWaits) {
  // The three classes are independent: an UNAUTHENTICATED "Token is expired" is both expired and
  // forbidden. The wait is checked for every error, whether or not it counts as a rate limit.
  struct Case {
    srvc::base::Error err;
    bool expired, forbidden, rate_limited;
    srvc::base::Clock::duration wait;
  };
  using grpc::StatusCode;
  // The rate-limit text is matched with its letter case, so "Too many ..." is no rate limit
  // although its 5 s are still read. The twenty-digit number does not fit 64 bits and must end at
  // the ten-minute bound, not wrap or fall back to 8 s; 86400 s is cut to the same bound.
  const std::vector<Case> cases = {
      {srvc::base::Error(StatusCode::UNAUTHENTICATED, "Token is expired"), true, true, false, 8s},
      {srvc::base::Error("Token is expired"), true, false, false, 8s},
      {srvc::base::Error(StatusCode::UNAUTHENTICATED, "bad token"), false, true, false, 8s},
      {srvc::base::Error(StatusCode::PERMISSION_DENIED, "nope"), false, true, false, 8s},
      {srvc::base::Error(StatusCode::INTERNAL, "Forbidden by policy"), false, true, false, 8s},
      {srvc::base::Error(StatusCode::INTERNAL, "you have No Permissions here"), false, true, false, 8s},
      {srvc::base::Error("permission denied"), false, false, false, 8s},  // no status: never forbidden
      {srvc::base::Error(StatusCode::RESOURCE_EXHAUSTED, "too many connection attempts, wait for 30s"), false, false,
       true, 30s},
      {srvc::base::Error(StatusCode::RESOURCE_EXHAUSTED, "too many connection attempts"), false, false, true, 8s},
      {srvc::base::Error(StatusCode::RESOURCE_EXHAUSTED, "Too many connection attempts, wait for 5s"), false, false,
       false, 5s},
      {srvc::base::Error(StatusCode::UNAVAILABLE, "too many connection attempts"), false, false, false, 8s},
      {srvc::base::Error(StatusCode::RESOURCE_EXHAUSTED,
                         "too many connection attempts, wait for 99999999999999999999s"),
       false, false, true, kMaxRateLimitWait},
      {srvc::base::Error(StatusCode::RESOURCE_EXHAUSTED, "too many connection attempts, wait for 86400s"), false, false,
       true, kMaxRateLimitWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(IsTokenExpiredError(c.err), c.expired);
    EXPECT_EQ(IsForbiddenError(c.err), c.forbidden);
    EXPECT_EQ(IsRateLimitError(c.err), c.rate_limited);
    EXPECT_EQ(ExtractRateLimitWaitTime(c.err), c.wait);
  }
}

// From 3 s the steps are 4.5, 6.75 and 10.125 s; the next would be 15.1875 s and is cut to 15 s.
TEST(ChangeStreamBackoff, GrowsToTheBoundAndResets) {
  ReconnectBackoff backoff;
  EXPECT_EQ(backoff.Next(false), 3s);
  std::vector<srvc::base::Clock::duration> waits;
  for (int i = 0; i < 6; ++i) {
    backoff.Grow();
    waits.push_back(backoff.Next(false));
  }
  EXPECT_EQ(waits, (std::vector<srvc::base::Clock::duration>{4500ms, 6750ms, 10125ms, 15s, 15s, 15s}));
  backoff.RateLimited(30s);
  EXPECT_EQ(backoff.Next(false), 30s);  // once, then the back-off again
  EXPECT_EQ(backoff.Next(false), 15s);
  // Offline replaces the back-off even when that is longer, here 10 s instead of 15 s.
  EXPECT_EQ(backoff.Next(true), 10s);
  // Next clears only the pending rate limit. The last demanded wait stays stored and is what a
  // failed request build waits afterwards.
  EXPECT_EQ(backoff.RateLimitWait(), 30s);
  backoff.Reset();
  EXPECT_EQ(backoff.Next(false), 3s);
}

// Trailing zeros of a fraction are dropped, a zero unit between two others is kept ("2h0m1s"), and
// durations below a second are shown in milliseconds, except zero.
TEST(ChangeStreamFormat, Durations) {
  const std::vector<std::pair<srvc::base::Clock::duration, std::string>> cases = {
      {3s, "3s"},
      {4500ms, "4.5s"},
      {10125ms, "10.125s"},
      {0s, "0s"},
      {90s, "1m30s"},
      {250ms, "250ms"},
      {std::chrono::hours(2) + 1s, "2h0m1s"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

// The builder's error comes back unchanged and no Listen is sent. stream_ stays null, which
// TearDown allows for.
TEST_F(ChangeStreamTest, FailingFirstBuildStartsNothing) {
  fail_builds_ = 1;
  auto opened = OpenChangeNotificationStream(ctx_, session_, Builder(), &clock_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Text(), "store unavailable");
  EXPECT_EQ(backend_.Calls().Count(standin::backend::kListenMethod), 0u);
}

TEST_F(ChangeStreamTest, DeliversChangesAndReconnectsWithFreshMarksAfterCleanEnd) {
  backend_.Faults().EndStreamAfter(standin::backend::kListenMethod, 1);
  Open();
  // The change is pushed only once a stream is listening, so that there is one to carry it.
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  backend_.PushChanges(OneChange("w-a"));
  auto item = Next();
  ASSERT_TRUE(item && item->Changes);
  ASSERT_EQ(item->Changes->size(), 1);
  core::WorkspaceChangeNotification change;
  ASSERT_TRUE(item->Changes->Get(0).UnpackTo(&change));
  EXPECT_EQ(change.workspace_id(), "w-a");
  EXPECT_FALSE(item->Error);

  // The end of the gRPC stream: 3 s, then the request is built again.
  ExpectWait(1, 3s);
  auto calls = Listens("grpc");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(MarkOf(calls[0]), 1);
  EXPECT_EQ(MarkOf(calls[1]), 2);
  // The stream ended well within two minutes, but a clean end is no failure and so does not lead
  // to WebSocket.
  EXPECT_EQ(Listens("ws").size(), 0u);

  // A build that fails later waits the rate-limit wait, 8 s, before the next try.
  fail_builds_ = 1;
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  backend_.Hub().EndStreams("", grpc::Status::OK);
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  // ExpectWait does not fit here: the failed build sends no Listen for it to wait on.
  clock_.Advance(3s);  // the clean-end wait; the build then fails
  ExpectWait(3, 8s);
  // Build 3 was the failed one, so the successful retry carries mark 4.
  EXPECT_EQ(MarkOf(Listens("grpc").back()), 4);
}

// The stream ends cleanly without a message, which alone would mean 3 s. Being offline lengthens
// the wait but does not stop the attempts.
TEST_F(ChangeStreamTest, OfflineSessionWaitsTenSeconds) {
  backend_.Faults().EndStreamAfter(standin::backend::kListenMethod, 0);
  session::Sessions().Update(session_, [](session::SessionData& d) { d.Offline = true; });
  Open();
  ExpectWait(1, 10s);
}

TEST_F(ChangeStreamTest, TenExpiredTokenRoundsReportTheErrorWithTheTenth) {
  backend_.Faults().RefuseListenTokenExpired(11);
  Open();
  // Each round is advanced by exactly 3 s. Had the back-off grown to 4.5 s, the task would sleep
  // on and the next round's sleep would never begin.
  for (uint64_t round = 1; round <= 11; ++round) {
    ASSERT_TRUE(clock_.WaitForSleeps(round));
    clock_.Advance(3s);  // expired tokens leave the back-off at 3 s
  }
  std::vector<std::string> seen;
  // Eleven failures give eleven events, and the tenth adds one error, so twelve items. Nobody
  // reads during the rounds; they wait in the channel.
  for (int i = 0; i < 12; ++i) {
    auto item = Next();
    ASSERT_TRUE(item);
    if (item->Error) {
      seen.push_back("error: " + item->Error->Text());
      continue;
    }
    ASSERT_TRUE(item->Changes && item->Changes->size() == 1);
    core::ProgressEvent event;
    ASSERT_TRUE(item->Changes->Get(0).UnpackTo(&event));
    EXPECT_EQ(event.percentage(), 0);
    seen.push_back(core::ProgressEvent::Kind_Name(event.kind()));
  }
  // In the tenth round the event comes before the error.
  std::vector<std::string> want(10, "TOKEN_EXPIRED");
  want.push_back("error: token is expired");
  want.push_back("TOKEN_EXPIRED");  // the eleventh counts from 1 again
  EXPECT_EQ(seen, want);
  EXPECT_EQ(Listens("ws").size(), 0u) << "classified failures do not fall back to WebSocket";
}

TEST_F(ChangeStreamTest, SessionWithoutTokenCountsAsExpiredToken) {
  SetToken("");
  Open();
  auto item = Next();
  ASSERT_TRUE(item && item->Changes && item->Changes->size() == 1);
  core::ProgressEvent event;
  ASSERT_TRUE(item->Changes->Get(0).UnpackTo(&event));
  EXPECT_EQ(event.kind(), core::ProgressEvent::TOKEN_EXPIRED);
  // Once the task sleeps, its attempt is over, so the count below cannot miss a late call.
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  EXPECT_EQ(backend_.Calls().Count(standin::backend::kListenMethod), 0u) << "nothing is sent without a token";
}

// A refusal does not end the stream: the consumer gets the error item and the task tries again.
TEST_F(ChangeStreamTest, PermissionRefusalReportsPermissionsChanged) {
  backend_.Faults().RefuseListenPermissionDenied(1);
  Open();
  auto item = Next();
  ASSERT_TRUE(item && item->Error);
  EXPECT_EQ(item->Error->Text(), "permissions changed");
  ExpectWait(1, 3s);  // the back-off is left alone
}

TEST_F(ChangeStreamTest, RateLimitWaitsTheDemandedTime) {
  // One refusal that demands 30 s. The demand replaces the 3 s back-off, and the failure does not
  // go to WebSocket although it came at once.
  backend_.Faults().RefuseListenRateLimited(1, 30);
  Open();
  ExpectWait(1, 30s);
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  EXPECT_EQ(Listens("ws").size(), 0u);
}

// The manual clock stands still, so the gRPC attempt lasted 0 s, below kQuickFailure. The test
// then follows one stream through a cut, a refused fallback and a normal close.
TEST_F(ChangeStreamTest, QuickGrpcFailureFallsBackToWebSocketAtOnce) {
  backend_.Faults().FailNext(standin::backend::kListenMethod,
                             grpc::Status(grpc::StatusCode::INTERNAL, "listener broke"));
  Open();
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  auto ws = Listens("ws");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(MarkOf(ws[0]), 1) << "the fallback sends the same request";
  EXPECT_EQ(clock_.Sleepers(), 0u) << "no wait before the fallback";
  backend_.PushChanges(OneChange("over-ws"));
  auto item = Next();
  ASSERT_TRUE(item && item->Changes && item->Changes->size() == 1);
  core::WorkspaceChangeNotification change;
  ASSERT_TRUE(item->Changes->Get(0).UnpackTo(&change));
  EXPECT_EQ(change.workspace_id(), "over-ws");

  // The WebSocket stream cut with an error: the back-off grows to 4.5 s.
  backend_.Faults().FailNext(standin::backend::kListenMethod, grpc::Status(grpc::StatusCode::INTERNAL, "again"));
  standin::backend::Fault refuse;
  refuse.status = grpc::Status(grpc::StatusCode::INTERNAL, "ws refused");
  backend_.Faults().Plan(standin::backend::Transport::kWs, standin::backend::kListenMethod, refuse);
  // The cut comes after both faults are planned, since the task may use them as soon as it
  // reconnects. The next round fails over gRPC and then over WebSocket, yet the pair grows the
  // back-off only once, from 4.5 s to 6.75 s.
  backend_.Hub().EndStreams("", grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut"));
  ExpectWait(1, 4500ms);
  // Failed WebSocket fallback (the handshake refused) grows it further.
  ExpectWait(2, 6750ms);

  // A normal WebSocket close ends the whole stream.
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  backend_.Faults().FailNext(standin::backend::kListenMethod, grpc::Status(grpc::StatusCode::INTERNAL, "third"));
  standin::backend::Fault close;
  close.ws_close_code = 1000;
  backend_.Faults().Plan(standin::backend::Transport::kWs, standin::backend::kListenMethod, close);
  // The clean end also resets the back-off, so this wait is 3 s and not 6.75 s.
  backend_.Hub().EndStreams("", grpc::Status::OK);  // a clean gRPC end: 3 s, then gRPC fails, WS closes
  ASSERT_TRUE(clock_.WaitForSleeps(3));
  clock_.Advance(3s);
  while (stream_->RecvFor(kWait)) {
  }
  // RecvFor returns nothing on a timeout as well as on a closed channel; this check tells the two
  // apart.
  EXPECT_TRUE(stream_->Drained());
}

// Every attempt after the first follows a gap of the stream, which the
// consumer hears of first (before the request is built again): a gRPC
// stream cut before its first message included, which gRPC itself would
// otherwise send again with the request of before the cut.
TEST_F(ChangeStreamTest, EveryAttemptAfterTheFirstFollowsAGapTheConsumerHearsOf) {
  // The gap callback runs on the task's thread, so the list needs the lock on both sides.
  std::mutex mu;
  std::vector<int> builds_at_gap;
  auto opened = OpenChangeNotificationStream(ctx_, session_, Builder(), &clock_, [&](const session::Session&) {
    std::lock_guard lock(mu);
    // Storing the number of builds so far shows the order: a gap reported after the new build
    // would record a number one higher.
    builds_at_gap.push_back(builds_.load());
  });
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  stream_ = *opened;
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  backend_.Hub().EndStreams("", grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut"));
  // The cut gRPC stream failed at once: WebSocket at once, after the gap.
  ASSERT_TRUE(backend_.Calls().WaitFor(standin::backend::kListenMethod, 2, kWait));
  EXPECT_EQ(Listens("grpc").size(), 1u) << "the cut stream was sent again below the reconnect task";
  ASSERT_EQ(Listens("ws").size(), 1u);
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(builds_at_gap, std::vector<int>{1});
  }

  // The WebSocket stream cut too: after the wait, the gap, the new request,
  // then (gRPC refused) the gap before the WebSocket attempt.
  backend_.Faults().FailNext(standin::backend::kListenMethod, grpc::Status(grpc::StatusCode::INTERNAL, "down"));
  backend_.Hub().EndStreams("", grpc::Status(grpc::StatusCode::UNAVAILABLE, "cut again"));
  ExpectWait(1, 4500ms);
  // ExpectWait returns at the third Listen, the refused gRPC one. The fourth is its WebSocket
  // fallback, which has a gap of its own.
  ASSERT_TRUE(backend_.Calls().WaitFor(standin::backend::kListenMethod, 4, kWait));
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  std::lock_guard lock(mu);
  // The first 1 is the gap before the first WebSocket attempt. The second 1 comes after the wait,
  // before build 2. The 2 comes between the refused gRPC attempt and its fallback, which reuses
  // build 2.
  EXPECT_EQ(builds_at_gap, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(MarkOf(Listens("ws").back()), 2);
}

TEST_F(ChangeStreamTest, LongLivedGrpcStreamIsRetriedOverGrpc) {
  Open();
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  // Three minutes exceed kQuickFailure, so the INTERNAL failure is not retried over WebSocket but
  // waits the grown back-off. The listener has to be there first, so that the attempt began before
  // the clock moved.
  clock_.Advance(3min);
  backend_.Hub().EndStreams("", grpc::Status(grpc::StatusCode::INTERNAL, "cut"));
  ExpectWait(1, 4500ms);
  EXPECT_EQ(Listens("grpc").size(), 2u);
  EXPECT_EQ(Listens("ws").size(), 0u);
}

TEST_F(ChangeStreamTest, FullChannelReconnectsWithFreshMarks) {
  Open();
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  // The loop pushes 5001 changes while nobody reads: 5000 fill the channel and the last finds no
  // room.
  for (size_t i = 0; i <= kChangeStreamCapacity; ++i) backend_.PushChanges(OneChange("w" + std::to_string(i)));
  // The item that did not fit ends the attempt; gRPC is tried again after
  // the grown back-off, from freshly built marks.
  ExpectWait(1, 4500ms);
  // The items already queued survive the reconnection.
  EXPECT_EQ(stream_->Size(), kChangeStreamCapacity);
  auto calls = Listens("grpc");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(MarkOf(calls[1]), 2);
  // A full channel means a slow consumer, not a broken transport, so even this quick failure stays
  // on gRPC.
  EXPECT_EQ(Listens("ws").size(), 0u);
}

TEST_F(ChangeStreamTest, TokenChangeReconnectsWithTheNewToken) {
  Open();
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  SetToken(backend_.OtherUser().token);
  // A change that arrives after the token was replaced is still delivered. The attempt then counts
  // as a clean end, hence 3 s and not 4.5 s.
  backend_.PushChanges(OneChange("before"));
  ASSERT_TRUE(Next());
  ExpectWait(1, 3s);
  auto calls = Listens("grpc");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Metadata("authorization"), backend_.User().token);
  EXPECT_EQ(calls[1].Metadata("authorization"), backend_.OtherUser().token);
}

TEST_F(ChangeStreamTest, CancellingTheContextClosesTheChannel) {
  Open();
  ASSERT_TRUE(backend_.WaitForListeners(1, kWait));
  // The stream is open and idle here, so only the context can end it.
  ctx_->Cancel();
  while (stream_->RecvFor(kWait)) {
  }
  EXPECT_TRUE(stream_->Drained());
}

}  // namespace
}  // namespace mirr::grpc_client
