// Unary local-API throughput, for bench/getversion_vs_grpc.sh.
//   getversion_bench serve              a bare gRPC server on 127.0.0.1, port
//                                       chosen by the system, whose only
//                                       method is SystemService.GetVersion
//                                       answering constants; prints
//                                       "address=127.0.0.1:PORT" and serves
//                                       until standard input closes
//   getversion_bench call ADDRESS CALLERS SECONDS
//                                       CALLERS threads call GetVersion back
//                                       to back over one channel for SECONDS
//                                       (after a short warm-up) and print
//                                       the calls per second of them all
#include "mirrend/system.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <unistd.h>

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

// Answers with strings built once when the service is constructed, so a call costs little beyond
// gRPC itself. gRPC may run several handlers at the same time; the members are const and only
// read, so no lock is needed.
class BareSystem final : public mirrend::SystemService::Service {
 public:
  grpc::Status GetVersion(grpc::ServerContext*, const mirrend::GetVersionRequest*,
                          mirrend::GetVersionResponse* response) override {
    response->set_version(version_);
    response->set_pid(pid_);
    response->set_digest(digest_);
    return grpc::Status::OK;
  }

 private:
  const std::string version_ = "0.0.0";
  const std::string pid_ = std::to_string(getpid());
  // Sixteen '0' characters, a constant that keeps the size of the reply fixed.
  const std::string digest_ = std::string(16, '0');
};

int Serve() {
  // Declared before the server because the builder keeps only a pointer to it: locals are
  // destroyed in reverse order, so the service outlives the server.
  BareSystem service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  // A failed start shows up as a null server, and a port that could not be bound leaves port at 0.
  if (!server || port == 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  // std::endl flushes, so a script reading this through a pipe gets the address at once rather
  // than when the buffer fills.
  std::cout << "address=127.0.0.1:" << port << std::endl;
  std::string line;
  // What is read is ignored. The loop only holds this thread until end of input, while gRPC's own
  // threads serve the calls.
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  return 0;
}

int Call(const std::string& address, int callers, double seconds) {
  grpc::ChannelArguments args;
  // Keeps a proxy set in the environment from carrying the calls, which would add its cost to the
  // figure.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  auto stub = mirrend::SystemService::NewStub(channel);
  // Shared by all the threads, since a stub may be used concurrently. The context is made anew on
  // each call because a ClientContext serves one call only.
  auto once = [&]() {
    grpc::ClientContext ctx;
    mirrend::GetVersionRequest req;
    mirrend::GetVersionResponse resp;
    return stub->GetVersion(&ctx, req, &resp);
  };
  // Sets up the connection and reports an unreachable server before any thread is started.
  auto first = once();
  if (!first.ok()) {
    std::cerr << "GetVersion: " << first.error_message() << "\n";
    return 1;
  }
  // 0: warm-up, 1: counted, 2: stop.
  std::atomic<int> phase{0};
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      long mine = 0;
      int p;
      // The phase is read before the call, so a call belongs to the phase it began in. One begun
      // in warm-up is not counted even if it ends later, and one begun in phase 1 counts even if
      // it ends after the stop, at most one per caller.
      while ((p = phase.load(std::memory_order_relaxed)) != 2) {
        if (!once().ok()) {
          failed = true;
          break;
        }
        if (p == 1) ++mine;
      }
      // Each thread adds its total once at the end, so the callers don't contend for the shared
      // counter during the run.
      calls += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 2;
  // Taken before the joins, so waiting for the last calls to return does not lengthen the measured
  // time.
  const auto end = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  if (failed) {
    std::cerr << "a GetVersion call failed\n";
    return 1;
  }
  const double elapsed = std::chrono::duration<double>(end - start).count();
  std::printf("%.0f\n", static_cast<double>(calls.load()) / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 2) return Serve();
  if (mode == "call" && argc == 5) {
    const int callers = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    // atoi and atof give 0 for text that is not a number, so such arguments fall through to the
    // usage message.
    if (callers > 0 && callers <= 256 && seconds > 0) return Call(argv[2], callers, seconds);
  }
  std::fprintf(stderr, "usage: %s serve | call ADDRESS CALLERS SECONDS\n", argv[0]);
  return 2;
}
