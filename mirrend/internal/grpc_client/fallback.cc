/*
 * Runs backend calls over gRPC and switches to REST, or to a WebSocket for streams, when the
 * failure looks like one of the connection. Failures are counted in one process-wide record; once
 * there are kMaxFailAttempts and the latest is younger than kRetryThreshold, gRPC is skipped
 * altogether. Both runners check that record, lease a pooled channel, build the metadata, make the
 * attempt and then judge the error. A gRPC success clears the count, whereas a successful fallback
 * leaves it as it is.
 */
#include "mirr/grpc_client/fallback.h"

#include "mirr/logging/logging.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace mirr::grpc_client {
namespace {

// One record serves all services and addresses, so failures of one method also send the others to
// the fallback.
struct FailureMemory {
  std::shared_mutex mu;
  srvc::base::Clock* clock = &srvc::base::SystemClock();
  srvc::base::Clock::time_point last_failure{};
  int attempts = 0;
};

FailureMemory& Memory() {
  static auto* memory = new FailureMemory();
  return *memory;
}

logging::Field Service(const FallbackOptions& o) { return {"service", o.service_name}; }
logging::Field Method(const FallbackOptions& o) { return {"method", o.method_name}; }

// Releases the connection on every way out once Connect succeeded.
struct Lease {
  std::string address;
  // A destructor has no way to return the error, so it is logged. A Lease may only be created
  // after Connect succeeded, or it would give back a reference that belongs to someone else.
  ~Lease() {
    if (auto st = Disconnect(address); !st.ok())
      logging::Warn("Failed to release gRPC connection", {logging::Err(st.error())});
  }
};

// Connect to the target; a failure is logged and recorded, and the caller
// takes the `fallback` road.
std::optional<Channel> ConnectOrRecord(const BackendTarget& target, const FallbackOptions& options,
                                       const char* fallback) {
  auto channel = Connect(target.address, target.with_tls);
  if (channel.ok()) return *channel;
  logging::Warn(std::string("gRPC connection failed, falling back to ") + fallback,
                {logging::Err(channel.error()), Service(options), Method(options)});
  RecordFailure();
  return std::nullopt;
}

// After a failed gRPC call or stream opening (already logged): true, with the
// failure recorded, when the `fallback` road is to be taken.
bool FallBackAfter(const srvc::base::Error& error, const char* fallback) {
  // A code such as NOT_FOUND is the server's own answer: the connection worked, so it neither
  // counts as a failure nor leads to the fallback.
  if (!IsGrpcConnectionError(error)) {
    logging::Info(std::string("Error is not connection-related, not attempting ") + fallback + " fallback");
    return false;
  }
  logging::Info(std::string("Error is connection-related, falling back to ") + fallback);
  RecordFailure();
  return true;
}

}  // namespace

bool IsGrpcConnectionError(const srvc::base::Error& error) {
  // An error without a code did not come with a gRPC status, so it is treated as trouble with the
  // connection.
  if (!error.HasCode()) return true;
  switch (error.Code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
      return true;
    default:
      return false;
  }
}

bool ShouldUseRESTDirectly() {
  auto& m = Memory();
  std::shared_lock lock(m.mu);
  // Time alone does not lower the count. Once kRetryThreshold has passed gRPC is tried again, and
  // a single further failure renews the time and closes the road for another full period, while a
  // success clears it.
  return m.attempts >= kMaxFailAttempts && m.clock->Now() - m.last_failure < kRetryThreshold;
}

void RecordFailure() {
  auto& m = Memory();
  std::unique_lock lock(m.mu);
  m.last_failure = m.clock->Now();
  ++m.attempts;
}

void RecordSuccess() {
  auto& m = Memory();
  std::unique_lock lock(m.mu);
  // The time of the last failure can stay, since it has no effect until the count reaches the
  // limit again.
  m.attempts = 0;
}

int FailureAttempts() {
  auto& m = Memory();
  std::shared_lock lock(m.mu);
  return m.attempts;
}

void ResetFailureMemoryForTesting(srvc::base::Clock* clock) {
  auto& m = Memory();
  std::unique_lock lock(m.mu);
  m.clock = clock;
  m.last_failure = {};
  m.attempts = 0;
}

namespace internal {

srvc::base::Status RunWithFallback(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                   const google::protobuf::Message& request, const FallbackOptions& options,
                                   google::protobuf::Message* reply, const UnaryAttempt& attempt) {
  auto rest = [&]() -> srvc::base::Status {
    return web_client::GetRESTClient()->DoRequest(ctx, session, options.RouteKey(),
                                                  options.path_params.value_or(PathParams{}), &request, reply);
  };

  const BackendTarget target = BackendAddress(session);
  if (ShouldUseRESTDirectly()) return rest();

  auto channel = ConnectOrRecord(target, options, "REST");
  if (!channel) return rest();
  // Covers each return below, so the reference is still held while a REST fallback runs and is
  // given back afterwards.
  Lease lease{target.address};

  // A missing token is returned directly and not recorded: it says nothing about the connection.
  QV_ASSIGN_OR_RETURN(auto call, AuthContext(session));

  srvc::base::Status status = attempt(call, *channel);
  if (status.ok()) {
    RecordSuccess();
    return status;
  }
  logging::Warn("gRPC call failed", {logging::Err(status.error()), Service(options), Method(options)});
  return FallBackAfter(status.error(), "REST") ? rest() : status;
}

srvc::base::Status RunWithStreamFallback(const session::Session& session, const FallbackOptions& options,
                                         const StreamForms& forms) {
  const BackendTarget target = BackendAddress(session);
  if (ShouldUseRESTDirectly()) return forms.websocket();

  auto channel = ConnectOrRecord(target, options, "WebSocket");
  if (!channel) return forms.websocket();
  Lease lease{target.address};
  // Declared after the lease: the stream ends before the connection is
  // released.
  struct Closer {
    // Runs on each later return, even if the metadata fails or open is never reached, so
    // forms.close has to cope with a stream that was not opened.
    const StreamForms& forms;
    ~Closer() { forms.close(); }
  } closer{forms};

  QV_ASSIGN_OR_RETURN(auto call, AuthContext(session));

  if (srvc::base::Status opened = forms.open(call, *channel); !opened.ok()) {
    logging::Warn("gRPC stream creation failed", {logging::Err(opened.error()), Service(options), Method(options)});
    return FallBackAfter(opened.error(), "WebSocket") ? forms.websocket() : opened;
  }

  for (;;) {
    StreamStep step = forms.receive();
    // The continue goes on to the next message, while the break leaves only the switch and reaches
    // the error handling below. Both error kinds must come with step.error set, as it is
    // dereferenced unchecked.
    switch (step.kind) {
      case StreamStep::kDelivered:
        continue;
      case StreamStep::kCallbackError:
        // The receiver's own refusal is passed on without being recorded, since a WebSocket would
        // deliver to the same receiver.
        return *step.error;
      case StreamStep::kReceiveError:
        break;
    }
    const srvc::base::Error& err = *step.error;
    // The end of the stream arrives as an error but is the normal finish, so it clears the failure
    // count.
    if (err.Is(srvc::base::kEndOfStream) || err.Text() == "EOF") {
      RecordSuccess();
      return srvc::base::Status::Ok();
    }
    if (!IsGrpcConnectionError(err)) return err;
    logging::Warn("gRPC stream error, falling back to WebSocket", {logging::Err(err)});
    RecordFailure();
    // What was delivered before the break stays delivered; the WebSocket form takes over and gRPC
    // is not tried again in this call.
    return forms.websocket();
  }
}

}  // namespace internal
}  // namespace mirr::grpc_client
