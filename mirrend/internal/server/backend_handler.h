#pragma once
// What the handlers that reach the backend for a session share: the online
// session, the request's context, and the relay of one call's reply.

#include "mirr/server/handler.h"
#include "mirr/session/session.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <grpcpp/server_context.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace mirr::server::detail {

// The caller's session (its metadata error unchanged), refused with UNKNOWN
// "err_offline_mode_unsupported" while the session is offline.
srvc::base::Result<session::Session> OnlineSession(const grpc::ServerContextBase& context);

// A context for the backend work of one call: it ends at the client's
// deadline, when the client set one.
srvc::base::ContextPtr RequestContext(const grpc::ServerContextBase& context);

// The context of one synchronous call's backend work, for as long as the
// handler runs: it ends at the client's deadline and when the client cancels.
// A synchronous handler learns of a cancellation only by asking, so one
// watcher thread asks for every open scope every few milliseconds; it waits
// without waking while no scope is open.
class CallScope {
 public:
  explicit CallScope(const grpc::ServerContextBase& context);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  const srvc::base::ContextPtr& ctx() const { return ctx_; }

 private:
  srvc::base::ContextPtr ctx_;
  uint64_t id_;
};

// Runs `call(ctx, session)` for an online session and answers its reply
// unchanged; its error is answered unchanged too.
template <class Resp, class Call>
grpc::Status Relay(std::string_view method, grpc::ServerContext* context, Resp* response, Call&& call) {
  return Handle(method, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, OnlineSession(*context));
    CallScope scope(*context);
    QV_ASSIGN_OR_RETURN(auto reply, std::forward<Call>(call)(scope.ctx(), session));
    *response = std::move(reply);
    return srvc::base::Status::Ok();
  });
}

}  // namespace mirr::server::detail
