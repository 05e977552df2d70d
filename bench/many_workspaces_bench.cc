// The client side of bench/many_workspaces.sh.
//   many_workspaces_bench DAEMON PID HTTP_URL GRPC_URL ACCOUNT TOKEN N
//       makes N workspaces at the backend (GRPC_URL) with TOKEN, hands TOKEN
//       to the daemon at DAEMON (process PID), writes one object into each
//       workspace through the daemon, then opens one Listen and waits until
//       a change made at the backend in the last workspace reaches it, and
//       writes once more into the first workspace. Prints, as name: value
//       lines, the daemon's descriptors and memory before, the failed
//       writes, whether the change came, the seconds of each step, and the
//       most descriptors and the memory of the daemon at the end.
#include "core/objects.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"
#include "daemon_session.h"
#include "mirrend/account.grpc.pb.h"
#include "mirrend/changes.grpc.pb.h"
#include "mirrend/objects.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::Dial;

// The session's metadata and a deadline of a minute.
struct Session : bench::Session {
  void Add(grpc::ClientContext& ctx) const {
    bench::Session::Add(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  }
};

size_t Descriptors(long pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A line of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(long pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

std::string NewId() {
  static std::mt19937_64 rng{std::random_device{}()};
  const uint64_t a = rng(), b = rng();
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>((b >> 48) & 0xfff), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return out;
}

google::protobuf::Any CreateCommand(const std::string& kind) {
  core::CreateObjectCommand create;
  create.mutable_object()->set_id(NewId());
  create.mutable_object()->set_kind(kind);
  google::protobuf::Any any;
  any.PackFrom(create);
  return any;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s DAEMON PID HTTP_URL GRPC_URL ACCOUNT TOKEN N\n", argv[0]);
    return 2;
  }
  const std::string daemon = argv[1];
  const long pid = std::atol(argv[2]);
  Session s;
  s.http = argv[3];
  s.grpc = argv[4];
  s.account = argv[5];
  const std::string token = argv[6];
  const int n = std::atoi(argv[7]);
  auto backend = Dial(s.grpc);
  auto channel = Dial(daemon);

  std::printf("fds_idle: %zu\n", Descriptors(pid));
  std::printf("rss_idle_mb: %.0f\n", StatusMiB(pid, "VmRSS"));
  std::atomic<size_t> fds_max{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const size_t now = Descriptors(pid);
      size_t seen = fds_max.load();
      while (now > seen && !fds_max.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  auto start = Clock::now();
  std::vector<std::string> workspaces;
  auto remote = core::WorkspaceService::NewStub(backend);
  for (int i = 0; i < n; ++i) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", token);
    core::CreateWorkspaceRequest req;
    req.set_name("bench " + std::to_string(i));
    core::CreateWorkspaceResponse resp;
    if (auto st = remote->Create(&ctx, req, &resp); !st.ok()) {
      std::cerr << "CreateWorkspace: " << st.error_message() << "\n";
      return 1;
    }
    workspaces.push_back(resp.workspace().id());
  }
  if (!bench::HandOverToken(channel, s, token)) return 1;
  std::printf("workspaces: %d\n", n);
  std::printf("create_workspaces_seconds: %.2f\n", Since(start));

  auto objects = mirrend::ObjectService::NewStub(channel);
  auto write = [&](const std::string& workspace) {
    grpc::ClientContext ctx;
    s.Add(ctx);
    mirrend::UpdateObjectsRequest req;
    req.set_workspace_id(workspace);
    *req.add_commands() = CreateCommand("bench-many");
    mirrend::UpdateObjectsResponse resp;
    return objects->Update(&ctx, req, &resp);
  };
  size_t failed = 0;
  start = Clock::now();
  for (const auto& w : workspaces) {
    auto st = write(w);
    if (!st.ok() && failed++ < 3) std::cerr << "write " << w << ": " << st.error_message() << "\n";
  }
  std::printf("writes_seconds: %.2f\n", Since(start));

  // One listener: the relay's request names every workspace. A change made
  // at the backend in the last one now and then, until one comes through.
  start = Clock::now();
  auto changes = mirrend::ChangeNotificationService::NewStub(channel);
  grpc::ClientContext listen_ctx;
  s.Add(listen_ctx);
  listen_ctx.set_deadline(std::chrono::system_clock::now() + 10min);
  auto reader = changes->Listen(&listen_ctx, mirrend::ChangeNotificationRequest());
  std::mutex mu;
  std::condition_variable cv;
  bool heard = false;
  std::thread listener([&] {
    mirrend::ChangeNotificationMessage msg;
    while (reader->Read(&msg)) {
      if (msg.source_tag() != s.http) continue;
      for (const auto& any : msg.changes()) {
        if (!any.Is<core::ObjectChange>()) continue;
        std::lock_guard lock(mu);
        heard = true;
        cv.notify_all();
      }
    }
  });
  auto remote_objects = core::ObjectService::NewStub(backend);
  const auto give_up = Clock::now() + 120s;
  for (;;) {
    {
      grpc::ClientContext ctx;
      ctx.AddMetadata("authorization", token);
      core::UpdateObjectsRequest req;
      req.set_workspace_id(workspaces.back());
      *req.add_commands() = CreateCommand("bench-remote");
      core::UpdateObjectsResponse resp;
      (void)remote_objects->Update(&ctx, req, &resp);
    }
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 1s, [&] { return heard; }) || Clock::now() > give_up) break;
  }
  std::printf("listen_change_arrived: %s\n", heard ? "true" : "false");
  std::printf("listen_seconds: %.2f\n", Since(start));
  {
    auto st = write(workspaces.front());
    if (!st.ok() && failed++ < 3) std::cerr << "write after Listen: " << st.error_message() << "\n";
  }
  listen_ctx.TryCancel();
  listener.join();
  (void)reader->Finish();
  done = true;
  sampler.join();
  fds_max = std::max(fds_max.load(), Descriptors(pid));
  std::printf("rss_peak_mb: %.0f\n", StatusMiB(pid, "VmHWM"));
  std::printf("failed_writes: %zu\n", failed);
  std::printf("fds_max: %zu\n", fds_max.load());
  std::printf("rss_mb: %.0f\n", StatusMiB(pid, "VmRSS"));
  return 0;
}
