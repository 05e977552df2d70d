// The real daemon, started through `mirrend start` on a temporary root,
// against the stand-in backend running as its own process; driven over the
// local gRPC API the way a desktop client drives it.
#include "daemon_harness.h"
#include "object_helpers.h"
#include "test_client.h"

#include "core/objects.grpc.pb.h"
#include "mirrend/account.grpc.pb.h"
#include "mirrend/changes.grpc.pb.h"
#include "mirrend/objects.grpc.pb.h"
#include "mirrend/system.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <optional>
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

using objtest::Delete;
using objtest::SetProps;
using objtest::SetTags;

core::CreateObjectCommand Create(const std::string& id, const std::string& kind, const std::string& resource = "") {
  return objtest::Create(objtest::Obj(id, kind, resource));
}

// One open Listen stream on the daemon; keeps the ids of the objects whose
// changes it received.
class Listener {
 public:
  explicit Listener(mirrend::ChangeNotificationService::Stub& stub, const std::function<void(grpc::ClientContext&)>& meta) {
    meta(ctx_);
    reader_ = stub.Listen(&ctx_, mirrend::ChangeNotificationRequest());
    thread_ = std::thread([this] {
      mirrend::ChangeNotificationMessage msg;
      while (reader_->Read(&msg)) {
        std::lock_guard lock(mu_);
        for (const auto& any : msg.changes()) {
          core::ObjectChange change;
          if (!any.UnpackTo(&change)) continue;
          for (const auto& o : change.objects()) seen_.push_back({msg.source_tag(), o.id()});
        }
        cv_.notify_all();
      }
      reader_->Finish();
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Listener() {
    ctx_.TryCancel();
    thread_.join();
  }
  // Waits (bounded) for a change of `id` that came with `tag`.
  bool WaitFor(const std::string& id, const std::string& tag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const auto& seen : seen_) {
        if (seen == std::pair(tag, id)) return true;
      }
      return ended_;
    }) && !ended_;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<mirrend::ChangeNotificationMessage>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> seen_;
  bool ended_ = false;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    ws_ = backend_["workspace_id"];
    StartDaemon();
  }

  // Starts the daemon for the root and connects the stubs to it.
  void StartDaemon() {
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
    system_ = mirrend::SystemService::NewStub(channel_);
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

  // A batch of the other user of the shared workspace, sent straight to the backend.
  template <class... Ms>
  void TheyApply(const Ms&... commands) {
    core::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    (req.add_commands()->PackFrom(commands), ...);
    core::UpdateObjectsResponse resp;
    auto st = RemoteObjects()->Update(standin::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  // The backend's copy of an object, as the other user reads it.
  std::optional<core::Object> Remote(const std::string& id) {
    core::GetObjectsRequest req;
    req.set_workspace_id(ws_);
    req.add_object_ids(id);
    core::GetObjectsResponse resp;
    auto st = RemoteObjects()->Get(standin::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    if (!st.ok() || resp.objects_size() != 1) return std::nullopt;
    return resp.objects(0);
  }

  // A batch written through the daemon, as the client writes it.
  template <class... Ms>
  grpc::Status Update(const Ms&... commands) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    (req.add_commands()->PackFrom(commands), ...);
    mirrend::UpdateObjectsResponse resp;
    return objects_->Update(&ctx, req, &resp);
  }

  grpc::Status SetOffline(bool enabled) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::SetOfflineModeRequest req;
    req.set_enabled(enabled);
    if (enabled) {
      auto* user = req.mutable_user();
      user->set_id(backend_["user_id"]);
      user->set_userspace_id("7a2b3c4d-5e6f-4a7b-9c8d-1e2f3a4b5c6d");
      user->set_email(backend_["user_email"]);
      user->mutable_profile();
      user->mutable_ext_profile();
    }
    mirrend::SetOfflineModeResponse resp;
    auto st = system_->SetOfflineMode(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }

  grpc::Status PushOffline() {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::PushOfflineObjectsRequest req;
    req.set_workspace_id(ws_);
    mirrend::PushOfflineObjectsResponse resp;
    auto st = objects_->PushOffline(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }

  // Object updates the backend received with our user's token.
  size_t OurUpdates() const {
    size_t n = 0;
    auto calls = backend_.Calls("/core.ObjectService/Update");
    for (const auto& c : calls) {
      if (c["metadata"]["authorization"][0] == backend_["user_token"]) ++n;
    }
    return n;
  }

  std::unique_ptr<Listener> Listen(const std::string& client) {
    return std::make_unique<Listener>(*changes_, [this, client](grpc::ClientContext& ctx) { Meta(ctx, client); });
  }
  // Open change streams at the backend.
  int BackendListeners() const {
    auto r = nlohmann::json::parse(HttpDo("GET", backend_["http_url"] + "/_standin/listeners").body, nullptr, false);
    return r.is_object() && r.contains("count") ? r["count"].get<int>() : -1;
  }

  std::unique_ptr<core::ObjectService::Stub> RemoteObjects() const {
    return core::ObjectService::NewStub(standin::testing::Dial(backend_["grpc"]));
  }

  StandinProcess backend_;
  TempRoot root_;
  std::string ws_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mirrend::AccountService::Stub> account_;
  std::unique_ptr<mirrend::ObjectService::Stub> objects_;
  std::unique_ptr<mirrend::ChangeNotificationService::Stub> changes_;
  std::unique_ptr<mirrend::SystemService::Stub> system_;
};

// The token handed over by the client is the one the daemon sends to the
// backend, and a search finds what another user stored there.
TEST_F(EndToEndTest, TokenHandOverThenSearchFindsAnotherUsersObject) {
  const std::string id = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e01";
  TheyApply(Create(id, "e2e-note"));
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

// Edits made offline reach the backend once the client is back online, beside
// or over what the other user changed on the same objects in the meantime.
TEST_F(EndToEndTest, OfflineEditsArePushedOverTheOtherUsersChanges) {
  const std::string o1 = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e11", o2 = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e12",
                    n1 = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e13";
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  auto created = Update(Create(o1, "e2e-note", "o1"), Create(o2, "e2e-note", "o2"));
  ASSERT_TRUE(created.ok()) << created.error_message();
  ASSERT_TRUE(Remote(o1).has_value());
  ASSERT_TRUE(Pull(false).ok());

  auto offline = SetOffline(true);
  ASSERT_TRUE(offline.ok()) << offline.error_message();
  const size_t before = OurUpdates();
  auto edits = Update(SetProps(o1, R"({"mine":"1"})"), Delete(o2), Create(n1, "e2e-note", "n1"));
  ASSERT_TRUE(edits.ok()) << edits.error_message();
  EXPECT_EQ(OurUpdates(), before) << "an offline edit reached the backend";
  EXPECT_EQ(Search("e2e-note").size(), 2u);  // o2 is gone locally, n1 is there

  TheyApply(SetTags(o1, {{"who", "them"}}));
  TheyApply(SetProps(o2, R"({"theirs":"1"})"));

  ASSERT_TRUE(SetOffline(false).ok());
  auto pushed = PushOffline();
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  EXPECT_EQ(OurUpdates(), before + 3);
  auto r1 = Remote(o1), r2 = Remote(o2), rn = Remote(n1);
  ASSERT_TRUE(r1 && r2 && rn);
  EXPECT_EQ(r1->props_data(), R"({"mine":"1"})");
  EXPECT_EQ(r1->tags().at("who"), "them");
  EXPECT_TRUE(r2->deleted());
  EXPECT_FALSE(rn->deleted());
  EXPECT_EQ(rn->resource(), "n1");

  // A second push finds nothing left to send.
  ASSERT_TRUE(PushOffline().ok());
  EXPECT_EQ(OurUpdates(), before + 3);
}

// A local listener hears both the other user's change relayed from the backend
// and another local client's write.
TEST_F(EndToEndTest, ChangesReachALocalListener) {
  const std::string theirs = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e21", ours = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e22";
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  auto listener = Listen("listener");
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; })) << "the daemon never opened its change stream";

  TheyApply(Create(theirs, "e2e-note", "theirs"));
  // Relayed changes carry the backend's address as their source.
  ASSERT_TRUE(listener->WaitFor(theirs, backend_["http_url"])) << "the other user's change never reached the listener";

  ASSERT_TRUE(Update(Create(ours, "e2e-note", "ours")).ok());  // written as client "e2e"
  // Local writes carry the writing client's name; the backend may echo
  // the same change as well.
  ASSERT_TRUE(listener->WaitFor(ours, "e2e")) << "the local write never reached the listener";
  // The relayed change was stored too: a search finds both.
  EXPECT_EQ(Search("e2e-note").size(), 2u);
}

// With the backend's gRPC listener down, the daemon's writes go over REST.
TEST_F(EndToEndTest, StoppedGrpcListenerFallsBackToRest) {
  const std::string id = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e31";
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(Pull(false).ok());
  auto stop = HttpDo("POST", backend_["http_url"] + "/_standin/grpc/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  HttpDo("POST", backend_["http_url"] + "/_standin/calls/clear");

  auto written = Update(Create(id, "e2e-note", "over-rest"));
  ASSERT_TRUE(written.ok()) << written.error_message();

  auto calls = backend_.Calls("/core.ObjectService/Update");
  ASSERT_TRUE(calls.is_array()) << calls.dump();
  size_t rest_ok = 0;
  for (const auto& c : calls) {
    EXPECT_EQ(c["transport"], "rest") << c.dump();
    if (c["transport"] == "rest" && c["code"] == 0 && c["user_id"] == backend_["user_id"]) ++rest_ok;
  }
  EXPECT_EQ(rest_ok, 1u) << calls.dump();

  ASSERT_EQ(HttpDo("POST", backend_["http_url"] + "/_standin/grpc/start").status, 200);
  auto remote = Remote(id);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->resource(), "over-rest");
}

// The daemon killed without warning in the middle of offline edits: every edit
// it answered is still there after a restart, and each is pushed exactly once.
TEST_F(EndToEndTest, KilledDuringOfflineEditsLosesNothingAndPushesOnce) {
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(Pull(false).ok());
  ASSERT_TRUE(SetOffline(true).ok());
  auto id_of = [](int i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return std::string(id);
  };

  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (!Update(Create(id_of(i), "e2e-kill", "r" + std::to_string(i))).ok()) return;
      std::lock_guard lock(mu);
      answered = i + 1;
      cv.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return answered >= 20; }));
  }
  auto daemons = root_.Daemons();
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
  writer.join();
  ASSERT_TRUE(root_.WaitNoDaemon());
  ASSERT_LT(answered, 2000) << "the daemon was not killed in the middle";

  StartDaemon();
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(SetOffline(false).ok());
  HttpDo("POST", backend_["http_url"] + "/_standin/calls/clear");
  auto pushed = PushOffline();
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  ASSERT_TRUE(PushOffline().ok());

  // How often each object's creation reached the backend.
  std::map<std::string, int> sent;
  auto calls = backend_.Calls("/core.ObjectService/Update");
  ASSERT_TRUE(calls.is_array()) << calls.dump();
  for (const auto& c : calls) {
    if (!c["request"].is_object() || !c["request"].contains("commands")) continue;
    for (const auto& cmd : c["request"]["commands"]) {
      if (cmd.contains("object") && cmd["object"].contains("id")) ++sent[cmd["object"]["id"].get<std::string>()];
    }
  }
  for (int i = 0; i < answered; ++i) {
    EXPECT_EQ(sent[id_of(i)], 1) << "answered edit " << i;
    auto remote = Remote(id_of(i));
    ASSERT_TRUE(remote.has_value()) << "answered edit " << i << " was lost";
    EXPECT_EQ(remote->resource(), "r" + std::to_string(i));
  }
  // The one in flight at the kill is either kept whole or not at all.
  for (const auto& [id, n] : sent) EXPECT_EQ(n, 1) << id;
  EXPECT_LE(sent.size(), static_cast<size_t>(answered) + 1);
}

// The backend's gRPC change stream failing at once: the daemon listens over
// WebSocket instead, and the listener still hears the other user's change.
TEST_F(EndToEndTest, ChangeStreamFailingFastMovesToWebSocket) {
  const std::string id = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e41";
  auto fail = HttpDo("POST", backend_["http_url"] + "/_standin/faults/fail",
                     R"({"method":"/core.ChangeNotificationService/Listen","code":14,"message":"down","times":1000})");
  ASSERT_EQ(fail.status, 200) << fail.body;
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  auto listener = Listen("listener");
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; })) << "the daemon never opened its change stream";

  TheyApply(Create(id, "e2e-note", "theirs"));
  ASSERT_TRUE(listener->WaitFor(id, backend_["http_url"])) << "the other user's change never reached the listener";

  auto calls = backend_.Calls("/core.ChangeNotificationService/Listen");
  ASSERT_TRUE(calls.is_array()) << calls.dump();
  size_t grpc_failed = 0, ws = 0;
  for (const auto& c : calls) {
    if (c["transport"] == "grpc" && c["code"] == 14) ++grpc_failed;
    if (c["transport"] == "ws") ++ws;
  }
  EXPECT_GE(grpc_failed, 1u) << calls.dump();
  EXPECT_EQ(ws, 1u) << calls.dump();
}

}  // namespace
}  // namespace mirr::testing
