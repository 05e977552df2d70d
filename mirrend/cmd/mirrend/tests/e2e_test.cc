// The real daemon, started through `mirrend start` on a temporary root,
// against the stand-in backend running as its own process; driven over the
// local gRPC API the way a desktop client drives it.
#include "daemon_harness.h"
#include "object_helpers.h"
#include "store_fixture.h"
#include "test_client.h"

#include "core/changes.pb.h"
#include "core/documents.grpc.pb.h"
#include "core/events.grpc.pb.h"
#include "core/groups.grpc.pb.h"
#include "core/objects.grpc.pb.h"
#include "core/vfs.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"
#include "mirr/database/database.h"
#include "mirrend/account.grpc.pb.h"
#include "mirrend/changes.grpc.pb.h"
#include "mirrend/documents.grpc.pb.h"
#include "mirrend/events.grpc.pb.h"
#include "mirrend/groups.grpc.pb.h"
#include "mirrend/objects.grpc.pb.h"
#include "mirrend/system.grpc.pb.h"
#include "mirrend/vfs.grpc.pb.h"
#include "mirrend/workspaces.grpc.pb.h"
#include "srvc/base/testing/privileged.h"
#include "srvc/records/uuid.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace mirr::testing {
namespace {

using standin::backend::testing::HttpDo;

// The stand-in backend as a child process, ended at the end of the test.
class StandinProcess {
 public:
  bool Start() { return standin::backend::testing::SpawnStandin(STANDIN_BACKEND_BINARY, &pid_, &info_); }
  ~StandinProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitExit(pid_, std::chrono::seconds(20));
    }
  }
  // Ends the backend without warning; its open connections break.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(20));
    pid_ = -1;
  }
  // Starts a killed backend again on the same ports with the same tokens.
  // It keeps its data in memory only, so it comes back re-seeded: the users
  // and the shared workspace have new ids (read them again).
  bool Restart() {
    const std::string http = (*this)["http_url"];
    const std::string scheme = "http://";
    if (pid_ > 0 || http.rfind(scheme, 0) != 0) return false;
    const std::vector<std::string> args = {"--grpc",
                                           (*this)["grpc"],
                                           "--http",
                                           http.substr(scheme.size()),
                                           "--user-token",
                                           (*this)["user_token"],
                                           "--other-user-token",
                                           (*this)["other_user_token"]};
    return standin::backend::testing::SpawnStandin(STANDIN_BACKEND_BINARY, &pid_, &info_, args);
  }
  std::string operator[](const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? "" : it->second;
  }
  // One control route ("tokens/expire", "calls/clear", ...) with a JSON body.
  standin::backend::testing::HttpReply Control(const std::string& route, const std::string& body = "") const {
    return HttpDo("POST", (*this)["http_url"] + "/_standin/" + route, body);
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

// Waits until `done` holds; the limit only ends a test that would hang.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Where the transfer tests keep their files at the backend.
constexpr char kRepo[] = "assets";
constexpr char kFileObject[] = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e71";

using objtest::Delete;
using objtest::DeleteDoc;
using objtest::SetContent;
using objtest::SetProps;
using objtest::SetTags;

core::CreateObjectCommand Create(const std::string& id, const std::string& kind, const std::string& resource = "") {
  return objtest::Create(objtest::Obj(id, kind, resource));
}

// One open Listen stream on the daemon; keeps the ids of the objects whose
// changes it received, the kinds of the progress events, and how often each
// record change came, by what it says: "object <id> r<revision>" ("object
// <id> deleted" for a deletion, which comes with the store's copy),
// "document <id> r<revision>", "event <id>".
class Listener {
 public:
  explicit Listener(mirrend::ChangeNotificationService::Stub& stub,
                    const std::function<void(grpc::ClientContext&)>& meta) {
    meta(ctx_);
    reader_ = stub.Listen(&ctx_, mirrend::ChangeNotificationRequest());
    thread_ = std::thread([this] {
      mirrend::ChangeNotificationMessage msg;
      while (reader_->Read(&msg)) {
        std::lock_guard lock(mu_);
        auto& counted = counted_[msg.source_tag()];
        for (const auto& any : msg.changes()) {
          core::ObjectChange change;
          core::DocumentChange documents;
          core::EventChange events;
          core::ProgressEvent progress;
          if (any.UnpackTo(&change)) {
            for (const auto& o : change.objects()) {
              seen_.push_back({msg.source_tag(), o.id()});
              ++counted[ObjectKey(o)];
            }
          } else if (any.UnpackTo(&documents)) {
            for (const auto& d : documents.documents()) ++counted[DocumentKey(d)];
          } else if (any.UnpackTo(&events)) {
            for (const auto& e : events.events()) ++counted["event " + e.id()];
          } else if (any.UnpackTo(&progress)) {
            progress_.push_back({msg.source_tag(), progress.kind()});
          }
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
  static std::string ObjectKey(const core::Object& o) {
    return "object " + o.id() + (o.deleted() ? " deleted" : " r" + std::to_string(o.revision()));
  }
  static std::string DocumentKey(const core::Document& d) {
    return "document " + d.id() + (d.deleted() ? " deleted" : " r" + std::to_string(d.revision()));
  }
  // Waits (bounded) for a change of `id` that came with `tag`.
  bool WaitFor(const std::string& id, const std::string& tag) {
    return WaitUntil([&] { return std::find(seen_.begin(), seen_.end(), std::pair(tag, id)) != seen_.end(); });
  }
  // Waits (bounded) for a progress event of `kind` that came with `tag`.
  bool WaitForProgress(core::ProgressEvent::Kind kind, const std::string& tag) {
    return WaitUntil(
        [&] { return std::find(progress_.begin(), progress_.end(), std::pair(tag, kind)) != progress_.end(); });
  }
  // Waits (bounded) for the record change `key` that came with `tag`.
  bool WaitForRecord(const std::string& key, const std::string& tag) {
    return WaitUntil([&] { return counted_[tag].count(key) > 0; }, 60s);
  }
  // How often each record change that came with `tag` came.
  std::map<std::string, int> Counted(const std::string& tag) {
    std::lock_guard lock(mu_);
    return counted_[tag];
  }
  // True while the daemon keeps the stream open.
  bool Open() {
    std::lock_guard lock(mu_);
    return !ended_;
  }

 private:
  // False when the stream ended first. Runs `seen` under the lock.
  bool WaitUntil(const std::function<bool()>& seen, std::chrono::seconds cap = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, cap, [&] { return ended_ || seen(); }) && !ended_;
  }

  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<mirrend::ChangeNotificationMessage>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::vector<std::pair<std::string, core::ProgressEvent::Kind>> progress_;
  std::map<std::string, std::map<std::string, int>> counted_;  // by source tag
  bool ended_ = false;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    ws_ = backend_["workspace_id"];
    StartDaemon();
  }

  // Starts the daemon for the root and connects the stubs to it. The daemon
  // keeps its log (debug records of each call included) below the root.
  void StartDaemon() {
    auto r = RunCommand(root_, {"start", "-d", root_.path(), "-l", LogDir()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::smatch m;
    static const std::regex kPort(R"(address=127\.0\.0\.1:(\d+);)");
    ASSERT_TRUE(std::regex_search(r.out, m, kPort)) << r.out;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + m[1].str(), grpc::InsecureChannelCredentials(), args);
    account_ = mirrend::AccountService::NewStub(channel_);
    objects_ = mirrend::ObjectService::NewStub(channel_);
    documents_ = mirrend::DocumentService::NewStub(channel_);
    changes_ = mirrend::ChangeNotificationService::NewStub(channel_);
    system_ = mirrend::SystemService::NewStub(channel_);
    vfs_ = mirrend::VFSService::NewStub(channel_);
  }

  std::string LogDir() const { return root_.path() + "/logs"; }
  // How many calls of the local API's `method` ("/mirrend.ObjectService/PushOffline")
  // the daemon's log says it has taken in (each is logged as its handler starts).
  size_t CallsTakenIn(const std::string& method) const {
    std::istringstream log(ReadFile(LogDir() + "/mirrend.log"));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find(method);
      n += at != std::string::npos && at + method.size() == line.size();
    }
    return n;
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
    TheyApplyAll(objtest::Batch(commands...));
  }
  void TheyApplyAll(const objtest::Commands& commands) {
    core::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    *req.mutable_commands() = commands;
    core::UpdateObjectsResponse resp;
    auto st = RemoteObjects()->Update(standin::backend::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  // The backend's copy of an object, as the other user reads it.
  std::optional<core::Object> Remote(const std::string& id) {
    auto found = Remotes({id});
    if (found.size() != 1) return std::nullopt;
    return found.begin()->second;
  }
  // The backend's copies of those of `ids` it holds, by id, read in one call.
  std::map<std::string, core::Object> Remotes(const std::vector<std::string>& ids) {
    core::GetObjectsRequest req;
    req.set_workspace_id(ws_);
    for (const auto& id : ids) req.add_object_ids(id);
    core::GetObjectsResponse resp;
    std::map<std::string, core::Object> out;
    auto st = RemoteObjects()->Get(standin::backend::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    if (!st.ok()) return out;
    for (const auto& o : resp.objects()) out[o.id()] = o;
    return out;
  }

  // A batch written through the daemon, as the client writes it.
  template <class... Ms>
  grpc::Status Update(const Ms&... commands) {
    return UpdateAll(objtest::Batch(commands...));
  }
  grpc::Status UpdateAll(const objtest::Commands& commands) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    *req.mutable_commands() = commands;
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
    // A push makes a backend call per change: hundreds under a sanitizer on a
    // loaded machine may take minutes. The deadline only ends a hang.
    ctx.set_deadline(std::chrono::system_clock::now() + 600s);
    mirrend::PushOfflineObjectsRequest req;
    req.set_workspace_id(ws_);
    mirrend::PushOfflineObjectsResponse resp;
    auto st = objects_->PushOffline(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }

  // Calls of the backend's `method` made with our user's token (or one of
  // `tokens`), in the order they arrived (those still being served included).
  std::vector<nlohmann::json> OurCalls(const std::string& method, std::vector<std::string> tokens = {}) const {
    if (tokens.empty()) tokens.push_back(backend_["user_token"]);
    std::vector<nlohmann::json> ours;
    auto calls = backend_.Calls(method);
    if (!calls.is_array()) return ours;
    for (const auto& c : calls) {
      const auto& token = c["metadata"]["authorization"][0];
      if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) ours.push_back(c);
    }
    return ours;
  }
  // Object updates the backend received with our user's token.
  std::vector<nlohmann::json> OurUpdateCalls() const { return OurCalls("/core.ObjectService/Update"); }
  size_t OurUpdates() const { return OurUpdateCalls().size(); }
  // How many answers of gRPC `method` the stand-in holds back now (a planned
  // "hold"); -1 when it cannot tell.
  int Held(const std::string& method) const {
    auto r = HttpDo("GET", backend_["http_url"] + "/_standin/faults?transport=grpc&method=" + method);
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return body.is_object() && body["held"].is_number() ? body["held"].get<int>() : -1;
  }

  // The account's access pass, which the daemon reads from the account REST API.
  grpc::Status GetAccess() {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::GetAccountAccessResponse resp;
    return account_->GetAccess(&ctx, mirrend::GetAccountAccessRequest(), &resp);
  }

  // Whether the daemon's info file says it holds a usable token (null when
  // the file cannot be read).
  nlohmann::json Authenticated() const {
    auto info = nlohmann::json::parse(ReadFile(root_.path() + "/server/info.json"), nullptr, false);
    return info.is_object() ? info["authenticated"] : nlohmann::json();
  }

  // The file in which the daemon keeps the store of the shared workspace.
  std::string StorePath() const {
    session::Session s;
    s.API = backend_["http_url"];
    s.Account = backend_["user_email"];
    return database::GetDataDir(root_.path(), s) + "/" + ws_ + ".db";
  }

  // The offline marks of one object row as the daemon's store file holds
  // them, read beside the daemon; nullopt when the row cannot be read now
  // (absent, or the file locked by a write the daemon has not finished).
  std::optional<int64_t> StoredMarks(const std::string& id) const {
    sqlite3* db = nullptr;
    sqlite3_stmt* q = nullptr;
    std::optional<int64_t> marks;
    if (sqlite3_open_v2(StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT offline_flags FROM local_objects WHERE id = ?", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(q, 1, id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      marks = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return marks;
  }

  // A transfer request of the daemon for files of the test's object in the
  // shared workspace.
  template <class Req>
  Req Files(const std::vector<std::string>& remotes) const {
    Req req;
    req.mutable_target()->set_workspace_id(ws_);
    req.mutable_target()->set_repo_name(kRepo);
    for (const auto& remote : remotes) {
      auto* path = req.add_paths();
      path->set_object_id(kFileObject);
      path->set_remote(remote);
    }
    return req;
  }
  // The events of a transfer stream's replies.
  template <class Resp>
  using EventsOf = std::vector<std::decay_t<decltype(std::declval<Resp&>().events(0))>>;
  // Runs one transfer stream to its end: the events of all its replies, in
  // the order they came.
  template <class Resp, class Open>
  EventsOf<Resp> Transfer(const Open& open) {
    grpc::ClientContext ctx;
    Meta(ctx);
    auto reader = open(&ctx);
    EventsOf<Resp> events;
    for (Resp resp; reader->Read(&resp);) events.insert(events.end(), resp.events().begin(), resp.events().end());
    auto st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return events;
  }
  // The file `local` uploaded through the daemon as `remote`.
  std::vector<mirrend::VFSPutFileEvent> VfsPut(const std::string& remote, const std::string& local) {
    auto req = Files<mirrend::VFSPutRequest>({remote});
    req.mutable_paths(0)->set_local(local);
    return Transfer<mirrend::VFSPutResponse>([&](grpc::ClientContext* c) { return vfs_->Put(c, req); });
  }
  std::vector<mirrend::VFSGetFileEvent> VfsGet(const std::vector<std::string>& remotes) {
    auto req = Files<mirrend::VFSGetRequest>(remotes);
    return Transfer<mirrend::VFSGetResponse>([&](grpc::ClientContext* c) { return vfs_->Get(c, req); });
  }
  std::vector<mirrend::VFSDeleteFileEvent> VfsDelete(const std::vector<std::string>& remotes) {
    auto req = Files<mirrend::VFSDeleteRequest>(remotes);
    return Transfer<mirrend::VFSDeleteResponse>([&](grpc::ClientContext* c) { return vfs_->Delete(c, req); });
  }

  // The bytes the backend stores under `remote`, fetched as the other user
  // through a presigned URL; nullopt when the backend has no such file.
  std::optional<std::string> RemoteFile(const std::string& remote) const {
    core::VFSDownloadRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name(kRepo);
    req.mutable_path()->set_object_id(kFileObject);
    req.mutable_path()->set_remote(remote);
    core::VFSDownloadResponse resp;
    auto st = RemoteVfs()->Download(standin::backend::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    if (!st.ok()) return std::nullopt;
    auto got = HttpDo("GET", resp.presigned().url());
    if (got.status != 200) return std::nullopt;
    return got.body;
  }
  // The other user stores `bytes` under `remote`, straight at the backend.
  void TheyUpload(const std::string& remote, const std::string& bytes) {
    core::VFSUploadRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name(kRepo);
    req.mutable_path()->set_object_id(kFileObject);
    req.mutable_path()->set_remote(remote);
    core::VFSUploadResponse resp;
    auto st = RemoteVfs()->Upload(standin::backend::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(HttpDo("PUT", resp.presigned().url(), bytes).status, 200);
  }
  // Storage downloads the backend served since its request log was cleared.
  size_t StorageDownloads() const {
    auto log =
        nlohmann::json::parse(HttpDo("GET", backend_["http_url"] + "/_standin/http-requests").body, nullptr, false);
    size_t n = 0;
    for (const auto& r : log) {
      if (r["method"] == "GET" && r["target"].get<std::string>().rfind("/storage/", 0) == 0) ++n;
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
    return core::ObjectService::NewStub(standin::backend::testing::Dial(backend_["grpc"]));
  }
  std::unique_ptr<core::VFSService::Stub> RemoteVfs() const {
    return core::VFSService::NewStub(standin::backend::testing::Dial(backend_["grpc"]));
  }

  // First, so that it ends last: its end looks for the sanitizer reports of
  // the backend's process as well as the daemon's.
  TempRoot root_;
  StandinProcess backend_;
  std::string ws_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mirrend::AccountService::Stub> account_;
  std::unique_ptr<mirrend::ObjectService::Stub> objects_;
  std::unique_ptr<mirrend::DocumentService::Stub> documents_;
  std::unique_ptr<mirrend::ChangeNotificationService::Stub> changes_;
  std::unique_ptr<mirrend::SystemService::Stub> system_;
  std::unique_ptr<mirrend::VFSService::Stub> vfs_;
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
  auto stop = backend_.Control("grpc/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  backend_.Control("calls/clear");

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

  ASSERT_EQ(backend_.Control("grpc/start").status, 200);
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
  backend_.Control("calls/clear");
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

// What one logged object update changed: the type of each of its commands
// with the id of the object it names ("CreateObjectCommand <id>").
std::vector<std::string> ChangesOf(const nlohmann::json& call) {
  std::vector<std::string> out;
  if (!call["request"].is_object() || !call["request"].contains("commands")) return out;
  for (const auto& cmd : call["request"]["commands"]) {
    const std::string type = cmd.value("@type", "");
    const std::string id = cmd.contains("object") ? cmd["object"].value("id", "") : cmd.value("objectId", "");
    out.push_back(type.substr(type.rfind('.') + 1) + " " + id);
  }
  return out;
}

// The daemon killed without warning in the middle of a push, at the worst
// moment: the backend has applied a create whose answer the daemon never got
// (the backend holds it back). After a restart the next push sends every
// change that had not gone yet, once; the one caught in flight is sent again,
// refused by the backend as a create of an object it holds, and counted as
// done (the backend's copy taken), so it is correct on both sides and no
// later push sends it.
TEST_F(EndToEndTest, KilledInTheMiddleOfAPushLosesNothingAndSendsEachChangeOnce) {
  constexpr int kObjects = 150;
  constexpr char kUpdate[] = "/core.ObjectService/Update";
  auto id_of = [](int group, int i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8%03d-%012d", group, i);
    return std::string(id);
  };
  auto old_id = [&](int i) { return id_of(1, i); };
  auto new_id = [&](int i) { return id_of(2, i); };
  auto moved = [](int i) { return i % 3 == 0; };  // these get a new resource as well
  auto props = [](int i) { return nlohmann::json{{"v", std::to_string(i)}}.dump(); };

  objtest::Commands existing;
  for (int i = 0; i < kObjects; ++i) {
    srvc::pb::PackInto(Create(old_id(i), "e2e-push", "old" + std::to_string(i)), existing.Add());
  }
  TheyApplyAll(existing);
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(Pull(false).ok());
  ASSERT_TRUE(SetOffline(true).ok());
  // Each change the push will send as one backend call.
  std::map<std::string, int> expected;
  for (int i = 0; i < kObjects; ++i) {
    auto edits =
        objtest::Batch(Create(new_id(i), "e2e-push", "new" + std::to_string(i)), SetProps(old_id(i), props(i)));
    expected["CreateObjectCommand " + new_id(i)] = 1;
    expected["SetObjectPropsCommand " + old_id(i)] = 1;
    if (moved(i)) {
      srvc::pb::PackInto(objtest::SetResource(old_id(i), "moved" + std::to_string(i)), edits.Add());
      expected["SetObjectResourceCommand " + old_id(i)] = 1;
    }
    auto written = UpdateAll(edits);
    ASSERT_TRUE(written.ok()) << written.error_message();
  }
  ASSERT_TRUE(SetOffline(false).ok());
  ASSERT_EQ(backend_.Control("calls/clear").status, 200);
  // The backend applies the create of one object from the middle of the
  // push and holds its answer back: the daemon is then certainly between the
  // backend's create and its own record of it.
  const std::string caught = new_id(kObjects / 2);
  auto hold = backend_.Control(
      "faults/plan",
      nlohmann::json{{"transport", "grpc"}, {"method", kUpdate}, {"match", caught}, {"hold", true}}.dump());
  ASSERT_EQ(hold.status, 200) << hold.body;
  auto held = [&] { return Held(kUpdate) == 1; };

  const auto daemons = root_.Daemons();
  ASSERT_EQ(daemons.size(), 1u);
  grpc::Status first_push;
  std::atomic<bool> push_ended{false};
  std::thread pusher([&] {
    first_push = PushOffline();
    push_ended = true;
  });
  // Ends when the backend holds the create, or when the push ended without
  // reaching it; the cap only ends a hang (a sanitized daemon on a loaded
  // machine takes minutes for the calls before the create).
  Eventually([&] { return push_ended || held(); }, 600s);
  const bool caught_in_flight = held();
  // The premise: the backend holds the create, the daemon's store still
  // marks it as not sent.
  const auto calls = OurUpdateCalls();
  const bool applied = !calls.empty() && calls.back()["finished"] == true && calls.back()["code"] == 0 &&
                       ChangesOf(calls.back()) == std::vector<std::string>{"CreateObjectCommand " + caught};
  const auto marks_when_killed = StoredMarks(caught);
  kill(daemons[0], SIGKILL);
  pusher.join();
  ASSERT_EQ(backend_.Control("faults/release").status, 200);
  ASSERT_TRUE(caught_in_flight) << "the push never reached the create of " << caught << ": "
                                << (push_ended ? "it ended first: " + first_push.error_message() : "10 minutes passed");
  EXPECT_TRUE(applied) << "the last call the backend served is not the held create";
  EXPECT_NE(marks_when_killed.value_or(0), 0) << "the daemon had recorded the create before it was killed";
  ASSERT_TRUE(root_.WaitNoDaemon());
  EXPECT_FALSE(first_push.ok()) << "the killed push answered success";
  const size_t before_restart = OurUpdates();
  EXPECT_GT(before_restart, 1u) << "the create was the first change the push sent";
  ASSERT_LT(before_restart, expected.size()) << "the daemon was not killed in the middle of the push";

  StartDaemon();
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(SetOffline(false).ok());
  auto pushed = PushOffline();
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  const size_t after_push = OurUpdates();
  ASSERT_TRUE(PushOffline().ok());
  EXPECT_EQ(OurUpdates(), after_push) << "a change was still pending after the push";

  // Each change reached the backend once; the create caught in flight twice,
  // the second time refused as one of an object that exists.
  expected["CreateObjectCommand " + caught] = 2;
  std::map<std::string, int> sent;
  for (const auto& call : OurUpdateCalls()) {
    for (const auto& change : ChangesOf(call)) {
      if (++sent[change] == 2 && change == "CreateObjectCommand " + caught) {
        EXPECT_EQ(call["code"], static_cast<int>(grpc::StatusCode::ALREADY_EXISTS)) << call.dump();
      }
    }
  }
  for (const auto& [change, n] : expected) EXPECT_EQ(sent[change], n) << change;
  EXPECT_EQ(sent.size(), expected.size()) << "a change that was never made was sent";

  std::vector<std::string> ids;
  for (int i = 0; i < kObjects; ++i) {
    ids.push_back(old_id(i));
    ids.push_back(new_id(i));
  }
  auto remote = Remotes(ids);
  for (int i = 0; i < kObjects; ++i) {
    const auto& changed = remote[old_id(i)];
    EXPECT_EQ(changed.props_data(), props(i)) << old_id(i);
    EXPECT_EQ(changed.resource(), (moved(i) ? "moved" : "old") + std::to_string(i)) << old_id(i);
    const auto& created = remote[new_id(i)];
    EXPECT_EQ(created.id(), new_id(i)) << "lost: " << new_id(i);
    EXPECT_EQ(created.resource(), "new" + std::to_string(i)) << new_id(i);
  }
  // The daemon's store holds every object, none of them still pending.
  EXPECT_EQ(Search("e2e-push").size(), 2u * kObjects);
  EXPECT_EQ(StoredMarks(caught), 0);
}

// The backend's gRPC change stream failing at once: the daemon listens over
// WebSocket instead, and the listener still hears the other user's change.
TEST_F(EndToEndTest, ChangeStreamFailingFastMovesToWebSocket) {
  const std::string id = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e41";
  auto fail = backend_.Control(
      "faults/fail", R"({"method":"/core.ChangeNotificationService/Listen","code":14,"message":"down","times":1000})");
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

// The handed-over token expiring at the backend: the daemon's calls fail as
// the backend answers them, its listener hears that the token expired, and a
// new token brings the calls and the change stream back.
TEST_F(EndToEndTest, ExpiredTokenFailsCallsUntilANewOneIsHandedOver) {
  const std::string refused = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e51", after = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e52",
                    theirs = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e53";
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(Pull(false).ok());
  auto listener = Listen("listener");
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; })) << "the daemon never opened its change stream";
  ASSERT_EQ(Authenticated(), true);

  auto expired = backend_.Control("tokens/expire", nlohmann::json{{"token", backend_["user_token"]}}.dump());
  ASSERT_EQ(expired.status, 200) << expired.body;
  // The backend ends the open change stream the way it refuses the token.
  ASSERT_EQ(backend_.Control("streams/cut", R"({"code":16,"message":"token is expired"})").status, 200);
  EXPECT_TRUE(listener->WaitForProgress(core::ProgressEvent::TOKEN_EXPIRED, backend_["http_url"]));

  // Over gRPC the backend's refusal reaches the client as it is; over the
  // account REST API with the backend prefix, and the daemon then says it is
  // no longer authenticated.
  auto written = Update(Create(refused, "e2e-note", "refused"));
  EXPECT_EQ(written.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(written.error_message(), "token is expired");
  auto access = GetAccess();
  EXPECT_EQ(access.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(access.error_message(), "err_backend:token is expired");
  EXPECT_EQ(Authenticated(), false);
  EXPECT_TRUE(Search("e2e-note").empty()) << "a refused write was kept";
  EXPECT_FALSE(Remote(refused).has_value());

  const std::string renewed = "tok_e2e_renewed";
  auto added = backend_.Control("tokens", nlohmann::json{{"user_id", backend_["user_id"]}, {"token", renewed}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(HandOverToken(renewed).ok());
  EXPECT_EQ(Authenticated(), true);
  access = GetAccess();
  EXPECT_TRUE(access.ok()) << access.error_message();
  written = Update(Create(after, "e2e-note", "after"));
  ASSERT_TRUE(written.ok()) << written.error_message();
  EXPECT_TRUE(Remote(after).has_value());
  // The same listener hears the other user again once the stream is back.
  TheyApply(Create(theirs, "e2e-note", "theirs"));
  EXPECT_TRUE(listener->WaitFor(theirs, backend_["http_url"])) << "the change stream never came back";
}

// The backend killed and started again on the same addresses. While it is
// down, backend calls fail with UNAVAILABLE, the store keeps answering what
// it holds and takes offline edits; once it is back, calls and the
// listener's change stream recover without restarting the daemon or the
// listener.
TEST_F(EndToEndTest, BackendRestartIsRiddenOutByTheRunningDaemon) {
  const std::string kept = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e61", refused = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e62",
                    offline = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e65", after = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e63",
                    theirs = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e64";
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(Update(Create(kept, "e2e-note", "kept")).ok());
  auto listener = Listen("listener");
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; })) << "the daemon never opened its change stream";
  const auto daemons = root_.Daemons();
  ASSERT_EQ(daemons.size(), 1u);

  backend_.Kill();
  auto written = Update(Create(refused, "e2e-note", "refused"));
  EXPECT_EQ(written.error_code(), grpc::StatusCode::UNAVAILABLE) << written.error_message();
  EXPECT_EQ(written.error_message().rfind("err_backend:", 0), 0u) << written.error_message();
  auto pulled = Pull(false);
  EXPECT_EQ(pulled.error_code(), grpc::StatusCode::UNAVAILABLE) << pulled.error_message();
  // The store answers with what it held, the failed pull emptied nothing and
  // the refused write left nothing behind.
  auto held = Search("e2e-note");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id(), kept);
  // Switched offline, the client edits against the store alone.
  ASSERT_TRUE(SetOffline(true).ok());
  written = Update(Create(offline, "e2e-note", "offline"));
  ASSERT_TRUE(written.ok()) << written.error_message();
  EXPECT_EQ(Search("e2e-note").size(), 2u);
  ASSERT_TRUE(SetOffline(false).ok());
  EXPECT_TRUE(listener->Open()) << "a backend failure reached the listener";

  ASSERT_TRUE(backend_.Restart());
  ws_ = backend_["workspace_id"];  // the backend came back re-seeded
  auto pulled_again = Pull(false);
  ASSERT_TRUE(pulled_again.ok()) << pulled_again.error_message();
  written = Update(Create(after, "e2e-note", "after"));
  ASSERT_TRUE(written.ok()) << written.error_message();
  EXPECT_TRUE(Remote(after).has_value());
  // The re-seeded backend has no backlog for a workspace the daemon never
  // saw, so the other user writes once the stream is back.
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; })) << "the daemon never reopened its change stream";
  TheyApply(Create(theirs, "e2e-note", "theirs"));
  EXPECT_TRUE(listener->WaitFor(theirs, backend_["http_url"])) << "the change stream never came back";
  EXPECT_EQ(root_.Daemons(), daemons);
}

// A store file of an early daemon, in place before the daemon first opens the
// workspace: the first request migrates it and serves its rows, and the
// migrated file takes new writes.
TEST_F(EndToEndTest, OldStoreFileIsMigratedOnFirstRequest) {
  const std::string created = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4e81";
  std::filesystem::create_directories(std::filesystem::path(StorePath()).parent_path());
  storetest::RawDb(StorePath()).Exec(storetest::FixtureSql("store_v0.sql"));
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());

  auto files = Search("file.1");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id(), "6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f");
  EXPECT_EQ(files[0].resource(), "R\xC3\xA9sum\xC3\xA9.txt");  // stored decomposed, served composed
  EXPECT_EQ(files[0].tags().at("k"), "v");
  EXPECT_EQ(files[0].props_data(), R"({"size":12})");
  EXPECT_EQ(files[0].synced_at(), 41);
  EXPECT_EQ(Search("folder.1").size(), 1u);

  // The document table was rebuilt with its created_at column as a number.
  grpc::ClientContext ctx;
  Meta(ctx);
  mirrend::GetDocumentsRequest get;
  get.set_workspace_id(ws_);
  get.set_repo_name("notes");
  get.add_document_ids("8c3f2e5a-4d1f-4b7c-8a9e-3f4d5c6e7a81");
  mirrend::GetDocumentsResponse docs;
  auto st = documents_->Get(&ctx, get, &docs);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(docs.documents_size(), 1u);
  EXPECT_EQ(docs.documents(0).content_data(), "{\"t\":\"\xC3\xB6\"}");
  EXPECT_EQ(docs.documents(0).created_at(), 1700000003);

  auto written = Update(Create(created, "file.1", "new.txt"));
  ASSERT_TRUE(written.ok()) << written.error_message();
  EXPECT_EQ(Search("file.1").size(), 2u);
  storetest::RawDb raw(StorePath());
  EXPECT_EQ(nlohmann::json::parse(raw.One("SELECT data FROM db_props WHERE name = 'db_info'"))["db_version"], 3);
}

// Files through the daemon's transfer streams and the backend's presigned
// storage: an upload reaches the backend byte for byte, a get serves it and a
// file the other user stored, and deletes remove them on both sides.
TEST_F(EndToEndTest, FilesAreUploadedReadBackAndDeleted) {
  const std::string mine = "scenes/main.bin", theirs = "textures/wood.bin";
  // Bytes of every value, NUL included, in no simple pattern.
  auto bytes = [](size_t n, uint32_t seed) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    return out;
  };
  const std::string my_bytes = bytes(3 << 20, 1), their_bytes = bytes(700001, 2);
  const std::string local = root_.path() + "/upload.bin";
  std::ofstream(local, std::ios::binary) << my_bytes;
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());

  auto put = VfsPut(mine, local);
  ASSERT_EQ(put.size(), 1u);
  ASSERT_EQ(put[0].status(), "ok") << put[0].detail();
  EXPECT_EQ(put[0].path().remote(), mine);
  EXPECT_TRUE(RemoteFile(mine) == my_bytes) << "the backend does not hold the uploaded bytes";

  TheyUpload(theirs, their_bytes);
  backend_.Control("http-requests/clear");
  auto got = VfsGet({mine, theirs});
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, std::string> copies;
  for (const auto& e : got) {
    ASSERT_EQ(e.status(), "ok") << e.path().remote() << ": " << e.detail();
    copies[e.path().remote()] = e.path().local();
  }
  EXPECT_TRUE(ReadFile(copies[mine]) == my_bytes);
  EXPECT_TRUE(ReadFile(copies[theirs]) == their_bytes);
  // The upload's copy was current: only the other user's file was fetched.
  EXPECT_EQ(StorageDownloads(), 1u);

  auto deleted = VfsDelete({mine, theirs});
  ASSERT_EQ(deleted.size(), 2u);
  for (const auto& e : deleted) EXPECT_EQ(e.status(), "ok") << e.path().remote() << ": " << e.detail();
  EXPECT_FALSE(RemoteFile(mine).has_value());
  EXPECT_FALSE(RemoteFile(theirs).has_value());
  for (const auto& [remote, copy] : copies) EXPECT_FALSE(std::filesystem::exists(copy)) << remote;
  // A deleted file is not served again from anything the daemon remembers.
  auto again = VfsGet({mine});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status(), "error");
  EXPECT_EQ(again[0].detail(), "rpc error: code = NotFound desc = file not found");
}

// ---- Sync under faults: nothing lost, nothing sent twice.

class SyncFaultTest : public EndToEndTest {
 protected:
  static constexpr char kUpdate[] = "/core.ObjectService/Update";

  grpc::Status PullObjects(bool incremental, bool clean) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::PullRemoteObjectsRequest req;
    req.set_workspace_id(ws_);
    req.set_incremental(incremental);
    req.set_clean(clean);
    mirrend::PullRemoteObjectsResponse resp;
    auto st = objects_->PullRemote(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }
  // `n` objects of `kind` made by the other user at the backend; their ids.
  std::vector<std::string> TheyCreate(int n, const std::string& kind) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; i += 1000) {
      objtest::Commands batch;
      for (int j = i; j < std::min(n, i + 1000); ++j) {
        ids.push_back(srvc::records::UUID::New().String());
        srvc::pb::PackInto(Create(ids.back(), kind, kind + "/" + std::to_string(j)), batch.Add());
      }
      TheyApplyAll(batch);
    }
    return ids;
  }
  // One planned fault of the stand-in.
  void Plan(const nlohmann::json& fault) {
    auto r = backend_.Control("faults/plan", fault.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Calls of `method` the backend logged over `transport`.
  size_t CallsOver(const std::string& method, const std::string& transport) const {
    size_t n = 0;
    for (const auto& c : backend_.Calls(method)) n += c["transport"] == transport;
    return n;
  }
  // One value the daemon's store file answers, read beside the daemon.
  std::string StoreValue(const std::string& sql) const { return storetest::RawDb(StorePath()).One(sql); }
  int64_t StoreRows(const std::string& kind) const {
    return std::stoll(StoreValue("SELECT count(*) FROM local_objects WHERE kind = '" + kind + "'"));
  }
  std::string Watermark() const { return StoreValue("SELECT ifnull(MAX(synced_at), 0) FROM local_objects"); }
  // Files beside the store that hold a store given up as unreadable.
  size_t MovedAside() const {
    const auto file = std::filesystem::path(StorePath());
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
      n += e.path().filename().string().rfind(file.filename().string() + ".unreadable-", 0) == 0;
    }
    return n;
  }
};

// A WebSocket search stream that breaks off without its closing frame is no
// complete answer: a clean pull does not empty the store on it, but falls
// back to the unary search and keeps every object.
TEST_F(SyncFaultTest, ADroppedSearchStreamIsNoCompleteAnswer) {
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  struct Case {
    const char* name;
    int objects;
    int ws_after;  // frames (of 100 objects) sent before the drop
  };
  const Case cases[] = {{"dropped before the first item", 2000, 0}, {"dropped after 200 of 5000 items", 5000, 2}};
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TheyCreate(c.objects - made, "e2e-drop");
    made = c.objects;
    ASSERT_TRUE(PullObjects(false, true).ok());
    ASSERT_EQ(Search("e2e-drop").size(), static_cast<size_t>(c.objects));

    ASSERT_EQ(backend_.Control("grpc/stop").status, 200);
    Plan({{"transport", "ws"},
          {"method", "/core.ObjectService/SearchStream"},
          {"ws_after", c.ws_after},
          {"ws_close_code", 1006},
          {"times", 1}});
    backend_.Control("calls/clear");
    auto pulled = PullObjects(false, true);
    ASSERT_EQ(backend_.Control("grpc/start").status, 200);
    ASSERT_TRUE(pulled.ok()) << pulled.error_message();
    EXPECT_EQ(Search("e2e-drop").size(), static_cast<size_t>(c.objects));
    EXPECT_EQ(CallsOver("/core.ObjectService/SearchStream", "ws"), 1u);
    EXPECT_EQ(CallsOver("/core.ObjectService/Search", "rest"), 1u);
  }
}

// Two pushes of one workspace at once: the second waits for the first and
// finds nothing left, so each offline change reaches the backend once.
TEST_F(SyncFaultTest, TwoPushesAtOnceSendEachChangeOnce) {
  constexpr int kChanges = 200;
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(SetOffline(true).ok());
  objtest::Commands creates;
  std::vector<std::string> ids;
  for (int i = 0; i < kChanges; ++i) {
    ids.push_back(srvc::records::UUID::New().String());
    srvc::pb::PackInto(Create(ids.back(), "e2e-twice", "t" + std::to_string(i)), creates.Add());
  }
  ASSERT_TRUE(UpdateAll(creates).ok());
  ASSERT_TRUE(SetOffline(false).ok());
  // The backend holds the answer of the first push's first create: that push
  // is then certainly in the middle while the second one comes in.
  Plan({{"transport", "grpc"}, {"method", kUpdate}, {"match", ids[0]}, {"hold", true}});
  const std::string kPush = "/mirrend.ObjectService/PushOffline";

  grpc::Status first, second;
  std::atomic<bool> first_ended{false}, second_ended{false};
  std::thread a([&] {
    first = PushOffline();
    first_ended = true;
  });
  // Each wait ends on its event, or on the push's end without it; the cap
  // only ends a hang.
  Eventually([&] { return first_ended || Held(kUpdate) == 1; }, 600s);
  const bool first_held = Held(kUpdate) == 1;
  std::thread b([&] {
    second = PushOffline();
    second_ended = true;
  });
  Eventually([&] { return second_ended || CallsTakenIn(kPush) == 2; }, 600s);
  const bool overlapped = CallsTakenIn(kPush) == 2 && Held(kUpdate) == 1 && !first_ended;
  ASSERT_EQ(backend_.Control("faults/release").status, 200);
  a.join();
  b.join();
  ASSERT_TRUE(first_held) << "the first push never reached its first create: " << first.error_message();
  ASSERT_TRUE(overlapped) << "the second push did not come in while the first was held: " << second.error_message();
  ASSERT_TRUE(first.ok()) << first.error_message();
  ASSERT_TRUE(second.ok()) << second.error_message();

  std::map<std::string, int> sent;
  for (const auto& call : OurUpdateCalls()) {
    EXPECT_EQ(call["code"], 0) << call.dump();
    for (const auto& change : ChangesOf(call)) ++sent[change];
  }
  EXPECT_EQ(sent.size(), static_cast<size_t>(kChanges));
  for (const auto& id : ids) EXPECT_EQ(sent["CreateObjectCommand " + id], 1) << id;
  EXPECT_EQ(StoreValue("SELECT count(*) FROM local_objects WHERE offline_flags != 0"), "0");
}

// An online edit made while a push runs, to objects the push has not reached
// yet, is not overwritten by the offline value the push was about to send.
TEST_F(SyncFaultTest, APushNeverOverwritesANewerEdit) {
  constexpr int kObjects = 120, kEditedOnline = 5;
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  objtest::Commands creates;
  std::vector<std::string> ids;
  for (int i = 0; i < kObjects; ++i) {
    ids.push_back(srvc::records::UUID::New().String());
    srvc::pb::PackInto(Create(ids.back(), "e2e-newer", "n" + std::to_string(i)), creates.Add());
  }
  ASSERT_TRUE(UpdateAll(creates).ok());
  ASSERT_TRUE(SetOffline(true).ok());
  objtest::Commands edits;
  for (const auto& id : ids) srvc::pb::PackInto(SetProps(id, R"({"v":"offline"})"), edits.Add());
  ASSERT_TRUE(UpdateAll(edits).ok());
  ASSERT_TRUE(SetOffline(false).ok());
  ASSERT_EQ(backend_.Control("faults/latency", nlohmann::json{{"method", kUpdate}, {"ms", 40}}.dump()).status, 200);
  const size_t before = OurUpdates();

  grpc::Status pushed;
  std::thread pusher([&] { pushed = PushOffline(); });
  // The push replays rows in the order they were written: the last ones are
  // seconds away once it has sent ten.
  const bool started = Eventually([&] { return OurUpdates() >= before + 10; });
  std::vector<std::string> edited(ids.end() - kEditedOnline, ids.end());
  for (const auto& id : edited) {
    std::optional<int64_t> marks;  // read between the daemon's writes
    Eventually([&] { return (marks = StoredMarks(id)).has_value(); }, 5s);
    EXPECT_EQ(marks, 16) << "the push reached " << id << " first";
    auto online = Update(SetProps(id, R"({"v":"online"})"));
    EXPECT_TRUE(online.ok()) << online.error_message();
  }
  pusher.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();

  auto remote = Remotes(ids);
  std::map<std::string, std::string> stored;
  for (const auto& o : Search("e2e-newer")) stored[o.id()] = o.props_data();
  for (const auto& id : ids) {
    const bool newer = std::find(edited.begin(), edited.end(), id) != edited.end();
    const std::string want = newer ? R"({"v":"online"})" : R"({"v":"offline"})";
    EXPECT_EQ(remote[id].props_data(), want) << id;
    EXPECT_EQ(stored[id], want) << id;
  }
  // The offline value of an object edited online never went out.
  std::map<std::string, int> sent;
  for (const auto& call : OurUpdateCalls()) {
    for (const auto& change : ChangesOf(call)) ++sent[change];
  }
  for (const auto& id : edited) EXPECT_EQ(sent["SetObjectPropsCommand " + id], 1) << id;
}

// A pull on a full disk: it answers the failure, keeps nothing of what it
// received and moves no watermark; once there is room the next incremental
// pull brings every object. The stores live on a small tmpfs of their own.
TEST_F(SyncFaultTest, APullOnAFullDiskKeepsNothingAndMovesNoWatermark) {
  const std::string dir = std::filesystem::path(StorePath()).parent_path().string();
  std::filesystem::create_directories(dir);
  if (geteuid() != 0) QV_SKIP_PRIVILEGED("needs root to mount a small file system of its own");
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) QV_SKIP_PRIVILEGED(srvc::base::MountRefused(errno));
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  TheyCreate(2000, "e2e-full");
  ASSERT_TRUE(Pull(false).ok());
  ASSERT_EQ(StoreRows("e2e-full"), 2000);
  const std::string mark = Watermark();

  // 100 more, whose ids land all over the store's index: the pull's journal
  // outgrows the 64 KiB left free, SQLite rolls the transaction back, and the
  // room the journal gave back would take single rows.
  TheyCreate(100, "e2e-full");
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
  const std::string filler = dir + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(fs.f_bavail * fs.f_frsize - 64 * 1024, '\0');
  }
  const auto daemons = root_.Daemons();
  auto pulled = Pull(true);
  EXPECT_FALSE(pulled.ok()) << "a pull that could not store answered success";
  // The store's failure, answered by the daemon that is still serving (a
  // daemon that died would answer UNAVAILABLE).
  EXPECT_EQ(pulled.error_code(), grpc::StatusCode::INTERNAL) << pulled.error_message();
  EXPECT_EQ(root_.Daemons(), daemons) << "the daemon did not survive the full disk";
  std::filesystem::remove(filler);
  EXPECT_EQ(StoreRows("e2e-full"), 2000) << "a failed pull kept rows";
  EXPECT_EQ(Watermark(), mark) << "a failed pull moved the watermark";

  auto again = Pull(true);
  ASSERT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(StoreRows("e2e-full"), 2100);
}

// A create that reached the backend although its answer did not come back
// is done the next time it is sent: the backend answers "already exists",
// the daemon takes the backend's copy and clears the change, over REST and
// over gRPC alike; a later offline edit the copy lacks still goes out.
TEST_F(SyncFaultTest, AReplayedCreateTheBackendHoldsIsDone) {
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  // Over gRPC (first: once gRPC has failed, the daemon keeps to REST): the
  // backend holds two offline creates already, one of them without the tag
  // change made offline after the create.
  const std::string same = srvc::records::UUID::New().String(), older = srvc::records::UUID::New().String();
  ASSERT_TRUE(SetOffline(true).ok());
  ASSERT_TRUE(Update(Create(same, "e2e-again", "same"), SetTags(same, {{"n", "s"}}),
                     Create(older, "e2e-again", "older"), SetTags(older, {{"n", "mine"}}))
                  .ok());
  ASSERT_TRUE(SetOffline(false).ok());
  TheyApply(objtest::Create(objtest::Obj(same, "e2e-again", "same", {{"n", "s"}})),
            objtest::Create(objtest::Obj(older, "e2e-again", "older", {{"n", "theirs"}})));
  ASSERT_TRUE(PushOffline().ok());
  EXPECT_EQ(StoredMarks(same), 0);
  EXPECT_EQ(StoredMarks(older), 0);
  EXPECT_EQ(Remote(older)->tags().at("n"), "mine");
  EXPECT_EQ(CallsOver(kUpdate, "grpc"), OurUpdates() + 1) << "the pushes went another way";

  // Over REST: 40 offline creates, each with a tag change in the same batch;
  // three of them are applied by the backend but answered 503.
  ASSERT_EQ(backend_.Control("grpc/stop").status, 200);
  ASSERT_TRUE(SetOffline(true).ok());
  objtest::Commands batch;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(srvc::records::UUID::New().String());
    srvc::pb::PackInto(Create(ids.back(), "e2e-again", "a" + std::to_string(i)), batch.Add());
    srvc::pb::PackInto(SetTags(ids.back(), {{"n", std::to_string(i)}}), batch.Add());
  }
  ASSERT_TRUE(UpdateAll(batch).ok());
  ASSERT_TRUE(SetOffline(false).ok());
  Plan({{"transport", "rest"}, {"method", kUpdate}, {"http_status", 503}, {"body", "busy"}, {"times", 3}});
  backend_.Control("calls/clear");
  ASSERT_TRUE(PushOffline().ok());
  EXPECT_EQ(StoreValue("SELECT count(*) FROM local_objects WHERE offline_flags != 0"), "3");
  ASSERT_TRUE(PushOffline().ok());
  EXPECT_EQ(StoreValue("SELECT count(*) FROM local_objects WHERE offline_flags != 0"), "0");
  const size_t after = OurUpdates();
  ASSERT_TRUE(PushOffline().ok());
  EXPECT_EQ(OurUpdates(), after) << "a done create was sent again";
  size_t refused = 0;
  for (const auto& call : OurUpdateCalls()) {
    EXPECT_EQ(call["transport"], "rest");
    refused += call["code"] == static_cast<int>(grpc::StatusCode::ALREADY_EXISTS);
  }
  EXPECT_EQ(refused, 3u);

  // A create whose REST answer is lost after the backend applied it: the
  // client's retry is refused as "already exists", and the write is done.
  const std::string lost = srvc::records::UUID::New().String();
  Plan({{"transport", "rest"}, {"method", kUpdate}, {"reset", true}, {"times", 1}});
  auto written = Update(Create(lost, "e2e-again", "lost"));
  EXPECT_TRUE(written.ok()) << written.error_message();
  ASSERT_EQ(backend_.Control("grpc/start").status, 200);

  // Every object is on the backend once, and the store holds the backend's copies.
  ids.insert(ids.end(), {lost, same, older});
  auto remote = Remotes(ids);
  std::map<std::string, core::Object> stored;
  for (const auto& o : Search("e2e-again")) stored[o.id()] = o;
  ASSERT_EQ(stored.size(), ids.size());
  for (const auto& id : ids) {
    ASSERT_EQ(remote.count(id), 1u) << id;
    EXPECT_EQ(stored[id].revision(), remote[id].revision()) << id;
    using Tags = std::map<std::string, std::string>;
    EXPECT_EQ(Tags(stored[id].tags().begin(), stored[id].tags().end()),
              Tags(remote[id].tags().begin(), remote[id].tags().end()))
        << id;
  }
}

// A store file that is no whole store any more while the daemon runs is
// moved aside (or, emptied, made anew), and a pull restores the workspace.
TEST_F(SyncFaultTest, AnUnreadableStoreFileDoesNotTakeItsWorkspaceDown) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    size_t moved_aside;  // files moved aside so far
  };
  const Case cases[] = {
      {"first 4 KiB overwritten",
       [](const std::string& f) {
         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(4096, '\xA5');
       },
       1},
      {"cut short", [](const std::string& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2); },
       2},
      {"emptied", [](const std::string& f) { std::filesystem::resize_file(f, 0); }, 2},
  };
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  TheyCreate(300, "e2e-broken");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PullObjects(false, true).ok());
    ASSERT_EQ(Search("e2e-broken").size(), 300u);
    c.damage(StorePath());
    EXPECT_TRUE(Search("e2e-broken").empty());
    auto pulled = PullObjects(false, true);
    ASSERT_TRUE(pulled.ok()) << pulled.error_message();
    EXPECT_EQ(Search("e2e-broken").size(), 300u);
    EXPECT_EQ(MovedAside(), c.moved_aside);
  }
}

// ---- A push of each record kind under the faults that cut it short.

// One record kind as the push fault table drives it.
struct RecordKind {
  const char* name;
  const char* table;   // the store's table of the kind
  const char* method;  // the backend call a push makes for one created record
};

void PrintTo(const RecordKind& kind, std::ostream* os) { *os << kind.name; }

const RecordKind kRecordKinds[] = {
    {"objects", "local_objects", "/core.ObjectService/Update"},
    {"documents", "local_documents", "/core.DocumentService/Update"},
    {"events", "local_events", "/core.EventService/Create"},
};

// The faults: the daemon killed while the backend holds the answer of a
// create it applied; that answer lost on the way (a REST connection reset
// after the backend applied it); the token expiring while the backend holds
// that answer. Each runs on records the push has not sent yet, and ends
// with every record on the backend once and nothing left pending.
class PushFaultTest : public SyncFaultTest, public ::testing::WithParamInterface<RecordKind> {
 protected:
  static constexpr int kRecords = 30;
  static constexpr char kRepo[] = "e2e-notes";
  static constexpr char kSubject[] = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4ea0";
  static constexpr char kSource[] = "0b6f6c36-8a55-4d3e-9b1e-6f1a2c3d4ea1";

  const RecordKind& kind() const { return GetParam(); }

  // Creates the record `id` through the daemon, as a client writes it.
  grpc::Status CreateRecord(const std::string& id) {
    const std::string name = kind().name;
    if (name == "objects") return Update(Create(id, "e2e-kinds", "r-" + id));
    grpc::ClientContext ctx;
    Meta(ctx);
    if (name == "documents") {
      core::CreateDocumentCommand create;
      create.mutable_document()->set_id(id);
      create.mutable_document()->set_object_id(document_object_);
      create.mutable_document()->set_content_data(R"({"id":")" + id + R"("})");
      mirrend::UpdateDocumentsRequest req;
      req.set_workspace_id(ws_);
      req.set_repo_name(kRepo);
      srvc::pb::PackInto(create, req.add_commands());
      mirrend::UpdateDocumentsResponse resp;
      return mirrend::DocumentService::NewStub(channel_)->Update(&ctx, req, &resp);
    }
    mirrend::CreateEventsRequest req;
    req.set_workspace_id(ws_);
    auto* event = req.add_events();
    event->set_id(id);
    event->set_subject_id(kSubject);
    event->set_source_id(kSource);
    event->set_kind("e2e-kinds");
    event->set_action("add");
    event->set_created_at(1700000000);
    mirrend::CreateEventsResponse resp;
    return mirrend::EventService::NewStub(channel_)->Create(&ctx, req, &resp);
  }

  // Pushes the kind's offline changes.
  grpc::Status PushKind() {
    const std::string name = kind().name;
    if (name == "objects") return PushOffline();
    grpc::ClientContext ctx;
    Meta(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + 600s);  // only against a hang
    grpc::Status st;
    bool result = false;
    if (name == "documents") {
      mirrend::PushOfflineDocumentsRequest req;
      req.set_workspace_id(ws_);
      mirrend::PushOfflineDocumentsResponse resp;
      st = mirrend::DocumentService::NewStub(channel_)->PushOffline(&ctx, req, &resp);
      result = resp.result();
    } else {
      mirrend::PushOfflineEventsRequest req;
      req.set_workspace_id(ws_);
      mirrend::PushOfflineEventsResponse resp;
      st = mirrend::EventService::NewStub(channel_)->PushOffline(&ctx, req, &resp);
      result = resp.result();
    }
    if (st.ok() && !result) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }

  // The ids of `ids` whose records the backend holds, read with our token.
  std::set<std::string> OnBackend(const std::vector<std::string>& ids, const std::string& token) const {
    auto channel = standin::backend::testing::Dial(backend_["grpc"]);
    std::set<std::string> found;
    const std::string name = kind().name;
    grpc::Status st;
    if (name == "objects") {
      core::GetObjectsRequest req;
      req.set_workspace_id(ws_);
      for (const auto& id : ids) req.add_object_ids(id);
      core::GetObjectsResponse resp;
      st = core::ObjectService::NewStub(channel)->Get(standin::backend::testing::Ctx(token).get(), req, &resp);
      for (const auto& o : resp.objects()) {
        if (!o.deleted()) found.insert(o.id());
      }
    } else if (name == "documents") {
      core::GetDocumentsRequest req;
      req.set_workspace_id(ws_);
      req.set_repo_name(kRepo);
      for (const auto& id : ids) req.add_document_ids(id);
      core::GetDocumentsResponse resp;
      st = core::DocumentService::NewStub(channel)->Get(standin::backend::testing::Ctx(token).get(), req, &resp);
      for (const auto& d : resp.documents()) {
        if (!d.deleted()) found.insert(d.id());
      }
    } else {
      core::SearchEventsRequest req;
      req.set_workspace_id(ws_);
      req.set_subject_id(kSubject);
      core::SearchEventsResponse resp;
      st = core::EventService::NewStub(channel)->Search(standin::backend::testing::Ctx(token).get(), req, &resp);
      for (const auto& e : resp.events()) {
        if (std::find(ids.begin(), ids.end(), e.id()) != ids.end()) found.insert(e.id());
      }
    }
    EXPECT_TRUE(st.ok()) << st.error_message();
    return found;
  }

  // The ids of the records one logged backend call creates.
  static std::vector<std::string> CreatedBy(const nlohmann::json& call) {
    std::vector<std::string> ids;
    const auto& req = call["request"];
    if (!req.is_object()) return ids;
    if (req.contains("events")) {
      for (const auto& e : req["events"]) ids.push_back(e.value("id", ""));
    }
    if (req.contains("commands")) {
      for (const auto& cmd : req["commands"]) {
        const std::string type = cmd.value("@type", "");
        if (type.ends_with(".CreateObjectCommand")) ids.push_back(cmd["object"].value("id", ""));
        if (type.ends_with(".CreateDocumentCommand")) ids.push_back(cmd["document"].value("id", ""));
      }
    }
    return ids;
  }

  // Rows of the kind's table still waiting for a push.
  int64_t Pending() const {
    return std::stoll(StoreValue(std::string("SELECT count(*) FROM ") + kind().table + " WHERE offline_flags != 0"));
  }
  // The marks of one row; -1 without the row.
  int64_t MarksOf(const std::string& id) const {
    const std::string v =
        StoreValue(std::string("SELECT offline_flags FROM ") + kind().table + " WHERE id = '" + id + "'");
    return v == "<none>" ? -1 : std::stoll(v);
  }

  // `n` records created offline, in the order written; the calls the backend
  // logged so far are cleared.
  std::vector<std::string> CreatedOffline(int n) {
    std::vector<std::string> ids;
    EXPECT_TRUE(SetOffline(true).ok());
    for (int i = 0; i < n; ++i) {
      ids.push_back(srvc::records::UUID::New().String());
      auto written = CreateRecord(ids.back());
      EXPECT_TRUE(written.ok()) << written.error_message();
    }
    EXPECT_TRUE(SetOffline(false).ok());
    EXPECT_EQ(Pending(), n);
    EXPECT_EQ(backend_.Control("calls/clear").status, 200);
    return ids;
  }

  // Starts a push on a thread of its own and waits until the backend holds
  // the answer of its create of `caught` (true), or the push ended without
  // it (false); the cap only ends a hang.
  bool PushUntilHeld(const std::string& caught, std::thread* pusher, grpc::Status* result, std::atomic<bool>* ended) {
    Plan({{"transport", "grpc"}, {"method", kind().method}, {"match", caught}, {"hold", true}});
    *pusher = std::thread([this, result, ended] {
      *result = PushKind();
      *ended = true;
    });
    Eventually([&] { return *ended || Held(kind().method) == 1; }, 600s);
    return Held(kind().method) == 1;
  }

  // How often each of `ids` went out in a create the backend served with
  // one of `tokens` (refusals of the token not counted), and the ids in the
  // order of their first create.
  std::pair<std::map<std::string, int>, std::vector<std::string>> Sent(const std::vector<std::string>& tokens = {}) {
    std::map<std::string, int> sent;
    std::vector<std::string> order;
    for (const auto& call : OurCalls(kind().method, tokens)) {
      if (call["code"] == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) continue;
      for (const auto& id : CreatedBy(call)) {
        if (sent[id]++ == 0) order.push_back(id);
      }
    }
    return {sent, order};
  }

  void SetUp() override {
    SyncFaultTest::SetUp();
    ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
    // The object the documents belong to.
    document_object_ = srvc::records::UUID::New().String();
    ASSERT_TRUE(Update(Create(document_object_, "e2e-kinds", "documents")).ok());
  }

  std::string document_object_;
};

TEST_P(PushFaultTest, KilledInTheMiddleOfAPush) {
  const auto ids = CreatedOffline(kRecords);
  const std::string caught = ids[kRecords / 2];
  const auto daemons = root_.Daemons();
  ASSERT_EQ(daemons.size(), 1u);
  std::thread pusher;
  grpc::Status first;
  std::atomic<bool> ended{false};
  const bool held = PushUntilHeld(caught, &pusher, &first, &ended);
  const int64_t marks_when_killed = MarksOf(caught);
  kill(daemons[0], SIGKILL);
  pusher.join();
  ASSERT_EQ(backend_.Control("faults/release").status, 200);
  ASSERT_TRUE(held) << "the push never reached the create of " << caught << ": " << first.error_message();
  EXPECT_NE(marks_when_killed, 0) << "the daemon had recorded the create before it was killed";
  EXPECT_FALSE(first.ok()) << "the killed push answered success";
  ASSERT_TRUE(root_.WaitNoDaemon());

  StartDaemon();
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_TRUE(SetOffline(false).ok());
  auto pushed = PushKind();
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  const size_t calls = OurCalls(kind().method).size();
  ASSERT_TRUE(PushKind().ok());
  EXPECT_EQ(OurCalls(kind().method).size(), calls) << "a change was still pending after the push";

  // Each create went out once, in the order written; the one caught in
  // flight twice, the second time refused as one of a record that exists.
  auto [sent, order] = Sent();
  EXPECT_EQ(order, ids) << "the push did not replay the rows in the order they were written";
  for (const auto& id : ids) EXPECT_EQ(sent[id], id == caught ? 2 : 1) << id;
  const auto last = OurCalls(kind().method);
  size_t refused = 0;
  for (const auto& call : last) refused += call["code"] == static_cast<int>(grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(OnBackend(ids, backend_["user_token"]).size(), ids.size());
  EXPECT_EQ(Pending(), 0);
}

TEST_P(PushFaultTest, ACreateWhoseAnswerIsLost) {
  // Over REST, where a connection reset after the backend applied the
  // create loses its answer.
  ASSERT_EQ(backend_.Control("grpc/stop").status, 200);
  const auto ids = CreatedOffline(kRecords);
  const std::string caught = ids[kRecords / 2];
  Plan({{"transport", "rest"}, {"method", kind().method}, {"match", caught}, {"reset", true}, {"times", 1}});
  // The first push may leave the create whose answer it lost for the next.
  auto pushed = PushKind();
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  if (Pending() != 0) {
    pushed = PushKind();
    ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  }
  EXPECT_EQ(Pending(), 0);
  const size_t calls = OurCalls(kind().method).size();
  ASSERT_TRUE(PushKind().ok());
  EXPECT_EQ(OurCalls(kind().method).size(), calls) << "a change was still pending after the pushes";
  ASSERT_EQ(backend_.Control("grpc/start").status, 200);

  // Each create went out once, in the order written; the one whose answer
  // was lost twice: applied, then refused as one of a record that exists.
  auto [sent, order] = Sent();
  EXPECT_EQ(order, ids);
  for (const auto& id : ids) EXPECT_EQ(sent[id], id == caught ? 2 : 1) << id;
  std::vector<int> codes;
  for (const auto& call : OurCalls(kind().method)) {
    EXPECT_EQ(call["transport"], "rest") << call.dump();
    const auto created = CreatedBy(call);
    if (std::find(created.begin(), created.end(), caught) != created.end()) codes.push_back(call["code"]);
  }
  EXPECT_EQ(codes, (std::vector<int>{0, static_cast<int>(grpc::StatusCode::ALREADY_EXISTS)}));
  EXPECT_EQ(OnBackend(ids, backend_["user_token"]).size(), ids.size());
}

TEST_P(PushFaultTest, ATokenThatExpiresInTheMiddleOfAPush) {
  const auto ids = CreatedOffline(kRecords);
  const std::string caught = ids[kRecords / 2];
  std::thread pusher;
  grpc::Status first;
  std::atomic<bool> ended{false};
  const bool held = PushUntilHeld(caught, &pusher, &first, &ended);
  auto expired = backend_.Control("tokens/expire", nlohmann::json{{"token", backend_["user_token"]}}.dump());
  ASSERT_EQ(backend_.Control("faults/release").status, 200);
  pusher.join();
  ASSERT_TRUE(held) << "the push never reached the create of " << caught << ": " << first.error_message();
  ASSERT_EQ(expired.status, 200) << expired.body;
  // What went out before the token expired is done; the rest is kept.
  const auto at = std::find(ids.begin(), ids.end(), caught) - ids.begin();
  for (long i = 0; i < kRecords; ++i) {
    EXPECT_EQ(MarksOf(ids[i]) != 0, i > at) << "record " << i << " of " << kRecords;
  }

  const std::string renewed = "tok_e2e_renewed";
  ASSERT_EQ(
      backend_.Control("tokens", nlohmann::json{{"user_id", backend_["user_id"]}, {"token", renewed}}.dump()).status,
      200);
  ASSERT_TRUE(HandOverToken(renewed).ok());
  auto pushed = PushKind();
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  EXPECT_EQ(Pending(), 0);

  // Each create was served once, in the order written.
  auto [sent, order] = Sent({backend_["user_token"], renewed});
  EXPECT_EQ(order, ids);
  for (const auto& id : ids) EXPECT_EQ(sent[id], 1) << id;
  EXPECT_EQ(OnBackend(ids, renewed).size(), ids.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PushFaultTest, ::testing::ValuesIn(kRecordKinds),
                         [](const ::testing::TestParamInfo<RecordKind>& info) { return std::string(info.param.name); });

// ---- Sync under combined faults: nothing a user did is lost, nothing is
// made twice, no call outlives its caller, a push gets its turn.

class CombinedFaultTest : public SyncFaultTest {
 protected:
  static constexpr char kNotes[] = "notes";  // the repository of these tests' documents
  static constexpr char kDocUpdate[] = "/core.DocumentService/Update";
  static constexpr char kEventCreate[] = "/core.EventService/Create";

  // The object batch written through the daemon by a client that gives up
  // after `deadline`.
  grpc::Status UpdateWithin(const objtest::Commands& commands, std::chrono::milliseconds deadline) {
    grpc::ClientContext ctx;
    Meta(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    mirrend::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    *req.mutable_commands() = commands;
    mirrend::UpdateObjectsResponse resp;
    return objects_->Update(&ctx, req, &resp);
  }
  // A document batch of the repository, written through the daemon.
  grpc::Status UpdateDocs(const objtest::Commands& commands, std::chrono::milliseconds deadline = 60s) {
    grpc::ClientContext ctx;
    Meta(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    mirrend::UpdateDocumentsRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name(kNotes);
    *req.mutable_commands() = commands;
    mirrend::UpdateDocumentsResponse resp;
    return documents_->Update(&ctx, req, &resp);
  }
  grpc::Status PushDocs() {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::PushOfflineDocumentsRequest req;
    req.set_workspace_id(ws_);
    mirrend::PushOfflineDocumentsResponse resp;
    auto st = documents_->PushOffline(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }
  grpc::Status PullDocs(bool clean) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::PullRemoteDocumentsRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name(kNotes);
    req.set_incremental(!clean);
    req.set_clean(clean);
    mirrend::PullRemoteDocumentsResponse resp;
    auto st = documents_->PullRemote(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }
  grpc::Status CreateEvent(const core::Event& event) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::CreateEventsRequest req;
    req.set_workspace_id(ws_);
    *req.add_events() = event;
    mirrend::CreateEventsResponse resp;
    return mirrend::EventService::NewStub(channel_)->Create(&ctx, req, &resp);
  }
  grpc::Status PullEvents(bool clean) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::PullRemoteEventsRequest req;
    req.set_workspace_id(ws_);
    req.set_sync_all(clean);
    mirrend::PullRemoteEventsResponse resp;
    auto st = mirrend::EventService::NewStub(channel_)->PullRemote(&ctx, req, &resp);
    if (st.ok() && !resp.result()) return grpc::Status(grpc::StatusCode::UNKNOWN, "result false");
    return st;
  }

  // One call of the other user straight at the backend, over gRPC; its
  // reply (a failure fails the test).
  template <class Service, class Req, class Resp>
  Resp TheyCall(grpc::Status (Service::Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    auto stub = Service::NewStub(standin::backend::testing::Dial(backend_["grpc"]));
    Resp resp;
    auto st = ((*stub).*method)(standin::backend::testing::Ctx(backend_["other_user_token"]).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  // The other user's document batch and event.
  void TheyApplyDocs(const objtest::Commands& commands) {
    core::UpdateDocumentsRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name(kNotes);
    *req.mutable_commands() = commands;
    TheyCall<core::DocumentService>(&core::DocumentService::Stub::Update, req);
  }
  void TheyCreateEvent(const core::Event& event) {
    core::CreateEventsRequest req;
    req.set_workspace_id(ws_);
    *req.add_events() = event;
    TheyCall<core::EventService>(&core::EventService::Stub::Create, req);
  }

  // The backend's copy of a document of the repository (deleted ones too).
  std::optional<core::Document> RemoteDoc(const std::string& id) {
    core::GetDocumentsRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name(kNotes);
    req.add_document_ids(id);
    auto resp = TheyCall<core::DocumentService>(&core::DocumentService::Stub::Get, req);
    if (resp.documents_size() != 1) return std::nullopt;
    return resp.documents(0);
  }
  // Live records at the backend: objects of a kind, documents of an object,
  // events of a subject.
  size_t RemoteObjectsOfKind(const std::string& kind) {
    core::SearchObjectsRequest req;
    req.set_workspace_id(ws_);
    req.add_kinds(kind);
    auto resp = TheyCall<core::ObjectService>(&core::ObjectService::Stub::Search, req);
    return std::count_if(resp.objects().begin(), resp.objects().end(), [](const auto& o) { return !o.deleted(); });
  }
  size_t RemoteDocsOf(const std::string& object_id) {
    core::SearchDocumentsRequest req;
    req.set_workspace_id(ws_);
    req.set_repo_name(kNotes);
    req.set_object_id(object_id);
    auto resp = TheyCall<core::DocumentService>(&core::DocumentService::Stub::Search, req);
    return std::count_if(resp.documents().begin(), resp.documents().end(), [](const auto& d) { return !d.deleted(); });
  }
  size_t RemoteEventsOf(const std::string& subject) {
    core::SearchEventsRequest req;
    req.set_workspace_id(ws_);
    req.set_subject_id(subject);
    return TheyCall<core::EventService>(&core::EventService::Stub::Search, req).events_size();
  }

  // A round trip to the daemon on the tests' connection.
  bool DaemonAnswers() {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::GetOfflineModeResponse resp;
    return system_->GetOfflineMode(&ctx, mirrend::GetOfflineModeRequest(), &resp).ok();
  }

  // How many answers of a gRPC method the backend holds back now.
  int Held(const std::string& method) const {
    auto r = HttpDo("GET", backend_["http_url"] + "/_standin/faults?transport=grpc&method=" + method);
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("held") ? body["held"].get<int>() : -1;
  }
  // The logged calls of `method` whose request names `id`, as JSON text
  // (empty when there is none).
  std::string CallsNaming(const std::string& method, const std::string& id) const {
    std::string out;
    for (const auto& c : backend_.Calls(method)) {
      if (c["request"].dump().find(id) != std::string::npos) out += c.dump() + "\n";
    }
    return out;
  }
  // A value of one row of the daemon's store file ("<none>" without the row).
  std::string Stored(const std::string& table, const std::string& column, const std::string& id) const {
    return StoreValue("SELECT " + column + " FROM " + table + " WHERE id = '" + id + "'");
  }
  // Rows of the daemon's store file where `column` is `value`.
  int64_t StoredWhere(const std::string& table, const std::string& column, const std::string& value) const {
    return std::stoll(StoreValue("SELECT count(*) FROM " + table + " WHERE " + column + " = '" + value + "'"));
  }

  static core::CreateDocumentCommand NewDoc(const std::string& id, const std::string& object_id,
                                            const std::string& content) {
    return objtest::CreateDoc(objtest::Doc(id, object_id, content));
  }
  static core::Event NewEvent(const std::string& id, const std::string& subject) {
    core::Event e;
    e.set_id(id);
    e.set_subject_id(subject);
    e.set_source_id(srvc::records::UUID::New().String());
    e.set_kind("e2e");
    e.set_action("made");
    e.set_data(R"({"n":1})");
    return e;
  }
};

// A push killed while the backend holds the answer of an offline create it
// has applied; after a restart the user deletes or edits that record offline.
// The next push treats the record as one that may exist: the delete is sent,
// the edit goes out although the create's second answer is the backend's
// older copy, and a clean pull afterwards agrees.
TEST_F(CombinedFaultTest, AnOfflineDeleteOrEditAfterALostCreateAnswerReachesTheBackend) {
  struct Case {
    const char* name;
    bool documents;
    bool edit;  // else delete
  };
  const Case cases[] = {
      {"object, deleted", false, false},
      {"object, edited", false, true},
      {"document, deleted", true, false},
      {"document, edited", true, true},
  };
  const std::string owner = srvc::records::UUID::New().String();  // the documents' object
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = srvc::records::UUID::New().String();
    const std::string method = c.documents ? kDocUpdate : kUpdate;
    const std::string table = c.documents ? "local_documents" : "local_objects";
    const std::string column = c.documents ? "content" : "props";
    const std::string created = R"({"v":"created"})", edited = R"({"v":"edited"})";
    // Files are created exclusively, so that the backend answers a second
    // create with its copy instead of a refusal.
    auto create = [&] {
      return c.documents
                 ? UpdateDocs(objtest::Batch(NewDoc(id, owner, created)))
                 : Update(objtest::Create(objtest::Obj(id, "file.1", "lost/" + std::to_string(++n), {}, created)));
    };
    auto change = [&] {
      if (c.documents) {
        return UpdateDocs(c.edit ? objtest::Batch(SetContent(id, edited)) : objtest::Batch(DeleteDoc(id)));
      }
      return c.edit ? Update(SetProps(id, edited)) : Update(Delete(id));
    };
    auto push = [&] { return c.documents ? PushDocs() : PushOffline(); };
    auto pull = [&] { return c.documents ? PullDocs(true) : PullObjects(false, true); };
    auto remote = [&]() -> std::optional<std::pair<bool, std::string>> {  // deleted, value
      if (c.documents) {
        auto d = RemoteDoc(id);
        if (!d) return std::nullopt;
        return std::pair(d->deleted(), d->content_data());
      }
      auto o = Remote(id);
      if (!o) return std::nullopt;
      return std::pair(o->deleted(), o->props_data());
    };

    ASSERT_TRUE(SetOffline(true).ok());
    ASSERT_TRUE(create().ok());
    ASSERT_TRUE(SetOffline(false).ok());
    Plan({{"transport", "grpc"}, {"method", method}, {"match", id}, {"hold", true}, {"times", 1}});
    const auto daemons = root_.Daemons();
    ASSERT_EQ(daemons.size(), 1u);
    grpc::Status first;
    std::thread pusher([&] { first = push(); });
    const bool held = Eventually([&] { return Held(method) == 1; });
    kill(daemons[0], SIGKILL);
    pusher.join();
    ASSERT_EQ(backend_.Control("faults/release").status, 200);
    ASSERT_TRUE(held) << "the push never sent the create";
    ASSERT_TRUE(root_.WaitNoDaemon());
    ASSERT_TRUE(remote().has_value()) << "the backend did not apply the held create";

    StartDaemon();
    ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
    ASSERT_TRUE(SetOffline(true).ok());
    auto changed = change();
    ASSERT_TRUE(changed.ok()) << changed.error_message();
    ASSERT_TRUE(SetOffline(false).ok());
    auto pushed = push();
    ASSERT_TRUE(pushed.ok()) << pushed.error_message();

    auto after = remote();
    ASSERT_TRUE(after.has_value());
    if (c.edit) {
      EXPECT_FALSE(after->first);
      EXPECT_EQ(after->second, edited) << "the offline edit never reached the backend";
      EXPECT_EQ(Stored(table, column, id), edited);
      EXPECT_EQ(Stored(table, "offline_flags", id), "0");
    } else {
      EXPECT_TRUE(after->first) << "the offline delete never reached the backend";
      EXPECT_EQ(Stored(table, "offline_flags", id), "<none>");
    }
    ASSERT_TRUE(pull().ok());
    EXPECT_EQ(Stored(table, column, id), c.edit ? edited : "<none>") << "the pull disagrees with the push";
  }
}

// Online writes answered while a clean pull waits for the rest of its search
// keep what they wrote: an edit keeps its newer value, a created record
// stays and a deleted one does not come back.
TEST_F(CombinedFaultTest, ACleanPullKeepsOnlineWritesAnsweredDuringIt) {
  struct Case {
    const char* name;
    const char* search;  // the search of the pull, whose answer the backend holds back
    const char* table;
    const char* column;  // the value an edit changes (none for events)
    std::function<void(const std::string& edited, const std::string& deleted)> seed;  // at the backend
    std::function<grpc::Status()> pull;
    std::function<grpc::Status(const std::string& id, const std::string& value)> edit;  // null: no edits
    std::function<grpc::Status(const std::string& id)> create;
    std::function<grpc::Status(const std::string& id)> remove;  // null: no deletes
  };
  const std::string owner = srvc::records::UUID::New().String(), subject = srvc::records::UUID::New().String();
  const Case cases[] = {
      {"objects", "/core.ObjectService/SearchStream", "local_objects", "props",
       [&](const std::string& e, const std::string& d) {
         TheyApply(objtest::Create(objtest::Obj(e, "e2e-during", "e", {}, R"({"v":"old"})")),
                   objtest::Create(objtest::Obj(d, "e2e-during", "d")));
       },
       [&] { return PullObjects(false, true); },
       [&](const std::string& id, const std::string& v) { return Update(SetProps(id, v)); },
       [&](const std::string& id) { return Update(Create(id, "e2e-during", "n")); },
       [&](const std::string& id) { return Update(Delete(id)); }},
      {"documents", "/core.DocumentService/SearchStream", "local_documents", "content",
       [&](const std::string& e, const std::string& d) {
         TheyApplyDocs(objtest::Batch(NewDoc(e, owner, R"({"v":"old"})"), NewDoc(d, owner, R"({"v":"d"})")));
       },
       [&] { return PullDocs(true); },
       [&](const std::string& id, const std::string& v) { return UpdateDocs(objtest::Batch(SetContent(id, v))); },
       [&](const std::string& id) { return UpdateDocs(objtest::Batch(NewDoc(id, owner, R"({"v":"n"})"))); },
       [&](const std::string& id) { return UpdateDocs(objtest::Batch(DeleteDoc(id))); }},
      {"events", "/core.EventService/Search", "local_events", "data",
       [&](const std::string& e, const std::string&) { TheyCreateEvent(NewEvent(e, subject)); },
       [&] { return PullEvents(true); }, nullptr,
       [&](const std::string& id) { return CreateEvent(NewEvent(id, subject)); }, nullptr},
  };
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = srvc::records::UUID::New().String(), deleted = srvc::records::UUID::New().String(),
                      created = srvc::records::UUID::New().String();
    c.seed(edited, deleted);
    ASSERT_TRUE(c.pull().ok());
    ASSERT_NE(Stored(c.table, "id", edited), "<none>");

    Plan({{"transport", "grpc"}, {"method", c.search}, {"hold", true}, {"times", 1}});
    grpc::Status pulled;
    std::thread puller([&] { pulled = c.pull(); });
    ASSERT_TRUE(Eventually([&] { return Held(c.search) == 1; })) << "the pull never searched";
    // Answered while the pull has its search's answer but not its end.
    if (c.edit) {
      EXPECT_TRUE(c.edit(edited, R"({"v":"online"})").ok());
    }
    EXPECT_TRUE(c.create(created).ok());
    if (c.remove) {
      EXPECT_TRUE(c.remove(deleted).ok());
    }
    ASSERT_EQ(backend_.Control("faults/release").status, 200);
    puller.join();
    ASSERT_TRUE(pulled.ok()) << pulled.error_message();

    if (c.edit) {
      EXPECT_EQ(Stored(c.table, c.column, edited), R"({"v":"online"})") << "an online edit was undone";
    }
    EXPECT_NE(Stored(c.table, "id", created), "<none>") << "an online create was dropped";
    if (c.remove) {
      EXPECT_EQ(Stored(c.table, "id", deleted), "<none>") << "an online delete was undone";
    }
  }
}

// One create through the daemon makes one record, whatever the REST side
// does to it: connections reset after the backend applied the create (the
// client sends it again), or a 503 answered for a create that was applied.
// The call answers success, and the store holds the one record.
TEST_F(CombinedFaultTest, OneCreateIsOneRecordWhateverTheTransportDoes) {
  struct Kind {
    const char* name;
    const char* method;
    std::function<grpc::Status(const std::string& tag)> create;  // one create naming no id
    std::function<size_t(const std::string& tag)> remote;        // live records of the tag at the backend
    std::function<int64_t(const std::string& tag)> stored;       // rows of the tag in the store
  };
  const Kind kinds[] = {
      {"object", kUpdate, [&](const std::string& tag) { return Update(Create("", tag, "once")); },
       [&](const std::string& tag) { return RemoteObjectsOfKind(tag); },
       [&](const std::string& tag) { return StoredWhere("local_objects", "kind", tag); }},
      {"document", kDocUpdate,
       [&](const std::string& tag) { return UpdateDocs(objtest::Batch(NewDoc("", tag, R"({"v":"once"})"))); },
       [&](const std::string& tag) { return RemoteDocsOf(tag); },
       [&](const std::string& tag) { return StoredWhere("local_documents", "object_id", tag); }},
      {"event", kEventCreate, [&](const std::string& tag) { return CreateEvent(NewEvent("", tag)); },
       [&](const std::string& tag) { return RemoteEventsOf(tag); },
       [&](const std::string& tag) { return StoredWhere("local_events", "subject_id", tag); }},
  };
  struct Fault {
    const char* name;
    nlohmann::json plan;
  };
  const Fault faults[] = {
      {"reset once", {{"reset", true}, {"times", 1}}},
      {"reset at every attempt", {{"reset", true}, {"times", 3}}},
      {"503 after applying", {{"http_status", 503}, {"body", "busy"}, {"times", 1}}},
  };
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  ASSERT_EQ(backend_.Control("grpc/stop").status, 200);
  for (const auto& kind : kinds) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(kind.name) + ", " + fault.name);
      const std::string tag = kind.name == std::string("object") ? "e2e-once-" + srvc::records::UUID::New().String()
                                                                 : srvc::records::UUID::New().String();
      nlohmann::json plan = fault.plan;
      plan["transport"] = "rest";
      plan["method"] = kind.method;
      Plan(plan);
      auto made = kind.create(tag);
      ASSERT_EQ(backend_.Control("faults/clear").status, 200);
      ASSERT_EQ(backend_.Control("grpc/start").status, 200);
      EXPECT_TRUE(made.ok()) << "a create the backend applied answered " << made.error_message();
      EXPECT_EQ(kind.remote(tag), 1u) << "one create made another number of records";
      EXPECT_EQ(kind.stored(tag), 1);
      ASSERT_EQ(backend_.Control("grpc/stop").status, 200);
    }
  }
  ASSERT_EQ(backend_.Control("grpc/start").status, 200);
}

// While a push waits for a backend that does not answer, online writes of
// the workspace wait for it; a client that gives up at its deadline has its
// write not carried out, not even once the backend answers the push.
TEST_F(CombinedFaultTest, AWriteWhoseCallerGaveUpIsNotCarriedOut) {
  struct Case {
    const char* name;
    const char* method;
    std::function<void(const std::string& pending, const std::string& existing)> seed;  // synced
    std::function<grpc::Status(const std::string& id)> edit_offline;
    std::function<grpc::Status(const std::string& id, std::chrono::milliseconds deadline)> edit_online;
    std::function<grpc::Status(const std::string& id, std::chrono::milliseconds deadline)> create_online;
    std::function<grpc::Status()> push;
  };
  const std::string owner = srvc::records::UUID::New().String();
  const Case cases[] = {
      {"objects", kUpdate,
       [&](const std::string& p, const std::string& e) {
         ASSERT_TRUE(Update(Create(p, "e2e-gone", "p"), Create(e, "e2e-gone", "e")).ok());
       },
       [&](const std::string& id) { return Update(SetProps(id, R"({"v":"offline"})")); },
       [&](const std::string& id, std::chrono::milliseconds d) {
         return UpdateWithin(objtest::Batch(SetProps(id, R"({"v":"late"})")), d);
       },
       [&](const std::string& id, std::chrono::milliseconds d) {
         return UpdateWithin(objtest::Batch(Create(id, "e2e-gone", "late")), d);
       },
       [&] { return PushOffline(); }},
      {"documents", kDocUpdate,
       [&](const std::string& p, const std::string& e) {
         ASSERT_TRUE(UpdateDocs(objtest::Batch(NewDoc(p, owner, "{}"), NewDoc(e, owner, "{}"))).ok());
       },
       [&](const std::string& id) { return UpdateDocs(objtest::Batch(SetContent(id, R"({"v":"offline"})"))); },
       [&](const std::string& id, std::chrono::milliseconds d) {
         return UpdateDocs(objtest::Batch(SetContent(id, R"({"v":"late"})")), d);
       },
       [&](const std::string& id, std::chrono::milliseconds d) {
         return UpdateDocs(objtest::Batch(NewDoc(id, owner, R"({"v":"late"})")), d);
       },
       [&] { return PushDocs(); }},
  };
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pending = srvc::records::UUID::New().String(), existing = srvc::records::UUID::New().String(),
                      created = srvc::records::UUID::New().String();
    c.seed(pending, existing);
    ASSERT_TRUE(SetOffline(true).ok());
    ASSERT_TRUE(c.edit_offline(pending).ok());
    ASSERT_TRUE(SetOffline(false).ok());
    Plan({{"transport", "grpc"}, {"method", c.method}, {"match", pending}, {"hold", true}, {"times", 1}});
    ASSERT_EQ(backend_.Control("calls/clear").status, 200);
    grpc::Status pushed;
    std::thread pusher([&] { pushed = c.push(); });
    ASSERT_TRUE(Eventually([&] { return Held(c.method) == 1; })) << "the push never sent its change";

    auto edit = c.edit_online(existing, 1s);
    auto create = c.create_online(created, 1s);
    EXPECT_EQ(edit.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << edit.error_message();
    EXPECT_EQ(create.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << create.error_message();
    // The daemon may have read a request later than it was sent, and then
    // sees its deadline later; it learns that the client gave up from the
    // cancellation, which reaches it before any later call on the
    // connection, and acts on it within the few milliseconds of its watch
    // of open calls.
    ASSERT_TRUE(DaemonAnswers());
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(backend_.Control("faults/release").status, 200);
    pusher.join();
    ASSERT_TRUE(pushed.ok()) << pushed.error_message();
    // A write still waiting would go out within milliseconds of the push
    // letting go; nothing tells when it will not, so a few seconds are watched.
    EXPECT_FALSE(Eventually([&] { return !CallsNaming(c.method, existing).empty(); }, 3s))
        << "a write whose caller gave up was sent: " << CallsNaming(c.method, existing);
    EXPECT_EQ(CallsNaming(c.method, created), "") << "a create whose caller gave up was sent";
  }
}

// Six clients write online without pause while a push waits to replay one
// row: the push gets its turn before the writes that come after it, instead
// of waiting until the writers happen to pause all at once.
TEST_F(CombinedFaultTest, APushGetsItsTurnBetweenOverlappingOnlineWrites) {
  constexpr int kWriters = 6;
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  std::vector<std::string> targets;
  objtest::Commands creates;
  for (int i = 0; i <= kWriters; ++i) {
    targets.push_back(srvc::records::UUID::New().String());
    srvc::pb::PackInto(Create(targets.back(), "e2e-turn", "t" + std::to_string(i)), creates.Add());
  }
  ASSERT_TRUE(UpdateAll(creates).ok());
  const std::string pending = targets.back();
  ASSERT_TRUE(SetOffline(true).ok());
  ASSERT_TRUE(Update(SetProps(pending, R"({"v":"offline"})")).ok());
  ASSERT_TRUE(SetOffline(false).ok());
  // Each online write holds its part of the lock for the backend's 400 ms,
  // so that six of them always overlap.
  constexpr int kLatencyMs = 400;
  ASSERT_EQ(backend_.Control("faults/latency", nlohmann::json{{"method", kUpdate}, {"ms", kLatencyMs}}.dump()).status,
            200);

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> writes;  // sent, answered
  const auto until = Clock::now() + 30s;                                // the writers give up then
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Started a sixth of a write apart, so that their short gaps between
      // writes do not meet.
      std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyMs * i / kWriters));
      for (int n = 0; !stop && Clock::now() < until; ++n) {
        const auto sent = Clock::now();
        auto st = Update(SetProps(targets[i], nlohmann::json{{"n", n}}.dump()));
        if (!st.ok()) ADD_FAILURE() << st.error_message();
        std::lock_guard lock(mu);
        writes.emplace_back(sent, Clock::now());
      }
    });
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return writes.size() >= 2 * kWriters;
  }));
  const auto push_sent = Clock::now();
  auto pushed = PushOffline();
  const auto push_answered = Clock::now();
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_TRUE(pushed.ok()) << pushed.error_message();
  ASSERT_LT(push_answered, until) << "the push waited until the online writes stopped";
  // Writes sent after the push and answered before it went past it; only
  // one that reached the lock in the moments before the push did may.
  size_t overtook = 0;
  for (const auto& [sent, answered] : writes) overtook += sent > push_sent && answered < push_answered;
  EXPECT_LE(overtook, 2u) << "online writes went before the waiting push";
  EXPECT_EQ(Remote(pending)->props_data(), R"({"v":"offline"})");
  EXPECT_EQ(Stored("local_objects", "offline_flags", pending), "0");
}

// ---- The change stream across cuts, store files replaced under the daemon,
// many workspaces.

class StreamAndStoreTest : public SyncFaultTest {
 protected:
  // The remote changes' source tag: the backend's address.
  std::string RemoteTag() { return backend_["http_url"]; }
  std::shared_ptr<grpc::Channel> Backend() const { return standin::backend::testing::Dial(backend_["grpc"]); }

  // Writes straight to the backend with `token`, as another client would;
  // each answers what the backend made.
  core::UpdateObjectsResponse ObjectsAt(const std::string& token, const std::string& ws,
                                        const objtest::Commands& commands) {
    core::UpdateObjectsRequest req;
    req.set_workspace_id(ws);
    *req.mutable_commands() = commands;
    core::UpdateObjectsResponse resp;
    auto st = core::ObjectService::NewStub(Backend())->Update(standin::backend::testing::Ctx(token).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  core::UpdateDocumentsResponse DocumentsAt(const std::string& token, const std::string& ws, const std::string& repo,
                                            const objtest::Commands& commands) {
    core::UpdateDocumentsRequest req;
    req.set_workspace_id(ws);
    req.set_repo_name(repo);
    *req.mutable_commands() = commands;
    core::UpdateDocumentsResponse resp;
    auto st =
        core::DocumentService::NewStub(Backend())->Update(standin::backend::testing::Ctx(token).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  core::CreateEventsResponse EventAt(const std::string& token, const std::string& ws, const core::Event& event) {
    core::CreateEventsRequest req;
    req.set_workspace_id(ws);
    *req.add_events() = event;
    core::CreateEventsResponse resp;
    auto st = core::EventService::NewStub(Backend())->Create(standin::backend::testing::Ctx(token).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  static core::CreateDocumentCommand NewDocument(const std::string& id, const std::string& object_id,
                                                 const std::string& content) {
    core::CreateDocumentCommand c;
    c.mutable_document()->set_id(id);
    c.mutable_document()->set_object_id(object_id);
    c.mutable_document()->set_content_data(content);
    return c;
  }
  static core::Event NewEvent(const std::string& id, const std::string& subject) {
    core::Event e;
    e.set_id(id);
    e.set_subject_id(subject);
    e.set_source_id(subject);
    e.set_kind("e2e-event");
    e.set_action("made");
    return e;
  }
  // The daemon's answer of one local list method, as a client reads it.
  template <class Stub, class Req, class Resp>
  Resp Local(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), Stub& stub, const Req& req) {
    grpc::ClientContext ctx;
    Meta(ctx);
    Resp resp;
    auto st = (stub.*method)(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
};

// The backend's change stream cut every 50 ms while the other user writes
// objects, documents and events: every listener gets each of those changes
// exactly once, however often the daemon reconnected (over gRPC, and over
// WebSocket when gRPC fails at once) and whatever the reconnection's
// request asked the backend to send again.
TEST_F(StreamAndStoreTest, RemoteChangesReachEachListenerOnceAcrossCutStreams) {
  const std::string them = backend_["other_user_token"];
  const std::string anchor = srvc::records::UUID::New().String();
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  // The document repository exists before the stream opens, so that the
  // stream's requests name it.
  ObjectsAt(them, ws_, objtest::Batch(Create(anchor, "e2e-anchor")));
  DocumentsAt(them, ws_, "notes", objtest::Batch(NewDocument(srvc::records::UUID::New().String(), anchor, "{}")));
  auto a = Listen("listener-a"), b = Listen("listener-b");
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; })) << "the daemon never opened its change stream";

  struct Case {
    const char* name;
    const char* prefix;  // of its keys in a Listener
    // Makes the i-th change at the backend; what it changed, by record id.
    std::function<std::map<std::string, std::string>(int)> change;
  };
  std::vector<std::string> objects;
  const Case cases[] = {
      {"objects", "object ",
       [&](int i) {
         // A create, and every other time the deletion of the one before:
         // a deleted row leaves no sync mark in the store.
         objects.push_back(srvc::records::UUID::New().String());
         auto batch = objtest::Batch(Create(objects.back(), "e2e-cut", "c" + std::to_string(i)));
         if (i % 2 == 1) srvc::pb::PackInto(Delete(objects[objects.size() - 2]), batch.Add());
         const auto made = ObjectsAt(them, ws_, batch);
         std::map<std::string, std::string> keys;
         for (const auto& o : made.objects()) keys[o.id()] = Listener::ObjectKey(o);
         return keys;
       }},
      {"documents", "document ",
       [&](int i) {
         const auto made = DocumentsAt(them, ws_, "notes",
                                       objtest::Batch(NewDocument(srvc::records::UUID::New().String(), anchor,
                                                                  "{\"n\":" + std::to_string(i) + "}")));
         std::map<std::string, std::string> keys;
         for (const auto& d : made.documents()) keys[d.id()] = Listener::DocumentKey(d);
         return keys;
       }},
      {"events", "event ",
       [&](int) {
         const auto made = EventAt(them, ws_, NewEvent(srvc::records::UUID::New().String(), anchor));
         std::map<std::string, std::string> keys;
         for (const auto& e : made.events()) keys[e.id()] = "event " + e.id();
         return keys;
       }},
  };

  std::atomic<bool> cutting{true};
  std::thread cutter([&] {
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end) {
      backend_.Control("streams/cut");
      std::this_thread::sleep_for(50ms);
    }
    cutting = false;
  });
  // The last state of each record; a state that a later one replaced while
  // the stream was cut is never sent (the backend sends what a record is now).
  std::map<std::string, std::map<std::string, std::string>> last_state;
  for (int i = 0; cutting; ++i) {
    for (const auto& c : cases) {
      for (auto& [id, key] : c.change(i)) last_state[c.name][id] = std::move(key);
    }
    std::this_thread::sleep_for(30ms);
  }
  cutter.join();

  // Once the stream is back, a last change: whatever the reconnections sent
  // again came before it.
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; }, 60s)) << "the change stream never came back";
  const std::string last = Listener::ObjectKey(
      ObjectsAt(them, ws_, objtest::Batch(Create(srvc::records::UUID::New().String(), "e2e-last"))).objects(0));
  for (auto* log : {a.get(), b.get()}) {
    ASSERT_TRUE(log->WaitForRecord(last, RemoteTag())) << "the last change never reached a listener";
    const auto seen = log->Counted(RemoteTag());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_FALSE(last_state[c.name].empty());
      size_t twice = 0;
      for (const auto& [key, times] : seen) {
        if (key.rfind(c.prefix, 0) != 0 || times == 1) continue;
        if (twice++ < 3) ADD_FAILURE() << key << " reached a listener " << times << " times";
      }
      EXPECT_EQ(twice, 0u) << "changes that reached a listener more than once";
      size_t missing = 0;
      for (const auto& [id, key] : last_state[c.name]) missing += seen.count(key) == 0;
      EXPECT_EQ(missing, 0u) << "of " << last_state[c.name].size() << " records' last changes never came";
    }
  }
}

// While the change stream is cut (over WebSocket without a close frame, or
// over gRPC), the backend changes workspaces, members, groups and objects.
// Once the daemon is back on the stream, each object change reaches every
// listener once (also one in a workspace made during the cut), and the
// cached lists answer the new state: notifications the backend sent into
// the gap are not sent again, so nothing cached before the gap is trusted.
TEST_F(StreamAndStoreTest, WhatChangedWhileTheStreamWasCutIsSeenOnceItIsBack) {
  const std::string me = backend_["user_token"];
  ASSERT_TRUE(HandOverToken(me).ok());
  auto workspaces = mirrend::WorkspaceService::NewStub(channel_);
  auto groups = mirrend::WorkspaceGroupService::NewStub(channel_);
  struct Case {
    const char* name;
    bool over_websocket;
    nlohmann::json cut;
  };
  const Case cases[] = {
      {"gRPC stream cut", false, {{"message", "cut"}}},
      {"WebSocket connection dropped without a close frame", true, {{"message", "cut"}, {"drop", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A group of ours, so that the group lists are cached (empty ones are not).
    core::CreateGroupRequest group;
    group.set_workspace_id(ws_);
    group.mutable_group()->set_name("before");
    core::CreateGroupResponse made_group;
    ASSERT_TRUE(core::WorkspaceGroupService::NewStub(Backend())
                    ->Create(standin::backend::testing::Ctx(me).get(), group, &made_group)
                    .ok());
    // Over WebSocket: the gRPC stream is refused, which the daemon answers
    // with a WebSocket stream at once.
    const auto grpc_refused =
        nlohmann::json{{"method", "/core.ChangeNotificationService/Listen"}, {"code", 14}, {"times", 1000000}}.dump();
    if (c.over_websocket) {
      ASSERT_EQ(backend_.Control("faults/fail", grpc_refused).status, 200);
    }
    auto a = Listen("listener-a"), b = Listen("listener-b");
    ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; })) << "the daemon never opened its change stream";
    auto has_workspace = [&](const std::string& id) {
      const auto listed = Local(&mirrend::WorkspaceService::Stub::List, *workspaces, core::ListWorkspacesRequest());
      for (const auto& w : listed.workspaces()) {
        if (w.workspace().id() == id) return true;
      }
      return false;
    };
    core::ListWorkspaceMembersRequest members;
    members.set_workspace_id(ws_);
    auto member_count = [&] {
      return Local(&mirrend::WorkspaceService::Stub::ListMembers, *workspaces, members).members_size();
    };
    core::ListGroupsRequest mine;
    mine.set_workspace_id(ws_);
    core::ListAllGroupsRequest all;
    all.set_workspace_id(ws_);
    auto my_groups = [&] { return Local(&mirrend::WorkspaceGroupService::Stub::List, *groups, mine).groups_size(); };
    auto all_groups = [&] { return Local(&mirrend::WorkspaceGroupService::Stub::ListAll, *groups, all).groups_size(); };
    // Read once: cached from now on.
    ASSERT_TRUE(has_workspace(ws_));
    const int members_before = member_count(), mine_before = my_groups(), all_before = all_groups();
    ASSERT_GT(mine_before, 0);

    constexpr char kListen[] = "/core.ChangeNotificationService/Listen";
    const size_t over_websocket = CallsOver(kListen, "ws");
    // The cut, and no way back until the changes are made.
    Plan({{"transport", "any"}, {"method", kListen}, {"code", 14}, {"message", "not now"}, {"times", 1000000}});
    auto cut = backend_.Control("streams/cut", c.cut.dump());
    ASSERT_EQ(cut.status, 200) << cut.body;
    ASSERT_TRUE(Eventually([&] { return BackendListeners() == 0; }));

    core::CreateWorkspaceRequest create;
    create.set_name(std::string("made during the cut: ") + c.name);
    core::CreateWorkspaceResponse made_ws;
    ASSERT_TRUE(core::WorkspaceService::NewStub(Backend())
                    ->Create(standin::backend::testing::Ctx(me).get(), create, &made_ws)
                    .ok());
    const std::string new_ws = made_ws.workspace().id();
    auto someone = nlohmann::json::parse(
        backend_
            .Control("users",
                     nlohmann::json{{"email", "someone" + std::to_string(c.over_websocket) + "@example.com"}}.dump())
            .body);
    core::AddWorkspaceMemberRequest add;
    add.set_workspace_id(ws_);
    add.set_user_id(someone["id"].get<std::string>());
    add.set_level(core::AccessRule::READER);
    core::AddWorkspaceMemberResponse added;
    ASSERT_TRUE(core::WorkspaceService::NewStub(Backend())
                    ->AddMember(standin::backend::testing::Ctx(me).get(), add, &added)
                    .ok());
    group.mutable_group()->set_name("during");
    ASSERT_TRUE(core::WorkspaceGroupService::NewStub(Backend())
                    ->Create(standin::backend::testing::Ctx(me).get(), group, &made_group)
                    .ok());
    std::vector<std::string> keys;
    for (const std::string& ws : {ws_, new_ws}) {
      const auto made = ObjectsAt(me, ws, objtest::Batch(Create(srvc::records::UUID::New().String(), "e2e-gap")));
      keys.push_back(Listener::ObjectKey(made.objects(0)));
    }

    ASSERT_EQ(backend_.Control("faults/clear").status, 200);
    if (c.over_websocket) {
      ASSERT_EQ(backend_.Control("faults/fail", grpc_refused).status, 200);
    }
    ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; }, 60s)) << "the change stream never came back";
    const std::string last = Listener::ObjectKey(
        ObjectsAt(me, ws_, objtest::Batch(Create(srvc::records::UUID::New().String(), "e2e-last"))).objects(0));
    if (c.over_websocket) {
      EXPECT_GT(CallsOver(kListen, "ws"), over_websocket) << "the stream came back another way";
    }
    for (auto* log : {a.get(), b.get()}) {
      ASSERT_TRUE(log->WaitForRecord(last, RemoteTag())) << "the last change never reached a listener";
      const auto seen = log->Counted(RemoteTag());
      for (const auto& key : keys) {
        EXPECT_EQ(seen.count(key) ? seen.at(key) : 0, 1) << key;
      }
    }
    EXPECT_TRUE(has_workspace(new_ws)) << "the cached workspace list missed the workspace made during the cut";
    EXPECT_EQ(member_count(), members_before + 1) << "the cached member list missed the member added during the cut";
    EXPECT_EQ(my_groups(), mine_before + 1) << "the cached group list missed the group made during the cut";
    EXPECT_EQ(all_groups(), all_before + 1) << "the cached list of all groups missed the group made during the cut";
    ASSERT_EQ(backend_.Control("faults/clear").status, 200);
  }
}

// The store file replaced by a rename while the daemon runs (a backup put
// back, a file-sync tool): the daemon opens the file now at the path and
// goes on with it as it stands. Writes of objects, documents and events
// succeed and land in that file; its rows are kept, and a row it lacks is
// not brought back from the replaced file.
TEST_F(StreamAndStoreTest, AStoreFileReplacedByARenameIsOpenedAgain) {
  ASSERT_TRUE(HandOverToken(backend_["user_token"]).ok());
  auto events = mirrend::EventService::NewStub(channel_);
  struct Case {
    const char* name;
    // Writes one record through the daemon; the table and id it lands in.
    std::function<std::pair<std::string, std::string>(const std::string& object_id)> write;
  };
  const Case cases[] = {
      {"object",
       [&](const std::string&) {
         const std::string id = srvc::records::UUID::New().String();
         auto st = Update(Create(id, "e2e-after"));
         EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
         return std::pair<std::string, std::string>("local_objects", id);
       }},
      {"document",
       [&](const std::string& object_id) {
         const std::string id = srvc::records::UUID::New().String();
         grpc::ClientContext ctx;
         Meta(ctx);
         mirrend::UpdateDocumentsRequest req;
         req.set_workspace_id(ws_);
         req.set_repo_name("notes");
         srvc::pb::PackInto(NewDocument(id, object_id, "{}"), req.add_commands());
         mirrend::UpdateDocumentsResponse resp;
         auto st = documents_->Update(&ctx, req, &resp);
         EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
         return std::pair<std::string, std::string>("local_documents", id);
       }},
      {"event",
       [&](const std::string& object_id) {
         const std::string id = srvc::records::UUID::New().String();
         grpc::ClientContext ctx;
         Meta(ctx);
         mirrend::CreateEventsRequest req;
         req.set_workspace_id(ws_);
         *req.add_events() = NewEvent(id, object_id);
         mirrend::CreateEventsResponse resp;
         auto st = events->Create(&ctx, req, &resp);
         EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
         return std::pair<std::string, std::string>("local_events", id);
       }},
  };
  const std::string store = StorePath();
  auto rows = [&](const std::string& table, const std::string& id) {
    return StoreValue("SELECT count(*) FROM " + table + " WHERE id = '" + id + "'");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = srvc::records::UUID::New().String(), later = srvc::records::UUID::New().String();
    ASSERT_TRUE(Update(Create(kept, "e2e-kept")).ok());
    // The backup, taken while the daemon holds the file open and idle.
    const std::string backup = store + ".backup";
    std::filesystem::copy_file(store, backup, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(Update(Create(later, "e2e-later")).ok());
    // Put back as a restore does: beside it, then renamed over the store.
    ASSERT_EQ(std::rename(backup.c_str(), store.c_str()), 0);

    const auto [table, id] = c.write(kept);
    EXPECT_EQ(rows(table, id), "1") << "the write did not reach the file at the store's path";
    EXPECT_EQ(rows("local_objects", kept), "1");
    EXPECT_EQ(rows("local_objects", later), "0") << "the replaced file's rows came back";
    // The daemon reads the restored file too.
    std::set<std::string> found;
    for (const auto& o : Search("e2e-kept")) found.insert(o.id());
    EXPECT_EQ(found.count(kept), 1u);
    EXPECT_TRUE(Search("e2e-later").empty());
  }
}

// A daemon under a small descriptor limit (64, with its soft limit raised
// to the hard one at start) takes more workspaces than the limit: one
// online write in each, a Listen whose change stream names all of them,
// and writes that still work afterwards. (bench/many_workspaces.sh runs the
// same with 1,100 workspaces under 1024.)
TEST_F(StreamAndStoreTest, MoreWorkspacesThanDescriptorsWork) {
  constexpr int kWorkspaces = 80;
  constexpr rlim_t kLimit = 64;
  const std::string me = backend_["user_token"];
  // Started with a soft limit below the hard one, the daemon raises it.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 512u) << "the test needs a hard descriptor limit above 512";
  ASSERT_EQ(RunCommand(root_, {"stop", "-d", root_.path()}).code, 0);
  ASSERT_TRUE(root_.WaitNoDaemon());
  rlimit lowered = own;
  lowered.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  StartDaemon();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  const auto daemons = root_.Daemons();
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t pid = daemons[0];
  rlimit daemon_limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &daemon_limit), 0);
  EXPECT_EQ(daemon_limit.rlim_cur, daemon_limit.rlim_max) << "the soft descriptor limit was not raised";
  // Now a small limit, both soft and hard.
  const rlimit small{kLimit, kLimit};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &small, nullptr), 0);
  auto descriptors = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      ++n;
    return n;
  };

  std::vector<std::string> ids;
  auto remote = core::WorkspaceService::NewStub(Backend());
  for (int i = 0; i < kWorkspaces; ++i) {
    core::CreateWorkspaceRequest req;
    req.set_name("many " + std::to_string(i));
    core::CreateWorkspaceResponse resp;
    ASSERT_TRUE(remote->Create(standin::backend::testing::Ctx(me).get(), req, &resp).ok());
    ids.push_back(resp.workspace().id());
  }
  ASSERT_TRUE(HandOverToken(me).ok());
  auto write = [&](const std::string& ws) {
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::UpdateObjectsRequest req;
    req.set_workspace_id(ws);
    srvc::pb::PackInto(Create(srvc::records::UUID::New().String(), "e2e-many"), req.add_commands());
    mirrend::UpdateObjectsResponse resp;
    return objects_->Update(&ctx, req, &resp);
  };
  size_t failed = 0, most = 0;
  for (const auto& ws : ids) {
    auto st = write(ws);
    if (!st.ok() && failed++ < 3) ADD_FAILURE() << ws << ": " << st.error_code() << " " << st.error_message();
    most = std::max(most, descriptors());
  }
  EXPECT_EQ(failed, 0u) << "of " << kWorkspaces << " writes";

  // One Listen: its stream names every workspace, the stores' marks read
  // without keeping each store open.
  auto log = Listen("listener");
  ASSERT_TRUE(Eventually([&] { return BackendListeners() >= 1; }, 60s)) << "the daemon never opened its change stream";
  const std::string key = Listener::ObjectKey(
      ObjectsAt(me, ids.back(), objtest::Batch(Create(srvc::records::UUID::New().String(), "e2e-many"))).objects(0));
  EXPECT_TRUE(log->WaitForRecord(key, RemoteTag())) << "a change in the last workspace never reached the listener";
  for (const auto& ws : {ids.front(), ids[kWorkspaces / 2]}) {
    auto st = write(ws);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  }
  most = std::max(most, descriptors());
  EXPECT_LT(most, kLimit);
}

}  // namespace
}  // namespace mirr::testing
