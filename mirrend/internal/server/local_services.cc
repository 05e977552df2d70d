/*
 * Answers the local API's digest, file search and message bus calls. Calculate, Match, Locate and
 * Publish run their body inside Handle, where the first failing check returns its error and skips
 * the rest. Work that may take long is given a view of the call's cancellation state. Publish and
 * Subscribe meet in the process-wide bus: a subscriber holds a queue there, which its stream
 * drains without occupying a thread.
 */
#include "mirr/server/local_services.h"

#include "mirr/ipc/bus.h"
#include "mirr/server/client_path.h"
#include "mirr/server/locate.h"
#include "mirr/server/session.h"
#include "mirr/server/stream.h"

namespace mirr::server {

grpc::Status DigestServer::Calculate(grpc::ServerContext* context, const mirrend::CalculateDigestRequest* request,
                                     mirrend::CalculateDigestResponse* response) {
  return Handle(kCalculate, [&]() -> srvc::base::Status {
    QV_RETURN_IF_ERROR(CheckClientPath("path", request->path()));
    // The cancellation callback below points at the call's context, so it must not be used after
    // this handler returns.
    QV_ASSIGN_OR_RETURN(auto digest,
                        cache_.Calculate(request->path(), CancelCheck([context] { return context->IsCancelled(); })));
    response->set_digest(std::move(digest));
    return srvc::base::Status::Ok();
  });
}

grpc::Status DigestServer::Match(grpc::ServerContext* context, const mirrend::MatchDigestRequest* request,
                                 mirrend::MatchDigestResponse* response) {
  return Handle(kMatch, [&]() -> srvc::base::Status {
    QV_RETURN_IF_ERROR(CheckClientPath("path", request->path()));
    QV_ASSIGN_OR_RETURN(auto match, cache_.Match(request->path(), request->digest(),
                                                 CancelCheck([context] { return context->IsCancelled(); })));
    // A mismatch is an answer, not an error: status OK with result false.
    response->set_result(match);
    return srvc::base::Status::Ok();
  });
}

grpc::Status FilesystemServer::Locate(grpc::ServerContext* context, const mirrend::LocateFilesystemRequest* request,
                                      grpc::ServerWriter<mirrend::LocateFilesystemResponse>* writer) {
  return Handle(kLocate, [&]() -> srvc::base::Status {
    // Only the presence of the session keys matters here; the session itself is dropped.
    QV_RETURN_IF_ERROR(GetSessionFromContext(*context));
    QV_RETURN_IF_ERROR(CheckClientPath("root_path", request->root_path()));
    return server::Locate(
        request->root_path(), request->query(),
        [&](const std::string& path, bool is_dir) {
          mirrend::LocateFilesystemResponse item;
          item.set_path(path);
          item.set_is_dir(is_dir);
          // Write returns false once the stream is broken, and the search receives that as the
          // callback's result.
          return writer->Write(item);
        },
        CancelCheck([context] { return context->IsCancelled(); }));
  });
}

grpc::Status IPCServer::Publish(grpc::ServerContext* context, const mirrend::IPCPublishRequest* request,
                                mirrend::IPCPublishResponse* response) {
  return Handle(kPublish, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    if (!request->has_message()) {
      return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, "message must not be empty");
    }
    // A copy, because the request is const and belongs to gRPC, while the sender may be filled in
    // and the bus takes shared ownership.
    auto message = std::make_shared<mirrend::IPCMessage>(request->message());
    if (message->sender_id().empty()) message->set_sender_id(session.ClientName);
    if (!ipc::GlobalIPCBus().Publish(std::move(message), [&] { return context->IsCancelled(); })) {
      return srvc::base::Error(grpc::StatusCode::CANCELLED, "context canceled", srvc::base::kCanceled);
    }
    response->set_result(true);
    return srvc::base::Status::Ok();
  });
}

grpc::ServerWriteReactor<mirrend::IPCMessage>* IPCServer::Subscribe(grpc::CallbackServerContext*,
                                                                    const mirrend::IPCSubscribeRequest* request) {
  return OpenStream<mirrend::IPCMessage>(kSubscribe, [&](EventStream<mirrend::IPCMessage>& stream) {
    auto& bus = ipc::GlobalIPCBus();
    auto queue = bus.Subscribe(request->topic());
    // Messages queued before the waker or source is set are not lost: OpenStream pumps the source
    // once after this setup returns.
    queue->SetWaker(stream.Waker());
    // An empty queue becomes null, which leaves the stream open until the next wake-up.
    stream.SetSource([queue]() -> ipc::MessagePtr { return queue->TryRecv().value_or(nullptr); });
    stream.OnEnd([&bus, topic = request->topic(), queue] { bus.Unsubscribe(topic, queue); });
    return grpc::Status::OK;
  });
}

}  // namespace mirr::server
