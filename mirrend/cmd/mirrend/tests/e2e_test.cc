// The real daemon, started through `mirrend start` on a temporary root,
// against the stand-in backend running as its own process; driven over the
// local gRPC API the way a desktop client drives it.
#include "daemon_harness.h"
#include "test_client.h"

#include "core/objects.grpc.pb.h"
#include "mirrend/account.grpc.pb.h"
#include "mirrend/changes.grpc.pb.h"
#include "mirrend/objects.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace mirr::testing {
namespace {

using standin::testing::HttpDo;

// The stand-in backend as a child process, ended at the end of the test.
class StandinProcess {
 public:
  bool Start() { return standin::testing::SpawnStandin(STANDIN_BACKEND_BINARY, &pid_, &info_); }
  ~StandinProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitExit(pid_, std::chrono::seconds(20));
    }
  }
  std::string operator[](const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? "" : it->second;
  }
  // The call log for one method, as the stand-in recorded it.
  nlohmann::json Calls(const std::string& method) const {
    auto r = HttpDo("GET", (*this)["http_url"] + "/_standin/calls?method=" + method);
    return nlohmann::json::parse(r.body, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  std::map<std::string, std::string> info_;
};

// Waits (bounded, without a fixed sleep) until `done` holds.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    ws_ = backend_["workspace_id"];
    auto r = RunCommand(root_, {"start", "-d", root_.path()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::smatch m;
    static const std::regex kPort(R"(address=127\.0\.0\.1:(\d+);)");
    ASSERT_TRUE(std::regex_search(r.out, m, kPort)) << r.out;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + m[1].str(), grpc::InsecureChannelCredentials(), args);
    account_ = mirrend::AccountService::NewStub(channel_);
    objects_ = mirrend::ObjectService::NewStub(channel_);
    changes_ = mirrend::ChangeNotificationService::NewStub(channel_);
  }

  void Meta(grpc::ClientContext& ctx, const std::string& client = "e2e") const {
    ctx.AddMetadata("qv-session-client", client);
    ctx.AddMetadata("qv-session-api", backend_["http_url"]);
    ctx.AddMetadata("qv-session-grpc-api", backend_["grpc_url"]);
    ctx.AddMetadata("qv-session-account", backend_["user_email"]);
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  }

  grpc::Status HandOverToken(const std::string& token) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::SetAuthTokenRequest req;
    req.set_token(token);
    mirrend::SetAuthTokenResponse resp;
    auto st = account_->SetAuthToken(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }

  // Brings the daemon's store of the shared workspace up to the backend.
  grpc::Status Pull(bool incremental) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::PullRemoteObjectsRequest req;
    req.set_workspace_id(ws_);
    req.set_incremental(incremental);
    mirrend::PullRemoteObjectsResponse resp;
    auto st = objects_->PullRemote(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }

  // Objects of the shared workspace of one kind, as the daemon's store answers them.
  std::vector<core::Object> Search(const std::string& kind) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::SearchObjectsRequest req;
    req.set_workspace_id(ws_);
    req.mutable_filters()->add_kinds(kind);
    mirrend::SearchObjectsResponse resp;
    auto st = objects_->Search(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return {resp.objects().begin(), resp.objects().end()};
  }

  // The other user of the shared workspace creates an object on the backend.
  void TheyCreate(const std::string& id, const std::string& kind) {
    auto stub = core::ObjectService::NewStub(standin::testing::Dial(backend_["grpc"]));
    core::CreateObjectCommand create;
    create.mutable_object()->set_id(id);
    create.mutable_object()->set_kind(kind);
    core::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    req.add_commands()->PackFrom(create);
    core::UpdateObjectsResponse resp;
    auto st = stub->Update(standin::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  StandinProcess backend_;
  TempRoot root_;
  std::string ws_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mirrend::AccountService::Stub> account_;
  std::unique_ptr<mirrend::ObjectService::Stub> objects_;
  std::unique_ptr<mirrend::ChangeNotificationService::Stub> changes_;
};

// The token handed over by the client is the one the daemon sends to the
// backend, and a search finds what another user stored there.
TEST_F(EndToEndTest, TokenHandOverThenSearchFindsAnotherUsersObject) {
  const std::string id = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e01";
  TheyCreate(id, "e2e-note");
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  auto pulled = Pull(false);
  ASSERT_TRUE(pulled.ok()) << pulled.error_message();
  auto found = Search("e2e-note");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id(), id);
  EXPECT_EQ(found[0].kind(), "e2e-note");

  auto calls = backend_.Calls("/core.ObjectService/SearchStream");
  ASSERT_TRUE(calls.is_array() && !calls.empty()) << calls.dump();
  for (const auto& c : calls) {
    EXPECT_EQ(c["metadata"]["authorization"][0], backend_["user_token"]) << c.dump();
  }
}

}  // namespace
}  // namespace mirr::testing
