#include "mirr/pb/system_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace mirr::pb {

namespace {

srvc::base::Error CallError(const grpc::Status& status) {
  auto err = srvc::base::Error::FromStatus(status);
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) err.AddKind(srvc::base::kDeadline);
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) err.AddKind(srvc::base::kNetwork);
  return err;
}

template <class Response, class Request, class Call>
srvc::base::Result<Response> CallOnce(const std::string& address, std::chrono::milliseconds limit,
                              Call call) {
  QV_ASSIGN_OR_RETURN(auto channel, DialLocal(address, limit));
  auto stub = mirrend::SystemService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  Request request;
  Response response;
  grpc::Status status = call(*stub, &context, request, &response);
  if (!status.ok()) return CallError(status);
  return response;
}

}  // namespace

srvc::base::Result<std::shared_ptr<grpc::Channel>> DialLocal(const std::string& address,
                                                     std::chrono::milliseconds limit) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A pool of its own, so that dropping the channel really closes the
  // connection instead of leaving it in the process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + limit)) {
    return srvc::base::Error(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded",
                     srvc::base::kNetwork | srvc::base::kDeadline);
  }
  return channel;
}

srvc::base::Result<mirrend::GetVersionResponse> GetVersion(const std::string& address) {
  return CallOnce<mirrend::GetVersionResponse, mirrend::GetVersionRequest>(
      address, kGetVersionLimit,
      [](mirrend::SystemService::Stub& stub, grpc::ClientContext* context,
         const mirrend::GetVersionRequest& request, mirrend::GetVersionResponse* response) {
        return stub.GetVersion(context, request, response);
      });
}

srvc::base::Result<mirrend::ShutdownResponse> Shutdown(const std::string& address) {
  return CallOnce<mirrend::ShutdownResponse, mirrend::ShutdownRequest>(
      address, kShutdownLimit,
      [](mirrend::SystemService::Stub& stub, grpc::ClientContext* context,
         const mirrend::ShutdownRequest& request, mirrend::ShutdownResponse* response) {
        return stub.Shutdown(context, request, response);
      });
}

}  // namespace mirr::pb
