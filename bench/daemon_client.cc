// A client of a running daemon for the benchmark scripts.
//   daemon_client subscribe ADDRESS N   opens N IPC subscriptions, checks that
//                                       each receives one message, prints
//                                       "ready" and keeps them open, idle,
//                                       until standard input closes
//   daemon_client locate ADDRESS ROOT QUERY
//                                       streams Locate and prints the count
#include "mirrend/filesystem.grpc.pb.h"
#include "mirrend/ipc.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

void WithSession(grpc::ClientContext& ctx) {
  ctx.AddMetadata("qv-session-client", "bench");
  ctx.AddMetadata("qv-session-api", "http://127.0.0.1:1");
  ctx.AddMetadata("qv-session-grpc-api", "http://127.0.0.1:1");
  ctx.AddMetadata("qv-session-account", "bench@example.com");
}

int Subscribe(const std::string& address, int n) {
  auto stub = mirrend::IPCService::NewStub(Dial(address));
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<mirrend::IPCMessage>>> readers;
  mirrend::IPCSubscribeRequest req;
  req.set_topic("idle-bench");
  for (int i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub->Subscribe(contexts.back().get(), req));
  }
  // Publish now and then until every subscriber has seen a message: all are
  // then open on the daemon's side.
  std::atomic<bool> all_seen{false};
  std::thread publisher([&] {
    while (!all_seen) {
      grpc::ClientContext ctx;
      WithSession(ctx);
      mirrend::IPCPublishRequest preq;
      preq.mutable_message()->set_topic("idle-bench");
      mirrend::IPCPublishResponse presp;
      if (!stub->Publish(&ctx, preq, &presp).ok()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool ok = true;
  for (auto& r : readers) {
    mirrend::IPCMessage m;
    if (!r->Read(&m)) ok = false;
  }
  all_seen = true;
  publisher.join();
  if (!ok) return 1;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (auto& c : contexts) c->TryCancel();
  for (auto& r : readers) (void)r->Finish();
  return 0;
}

int Locate(const std::string& address, const std::string& root, const std::string& query) {
  auto stub = mirrend::FilesystemService::NewStub(Dial(address));
  grpc::ClientContext ctx;
  WithSession(ctx);
  mirrend::LocateFilesystemRequest req;
  req.set_root_path(root);
  req.set_query(query);
  auto reader = stub->Locate(&ctx, req);
  mirrend::LocateFilesystemResponse item;
  long count = 0;
  while (reader->Read(&item)) ++count;
  auto st = reader->Finish();
  if (!st.ok()) {
    std::cerr << st.error_message() << "\n";
    return 1;
  }
  std::cout << count << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "subscribe" && argc == 4) return Subscribe(argv[2], std::atoi(argv[3]));
  if (mode == "locate" && argc == 5) return Locate(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s subscribe ADDRESS N | locate ADDRESS ROOT QUERY\n", argv[0]);
  return 2;
}
