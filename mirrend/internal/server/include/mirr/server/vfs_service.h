#pragma once
// The storage file service of the local API.
//
// List, Stat and CopyAll pass straight through to the backend's file storage
// for an online session. Put, Get and Delete move files between the client's
// disk, the store's file cache and the backend, one event per path as it
// finishes. Identical transfers that run at the same time are merged: the
// first request starts the transfer, later ones for the same kind, account,
// workspace, repository, object id, remote path (and, for Put, local file)
// join it and receive its event. A transfer is forgotten once its event has
// been handed out; a later request repeats it.
//
// Transfers run on at most kTransferWorkers threads of the service, whatever
// the number of paths asked for; the others wait their turn, taken in turn
// from each waiting request. A request that ends before its paths did (the
// client cancels or leaves, the deadline passes) drops its transfers still
// waiting at once, each with an "error" event of the request's end.

#include "mirr/pb/frame.h"
#include "mirr/server/handler.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace mirr::server {

class VFSTransfers;

// Threads that run transfers, per service.
inline constexpr size_t kTransferWorkers = 8;

class VFSServer : public Framed<pb::UnimplementedVFSServiceServer> {
 public:
  VFSServer();
  ~VFSServer() override;

  grpc::Status List(grpc::ServerContext*, const mirrend::VFSListRequest*, mirrend::VFSListResponse*) override;
  grpc::Status Stat(grpc::ServerContext*, const mirrend::VFSStatRequest*, mirrend::VFSStatResponse*) override;
  grpc::Status CopyAll(grpc::ServerContext*, const mirrend::VFSCopyAllRequest*, mirrend::VFSCopyAllResponse*) override;
  grpc::ServerWriteReactor<mirrend::VFSPutResponse>* Put(grpc::CallbackServerContext*,
                                                         const mirrend::VFSPutRequest*) override;
  grpc::ServerWriteReactor<mirrend::VFSGetResponse>* Get(grpc::CallbackServerContext*,
                                                         const mirrend::VFSGetRequest*) override;
  grpc::ServerWriteReactor<mirrend::VFSDeleteResponse>* Delete(grpc::CallbackServerContext*,
                                                               const mirrend::VFSDeleteRequest*) override;

  // Transfers started and not yet finished (waiting for a worker or running).
  size_t RunningTransfers() const;
  // Transfers waiting for a worker.
  size_t QueuedTransfers() const;
  // Requests' paths waiting for a running transfer's event.
  size_t WaitingPaths() const;
  // Test only: every transfer runs `gate` before its work.
  void SetTransferGateForTest(std::function<void()> gate);

 private:
  std::shared_ptr<VFSTransfers> transfers_;
};

}  // namespace mirr::server
