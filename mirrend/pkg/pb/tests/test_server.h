/*
 * Starts a gRPC server inside the test process and sends it calls as plain bytes. TestServer
 * registers the given services, starts in its constructor and stops in its destructor; check
 * started() before using its address or channel. CallRaw takes such a channel and uses ToBuffer
 * and FromBuffer to pass serialized messages through without their generated types.
 */
#pragma once
// A real local API server on 127.0.0.1 with a port chosen by the system, and
// raw calls by full method name, so that tests see exactly what a client of
// any language would.

#include "mirr/pb/frame.h"

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <string>
#include <vector>

namespace mirr::pb::testing {

class TestServer {
 public:
  explicit TestServer(Services services = {}) {
    grpc::ServerBuilder builder;
    // With port reuse on, two servers could share one port and a test might reach the wrong one.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // BuildAndStart writes the chosen port through this pointer; it stays 0 if binding fails,
    // which started() checks.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Services must be registered before the server is built. The returned set is kept because the
    // gRPC server does not own its services.
    services_ = RegisterServices(builder, std::move(services));
    server_ = builder.BuildAndStart();
  }
  ~TestServer() {
    if (server_) server_->Shutdown();
  }
  bool started() const { return server_ != nullptr && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const Services& services() const { return services_; }

  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    // Keeps proxy settings in the environment from diverting loopback calls.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
  }

 private:
  int port_ = 0;
  Services services_;
  // Declared last so that it is destroyed first, while the services it points to still exist.
  std::unique_ptr<grpc::Server> server_;
};

inline grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  // The slice copies the bytes, so the buffer does not depend on the argument.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A message may arrive in several slices, which are joined in order; a buffer that cannot be
  // read gives an empty string.
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

struct RawResult {
  grpc::Status status;
  std::vector<std::string> messages;  // responses received, in order
};

// Calls `full_method` with the given request bytes, as a unary call or as a
// server stream.
inline RawResult CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& full_method,
                         bool server_stream, const std::string& request = {}) {
  RawResult result;
  grpc::ClientContext context;
  // Turns a call that hangs into a DEADLINE_EXCEEDED status, so the test ends.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (!server_stream) {
    grpc::internal::RpcMethod method(full_method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::ByteBuffer response;
    result.status = grpc::internal::BlockingUnaryCall(channel.get(), method, &context, ToBuffer(request), &response);
    // A failed unary call has no response, so messages stays empty; a successful one adds exactly
    // one entry, even if that is an empty message.
    if (result.status.ok()) result.messages.push_back(FromBuffer(response));
    return result;
  }
  grpc::internal::RpcMethod method(full_method.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), method, &context,
                                                                    ToBuffer(request)));
  grpc::ByteBuffer item;
  while (reader->Read(&item)) result.messages.push_back(FromBuffer(item));
  // Called only after Read has returned false. A stream that fails midway keeps the items it had
  // already delivered, along with the error status.
  result.status = reader->Finish();
  return result;
}

}  // namespace mirr::pb::testing
