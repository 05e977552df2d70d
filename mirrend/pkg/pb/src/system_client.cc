/*
 * Makes one blocking call per function to a daemon's SystemService: dial the address, send an
 * empty request, and hand back the response or an error. GetVersion and Shutdown only choose the
 * message types, the limit and the stub method; CallOnce runs the call on a channel from DialLocal
 * and turns a failed status into an error with CallError. DialLocal makes the connection itself
 * through sockowner and gives gRPC the open descriptor. Each call dials anew, so calls share no
 * channel or other state.
 */
#include "mirr/pb/system_client.h"

#include "mirr/sockowner/sockowner.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <thread>

namespace mirr::pb {

namespace {

// Adds a kind for just these two codes, so a caller can ask Is(kDeadline) or Is(kNetwork) without
// knowing gRPC codes. Any other status keeps what FromStatus made of it.
srvc::base::Error CallError(const grpc::Status& status) {
  auto err = srvc::base::Error::FromStatus(status);
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) err.AddKind(srvc::base::kDeadline);
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) err.AddKind(srvc::base::kNetwork);
  return err;
}

template <class Response, class Request, class Call>
srvc::base::Result<Response> CallOnce(const std::string& address, std::chrono::milliseconds limit, Call call) {
  QV_ASSIGN_OR_RETURN(auto channel, DialLocal(address, limit));
  auto stub = mirrend::SystemService::NewStub(channel);
  grpc::ClientContext context;
  // Counted from here, after the dial, so the call gets the whole limit again: with a limit of 5
  // s, dialling and calling together can take close to 10 s. gRPC takes a system_clock time here,
  // while DialLocal measures with the steady clock.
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
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // A daemon that is still starting listens a moment later: connecting is
  // tried again until the limit, as a blocking dial does.
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto connected = sockowner::ConnectToOwnListener(address, left);
    if (connected.ok()) {
      // The connection is handed to gRPC whole: the channel never connects
      // again by itself, so no request can reach a listener that was not
      // checked (a daemon that ends leaves the channel failing its calls).
      grpc::ChannelArguments args;
      return grpc::CreateCustomInsecureChannelFromFd(address, connected.fd, args);
    }
    // This failure and kAddress end the loop at once; other failures are tried again until the
    // time is used up.
    if (connected.failure == sockowner::OwnConnection::Failure::kForeign) {
      return srvc::base::Error(grpc::StatusCode::PERMISSION_DENIED, connected.error, srvc::base::kNetwork);
    }
    if (connected.failure == sockowner::OwnConnection::Failure::kAddress) {
      return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, connected.error);
    }
    // The pauses run 50, 100, 200, 400, 800 and then 1000 ms, each cut to the time left, so the
    // last one does not overrun the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
  // A limit of zero or less also ends here, without one attempt to connect.
  return srvc::base::Error(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded",
                           srvc::base::kNetwork | srvc::base::kDeadline);
}

srvc::base::Result<mirrend::GetVersionResponse> GetVersion(const std::string& address) {
  return CallOnce<mirrend::GetVersionResponse, mirrend::GetVersionRequest>(
      address, kGetVersionLimit,
      [](mirrend::SystemService::Stub& stub, grpc::ClientContext* context, const mirrend::GetVersionRequest& request,
         mirrend::GetVersionResponse* response) { return stub.GetVersion(context, request, response); });
}

srvc::base::Result<mirrend::ShutdownResponse> Shutdown(const std::string& address) {
  return CallOnce<mirrend::ShutdownResponse, mirrend::ShutdownRequest>(
      address, kShutdownLimit,
      [](mirrend::SystemService::Stub& stub, grpc::ClientContext* context, const mirrend::ShutdownRequest& request,
         mirrend::ShutdownResponse* response) { return stub.Shutdown(context, request, response); });
}

}  // namespace mirr::pb
