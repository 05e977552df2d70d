// Throughput of IPCService.Publish to one subscriber through a real gRPC
// server on loopback: N publishes of a small message, each answered only once
// the subscriber's queue holds it, while the subscriber reads them all.
#include "mirr/ipc/bus.h"
#include "mirr/server/local_services.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Server, publisher and subscriber all live in this process: the main thread publishes while a
// second thread drains the stream.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  mirr::server::IPCServer ipc;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&ipc);
  auto server = builder.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  auto stub = mirrend::IPCService::NewStub(channel);

  // Declared before the reader, because the context has to outlive the stream that runs on it.
  grpc::ClientContext sub;
  mirrend::IPCSubscribeRequest sreq;
  sreq.set_topic("bench");
  // Subscribe can return before the server has registered the subscriber, so the loop below polls
  // the bus, which is reachable directly in this process. Without the wait, the first publishes
  // could find no subscriber and the consumer would wait for messages that never come.
  auto reader = stub->Subscribe(&sub, sreq);
  while (mirr::ipc::GlobalIPCBus().Subscribers("bench") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread consumer([&] {
    mirrend::IPCMessage m;
    for (int i = 0; i < n && reader->Read(&m); ++i) {
    }
  });

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // A ClientContext cannot be reused, so the session metadata is added again for each publish
    // and is part of the measured cost.
    grpc::ClientContext ctx;
    ctx.AddMetadata("qv-session-client", "bench");
    ctx.AddMetadata("qv-session-api", "a");
    ctx.AddMetadata("qv-session-grpc-api", "g");
    ctx.AddMetadata("qv-session-account", "x");
    mirrend::IPCPublishRequest req;
    req.mutable_message()->set_topic("bench");
    req.mutable_message()->set_body("hello");
    mirrend::IPCPublishResponse resp;
    if (!stub->Publish(&ctx, req, &resp).ok()) {
      std::fprintf(stderr, "publish failed\n");
      return 1;
    }
  }
  // The clock is read after the join, so the time covers delivery of the last message and not just
  // its publish.
  consumer.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("publish: %d messages in %.3f s, %.0f messages/s\n", n, secs, n / secs);
  // The consumer stops after n messages with the stream still open. Cancelling ends the stream, so
  // that Finish can return.
  sub.TryCancel();
  reader->Finish();
  // Calls still running after one second are cancelled, which bounds the shutdown.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
