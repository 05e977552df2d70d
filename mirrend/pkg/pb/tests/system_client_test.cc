/*
 * Runs GetVersion and Shutdown against real servers on loopback and checks both the answers and
 * the shape of the errors. Fixture puts a SystemServer behind a TestServer; the handler records
 * each call, and the tests read those records after the client returns. Other tests use a server
 * with no handlers, or a port with no listener, to reach the failure paths.
 */
#include "mirr/pb/system_client.h"
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace mirr::pb {
namespace {

using testing::TestServer;

class SystemServer : public UnimplementedSystemServiceServer {
 public:
  grpc::Status GetVersion(grpc::ServerContext* context, const mirrend::GetVersionRequest*,
                          mirrend::GetVersionResponse* response) override {
    // Recorded before the failure check, so a call answered with an error still counts.
    Record(context);
    if (!fail_with.ok()) return fail_with;
    response->set_version("1.6.40");
    response->set_pid("4711");
    response->set_digest("0123456789abcdef0123456789abcdef");
    return grpc::Status::OK;
  }
  grpc::Status Shutdown(grpc::ServerContext* context, const mirrend::ShutdownRequest*,
                        mirrend::ShutdownResponse* response) override {
    Record(context);
    response->set_result(true);
    return grpc::Status::OK;
  }

  bool SawSessionMetadata() {
    std::lock_guard<std::mutex> lock(mu_);
    return saw_session_metadata_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Read by the handler without the lock, so set it before the call that should fail and leave it
  // alone while one is running.
  grpc::Status fail_with = grpc::Status::OK;

 private:
  void Record(grpc::ServerContext* context) {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    for (const auto& [key, value] : context->client_metadata()) {
      // Metadata keys are not null-terminated, so the string is built from pointer and length. The
      // flag is never cleared: one matching key in any call keeps it set for the life of the
      // server.
      if (std::string(key.data(), key.size()).rfind("qv-", 0) == 0) saw_session_metadata_ = true;
    }
  }
  std::mutex mu_;
  int calls_ = 0;
  bool saw_session_metadata_ = false;
};

struct Fixture {
  std::shared_ptr<SystemServer> system = std::make_shared<SystemServer>();
  // Optional because the server can be built only once the services are filled in, in the
  // constructor body. Declared after system, it is destroyed first.
  std::optional<TestServer> server;
  Fixture() {
    Services services;
    services.system = system;
    server.emplace(services);
  }
};

// A loopback port on which nothing listens.
int ClosedPort() {
  // The port stays 0 in the bind, so the system picks a free one, and getsockname reads back
  // which. The socket never listens and is closed before returning, so a connection to that port
  // is refused as long as no other process takes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(SystemClient, GetVersionAndShutdownReachARealServerWithoutMetadata) {
  Fixture f;
  ASSERT_TRUE(f.server->started());

  auto version = GetVersion(f.server->address());
  ASSERT_TRUE(version.ok()) << version.error().Text();
  EXPECT_EQ(version->version(), "1.6.40");
  EXPECT_EQ(version->pid(), "4711");
  EXPECT_EQ(version->digest(), "0123456789abcdef0123456789abcdef");

  auto stopped = Shutdown(f.server->address());
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
  EXPECT_TRUE(stopped->result());

  // Two calls, one for each client function, show that neither was sent twice.
  EXPECT_EQ(f.system->Calls(), 2);
  EXPECT_FALSE(f.system->SawSessionMetadata());
}

TEST(SystemClient, ServerErrorIsReturnedAsTheCallStatus) {
  Fixture f;
  ASSERT_TRUE(f.server->started());
  f.system->fail_with = grpc::Status(grpc::StatusCode::INTERNAL, "boom");
  auto version = GetVersion(f.server->address());
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().Code(), grpc::StatusCode::INTERNAL);
  // The text carries the code's name in gRPC's own style, followed by the server's message
  // unchanged.
  EXPECT_EQ(version.error().Text(), "rpc error: code = Internal desc = boom");
}

TEST(SystemClient, ServerWithoutTheMethodAnswersUnimplemented) {
  TestServer server;  // the frame's own base: nothing implemented
  ASSERT_TRUE(server.started());
  auto stopped = Shutdown(server.address());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(stopped.error().Text(), "rpc error: code = Unimplemented desc = method Shutdown not implemented");
}

TEST(SystemClient, NothingListeningFailsToConnect) {
  // Takes the full kShutdownLimit, because DialLocal keeps trying a refused connection until its
  // time runs out.
  auto stopped = Shutdown("127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(stopped.error().Is(srvc::base::kNetwork));
  EXPECT_TRUE(stopped.error().Is(srvc::base::kDeadline));
}

TEST(SystemClient, ProxyVariablesAreIgnored) {
  Fixture f;
  ASSERT_TRUE(f.server->started());
  // A proxy that nothing serves: a client that used it would never connect.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // The exemption variables are removed as well, since an entry for loopback there would bypass
  // the proxy and let the test pass for the wrong reason. These changes last for the rest of the
  // process, so tests that run later see them too.
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_grpc_proxy");
  auto stopped = Shutdown(f.server->address());
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
  EXPECT_TRUE(stopped->result());
}

}  // namespace
}  // namespace mirr::pb
