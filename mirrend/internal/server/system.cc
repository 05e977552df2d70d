/*
 * Answers the system calls of the server process: version and process facts, the offline switch of
 * a session, and the request to stop. The offline methods find their session from the call context
 * and read or change it in the store behind session::Sessions(). Shutdown goes through ServerSlot,
 * which hands the running server to a thread that stops it. Set and RequestStop may come in either
 * order, since that thread waits until a server is set.
 */
#include "mirr/server/system.h"

#include "mirr/params/params.h"
#include "mirr/server/server.h"
#include "mirr/server/session.h"
#include "mirr/session/session.h"
#include "srvc/pbconv/pbconv.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

namespace mirr::server {

void ServerSlot::Set(grpc::Server* server) {
  {
    std::lock_guard lock(mu_);
    server_ = server;
  }
  // Notifying after the lock is released lets a woken waiter take mu_ without blocking on it
  // again.
  cv_.notify_all();
}

// Blocks without a time limit until a non-null server is set; if one is there already, it returns
// at once.
grpc::Server* ServerSlot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return server_ != nullptr; });
  return server_;
}

void ServerSlot::RequestStop() {
  // The wait and the stop run on a detached thread, so the calling handler can return its reply
  // first. call_once turns repeated requests into no-ops. The slot must outlive the thread, which
  // uses this.
  std::call_once(stop_once_, [this] { std::thread([this] { stop_(Wait()); }).detach(); });
}

grpc::ServerUnaryReactor* SystemServer::GetVersion(grpc::CallbackServerContext* context,
                                                   const ::mirrend::GetVersionRequest*,
                                                   ::mirrend::GetVersionResponse* response) {
  return HandleUnary(context, kGetVersion, [&] {
    response->set_version(params::kVersion);
    // The serving process never changes: its id is looked up once.
    static const std::string pid = std::to_string(getpid());
    response->set_pid(pid);
    response->set_digest(params::Digest);
    return grpc::Status::OK;
  });
}

grpc::Status SystemServer::SetOfflineMode(grpc::ServerContext* context, const ::mirrend::SetOfflineModeRequest* request,
                                          ::mirrend::SetOfflineModeResponse* response) {
  return Handle(kSetOfflineMode, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    // Stays null when the mode is turned off, so the update below also clears a user stored
    // earlier.
    std::shared_ptr<const srvc::records::User> user;
    if (request->enabled()) {
      if (!request->has_user() || !request->user().has_profile() || !request->user().has_ext_profile()) {
        return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, "missing parameter: user");
      }
      QV_ASSIGN_OR_RETURN(auto converted, srvc::pbconv::ToUser(request->user()));
      user = std::make_shared<const srvc::records::User>(std::move(converted));
    }
    const bool enabled = request->enabled();
    session::Sessions().Update(session, [&](session::SessionData& data) {
      data.Offline = enabled;
      data.OfflineUser = user;
    });
    response->set_result(true);
    return {};
  });
}

grpc::Status SystemServer::GetOfflineMode(grpc::ServerContext* context, const ::mirrend::GetOfflineModeRequest*,
                                          ::mirrend::GetOfflineModeResponse* response) {
  return Handle(kGetOfflineMode, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    response->set_result(true);
    response->set_enabled(session::Sessions().Get(session).Offline);
    return {};
  });
}

grpc::Status SystemServer::Shutdown(grpc::ServerContext*, const ::mirrend::ShutdownRequest*,
                                    ::mirrend::ShutdownResponse* response) {
  return Handle(kShutdown, [&] {
    grpc_server_.RequestStop();
    response->set_result(true);
    return grpc::Status::OK;
  });
}

}  // namespace mirr::server
