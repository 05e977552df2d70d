/*
 * Feeds change lists from the backend into a bounded channel on a detached thread, reconnecting
 * until the context ends or an attempt ends for good. A round starts with gRPC; if that fails
 * within kQuickFailure for a reason the Classifier does not know, the same request is tried once
 * over a WebSocket. Both transports report their ending as an Attempt, which the loop turns into a
 * wait through ReconnectBackoff. The back-off and the count of expired tokens live on the loop's
 * stack, so one thread uses them without a lock. After the first round, the gap callback runs and
 * a new request is built before connecting again.
 */
#include "mirr/grpc_client/change_stream.h"

#include "core/changes.grpc.pb.h"
#include "mirr/grpc_client/connection.h"
#include "mirr/logging/logging.h"
#include "mirr/web_client/websocket.h"
#include "mirrend/changes.pb.h"
#include "srvc/pb/call.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <thread>

namespace mirr::grpc_client {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// How one attempt ended: over for good, or to be retried (with or without an
// error).
struct Attempt {
  // The factories never set done together with an error, so the loop can test error first and then
  // let done tell a final end from a plain reconnect.
  bool done = false;
  std::optional<srvc::base::Error> error;
  static Attempt Done() { return {true, std::nullopt}; }
  static Attempt Retry() { return {false, std::nullopt}; }
  static Attempt Failed(srvc::base::Error e) { return {false, std::move(e)}; }
};

// Deliver creates this error without a code, so a coded server error that happens to carry the
// same text is not taken for a slow consumer.
bool IsBufferFull(const srvc::base::Error& err) { return err.Message() == kResultBufferFull && !err.HasCode(); }

std::string CurrentToken(const session::Session& session) { return session::Sessions().Get(session).Token; }

// An empty current token does not count as a change: the open stream goes on instead of
// reconnecting with nothing to authenticate with.
bool TokenChanged(const session::Session& session, const std::string& open_token) {
  std::string now = CurrentToken(session);
  return !now.empty() && now != open_token;
}

void SendTokenExpiredEvent(ChangeStreamChannel& out) {
  core::ProgressEvent event;
  event.set_kind(core::ProgressEvent::TOKEN_EXPIRED);
  event.set_percentage(0);
  auto changes = std::make_shared<ChangeList>();
  if (!changes->Add()->PackFrom(event)) {
    logging::Error("Failed to create TOKEN_EXPIRED event");
    return;
  }
  // The send does not wait for room. With a full channel the event is lost, but the caller's count
  // of expired tokens has already gone up.
  if (out.TrySend({std::move(changes), std::nullopt})) {
    logging::Info("Sent TOKEN_EXPIRED event");
  } else {
    logging::Warn("Channel full, couldn't send TOKEN_EXPIRED event");
  }
}

// The item has a null list next to the error, the reverse of what Deliver sends, so a reader must
// check for the error before it touches the list.
void SendErrorMessage(ChangeStreamChannel& out, const srvc::base::Error& err) {
  if (out.TrySend({nullptr, err})) {
    logging::Info("Sent error message to channel", {logging::Err(err)});
  } else {
    logging::Warn("Channel full, couldn't send error message");
  }
}

// Offers one item of changes. An error when the consumer fell behind.
std::optional<srvc::base::Error> Deliver(ChangeStreamChannel& out, std::shared_ptr<const ChangeList> changes) {
  if (out.TrySend({std::move(changes), std::nullopt})) return std::nullopt;
  logging::Warn("Message buffer full, dropping message to prevent backpressure");
  // A dropped list leaves a hole in the sequence, so both transports end the attempt on this
  // error. The consumer then catches up through the gap callback and the rebuilt request of a
  // later round.
  return srvc::base::Error(kResultBufferFull);
}

Attempt GrpcAttempt(ChangeStreamChannel& out, const srvc::base::ContextPtr& ctx, const session::Session& session,
                    const core::ChangeNotificationRequest& request) {
  BackendTarget target = BackendAddress(session);
  logging::Info("OpenChangeNotificationStream: connecting", {{"addr", target.address}});
  // Declared before the stub and the stream, so it is destroyed after them and the pool reference
  // is held for as long as the stream exists.
  auto conn = Connection::Dial(target);
  if (!conn.ok()) return Attempt::Failed(conn.error());
  // Ends the gRPC stream when the attempt ends.
  auto attempt_ctx = srvc::base::Context::WithCancel(ctx);
  struct CancelOnExit {
    srvc::base::ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } cancel_on_exit{attempt_ctx};

  // Read before AuthContext fetches the token for the metadata. A switch between the two reads
  // then shows up as a change and costs one reconnect; in the opposite order the stream could keep
  // the old token with nothing to reveal it.
  const std::string open_token = CurrentToken(session);
  auto call = AuthContext(session);
  if (!call.ok()) return Attempt::Failed(call.error());
  auto stub = core::ChangeNotificationService::NewStub(conn->channel());
  auto stream =
      srvc::pb::OpenServerStream(attempt_ctx, *stub, &core::ChangeNotificationService::Stub::Listen, request, *call);
  if (!stream.ok()) return Attempt::Failed(stream.error());
  for (;;) {
    auto message = (*stream)->Recv();
    if (!message.ok()) {
      const srvc::base::Error& err = message.error();
      // A regular end by the server is no failure: Retry makes the loop reset the back-off and
      // connect again.
      if (err.Is(srvc::base::kEndOfStream)) {
        logging::Info("OpenChangeNotificationStream: connection closed by remote");
        return Attempt::Retry();
      }
      // Done stops the whole loop and closes the channel, so a CANCELLED status is never followed
      // by a reconnect.
      if (err.Code() == grpc::StatusCode::CANCELLED) {
        logging::Info("OpenChangeNotificationStream: stream cancelled");
        return Attempt::Done();
      }
      logging::Error("OpenChangeNotificationStream: stream receive error", {logging::Err(err)});
      return Attempt::Failed(err);
    }
    // The list is moved out of the message, which is not used again. An empty list is delivered
    // here too, while the WebSocket path skips it.
    auto changes = std::make_shared<ChangeList>(std::move(*message->mutable_changes()));
    if (auto full = Deliver(out, std::move(changes))) return Attempt::Failed(*full);
    if (attempt_ctx->Done()) return Attempt::Done();
    // Checked only after a message has been delivered, so a token change never discards a list
    // already received, and an idle stream stays on its old token until the next message arrives.
    if (TokenChanged(session, open_token)) {
      logging::Info("OpenChangeNotificationStream: auth token changed, reconnecting");
      return Attempt::Retry();
    }
  }
}

Attempt WebSocketAttempt(ChangeStreamChannel& out, const srvc::base::ContextPtr& ctx, const session::Session& session,
                         const core::ChangeNotificationRequest& request) {
  const std::string open_token = CurrentToken(session);
  auto stream = web_client::OpenStream(ctx, session, "ChangeNotificationService.Listen", &request);
  if (!stream.ok()) {
    // An opening cut short by the ending context is a final end. Reported as a failure, it would
    // be classified and logged as a transport error.
    if (ctx->Done()) return Attempt::Done();
    return Attempt::Failed(srvc::base::Error::Wrap("failed to open websocket", stream.error()));
  }
  // A token change ends the read with this marker, which is not an error.
  bool token_switched = false;
  srvc::base::Status read = web_client::ReadStream(
      ctx, **stream, mirrend::ChangeNotificationMessage(),
      [&](const google::protobuf::Message& m) -> srvc::base::Status {
        // The cast relies on ReadStream passing messages of the same type as the prototype given
        // to it above.
        const auto& message = static_cast<const mirrend::ChangeNotificationMessage&>(m);
        if (message.changes_size() > 0) {
          // The message is const here, so the list is copied rather than moved. Returning the
          // error ends the read.
          if (auto full = Deliver(out, std::make_shared<ChangeList>(message.changes()))) return *full;
        }
        if (TokenChanged(session, open_token)) {
          logging::Info("OpenChangeNotificationStream: auth token changed, reconnecting websocket");
          token_switched = true;
          return srvc::base::Error("auth token changed");
        }
        return {};
      });
  // The order of these tests matters. An ended context wins over whatever error it caused, and the
  // token marker must be recognised before the error is reported, or a token switch would count as
  // a failure and grow the back-off.
  if (ctx->Done()) return Attempt::Done();
  if (read.ok()) {
    logging::Info("OpenChangeNotificationStream: websocket cancelled");
    return Attempt::Done();
  }
  if (token_switched) return Attempt::Retry();
  // Coded errors and a full buffer are not logged at this point; they still reach the loop, which
  // logs what the Classifier does not recognise.
  if (!read.error().HasCode() && !IsBufferFull(read.error())) {
    logging::Error("OpenChangeNotificationStream: websocket receive error", {logging::Err(read.error())});
  }
  return Attempt::Failed(read.error());
}

// The classified failures that leave the back-off alone. False for any other
// error.
struct Classifier {
  ChangeStreamChannel& out;
  ReconnectBackoff& backoff;
  int& token_expired_count;

  // Expiry is tested before permission because an UNAUTHENTICATED error saying "token is expired"
  // satisfies both tests and has to be counted as an expiry. Returning true tells the loop neither
  // to grow the back-off nor, after gRPC, to try the WebSocket.
  bool operator()(const srvc::base::Error& err, const char* via) {
    const bool grpc = std::string_view(via) == "grpc";
    if (IsTokenExpiredError(err)) {
      // The loop uses one Classifier for both transports, so expiries seen over gRPC and over the
      // WebSocket add up to the same threshold.
      ++token_expired_count;
      logging::Infof("Token expired detected from {} change stream ({}/{})", via, token_expired_count,
                     kTokenExpiredThreshold);
      SendTokenExpiredEvent(out);
      if (token_expired_count >= kTokenExpiredThreshold) {
        logging::Error(grpc ? "Token expired threshold reached"
                            : "Token expired threshold reached, sending error to channel");
        SendErrorMessage(out, srvc::base::Error("token is expired"));
        // The loop goes on after the error has been sent. Starting from zero means another
        // kTokenExpiredThreshold expiries must be seen before the consumer gets the next one.
        token_expired_count = 0;
      }
      return true;
    }
    if (IsForbiddenError(err)) {
      logging::Warnf("Permission error detected from {} change stream, triggering restart to recalculate permissions",
                     via);
      SendErrorMessage(out, srvc::base::Error("permissions changed"));
      return true;
    }
    if (IsRateLimitError(err)) {
      auto wait = ExtractRateLimitWaitTime(err);
      // Only stores the wait; the loop sleeps for it when it calls Next at the end of the round.
      backoff.RateLimited(wait);
      logging::Warnf("Rate limited by server (for {}), waiting {}", grpc ? "gRPC" : "WebSocket", FormatDuration(wait));
      return true;
    }
    return false;
  }
};

// Everything but the clock is taken by value or shared ownership, since
// OpenChangeNotificationStream returns while this runs. The clock is a raw pointer and has to
// outlive the thread.
void ReconnectLoop(std::shared_ptr<ChangeStreamChannel> out, srvc::base::ContextPtr ctx, session::Session session,
                   ChangeRequestBuilder build_request, core::ChangeNotificationRequest first, srvc::base::Clock* clock,
                   ChangeStreamGap on_gap) {
  ReconnectBackoff backoff;
  int token_expired_count = 0;
  bool first_iteration = true;
  Classifier classify{*out, backoff, token_expired_count};
  auto gap = [&] {
    if (on_gap) on_gap(session);
  };
  while (!ctx->Done()) {
    core::ChangeNotificationRequest request;
    // The first request was built by the caller just before the thread started, so nothing can
    // have been missed yet and the gap callback is not run.
    if (first_iteration) {
      request = std::move(first);
      first_iteration = false;
    } else {
      gap();
      auto rebuilt = build_request(session);
      if (!rebuilt.ok()) {
        logging::Warn("Failed to create ChangeNotificationRequest", {logging::Err(rebuilt.error())});
        logging::Infof("Waiting {} before retrying", FormatDuration(backoff.RateLimitWait()));
        // A failed build waits without growing the back-off. The next pass runs the gap callback
        // again, so the callback has to accept several calls for one lost connection.
        if (!clock->SleepFor(backoff.RateLimitWait(), ctx)) break;
        continue;
      }
      request = std::move(*rebuilt);
    }

    // Taken before dialing, so the measured time includes connecting and the pool's version check,
    // not just the life of the stream.
    const auto started = clock->Now();
    Attempt attempt = GrpcAttempt(*out, ctx, session, request);
    if (attempt.error) {
      const srvc::base::Error& err = *attempt.error;
      const auto lasted = clock->Now() - started;
      // The empty branch is deliberate: a classified failure has been dealt with and goes straight
      // to the wait below. A full buffer is kept from the fallback because another transport would
      // not make the consumer faster.
      if (classify(err, "grpc")) {
      } else if (lasted < kQuickFailure && !IsBufferFull(err)) {
        logging::Error(fmt::format("OpenChangeNotificationStream: gRPC failed quickly ({}), trying WebSocket fallback",
                                   FormatDuration(lasted)),
                       {logging::Err(err)});
        // The WebSocket reuses the request built before the gRPC attempt, so the time spent on
        // that attempt is announced as a gap too.
        gap();
        Attempt ws = WebSocketAttempt(*out, ctx, session, request);
        if (ws.error) {
          if (!classify(*ws.error, "websocket")) {
            logging::Error("OpenChangeNotificationStream: WebSocket fallback failed", {logging::Err(*ws.error)});
            backoff.Grow();
          }
        } else if (ws.done) {
          break;
        } else {
          // The WebSocket was working until the token changed, so the back-off starts over. The
          // next round begins with gRPC again.
          backoff.Reset();
        }
      } else {
        logging::Info(fmt::format("OpenChangeNotificationStream: gRPC connection lasted {} before error, will "
                                  "retry with gRPC",
                                  FormatDuration(lasted)),
                      {logging::Err(err)});
        backoff.Grow();
      }
    } else if (attempt.done) {
      break;
    } else {
      backoff.Reset();
    }
    if (ctx->Done()) break;
    // The offline flag is read afresh from the session store, since the loop's own copy of the
    // session dates from when the stream was opened.
    auto wait = backoff.Next(session::Sessions().Get(session).Offline);
    logging::Infof("Waiting {} before reconnecting", FormatDuration(wait));
    if (!clock->SleepFor(wait, ctx)) break;
  }
  logging::Info("OpenChangeNotificationStream: result channel closed");
  // Each way out of the loop arrives here, so the reader learns that no more items will come.
  out->Close();
}

}  // namespace

// Looks at the text alone, in any letter case, so an error without a code can count as an expiry
// as well.
bool IsTokenExpiredError(const srvc::base::Error& err) { return Contains(Lower(err.Text()), "token is expired"); }

bool IsForbiddenError(const srvc::base::Error& err) {
  if (!err.HasCode()) return false;
  if (err.Code() == grpc::StatusCode::PERMISSION_DENIED || err.Code() == grpc::StatusCode::UNAUTHENTICATED) {
    return true;
  }
  // Reached by coded errors whose code is not about permissions: UNKNOWN with the text "Forbidden"
  // matches, the same text without a code does not.
  std::string text = Lower(err.Text());
  return Contains(text, "no permissions") || Contains(text, "permission denied") || Contains(text, "forbidden");
}

bool IsRateLimitError(const srvc::base::Error& err) {
  // Code and text are both required, and the text is compared with its letter case, unlike in the
  // two tests above.
  return err.HasCode() && err.Code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         Contains(err.Text(), "too many connection attempts");
}

srvc::base::Clock::duration ExtractRateLimitWaitTime(const srvc::base::Error& err) {
  static const std::regex kWait(R"(wait for (\d+)s)");
  std::smatch match;
  const std::string text = err.Text();
  // "wait for 30s" yields 30 seconds, or the maximum if that is lower; a text without such a
  // phrase gets the default.
  if (!std::regex_search(text, match, kWait)) return kDefaultRateLimitWait;
  const std::string digits = match[1].str();
  // More digits than any honoured wait has: the bound applies.
  if (digits.size() > 6) return kMaxRateLimitWait;
  std::chrono::seconds wait{std::stoll(digits)};
  return std::min<srvc::base::Clock::duration>(wait, kMaxRateLimitWait);
}

// Each call multiplies the wait by one and a half, so 2s becomes 3s and then 4.5s, until
// kMaxBackoff holds it.
void ReconnectBackoff::Grow() {
  const auto grown =
      nanoseconds(static_cast<int64_t>(static_cast<double>(duration_cast<nanoseconds>(backoff_).count()) * 1.5));
  backoff_ = std::min<srvc::base::Clock::duration>(grown, kMaxBackoff);
}

void ReconnectBackoff::RateLimited(srvc::base::Clock::duration wait) {
  rate_limit_wait_ = wait;
  rate_limited_ = true;
}

srvc::base::Clock::duration ReconnectBackoff::Next(bool offline) {
  // A wait set by the server is used once and takes precedence over the offline wait. The flag is
  // cleared here, so the following call returns to the back-off, which was left unchanged.
  if (rate_limited_) {
    rate_limited_ = false;
    return rate_limit_wait_;
  }
  if (offline) return kOfflineWait;
  return backoff_;
}

std::string FormatDuration(srvc::base::Clock::duration d) {
  int64_t ns = duration_cast<nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  // Removes trailing zeros after a decimal point, then a bare point: "1.500" becomes "1.5" and
  // "5.000" becomes "5". Text without a point is returned untouched, so that "100" keeps its
  // zeros.
  auto trim = [](std::string s) {
    if (s.find('.') == std::string::npos) return s;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (ns < 1'000'000'000) {
    if (ns < 1000) return sign + std::to_string(ns) + "ns";
    if (ns < 1'000'000) return sign + trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
    // The remainder is padded to six digits because it stands behind the point: 1,050,000 ns gives
    // "1.050000" and then "1.05ms", where an unpadded remainder would read as 1.5.
    return sign + trim(fmt::format("{}.{:06d}", ns / 1'000'000, ns % 1'000'000)) + "ms";
  }
  int64_t hours = ns / 3'600'000'000'000;
  int64_t rest = ns % 3'600'000'000'000;
  int64_t minutes = rest / 60'000'000'000;
  rest %= 60'000'000'000;
  std::string seconds = trim(fmt::format("{}.{:09d}", rest / 1'000'000'000, rest % 1'000'000'000)) + "s";
  // Zero minutes are kept once there are hours, so 3605 seconds prints as "1h0m5s", while 90
  // seconds prints as "1m30s".
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

srvc::base::Result<std::shared_ptr<ChangeStreamChannel>> OpenChangeNotificationStream(
    const srvc::base::ContextPtr& ctx, const session::Session& session, ChangeRequestBuilder build_request,
    srvc::base::Clock* clock, ChangeStreamGap on_gap) {
  auto out = std::make_shared<ChangeStreamChannel>(kChangeStreamCapacity);
  // Built on the caller's thread, so a failure is returned and no thread starts. Later builds run
  // on the loop's thread, where a failure is only logged and tried again.
  QV_ASSIGN_OR_RETURN(auto first, build_request(session));
  for (const auto& [workspace, sync] : first.workspace_sync()) {
    logging::Debug("OpenChangeNotificationStream: request objects",
                   {{"workspace", workspace}, {"syncedAt", sync.object_sync()}});
    logging::Debug("OpenChangeNotificationStream: request events",
                   {{"workspace", workspace}, {"syncedAt", sync.event_sync()}});
    for (const auto& [repo, synced_at] : sync.repo_sync()) {
      logging::Debug("OpenChangeNotificationStream: request documents",
                     {{"workspace", workspace}, {"repo", repo}, {"syncedAt", synced_at}});
    }
  }
  // Lives until the context ends or the backend ends the stream for good.
  std::thread(ReconnectLoop, out, ctx, session, std::move(build_request), std::move(first), clock, std::move(on_gap))
      .detach();
  // The caller and the thread share ownership, so the channel outlives whichever of them lets go
  // first.
  return out;
}

}  // namespace mirr::grpc_client
