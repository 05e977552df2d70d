// The stop sequence on a real server on loopback: open calls finish, calls
// that never end are cut, and idle clients do not hold the stop.

#include "mirr/pb/frame.h"
#include "mirr/server/handler.h"
#include "mirr/server/server.h"
#include "mirr/server/system.h"

#include "eventually.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

namespace mirr::server {
namespace {

using namespace std::chrono_literals;

// Whether a TCP connection to the loopback port is taken (or at least not
// refused at once).
bool Accepts(int port) {
  // The connect blocks, but loopback answers at once: a listening port accepts the connection and
  // a closed one refuses it. A connect that fails for another reason counts as taken, so only
  // ECONNREFUSED makes this false.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno != ECONNREFUSED;
  ::close(fd);
  return taken;
}

// GetVersion waits until the test releases it; GetOfflineMode runs until its
// call is cancelled.
class SlowSystem : public Framed<pb::UnimplementedSystemServiceServer> {
 public:
  // A promise can be set only once and hands out its future only once, so a fixture instance can
  // serve one GetVersion or one GetOfflineMode call, not both. A second call would throw inside
  // the handler.
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> saw_cancel{false};

  grpc::Status GetVersion(grpc::ServerContext*, const ::mirrend::GetVersionRequest*,
                          ::mirrend::GetVersionResponse* resp) override {
    return Handle(kGetVersion, [&] {
      entered.set_value();
      release.get_future().wait();
      resp->set_version("finished");
      return grpc::Status::OK;
    });
  }
  grpc::Status GetOfflineMode(grpc::ServerContext* ctx, const ::mirrend::GetOfflineModeRequest*,
                              ::mirrend::GetOfflineModeResponse*) override {
    return Handle(kGetOfflineMode, [&] {
      entered.set_value();
      // The poll ends by itself after 600 rounds of 50 ms, about 30 s, so a stop that fails to
      // cancel the call makes the test fail instead of hanging it.
      for (int i = 0; i < 600 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(50ms);
      saw_cancel = ctx->IsCancelled();
      return grpc::Status::OK;
    });
  }
};

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<SlowSystem>();
    pb::Services services;
    services.system = system_;
    grpc::ServerBuilder builder;
    ConfigureBuilder(builder);
    // Port 0 lets the system choose a free port. The number is written to port_ by BuildAndStart,
    // so it is valid only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    registered_ = pb::RegisterServices(builder, std::move(services));
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::unique_ptr<mirrend::SystemService::Stub> Client() {
    grpc::ChannelArguments args;
    // Keeps a proxy named in the environment from being used for the loopback address.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return mirrend::SystemService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args));
  }

  int port_ = 0;
  std::shared_ptr<SlowSystem> system_;
  pb::Services registered_;
  // Declared last so that it is destroyed first: a gRPC server must not outlive the services
  // registered with it.
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(StopTest, OpenCallFinishesWhileAnIdleClientStaysConnected) {
  // A client that made a call and keeps its connection.
  auto idle = Client();
  {
    grpc::ClientContext ctx;
    mirrend::ShutdownResponse resp;
    // SlowSystem does not override Shutdown, so the generated default answers UNIMPLEMENTED. That
    // is enough to prove that the client is connected, and it leaves the two promises untouched.
    ASSERT_EQ(idle->Shutdown(&ctx, {}, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  auto busy = Client();
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    mirrend::GetVersionResponse resp;
    auto st = busy->GetVersion(&ctx, {}, &resp);
    return std::make_pair(st, resp.version());
  });
  // The call must be inside its handler before the stop begins, or the server could refuse it
  // instead of waiting for it.
  system_->entered.get_future().wait();

  auto stop = std::async(std::launch::async, [&] { StopServer(server_.get()); });
  // The stop has begun once the server takes no new connection; the cap
  // only ends a test that would hang.
  const bool stopping = Eventually([&] { return !Accepts(port_); });
  // The handler is still blocked on release here, so a stop that has already returned did not wait
  // for it.
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "stop did not wait for the open call";
  // Released before the assertion below: a failed ASSERT returns from the test, and the
  // destructors of both async futures would then block for good on a handler nobody releases.
  system_->release.set_value();
  ASSERT_TRUE(stopping) << "the stop never closed the listener";

  auto [status, version] = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(version, "finished");
  stop.get();
}

TEST_F(StopTest, CallThatNeverEndsIsCutByTheHardStop) {
  auto client = Client();
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    mirrend::GetOfflineModeResponse resp;
    return client->GetOfflineMode(&ctx, {}, &resp);
  });
  system_->entered.get_future().wait();
  StopServer(server_.get());
  // Read straight after StopServer returns, so this also requires that the handler has run to its
  // end by then, not just that the call was cut for the client.
  EXPECT_TRUE(system_->saw_cancel);
  EXPECT_FALSE(call.get().ok());
}

// However many Shutdown calls arrive, at once or one after another, one stop
// runs.
TEST(ShutdownTest, ManyCallsStartOneStop) {
  std::atomic<int> stops{0};
  // The stop function only counts and leaves the server running, so all 8 * 5 = 40 calls below can
  // still be answered with success.
  ServerSlot slot([&](grpc::Server*) { ++stops; });
  pb::Services services;
  services.system = std::make_shared<SystemServer>(slot);
  grpc::ServerBuilder builder;
  ConfigureBuilder(builder);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto registered = pb::RegisterServices(builder, std::move(services));
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  slot.Set(server.get());
  auto stub = mirrend::SystemService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        grpc::ClientContext ctx;
        mirrend::ShutdownResponse resp;
        EXPECT_TRUE(stub->Shutdown(&ctx, {}, &resp).ok());
        EXPECT_TRUE(resp.result());
      }
    });
  }
  for (auto& t : callers) t.join();
  // The wait allows for a stop that runs after the replies have been sent. The exact count is
  // checked next, when all callers are done.
  ASSERT_TRUE(Eventually([&] { return stops.load() > 0; })) << "no stop ran";
  EXPECT_EQ(stops.load(), 1);
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace mirr::server
