// Fan-out of remote changes to local listeners through a real gRPC server on
// loopback: N change messages are dispatched on the change bus as the relay
// does after applying them, and each of L Listen streams (one channel each)
// reads all of them. The reference mode sends the same number of messages of
// the same size through the IPC bus to L IPC subscribers.
//
// Usage: fanout_bench changes|ipc [messages] [listeners]
// Prints: "<mode> <seconds> <slowest lag ms> <listeners that got all>".
#include "core/objects.pb.h"
#include "ipc/bus.h"
#include "server/local_services.h"
#include "server/server.h"
#include "server/store_services.h"
#include "session/session.h"
#include "srvc/records.h"
#include "srvc/uuid.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// A sample remote change: one object, as the backend sends it.
core::ObjectChange SampleChange() {
  core::ObjectChange change;
  change.set_workspace_id(srvc::UUID::New().String());
  auto* o = change.add_objects();
  o->set_id(srvc::UUID::New().String());
  o->set_kind("material");
  o->set_resource("library/materials/brushed-steel");
  (*o->mutable_tags())["team"] = "surfaces";
  o->set_revision(3);
  return change;
}

}  // namespace

int main(int argc, char** argv) {
  mirr::server::PrepareRuntime();  // as the daemon does before serving
  const std::string mode = argc > 1 ? argv[1] : "changes";
  const int n = argc > 2 ? std::atoi(argv[2]) : 200000;
  const int listeners = argc > 3 ? std::atoi(argv[3]) : 10;

  mirr::session::Session session{"bench-client", "http://127.0.0.1:1", "http://127.0.0.1:1", "bench@example.test"};
  // Offline: the relay sends its notice and opens no backend stream.
  mirr::session::Sessions().Update(session, [](mirr::session::SessionData& d) {
    d.Offline = true;
    d.OfflineUser = std::make_shared<const srvc::User>();
  });

  mirr::server::ChangeStreamBus bus;
  mirr::server::ChangeNotificationServer changes(nullptr, bus);
  mirr::server::IPCServer ipc;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  mirr::server::ConfigureBuilder(builder);  // as the daemon's server
  builder.RegisterService(&changes);
  builder.RegisterService(&ipc);
  auto server = builder.BuildAndStart();
  if (!server) return 1;

  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> readers;
  std::vector<Clock::time_point> last(listeners);
  std::atomic<int> complete{0};
  std::atomic<int> ready{0};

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
      if (mode == "changes") {
        auto stub = mirrend::ChangeNotificationService::NewStub(channel);
        auto reader = stub->Listen(ctx, mirrend::ChangeNotificationRequest());
        ++ready;
        mirrend::ChangeNotificationMessage m;
        while (got < n && reader->Read(&m)) {
          if (m.source_tag() == session.API) ++got;
        }
      } else {
        auto stub = mirrend::IPCService::NewStub(channel);
        mirrend::IPCSubscribeRequest req;
        req.set_topic("bench");
        auto reader = stub->Subscribe(ctx, req);
        ++ready;
        mirrend::IPCMessage m;
        while (got < n && reader->Read(&m)) ++got;
      }
      last[i] = Clock::now();
      if (got == n) ++complete;
      ctx->TryCancel();
    });
  }
  // Both buses show their subscribers once the streams are in place.
  while (mode == "changes" ? bus.Listeners(session) < static_cast<size_t>(listeners)
                           : mirr::ipc::GlobalIPCBus().Subscribers("bench") < static_cast<size_t>(listeners)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const core::ObjectChange change = SampleChange();
  auto sample = std::make_shared<mirrend::ChangeNotificationMessage>();
  sample->set_source_tag(session.API);
  sample->add_changes()->PackFrom(change);
  auto ipc_message = std::make_shared<mirrend::IPCMessage>();
  ipc_message->set_topic("bench");
  ipc_message->set_body(sample->SerializeAsString());

  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (mode == "changes") {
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
  std::printf("%s %.6f %.3f %d\n", mode.c_str(), seconds, lag_ms, complete.load());
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
