#pragma once
// The long-lived backend change stream of one session.
//
//   QV_ASSIGN_OR_RETURN(auto changes, grpc_client::OpenChangeNotificationStream(ctx, session, build_request));
//   while (auto item = changes->Recv()) {
//     if (item->Error) { ... "token is expired" or "permissions changed" ... }
//     for (const auto& any : *item->Changes) { ... }
//   }
//   // a closed channel: the stream is over (the context ended, or the
//   // backend closed a WebSocket stream normally)
//
// A reconnect task keeps the stream alive over gRPC (Listen of the backend's
// ChangeNotificationService). A gRPC attempt that fails within two minutes is
// retried at once over WebSocket. Between attempts it waits: 3 s after a
// clean end, a back-off growing by 1.5 up to 15 s after failures that are
// neither an expired token, a refusal for permissions nor a rate limit, the
// server's demanded wait after a rate limit ("wait for Ns", 8 s without a
// number), 10 s while the session is offline. Every attempt after the first
// asks the request builder again, so the backend resumes from the current
// sync marks.
//
// Between two attempts the stream has a gap: the backend sends again the
// records changed meanwhile (from the request's marks), but no notification
// of anything else (workspaces, members, groups). Before every attempt after
// the first, `on_gap` runs (before the request is built again), so that the
// consumer can drop what the gap may have made stale.
//
// The channel holds kChangeStreamCapacity items. The task never waits for
// room: an item that does not fit ends the attempt (the reconnection resumes
// from the stores' marks), and progress or error items that do not fit are
// dropped.
//
// Items seen by the consumer besides changes:
//  - a ProgressEvent TOKEN_EXPIRED for every expired-token failure;
//  - the error "token is expired" with every tenth expired-token failure;
//  - the error "permissions changed" with every refusal for permissions.

#include "core/changes.pb.h"
#include "mirr/session/session.h"
#include "srvc/base/channel.h"
#include "srvc/base/clock.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mirr::grpc_client {

inline constexpr size_t kChangeStreamCapacity = 5000;
// After this many expired-token failures the consumer gets the error item.
inline constexpr int kTokenExpiredThreshold = 10;
// A gRPC attempt that failed sooner than this is retried over WebSocket.
inline constexpr std::chrono::seconds kQuickFailure{120};
inline constexpr std::chrono::seconds kInitialBackoff{3};
inline constexpr std::chrono::seconds kMaxBackoff{15};
inline constexpr std::chrono::seconds kDefaultRateLimitWait{8};
inline constexpr std::chrono::seconds kOfflineWait{10};
// The longest server-demanded wait that is honoured; larger demands are cut
// to it so a garbled number cannot park the stream for days.
inline constexpr std::chrono::minutes kMaxRateLimitWait{10};

// The text of the error an attempt ends with when the consumer fell behind.
inline constexpr const char* kResultBufferFull = "message buffer full, dropping message to prevent backpressure";

using ChangeList = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

// One item of the stream: changes as received (never changed afterwards), or
// an error.
struct ChangeStreamMessage {
  std::shared_ptr<const ChangeList> Changes;
  std::optional<srvc::base::Error> Error;
};

using ChangeStreamChannel = srvc::base::Channel<ChangeStreamMessage>;
using ChangeRequestBuilder =
    std::function<srvc::base::Result<core::ChangeNotificationRequest>(const session::Session&)>;
using ChangeStreamGap = std::function<void(const session::Session&)>;

// Builds the first request (its failure is returned and nothing starts), then
// starts the reconnect task and returns its channel. The task ends when `ctx`
// ends or an attempt reports the stream over, and then closes the channel.
// Every wait runs on `clock`; `on_gap` (if set) runs on the task's thread.
srvc::base::Result<std::shared_ptr<ChangeStreamChannel>> OpenChangeNotificationStream(
    const srvc::base::ContextPtr& ctx, const session::Session& session, ChangeRequestBuilder build_request,
    srvc::base::Clock* clock = &srvc::base::SystemClock(), ChangeStreamGap on_gap = {});

// Classification of an attempt's error.
// The text, lower-cased, holds "token is expired".
bool IsTokenExpiredError(const srvc::base::Error& err);
// A status error of code PERMISSION_DENIED or UNAUTHENTICATED, or whose
// lower-cased text holds "no permissions", "permission denied" or
// "forbidden". An error without status code never is.
bool IsForbiddenError(const srvc::base::Error& err);
// RESOURCE_EXHAUSTED whose text holds "too many connection attempts".
bool IsRateLimitError(const srvc::base::Error& err);
// N seconds from the first "wait for Ns" in the text, at most
// kMaxRateLimitWait; kDefaultRateLimitWait without one.
srvc::base::Clock::duration ExtractRateLimitWaitTime(const srvc::base::Error& err);

// The waits between attempts.
class ReconnectBackoff {
 public:
  // A failure that grows the back-off: 1.5 times, at most kMaxBackoff.
  void Grow();
  // A clean end: back to kInitialBackoff.
  void Reset() { backoff_ = kInitialBackoff; }
  // A rate-limit answer: the next wait is `wait`.
  void RateLimited(srvc::base::Clock::duration wait);
  // The wait before the next attempt (clears a rate limit).
  srvc::base::Clock::duration Next(bool offline);
  // The wait after a failed request build.
  srvc::base::Clock::duration RateLimitWait() const { return rate_limit_wait_; }

 private:
  srvc::base::Clock::duration backoff_ = kInitialBackoff;
  srvc::base::Clock::duration rate_limit_wait_ = kDefaultRateLimitWait;
  bool rate_limited_ = false;
};

// A duration as the logs show it: "3s", "4.5s", "1m30s", "250ms".
std::string FormatDuration(srvc::base::Clock::duration d);

}  // namespace mirr::grpc_client
