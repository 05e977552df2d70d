#pragma once
// Local services that need neither the store nor the backend: content
// digests, file location and the message bus between local clients.

#include "mirr/pb/frame.h"
#include "mirr/server/digest.h"
#include "mirr/server/handler.h"

namespace mirr::server {

class DigestServer : public Framed<pb::UnimplementedDigestServiceServer> {
 public:
  grpc::Status Calculate(grpc::ServerContext* context, const mirrend::CalculateDigestRequest* request,
                         mirrend::CalculateDigestResponse* response) override;
  grpc::Status Match(grpc::ServerContext* context, const mirrend::MatchDigestRequest* request,
                     mirrend::MatchDigestResponse* response) override;

 private:
  DigestCache cache_;
};

class FilesystemServer : public Framed<pb::UnimplementedFilesystemServiceServer> {
 public:
  grpc::Status Locate(grpc::ServerContext* context, const mirrend::LocateFilesystemRequest* request,
                      grpc::ServerWriter<mirrend::LocateFilesystemResponse>* writer) override;
};

class IPCServer : public Framed<pb::UnimplementedIPCServiceServer> {
 public:
  grpc::Status Publish(grpc::ServerContext* context, const mirrend::IPCPublishRequest* request,
                       mirrend::IPCPublishResponse* response) override;
  // Forwards the topic's messages as they arrive, until the client leaves.
  grpc::ServerWriteReactor<mirrend::IPCMessage>* Subscribe(grpc::CallbackServerContext* context,
                                                           const mirrend::IPCSubscribeRequest* request) override;
};

}  // namespace mirr::server
