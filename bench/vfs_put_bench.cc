// The two sides of bench/vfs_put.sh.
//   vfs_put_bench put DAEMON HTTP_URL GRPC_URL ACCOUNT TOKEN WORKSPACE OBJECT DIR N
//       hands TOKEN to the daemon at DAEMON, then uploads DIR/0 .. DIR/N-1
//       through one VFSService/Put; prints "seconds=S ok=K threads_max=T"
//       (T: the most threads the daemon had while the Put ran, from /proc)
//   vfs_put_bench presign GRPC_URL TOKEN WORKSPACE OBJECT DIR N
//       asks the backend for presigned upload URLs of the same N files and
//       prints a curl configuration that uploads each file to its URL
#include "core/vfs.grpc.pb.h"
#include "daemon_session.h"
#include "mirrend/account.grpc.pb.h"
#include "mirrend/vfs.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

using bench::Dial;
using bench::Session;

long Threads(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

int Put(char** argv) {
  const std::string daemon = argv[2];
  const Session s{argv[3], argv[4], argv[5]};
  const std::string token = argv[6], workspace = argv[7], object = argv[8], dir = argv[9];
  const long n = std::atol(argv[10]);
  const long pid = std::getenv("DAEMON_PID") ? std::atol(std::getenv("DAEMON_PID")) : 0;
  auto channel = Dial(daemon);
  if (!bench::HandOverToken(channel, s, token)) return 1;
  mirrend::VFSPutRequest req;
  req.mutable_target()->set_workspace_id(workspace);
  req.mutable_target()->set_repo_name("bench");
  for (long i = 0; i < n; ++i) {
    auto* p = req.add_paths();
    p->set_object_id(object);
    p->set_remote("f/" + std::to_string(i));
    p->set_local(dir + "/" + std::to_string(i));
  }
  auto vfs = mirrend::VFSService::NewStub(channel);
  std::atomic<bool> done{false};
  std::atomic<long> threads_max{0};
  std::thread watch([&] {
    while (pid > 0 && !done) {
      threads_max = std::max(threads_max.load(), Threads(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  s.Add(ctx);
  auto reader = vfs->Put(&ctx, req);
  mirrend::VFSPutResponse msg;
  long ok = 0, failed = 0;
  std::string first_error;
  while (reader->Read(&msg)) {
    for (const auto& e : msg.events()) {
      if (e.status() == "ok") {
        ++ok;
      } else if (failed++ == 0) {
        first_error = e.detail();
      }
    }
  }
  auto st = reader->Finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  watch.join();
  if (!st.ok()) {
    std::cerr << "Put: " << st.error_message() << "\n";
    return 1;
  }
  if (failed > 0) std::cerr << failed << " paths failed, the first: " << first_error << "\n";
  std::printf("seconds=%.3f ok=%ld threads_max=%ld\n", seconds, ok, threads_max.load());
  return ok == n ? 0 : 1;
}

int Presign(char** argv) {
  const std::string token = argv[3], workspace = argv[4], object = argv[5], dir = argv[6];
  const long n = std::atol(argv[7]);
  auto vfs = core::VFSService::NewStub(Dial(argv[2]));
  for (long i = 0; i < n; ++i) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", token);
    core::VFSUploadRequest req;
    req.set_workspace_id(workspace);
    req.set_repo_name("bench");
    req.mutable_path()->set_object_id(object);
    req.mutable_path()->set_remote("f/" + std::to_string(i));
    core::VFSUploadResponse resp;
    if (auto st = vfs->Upload(&ctx, req, &resp); !st.ok()) {
      std::cerr << "Upload: " << st.error_message() << "\n";
      return 1;
    }
    std::printf("upload-file = \"%s/%ld\"\nurl = \"%s\"\noutput = \"/dev/null\"\n", dir.c_str(), i,
                resp.presigned().url().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "put" && argc == 11) return Put(argv);
  if (mode == "presign" && argc == 8) return Presign(argv);
  std::fprintf(stderr,
               "usage: %s put DAEMON HTTP_URL GRPC_URL ACCOUNT TOKEN WORKSPACE OBJECT DIR N\n"
               "       %s presign GRPC_URL TOKEN WORKSPACE OBJECT DIR N\n",
               argv[0], argv[0]);
  return 2;
}
