#pragma once
// The object, document and event services of the local API, and the change
// notification service.
//
// Each store handler reads the caller's session, refuses the sync methods
// (pull, push, rescan, drop) while the session is offline, opens the
// workspace's store, makes one store call and answers what the store
// answered. Local writes (Update, event Create) are published on the change
// bus tagged with the writer's client name.

#include "mirr/pb/frame.h"
#include "mirr/server/change_bus.h"
#include "mirr/server/handler.h"

namespace mirr::cache {
class BackendCache;
}

namespace mirr::server {

class ObjectServer : public Framed<pb::UnimplementedObjectServiceServer> {
 public:
  explicit ObjectServer(ChangeStreamBus& bus = ChangeStreams()) : bus_(bus) {}
  grpc::Status Search(grpc::ServerContext*, const mirrend::SearchObjectsRequest*,
                      mirrend::SearchObjectsResponse*) override;
  grpc::Status Get(grpc::ServerContext*, const mirrend::GetObjectsRequest*, mirrend::GetObjectsResponse*) override;
  grpc::Status Update(grpc::ServerContext*, const mirrend::UpdateObjectsRequest*,
                      mirrend::UpdateObjectsResponse*) override;
  grpc::Status PullRemote(grpc::ServerContext*, const mirrend::PullRemoteObjectsRequest*,
                          mirrend::PullRemoteObjectsResponse*) override;
  grpc::Status PushOffline(grpc::ServerContext*, const mirrend::PushOfflineObjectsRequest*,
                           mirrend::PushOfflineObjectsResponse*) override;
  grpc::Status RescanAccess(grpc::ServerContext*, const mirrend::RescanObjectAccessRequest*,
                            mirrend::RescanObjectAccessResponse*) override;
  grpc::Status DropLocal(grpc::ServerContext*, const mirrend::DropLocalObjectsRequest*,
                         mirrend::DropLocalObjectsResponse*) override;

 private:
  ChangeStreamBus& bus_;
};

class DocumentServer : public Framed<pb::UnimplementedDocumentServiceServer> {
 public:
  explicit DocumentServer(ChangeStreamBus& bus = ChangeStreams()) : bus_(bus) {}
  grpc::Status Search(grpc::ServerContext*, const mirrend::SearchDocumentsRequest*,
                      mirrend::SearchDocumentsResponse*) override;
  grpc::Status Get(grpc::ServerContext*, const mirrend::GetDocumentsRequest*, mirrend::GetDocumentsResponse*) override;
  grpc::Status Update(grpc::ServerContext*, const mirrend::UpdateDocumentsRequest*,
                      mirrend::UpdateDocumentsResponse*) override;
  grpc::Status PullRemote(grpc::ServerContext*, const mirrend::PullRemoteDocumentsRequest*,
                          mirrend::PullRemoteDocumentsResponse*) override;
  grpc::Status PushOffline(grpc::ServerContext*, const mirrend::PushOfflineDocumentsRequest*,
                           mirrend::PushOfflineDocumentsResponse*) override;
  grpc::Status RescanAccess(grpc::ServerContext*, const mirrend::RescanDocumentAccessRequest*,
                            mirrend::RescanDocumentAccessResponse*) override;
  grpc::Status DropLocal(grpc::ServerContext*, const mirrend::DropLocalDocumentsRequest*,
                         mirrend::DropLocalDocumentsResponse*) override;

 private:
  ChangeStreamBus& bus_;
};

class EventServer : public Framed<pb::UnimplementedEventServiceServer> {
 public:
  // `cache` answers the author of created events; it must outlive the server.
  // `wall` dates the events that come without a time.
  explicit EventServer(cache::BackendCache* cache, ChangeStreamBus& bus = ChangeStreams(),
                       srvc::base::WallClock* wall = &srvc::base::SystemWallClock())
      : cache_(cache), bus_(bus), wall_(wall) {}
  grpc::Status Create(grpc::ServerContext*, const mirrend::CreateEventsRequest*,
                      mirrend::CreateEventsResponse*) override;
  grpc::Status Search(grpc::ServerContext*, const mirrend::SearchEventsRequest*,
                      grpc::ServerWriter<mirrend::SearchEventsResponse>*) override;
  grpc::Status PullRemote(grpc::ServerContext*, const mirrend::PullRemoteEventsRequest*,
                          mirrend::PullRemoteEventsResponse*) override;
  grpc::Status PushOffline(grpc::ServerContext*, const mirrend::PushOfflineEventsRequest*,
                           mirrend::PushOfflineEventsResponse*) override;
  grpc::Status DropLocal(grpc::ServerContext*, const mirrend::DropLocalEventsRequest*,
                         mirrend::DropLocalEventsResponse*) override;

 private:
  cache::BackendCache* cache_;
  ChangeStreamBus& bus_;
  srvc::base::WallClock* wall_;
};

class AsyncStream;
class AsyncStreams;

// Listen: every change of the caller's session key until the client leaves,
// or RESOURCE_EXHAUSTED "the change stream fell too far behind". Served raw
// (the request is an encoded ChangeNotificationRequest, and each message is
// written as the bus encoded it for all listeners) from completion queues of
// the service's own (mirr/server/async_stream.h), which AddQueues puts on the
// server's builder; a server built without them answers Listen UNIMPLEMENTED.
class ChangeNotificationServer : public Framed<pb::UnimplementedChangeNotificationServiceServer> {
 public:
  explicit ChangeNotificationServer(cache::BackendCache* cache, ChangeStreamBus& bus = ChangeStreams());
  // The server it was registered with must have been shut down.
  ~ChangeNotificationServer() override;

  // Next to RegisterService, before BuildAndStart, once.
  void AddQueues(grpc::ServerBuilder& builder);
  // After the server's Shutdown and before the server goes: ends Listen's
  // queues and the streams still open (the destructor does it otherwise).
  void StopQueues();

  grpc::Status ListActiveSessions(grpc::ServerContext*, const core::ListActiveSessionsRequest*,
                                  core::ListActiveSessionsResponse*) override;

 private:
  srvc::base::Status OpenListen(grpc::ServerContext& context, const grpc::ByteBuffer& request, AsyncStream& stream);

  cache::BackendCache* cache_;
  ChangeStreamBus& bus_;
  std::unique_ptr<AsyncStreams> listen_;
};

}  // namespace mirr::server
