#pragma once
// SystemService: who the daemon is, a session's offline mode, and Shutdown.

#include "mirr/pb/frame.h"
#include "mirr/server/handler.h"
#include "mirr/server/server.h"

#include <grpcpp/server.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace mirr::server {

// The server that a Shutdown or the auto-shutdown stops. Set once the server
// is built; a stop asked for earlier waits for it.
class ServerSlot {
 public:
  // `stop` is the stop sequence (StopServer; tests count its runs).
  explicit ServerSlot(std::function<void(grpc::Server*)> stop = StopServer) : stop_(std::move(stop)) {}

  void Set(grpc::Server* server);
  grpc::Server* Wait() const;

  // Starts the stop on a thread of its own and returns at once; only the
  // first request starts one, however many come and from where.
  void RequestStop();

 private:
  const std::function<void(grpc::Server*)> stop_;
  std::once_flag stop_once_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  grpc::Server* server_ = nullptr;
};

// GetVersion, the call by which clients find and check the daemon, answers
// from memory on the callback API (HandleUnary): no hand-over to a thread of
// the synchronous pool, whose threads share the polling with the callback
// threads of the event streams. The other methods are synchronous.
class SystemServer
    : public ::mirrend::SystemService::WithCallbackMethod_GetVersion<Framed<pb::UnimplementedSystemServiceServer>> {
 public:
  explicit SystemServer(ServerSlot& grpc_server) : grpc_server_(grpc_server) {}

  grpc::ServerUnaryReactor* GetVersion(grpc::CallbackServerContext* context,
                                       const ::mirrend::GetVersionRequest* request,
                                       ::mirrend::GetVersionResponse* response) override;
  grpc::Status SetOfflineMode(grpc::ServerContext* context, const ::mirrend::SetOfflineModeRequest* request,
                              ::mirrend::SetOfflineModeResponse* response) override;
  grpc::Status GetOfflineMode(grpc::ServerContext* context, const ::mirrend::GetOfflineModeRequest* request,
                              ::mirrend::GetOfflineModeResponse* response) override;
  // Answers at once; the stop runs on a thread of its own, since a graceful
  // stop waits for this very handler. Repeated calls start no second stop.
  grpc::Status Shutdown(grpc::ServerContext* context, const ::mirrend::ShutdownRequest* request,
                        ::mirrend::ShutdownResponse* response) override;

 private:
  ServerSlot& grpc_server_;
};

}  // namespace mirr::server
