#pragma once
// The object, document and event services of the local API, and the change
// notification service.
//
// Each store handler reads the caller's session, refuses the sync methods
// (pull, push, rescan, drop) while the session is offline, opens the
// workspace's store, makes one store call and answers what the store
// answered. Local writes (Update, event Create) are published on the change
// bus tagged with the writer's client name.

#include "mirrpb/frame.h"
#include "server/change_bus.h"
#include "server/handler.h"

namespace mirr::cache {
class Instance;
}

namespace mirr::server {

class ObjectServer : public Framed<frame::UnimplementedObjectServiceServer> {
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

class DocumentServer : public Framed<frame::UnimplementedDocumentServiceServer> {
 public:
  explicit DocumentServer(ChangeStreamBus& bus = ChangeStreams()) : bus_(bus) {}
  grpc::Status Search(grpc::ServerContext*, const mirrend::SearchDocumentsRequest*,
                      mirrend::SearchDocumentsResponse*) override;
  grpc::Status Get(grpc::ServerContext*, const mirrend::GetDocumentsRequest*,
                   mirrend::GetDocumentsResponse*) override;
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

class EventServer : public Framed<frame::UnimplementedEventServiceServer> {
 public:
  // `cache` answers the author of created events; it must outlive the server.
  // `wall` dates the events that come without a time.
  explicit EventServer(cache::Instance* cache, ChangeStreamBus& bus = ChangeStreams(),
                       qv::WallClock* wall = &qv::SystemWallClock())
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
  cache::Instance* cache_;
  ChangeStreamBus& bus_;
  qv::WallClock* wall_;
};

class ChangeNotificationServer : public Framed<frame::UnimplementedChangeNotificationServiceServer> {
 public:
  explicit ChangeNotificationServer(cache::Instance* cache, ChangeStreamBus& bus = ChangeStreams())
      : cache_(cache), bus_(bus) {}
  // Every change of the caller's session key until the client leaves, or
  // RESOURCE_EXHAUSTED "the change stream fell too far behind". Served raw:
  // the request is an encoded ChangeNotificationRequest, and each message
  // is written as the bus encoded it for all listeners.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Listen(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request) override;
  grpc::Status ListActiveSessions(grpc::ServerContext*, const core::ListActiveSessionsRequest*,
                                  core::ListActiveSessionsResponse*) override;

 private:
  cache::Instance* cache_;
  ChangeStreamBus& bus_;
};

}  // namespace mirr::server
