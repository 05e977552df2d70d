#pragma once
// The one wrapper around every handler of the local API.
//
// A synchronous gRPC handler cannot be wrapped by a server interceptor, so
// every handler body runs inside Handle():
//
//   grpc::Status GetVersion(grpc::ServerContext*, const Req* req, Resp* resp) override {
//     return server::Handle(kGetVersion, [&] { ...; return grpc::Status::OK; });
//   }
//
// (kGetVersion, the full method name, comes from the frame's base class.)
//
// Handle() stamps the activity time (auto-shutdown), logs the method at debug
// level, logs a failed call at error level with its error, and turns an
// exception that escapes the body into INTERNAL "panic in <method>: <what>"
// with one error record carrying the stack; the daemon goes on serving. The
// same wrapper serves unary and streamed methods.
//
// A unary body that never blocks (it answers from memory) may run on the
// callback API instead, through HandleUnary(): it then runs on the thread
// that read the request, without the hand-over to a thread of the
// synchronous pool, and is stamped and logged the same way.
//
// Streams that wait for events (until the client leaves) are not written
// here but on the callback API: see mirr/server/stream.h. A body that walks a long
// loop looks at ServerContext::IsCancelled() every few milliseconds
// (CancelCheck below), not after every item: the daemon's stop cancels open
// calls after 5 s and then waits for their handlers to return.
//
// Handler classes derive from Framed<Unimplemented...Server> so that the
// methods they leave to the base are logged and stamped like every other call.

#include "srvc/base/error.h"

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace mirr::server {

// Stores the current time as the last activity (Unix seconds, atomically).
void StayActive();
// The last activity in Unix seconds.
int64_t LastActivityTime();

// The reply status of a handler body's result: a srvc::base::Error keeps its code
// (UNKNOWN when it has none) and answers its whole text.
inline grpc::Status ToGrpcStatus(grpc::Status status) { return status; }
inline grpc::Status ToGrpcStatus(const srvc::base::Status& status) {
  return status.ok() ? grpc::Status::OK : status.error().ToStatus();
}

namespace detail {
void BeginCall(std::string_view method);
void EndCall(std::string_view method, const grpc::Status& status);
grpc::Status Fault(std::string_view method, std::string_view what);
}  // namespace detail

// Runs `body` (returning grpc::Status or srvc::base::Status) as the handler of the
// full method name `method` ("/mirrend.SystemService/GetVersion").
template <class Body>
grpc::Status Handle(std::string_view method, Body&& body) {
  detail::BeginCall(method);
  grpc::Status status;
  try {
    status = ToGrpcStatus(std::forward<Body>(body)());
  } catch (const std::exception& e) {
    return detail::Fault(method, e.what());
  } catch (...) {
    return detail::Fault(method, "unknown exception");
  }
  detail::EndCall(method, status);
  return status;
}

// Handle() for a unary method of the callback API: runs `body` on the calling
// thread and finishes the call with its status. For bodies that never block,
// since the callback threads also carry the event streams.
template <class Body>
grpc::ServerUnaryReactor* HandleUnary(grpc::CallbackServerContext* context, std::string_view method, Body&& body) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(Handle(method, std::forward<Body>(body)));
  return reactor;
}

// Asks `cancelled` at most once per `every` (and on the first call): a loop
// over many items calls it per item at the price of a clock read.
class CancelCheck {
 public:
  explicit CancelCheck(std::function<bool()> cancelled,
                       std::chrono::steady_clock::duration every = std::chrono::milliseconds(5))
      : cancelled_(std::move(cancelled)), every_(every) {}
  bool operator()() {
    if (!cancelled_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (asked_ && now - last_ < every_) return false;
    asked_ = true;
    last_ = now;
    return cancelled_();
  }

 private:
  std::function<bool()> cancelled_;
  std::chrono::steady_clock::duration every_;
  std::chrono::steady_clock::time_point last_{};
  bool asked_ = false;
};

// A service base whose unimplemented methods pass through Handle() too.
template <class Base>
class Framed : public Base {
 protected:
  grpc::Status OnUnimplemented(grpc::ServerContextBase* context, std::string_view full_method) override {
    return Handle(full_method, [&] { return Base::OnUnimplemented(context, full_method); });
  }
};

}  // namespace mirr::server
