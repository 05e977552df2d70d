#include "server/local_services.h"

#include "ipc/bus.h"
#include "server/locate.h"
#include "server/session.h"

namespace mirr::server {

grpc::Status DigestServer::Calculate(grpc::ServerContext*, const mirrend::CalculateDigestRequest* request,
                                     mirrend::CalculateDigestResponse* response) {
  return Handle("/mirrend.DigestService/Calculate", [&]() -> qv::Status {
    auto digest = cache_.Calculate(request->path());
    if (!digest.ok()) return digest.error();
    response->set_digest(std::move(*digest));
    return qv::Status::Ok();
  });
}

grpc::Status DigestServer::Match(grpc::ServerContext*, const mirrend::MatchDigestRequest* request,
                                 mirrend::MatchDigestResponse* response) {
  return Handle("/mirrend.DigestService/Match", [&]() -> qv::Status {
    auto match = cache_.Match(request->path(), request->digest());
    if (!match.ok()) return match.error();
    response->set_result(*match);
    return qv::Status::Ok();
  });
}

grpc::Status FilesystemServer::Locate(grpc::ServerContext* context, const mirrend::LocateFilesystemRequest* request,
                                      grpc::ServerWriter<mirrend::LocateFilesystemResponse>* writer) {
  return Handle("/mirrend.FilesystemService/Locate", [&]() -> qv::Status {
    if (auto s = GetSessionFromContext(*context); !s.ok()) return s.error();
    return server::Locate(
        request->root_path(), request->query(),
        [&](const std::string& path, bool is_dir) {
          mirrend::LocateFilesystemResponse item;
          item.set_path(path);
          item.set_is_dir(is_dir);
          return writer->Write(item);
        },
        [&] { return context->IsCancelled(); });
  });
}

grpc::Status IPCServer::Publish(grpc::ServerContext* context, const mirrend::IPCPublishRequest* request,
                                mirrend::IPCPublishResponse* response) {
  return Handle("/mirrend.IPCService/Publish", [&]() -> qv::Status {
    auto session = GetSessionFromContext(*context);
    if (!session.ok()) return session.error();
    if (!request->has_message()) {
      return qv::Error(grpc::StatusCode::INVALID_ARGUMENT, "message must not be empty");
    }
    auto message = std::make_shared<mirrend::IPCMessage>(request->message());
    if (message->sender_id().empty()) message->set_sender_id(session->ClientName);
    if (!ipc::GlobalIPCBus().Publish(std::move(message), [&] { return context->IsCancelled(); })) {
      return qv::Error(grpc::StatusCode::CANCELLED, "context canceled", qv::kCanceled);
    }
    response->set_result(true);
    return qv::Status::Ok();
  });
}

grpc::Status IPCServer::Subscribe(grpc::ServerContext* context, const mirrend::IPCSubscribeRequest* request,
                                  grpc::ServerWriter<mirrend::IPCMessage>* writer) {
  return Handle("/mirrend.IPCService/Subscribe", [&]() -> qv::Status {
    auto& bus = ipc::GlobalIPCBus();
    auto queue = bus.Subscribe(request->topic());
    struct Leave {
      ipc::IPCBus& bus;
      const std::string& topic;
      const ipc::IPCQueuePtr& queue;
      ~Leave() { bus.Unsubscribe(topic, queue); }
    } leave{bus, request->topic(), queue};
    // The sync server has no cancellation callback: look at the call's state
    // between short waits for the next message.
    while (!context->IsCancelled()) {
      auto message = queue->RecvFor(std::chrono::milliseconds(100));
      if (message) writer->Write(**message);  // a failed send is seen as cancellation next
    }
    return qv::Status::Ok();
  });
}

}  // namespace mirr::server
