// Fan-out of remote changes to local listeners through a real gRPC server on
// loopback, each of L Listen streams (one channel each) reading all of them.
// Modes:
//   changes  N change messages are dispatched on the change bus as the relay
//            does after applying them (offline session, no backend);
//   remote   end to end: the stand-in backend's second user creates N
//            objects in a shared workspace, one write each; the backend's
//            change stream carries them to the relay of an online session,
//            which applies each to the workspace store (a real file in a
//            temporary directory), clears the cache and forwards it;
//   ipc      the reference: the same number of messages of the same size
//            through the IPC bus to L IPC subscribers.
//
// Usage: fanout_bench changes|remote|ipc [messages] [listeners]
// Prints: "<mode> <seconds> <slowest lag ms> <listeners that got all>".
#include "core/objects.pb.h"
#include "mirr/cache/cache.h"
#include "mirr/database/conn.h"
#include "mirr/database/database.h"
#include "mirr/ipc/bus.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "mirr/server/local_services.h"
#include "mirr/server/server.h"
#include "mirr/server/store_services.h"
#include "mirr/session/session.h"
#include "srvc/records/records.h"
#include "srvc/records/uuid.h"
#include "standin/backend/backend.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

void Meta(grpc::ClientContext& ctx, const mirr::session::Session& s) {
  ctx.AddMetadata("qv-session-client", s.ClientName);
  ctx.AddMetadata("qv-session-api", s.API);
  ctx.AddMetadata("qv-session-grpc-api", s.GrpcAPI);
  ctx.AddMetadata("qv-session-account", s.Account);
}

std::shared_ptr<grpc::Channel> Connect(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt("bench.listener", std::rand());  // one connection per listener
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

core::Object SampleObject() {
  core::Object o;
  o.set_id(srvc::records::UUID::New().String());
  o.set_kind("material");
  o.set_resource("library/materials/brushed-steel");
  (*o.mutable_tags())["team"] = "surfaces";
  return o;
}

// A sample remote change: one object, as the backend sends it.
core::ObjectChange SampleChange() {
  core::ObjectChange change;
  change.set_workspace_id(srvc::records::UUID::New().String());
  auto* o = change.add_objects();
  *o = SampleObject();
  o->set_revision(3);
  return change;
}

// The listeners' progress, so that the remote writer keeps at most a
// window of changes in flight: the backend's queue per stream is bounded and
// a stream that overruns it is dropped.
struct Progress {
  explicit Progress(int listeners) : got(listeners) {}
  void Received(int listener, int count) {
    got[listener].store(count);
    if (count % 256 == 0) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  void Ended() {
    std::lock_guard lock(mu);
    ++finished;
    cv.notify_all();
  }
  // Waits until every listener that still reads has at least `count`.
  void WaitFor(int count) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      if (finished > 0) return true;  // a stream ended early: stop pacing
      return std::all_of(got.begin(), got.end(), [&](const auto& g) { return g.load() >= count; });
    });
  }
  std::vector<std::atomic<int>> got;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
};

}  // namespace

int main(int argc, char** argv) {
  mirr::server::PrepareRuntime();  // as the daemon does before serving
  const std::string mode = argc > 1 ? argv[1] : "changes";
  const int n = argc > 2 ? std::atoi(argv[2]) : 200000;
  const int listeners = argc > 3 ? std::atoi(argv[3]) : 10;
  const bool remote = mode == "remote";
  constexpr int kWindow = 4096;  // well under the backend's 10000 per stream

  mirr::session::Session session{"bench-client", "http://127.0.0.1:1", "http://127.0.0.1:1", "bench@example.test"};
  std::unique_ptr<standin::backend::Backend> backend;
  std::string workspace;
  std::filesystem::path root;
  mirr::cache::BackendCache cache;
  if (remote) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fanout-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    root = tmpl;
    mirr::params::RootDir = (root / "root").string();
    mirr::logging::Options log;
    log.log_dir = (root / "logs").string();
    log.console = false;
    if (!mirr::logging::Initialize(log).ok()) return 1;
    backend = std::make_unique<standin::backend::Backend>();
    if (!backend->Start().ok()) return 1;
    auto ws = backend->CreateSharedWorkspace("Bench");
    if (!ws.ok()) return 1;
    workspace = *ws;
    session.API = backend->HttpUrl();
    session.GrpcAPI = backend->GrpcUrl();
    session.Account = backend->User().email;
    cache.Enable();
  }
  mirr::session::Sessions().Update(session, [&](mirr::session::SessionData& d) {
    if (remote) {
      d.Token = backend->User().token;
      d.Offline = false;
    } else {
      // Offline: the relay sends its notice and opens no backend stream.
      d.Offline = true;
      d.OfflineUser = std::make_shared<const srvc::records::User>();
    }
  });

  mirr::server::ChangeStreamBus bus;
  mirr::server::ChangeNotificationServer changes(remote ? &cache : nullptr, bus);
  mirr::server::IPCServer ipc;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  mirr::server::ConfigureBuilder(builder);  // as the daemon's server
  builder.RegisterService(&changes);
  changes.AddQueues(builder);
  builder.RegisterService(&ipc);
  auto server = builder.BuildAndStart();
  if (!server) return 1;

  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> readers;
  std::vector<Clock::time_point> last(listeners);
  std::atomic<int> complete{0};
  Progress progress(listeners);

  for (int i = 0; i < listeners; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    auto* ctx = contexts.back().get();
    Meta(*ctx, session);
    // A loaded machine sometimes refuses a first loopback connect; the
    // listener waits for the channel instead of failing at once and leaving
    // the run waiting for it forever.
    ctx->set_wait_for_ready(true);
    auto channel = Connect(port);
    readers.emplace_back([&, ctx, channel, i] {
      int got = 0;
      if (mode == "ipc") {
        auto stub = mirrend::IPCService::NewStub(channel);
        mirrend::IPCSubscribeRequest req;
        req.set_topic("bench");
        auto reader = stub->Subscribe(ctx, req);
        mirrend::IPCMessage m;
        while (got < n && reader->Read(&m)) ++got;
      } else {
        auto stub = mirrend::ChangeNotificationService::NewStub(channel);
        auto reader = stub->Listen(ctx, mirrend::ChangeNotificationRequest());
        mirrend::ChangeNotificationMessage m;
        while (got < n && reader->Read(&m)) {
          if (m.source_tag() == session.API) progress.Received(i, got += m.changes_size());
        }
      }
      last[i] = Clock::now();
      if (got == n) ++complete;
      progress.Ended();
      ctx->TryCancel();
    });
  }
  // Both buses show their subscribers once the streams are in place; the
  // relay's backend stream is open once the backend counts it.
  while (mode == "ipc" ? mirr::ipc::GlobalIPCBus().Subscribers("bench") < static_cast<size_t>(listeners)
                       : bus.Listeners(session) < static_cast<size_t>(listeners)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (remote && !backend->WaitForListeners(1, std::chrono::seconds(30))) return 1;

  const core::ObjectChange change = SampleChange();
  auto sample = std::make_shared<mirrend::ChangeNotificationMessage>();
  sample->set_source_tag(session.API);
  sample->add_changes()->PackFrom(change);
  auto ipc_message = std::make_shared<mirrend::IPCMessage>();
  ipc_message->set_topic("bench");
  ipc_message->set_body(sample->SerializeAsString());
  std::optional<standin::backend::Actor> writer;
  if (remote) writer = backend->AnotherUser();

  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (remote) {
      // One write of the other user per change, as another desktop would.
      if (i >= kWindow && i % 256 == 0) progress.WaitFor(i - kWindow);
      if (!writer->CreateObject(workspace, SampleObject()).ok()) return 1;
    } else if (mode == "changes") {
      // Each relayed message is its own object, as in the relay.
      bus.DispatchMessage(session, std::make_shared<mirrend::ChangeNotificationMessage>(*sample));
    } else {
      mirr::ipc::GlobalIPCBus().Publish(std::make_shared<mirrend::IPCMessage>(*ipc_message));
    }
  }
  const auto dispatched = Clock::now();
  for (auto& t : readers) t.join();
  Clock::time_point slowest = start;
  for (const auto& t : last) slowest = std::max(slowest, t);
  const double seconds = std::chrono::duration<double>(slowest - start).count();
  const double lag_ms = std::chrono::duration<double, std::milli>(slowest - dispatched).count();
  if (remote) {
    // Every forwarded change must also be in the workspace store.
    int64_t stored = -1;
    auto store = mirr::database::Open(session, workspace);
    if (store.ok()) {
      (void)store->conn()->Run([&](mirr::database::Sql& sql) -> srvc::base::Status {
        auto& count = sql.Prepare("SELECT count(*) FROM local_objects");
        if (count.executeStep()) stored = count.getColumn(0).getInt64();
        return srvc::base::Status::Ok();
      });
    }
    if (stored != n) {
      std::fprintf(stderr, "the store holds %lld of %d objects\n", static_cast<long long>(stored), n);
      complete = 0;
    }
  }
  std::printf("%s %.6f %.3f %d\n", mode.c_str(), seconds, lag_ms, complete.load());
  std::fflush(stdout);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  if (remote) {
    backend->Stop();
    std::filesystem::remove_all(root);
  }
  return 0;
}
