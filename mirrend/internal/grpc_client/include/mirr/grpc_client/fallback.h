#pragma once
// The fallback ladder of every backend call: gRPC first, the REST gateway
// (unary calls) or a WebSocket stream (searches) when gRPC fails in a way
// that points at the transport rather than at the request.
//
// A process-wide failure memory counts transport failures since the last
// gRPC success. Once kMaxFailAttempts are counted and the last one is less
// than kRetryThreshold old, every call goes straight to the fallback without
// dialling, logging or recording anything; the first gRPC attempt after that
// either succeeds (count back to 0) or fails (another kRetryThreshold of
// fallback). Errors of the fallback itself are returned unchanged and never
// recorded.
//
//   auto reply = grpc_client::WithFallback<core::GetWorkspaceResponse>(
//       ctx, session, request, {"WorkspaceService", "Get",
//       PathParams{{"workspace_id", id}}},
//       [](const srvc::base::ContextPtr& ctx, const srvc::pb::CallOptions& call, const
//       Channel& ch,
//          const core::GetWorkspaceRequest& req) {
//         auto stub = core::WorkspaceService::NewStub(ch);
//         return srvc::pb::Unary(ctx, *stub,
//         &core::WorkspaceService::Stub::Get, req, call);
//       });
//
// The typed calls of calls.h are the ladder's callers; other code uses those.

#include "mirr/grpc_client/connection.h"
#include "mirr/session/session.h"
#include "mirr/web_client/rest.h"
#include "srvc/base/clock.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/pb/call.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace mirr::grpc_client {

using PathParams = web_client::PathParams;

inline constexpr int kMaxFailAttempts = 2;
inline constexpr std::chrono::hours kRetryThreshold{12};

// The plain error of a search stream that has no WebSocket form.
inline constexpr const char* kSearchWSStreamUnsupported = "search streams are not used over WebSocket";

struct FallbackOptions {
  std::string service_name;  // "WorkspaceService"
  std::string method_name;   // "Get"
  // Values for the REST path template; absent for routes without parameters.
  std::optional<PathParams> path_params;

  // The REST route key, "WorkspaceService.Get".
  std::string RouteKey() const { return service_name + "." + method_name; }
};

// True for a transport-class failure: an error without any gRPC code, or the
// codes DEADLINE_EXCEEDED, ABORTED, INTERNAL and UNAVAILABLE.
bool IsGrpcConnectionError(const srvc::base::Error& error);

// The failure memory (process-wide, shared by every session and address).
bool ShouldUseRESTDirectly();
void RecordFailure();
void RecordSuccess();
// Failures counted since the last gRPC success (tests and diagnostics).
int FailureAttempts();
// Test only: forgets every failure and puts the memory on `clock`.
void ResetFailureMemoryForTesting(srvc::base::Clock* clock = &srvc::base::SystemClock());

namespace internal {

// One gRPC attempt of a unary call: fills the reply on success.
using UnaryAttempt = std::function<srvc::base::Status(const srvc::pb::CallOptions&, const Channel&)>;

// The ladder of a unary call, without the message types.
srvc::base::Status RunWithFallback(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                   const google::protobuf::Message& request, const FallbackOptions& options,
                                   google::protobuf::Message* reply, const UnaryAttempt& attempt);

// One receive step of an open stream.
struct StreamStep {
  enum Kind { kDelivered, kReceiveError, kCallbackError } kind = kDelivered;
  std::optional<srvc::base::Error> error;
};

struct StreamForms {
  // Opens the gRPC stream (it stays open for `receive`).
  std::function<srvc::base::Status(const srvc::pb::CallOptions&, const Channel&)> open;
  // Receives the next message and hands it to the caller's callback.
  std::function<StreamStep()> receive;
  // Runs the whole stream over WebSocket.
  std::function<srvc::base::Status()> websocket;
  // Ends the gRPC stream, if open; runs before the connection is released.
  std::function<void()> close;
};

srvc::base::Status RunWithStreamFallback(const session::Session& session, const FallbackOptions& options,
                                         const StreamForms& forms);

}  // namespace internal

// The gRPC form of a unary call: the one call, made with the call metadata
// on a pooled channel.
template <class Req, class Resp>
using GrpcForm = std::function<srvc::base::Result<Resp>(const srvc::base::ContextPtr&, const srvc::pb::CallOptions&,
                                                        const Channel&, const Req&)>;

// Runs a unary backend call through the ladder (name <Resp>; Req follows
// from the request). The REST road sends the
// request to the route of options.RouteKey() with the caller's context.
// A session without token fails with "err_token_not_set" before any call and
// without touching the memory.
template <class Resp, class Req>
srvc::base::Result<Resp> WithFallback(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                      const Req& request, const FallbackOptions& options,
                                      const std::type_identity_t<GrpcForm<Req, Resp>>& grpc_form) {
  Resp reply;
  QV_RETURN_IF_ERROR(
      internal::RunWithFallback(ctx, session, request, options, &reply,
                                [&](const srvc::pb::CallOptions& call, const Channel& channel) -> srvc::base::Status {
                                  QV_ASSIGN_OR_RETURN(auto got, grpc_form(ctx, call, channel, request));
                                  reply = std::move(got);
                                  return srvc::base::Status::Ok();
                                }));
  return reply;
}

// A received stream message; an error stops the stream with that error.
template <class Msg>
using StreamCallback = std::function<srvc::base::Status(const Msg&)>;

// Runs the whole stream over WebSocket: (context, session, service name,
// method name, path parameters, request, callback).
template <class Req, class Msg>
using WebSocketForm = std::function<srvc::base::Status(
    const srvc::base::ContextPtr&, const session::Session&, const std::string&, const std::string&,
    const std::optional<PathParams>&, const Req&, const StreamCallback<Msg>&)>;

// The WebSocket form of searches that have no WebSocket route in use: always
// kSearchWSStreamUnsupported.
template <class Req, class Msg>
srvc::base::Status SearchWithoutWSStream(const srvc::base::ContextPtr&, const session::Session&, const std::string&,
                                         const std::string&, const std::optional<PathParams>&, const Req&,
                                         const StreamCallback<Msg>&) {
  return srvc::base::Error(kSearchWSStreamUnsupported);
}

// Runs a server-streaming search through the ladder. `open` opens the gRPC
// stream (context, call metadata, channel, request); `receive` yields its
// next message or the error that ends it ("EOF" for a normal end, which
// counts as a gRPC success). A transport-class failure while opening or
// receiving hands the whole search to the WebSocket form, which starts over.
template <class Req, class Stream>
using StreamOpener = std::function<srvc::base::Result<std::unique_ptr<Stream>>(
    const srvc::base::ContextPtr&, const srvc::pb::CallOptions&, const Channel&, const Req&)>;
template <class Stream, class Msg>
using StreamReceiver = std::function<srvc::base::Result<Msg>(Stream&)>;

// The forms are not used to deduce the types: name <Msg, Req, Stream>.
template <class Msg, class Req, class Stream>
srvc::base::Status WithStreamFallback(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                      const Req& request, const FallbackOptions& options,
                                      const std::type_identity_t<StreamOpener<Req, Stream>>& open,
                                      const std::type_identity_t<StreamReceiver<Stream, Msg>>& receive,
                                      const std::type_identity_t<WebSocketForm<Req, Msg>>& websocket,
                                      const std::type_identity_t<StreamCallback<Msg>>& callback) {
  std::unique_ptr<Stream> stream;
  internal::StreamForms forms;
  forms.open = [&](const srvc::pb::CallOptions& call, const Channel& channel) -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto opened, open(ctx, call, channel, request));
    stream = std::move(opened);
    return srvc::base::Status::Ok();
  };
  forms.receive = [&]() -> internal::StreamStep {
    auto msg = receive(*stream);
    if (!msg.ok()) return {internal::StreamStep::kReceiveError, msg.error()};
    srvc::base::Status handled = callback(*msg);
    if (!handled.ok()) return {internal::StreamStep::kCallbackError, handled.error()};
    return {};
  };
  forms.close = [&] { stream.reset(); };
  forms.websocket = [&]() -> srvc::base::Status {
    stream.reset();  // the gRPC stream ends before the WebSocket one starts
    return websocket(ctx, session, options.service_name, options.method_name, options.path_params, request, callback);
  };
  return internal::RunWithStreamFallback(session, options, forms);
}

}  // namespace mirr::grpc_client
