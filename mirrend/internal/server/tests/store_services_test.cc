// Object, document, event and change notification services on a real gRPC
// server on loopback, over real stores and the stand-in backend.
#include "server/store_services.h"

#include "backend_fixture.h"
#include "cache/cache.h"
#include "mirrend/changes.grpc.pb.h"
#include "mirrend/documents.grpc.pb.h"
#include "mirrend/events.grpc.pb.h"
#include "mirrend/objects.grpc.pb.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace mirr::server {
namespace {

using mirrend::ChangeNotificationMessage;

// Waits (without sleeping a fixed time) until `done` holds or 20 s passed.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One open Listen stream; collects what it receives.
class Listener {
 public:
  Listener(mirrend::ChangeNotificationService::Stub& stub, const session::Session& s) {
    Meta(ctx_, s);
    ctx_.set_deadline(std::chrono::system_clock::now() + 60s);
    reader_ = stub.Listen(&ctx_, mirrend::ChangeNotificationRequest());
    thread_ = std::thread([this] {
      ChangeNotificationMessage msg;
      while (reader_->Read(&msg)) {
        std::lock_guard lock(mu_);
        got_.push_back(msg);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      status_ = reader_->Finish();
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Listener() {
    ctx_.TryCancel();
    thread_.join();
  }
  static void Meta(grpc::ClientContext& ctx, const session::Session& s) {
    ctx.AddMetadata("qv-session-client", s.ClientName);
    ctx.AddMetadata("qv-session-api", s.API);
    ctx.AddMetadata("qv-session-grpc-api", s.GrpcAPI);
    ctx.AddMetadata("qv-session-account", s.Account);
  }
  // The messages with `tag`, once there are `n` of them.
  std::vector<ChangeNotificationMessage> Tagged(const std::string& tag, size_t n) {
    std::unique_lock lock(mu_);
    std::vector<ChangeNotificationMessage> out;
    cv_.wait_for(lock, 30s, [&] {
      out.clear();
      for (const auto& m : got_) {
        if (m.source_tag() == tag) out.push_back(m);
      }
      return out.size() >= n || ended_;
    });
    return out;
  }
  grpc::Status Ended() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return ended_; });
    return status_;
  }
  void Cancel() { ctx_.TryCancel(); }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<ChangeNotificationMessage>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeNotificationMessage> got_;
  bool ended_ = false;
  grpc::Status status_;
};

template <class M>
M Unpacked(const google::protobuf::Any& any) {
  M m;
  EXPECT_TRUE(any.UnpackTo(&m)) << any.type_url();
  return m;
}

class StoreServicesTest : public synctest::BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    session_.API = backend_->HttpUrl();
    cache_.Enable();
    bus_ = std::make_unique<ChangeStreamBus>(&clock_);
    objects_ = std::make_unique<ObjectServer>(*bus_);
    documents_ = std::make_unique<DocumentServer>(*bus_);
    events_ = std::make_unique<EventServer>(&cache_, *bus_, &clock_);
    changes_ = std::make_unique<ChangeNotificationServer>(&cache_, *bus_);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(objects_.get());
    builder.RegisterService(documents_.get());
    builder.RegisterService(events_.get());
    builder.RegisterService(changes_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    obj_ = mirrend::ObjectService::NewStub(channel);
    doc_ = mirrend::DocumentService::NewStub(channel);
    ev_ = mirrend::EventService::NewStub(channel);
    chg_ = mirrend::ChangeNotificationService::NewStub(channel);
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    bus_.reset();
    BackendStoreTest::TearDown();
  }

  session::Session As(const std::string& client) const {
    auto s = session_;
    s.ClientName = client;
    return s;
  }
  void Meta(grpc::ClientContext& ctx, const std::string& client = "tests") { Listener::Meta(ctx, As(client)); }
  std::unique_ptr<Listener> Listen(const std::string& client = "listener") {
    const size_t before = bus_->Listeners(session_);
    auto l = std::make_unique<Listener>(*chg_, As(client));
    EXPECT_TRUE(Eventually([&] { return bus_->Listeners(session_) > before; }));
    return l;
  }
  grpc::Status Update(const objtest::Commands& commands, mirrend::UpdateObjectsResponse* out,
                      const std::string& client = "tests") {
    grpc::ClientContext ctx;
    Meta(ctx, client);
    mirrend::UpdateObjectsRequest req;
    req.set_workspace_id(ws_);
    *req.mutable_commands() = commands;
    return obj_->Update(&ctx, req, out);
  }

  qv::ManualClock clock_;
  cache::Instance cache_{&clock_};
  std::unique_ptr<ChangeStreamBus> bus_;
  std::unique_ptr<ObjectServer> objects_;
  std::unique_ptr<DocumentServer> documents_;
  std::unique_ptr<EventServer> events_;
  std::unique_ptr<ChangeNotificationServer> changes_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<mirrend::ObjectService::Stub> obj_;
  std::unique_ptr<mirrend::DocumentService::Stub> doc_;
  std::unique_ptr<mirrend::EventService::Stub> ev_;
  std::unique_ptr<mirrend::ChangeNotificationService::Stub> chg_;
};

// The checks run in a fixed order: session, input, offline refusal, store.
TEST_F(StoreServicesTest, ChecksRunInOrder) {
  const std::string offline = "err_offline_mode_unsupported";
  const std::string some_uuid = synctest::NewId();
  struct Case {
    std::string name;
    bool is_offline;
    bool with_session;
    std::function<grpc::Status(grpc::ClientContext&)> call;
    grpc::StatusCode code;
    std::string message;
  };
  auto obj_pull = [&](std::string ws) {
    return [&, ws](grpc::ClientContext& c) {
      mirrend::PullRemoteObjectsRequest r;
      r.set_workspace_id(ws);
      mirrend::PullRemoteObjectsResponse out;
      return obj_->PullRemote(&c, r, &out);
    };
  };
  auto obj_rescan = [&](std::string access) {
    return [&, access](grpc::ClientContext& c) {
      mirrend::RescanObjectAccessRequest r;
      r.set_workspace_id(ws_);
      r.set_access_id(access);
      mirrend::RescanObjectAccessResponse out;
      return obj_->RescanAccess(&c, r, &out);
    };
  };
  auto doc_rescan = [&](grpc::ClientContext& c) {
    mirrend::RescanDocumentAccessRequest r;
    r.set_workspace_id(ws_);
    r.set_repo_name("main");
    r.set_access_id("nope");
    mirrend::RescanDocumentAccessResponse out;
    return doc_->RescanAccess(&c, r, &out);
  };
  auto obj_drop = [&](grpc::ClientContext& c) {
    mirrend::DropLocalObjectsRequest r;
    r.set_workspace_id(ws_);
    mirrend::DropLocalObjectsResponse out;
    return obj_->DropLocal(&c, r, &out);
  };
  auto doc_push = [&](grpc::ClientContext& c) {
    mirrend::PushOfflineDocumentsRequest r;
    r.set_workspace_id(ws_);
    mirrend::PushOfflineDocumentsResponse out;
    return doc_->PushOffline(&c, r, &out);
  };
  auto doc_drop = [&](grpc::ClientContext& c) {
    mirrend::DropLocalDocumentsRequest r;
    r.set_workspace_id(ws_);
    r.set_repo_name("main");
    mirrend::DropLocalDocumentsResponse out;
    return doc_->DropLocal(&c, r, &out);
  };
  auto ev_pull = [&](grpc::ClientContext& c) {
    mirrend::PullRemoteEventsRequest r;
    r.set_workspace_id(ws_);
    mirrend::PullRemoteEventsResponse out;
    return ev_->PullRemote(&c, r, &out);
  };
  auto ev_drop = [&](grpc::ClientContext& c) {
    mirrend::DropLocalEventsRequest r;
    r.set_workspace_id(ws_);
    mirrend::DropLocalEventsResponse out;
    return ev_->DropLocal(&c, r, &out);
  };
  auto obj_get_empty_ws = [&](grpc::ClientContext& c) {
    mirrend::GetObjectsRequest r;
    mirrend::GetObjectsResponse out;
    return obj_->Get(&c, r, &out);
  };
  auto ev_search = [&](std::string subject) {
    return [&, subject](grpc::ClientContext& c) {
      mirrend::SearchEventsRequest r;
      r.set_workspace_id(ws_);
      r.set_subject_id(subject);
      auto reader = ev_->Search(&c, r);
      mirrend::SearchEventsResponse out;
      while (reader->Read(&out)) {
      }
      return reader->Finish();
    };
  };
  auto active = [&](grpc::ClientContext& c) {
    core::ListActiveSessionsRequest r;
    core::ListActiveSessionsResponse out;
    return chg_->ListActiveSessions(&c, r, &out);
  };
  using C = grpc::StatusCode;
  const std::vector<Case> cases = {
      {"no metadata", true, false, obj_pull(ws_), C::FAILED_PRECONDITION, "missing metadata"},
      {"offline pull", true, true, obj_pull(ws_), C::UNKNOWN, offline},
      {"offline before store", true, true, obj_pull(""), C::UNKNOWN, offline},
      {"online empty workspace", false, true, obj_pull(""), C::FAILED_PRECONDITION, "workspaceID must not be empty"},
      {"rescan parse before offline", true, true, obj_rescan("xyz"), C::UNKNOWN, "invalid UUID length: 3"},
      {"document rescan parse", true, true, doc_rescan, C::UNKNOWN, "invalid UUID length: 4"},
      {"offline rescan", true, true, obj_rescan(some_uuid), C::UNKNOWN, offline},
      {"offline object drop", true, true, obj_drop, C::UNKNOWN, offline},
      {"offline document push", true, true, doc_push, C::UNKNOWN, offline},
      {"offline document drop", true, true, doc_drop, C::UNKNOWN, offline},
      {"offline event pull", true, true, ev_pull, C::UNKNOWN, offline},
      {"offline event drop", true, true, ev_drop, C::UNKNOWN, offline},
      {"offline active sessions", true, true, active, C::UNKNOWN, offline},
      {"online active sessions reach the backend", false, true, active, C::OK, ""},
      {"get served offline, store check", true, true, obj_get_empty_ws, C::FAILED_PRECONDITION,
       "workspaceID must not be empty"},
      {"event search subject", true, true, ev_search("bad"), C::UNKNOWN, "invalid UUID length: 3"},
      {"event search served offline", true, true, ev_search(""), C::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synctest::SetOffline(session_, c.is_offline);
    grpc::ClientContext ctx;
    if (c.with_session) Meta(ctx);
    auto st = c.call(ctx);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST_F(StoreServicesTest, TwoListenersSeeTheSameOrderOfLocalWrites) {
  auto first = Listen("first");
  auto second = Listen("second");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(synctest::NewId());
    mirrend::UpdateObjectsResponse out;
    auto st = Update(objtest::Batch(objtest::Create(objtest::Obj(ids.back(), "note"))), &out, "writer");
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(out.objects_size(), 1);
  }
  auto a = first->Tagged("writer", ids.size());
  auto b = second->Tagged("writer", ids.size());
  ASSERT_EQ(a.size(), ids.size());
  ASSERT_EQ(b.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(a[i].SerializeAsString(), b[i].SerializeAsString());
    ASSERT_EQ(a[i].changes_size(), 1);
    auto change = Unpacked<core::ObjectChange>(a[i].changes(0));
    EXPECT_EQ(change.workspace_id(), ws_);
    ASSERT_EQ(change.objects_size(), 1);
    EXPECT_EQ(change.objects(0).id(), ids[i]);
  }
}

TEST_F(StoreServicesTest, EmptyWritesStillPublish) {
  synctest::SetOffline(session_, true);
  auto l = Listen();
  mirrend::UpdateObjectsResponse updated;
  ASSERT_TRUE(Update({}, &updated, "writer").ok());
  EXPECT_EQ(updated.objects_size(), 0);
  grpc::ClientContext ctx;
  Meta(ctx, "writer");
  mirrend::CreateEventsRequest req;
  req.set_workspace_id(ws_);
  mirrend::CreateEventsResponse created;
  ASSERT_TRUE(ev_->Create(&ctx, req, &created).ok());
  EXPECT_EQ(created.events_size(), 0);
  auto got = l->Tagged("writer", 2);
  ASSERT_EQ(got.size(), 2u);
  auto objects = Unpacked<core::ObjectChange>(got[0].changes(0));
  EXPECT_EQ(objects.workspace_id(), ws_);
  EXPECT_EQ(objects.objects_size(), 0);
  auto events = Unpacked<core::EventChange>(got[1].changes(0));
  EXPECT_EQ(events.workspace_id(), ws_);
  EXPECT_EQ(events.events_size(), 0);
}

TEST_F(StoreServicesTest, CreatedEventsAreCompleted) {
  struct Mode {
    bool offline;
    std::string author;
  };
  const std::string offline_author = synctest::NewId();
  for (const auto& mode : {Mode{true, offline_author}, Mode{false, backend_->User().user_id}}) {
    SCOPED_TRACE(mode.offline ? "offline" : "online");
    session::Sessions().Update(session_, [&](session::SessionData& d) {
      d.Offline = mode.offline;
      auto user = std::make_shared<srvc::User>();
      user->ID = *srvc::UUID::Parse(offline_author);
      d.OfflineUser = mode.offline ? user : nullptr;
    });
    mirrend::CreateEventsRequest req;
    req.set_workspace_id(ws_);
    auto* bare = req.add_events();
    bare->set_kind("viewed");
    bare->set_source_id("forged");
    auto* given = req.add_events();
    given->set_id(synctest::NewId());
    given->set_subject_id(synctest::NewId());
    given->set_kind("edited");
    given->set_created_at(1234);
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::CreateEventsResponse out;
    auto st = ev_->Create(&ctx, req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(out.events_size(), 2);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    const auto& e0 = out.events(0);
    EXPECT_TRUE(srvc::UUID::Parse(e0.id()).ok());
    EXPECT_EQ(e0.id().size(), 36u);
    EXPECT_TRUE(srvc::UUID::Parse(e0.subject_id()).ok());
    EXPECT_NE(e0.id(), e0.subject_id());
    EXPECT_EQ(e0.created_at(), now);
    EXPECT_EQ(e0.source_id(), mode.author);
    EXPECT_EQ(out.events(1).id(), given->id());
    EXPECT_EQ(out.events(1).subject_id(), given->subject_id());
    EXPECT_EQ(out.events(1).created_at(), 1234);
    EXPECT_EQ(out.events(1).source_id(), mode.author);

    // Search without a subject finds them in one message.
    grpc::ClientContext search_ctx;
    Meta(search_ctx);
    mirrend::SearchEventsRequest search;
    search.set_workspace_id(ws_);
    auto reader = ev_->Search(&search_ctx, search);
    std::vector<mirrend::SearchEventsResponse> replies;
    mirrend::SearchEventsResponse reply;
    while (reader->Read(&reply)) replies.push_back(reply);
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_EQ(replies.size(), 1u);
    std::set<std::string> found;
    for (const auto& e : replies[0].events()) found.insert(e.id());
    EXPECT_TRUE(found.count(e0.id()) && found.count(given->id()));
  }
}

TEST_F(StoreServicesTest, AnotherUsersEditReachesListenerAndStore) {
  auto l = Listen();
  ASSERT_TRUE(backend_->WaitForListeners(1, 20s));
  const std::string id = synctest::NewId();
  TheyApply(objtest::Create(objtest::Obj(id, "shared-note", "res")));
  std::vector<ChangeNotificationMessage> got;
  ASSERT_TRUE(Eventually([&] {
    got = l->Tagged(session_.API, 1);
    for (const auto& m : got) {
      for (const auto& any : m.changes()) {
        core::ObjectChange change;
        if (any.UnpackTo(&change) && change.objects_size() == 1 && change.objects(0).id() == id) return true;
      }
    }
    return false;
  }));
  grpc::ClientContext ctx;
  Meta(ctx);
  mirrend::GetObjectsRequest req;
  req.set_workspace_id(ws_);
  req.add_object_ids(id);
  mirrend::GetObjectsResponse out;
  ASSERT_TRUE(obj_->Get(&ctx, req, &out).ok());
  ASSERT_EQ(out.objects_size(), 1);
  EXPECT_FALSE(out.objects(0).deleted());
  EXPECT_EQ(out.objects(0).kind(), "shared-note");
}

TEST_F(StoreServicesTest, OfflineListenersGetTheNoticeEveryFiveSeconds) {
  synctest::SetOffline(session_, true);
  auto l = Listen();
  auto check = [&](size_t n) {
    auto got = l->Tagged("", n);
    ASSERT_EQ(got.size(), n);
    ASSERT_EQ(got.back().changes_size(), 1);
    auto progress = Unpacked<core::ProgressEvent>(got.back().changes(0));
    EXPECT_EQ(progress.kind(), core::ProgressEvent::OFFLINE);
    EXPECT_EQ(progress.percentage(), 0);
  };
  check(1);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kRelayPause);
  check(2);
  // No backend stream was opened meanwhile.
  EXPECT_TRUE(backend_->Calls().Calls("/core.ChangeNotificationService/Listen").empty());
}

TEST_F(StoreServicesTest, LastListenerLeavingStopsTheRelay) {
  synctest::SetOffline(session_, true);
  auto first = Listen("a");
  auto second = Listen("b");
  EXPECT_EQ(bus_->RunningRelays(), 1u);
  first->Cancel();
  ASSERT_TRUE(Eventually([&] { return bus_->Listeners(session_) == 1; }));
  EXPECT_EQ(bus_->RunningRelays(), 1u);
  second->Cancel();
  EXPECT_TRUE(bus_->WaitForRelays(0, 20s));
  EXPECT_EQ(bus_->Listeners(session_), 0u);
  // Without listeners a publication is dropped and succeeds.
  core::ObjectChange change;
  EXPECT_TRUE(bus_->PublishChange(session_, change).ok());
}

// A bad record is skipped instead of blocking the stream; a deletion is
// forwarded with what the store held.
TEST_F(StoreServicesTest, RemoteChangesAreAppliedRecordByRecord) {
  auto store = Online();
  const std::string held = synctest::NewId();
  ASSERT_TRUE(store.CreateObjects({objtest::Obj(held, "kept-kind")}).ok());
  const std::string fresh = synctest::NewId();
  const std::string absent = synctest::NewId();

  core::ObjectChange change;
  change.set_workspace_id(ws_);
  *change.add_objects() = objtest::Obj("not-a-uuid", "x");
  auto* arrived = change.add_objects();
  *arrived = objtest::Obj(fresh, "fresh-kind");
  arrived->set_revision(1);
  auto* gone = change.add_objects();
  gone->set_id(held);
  gone->set_deleted(true);
  auto* never = change.add_objects();
  never->set_id(absent);
  never->set_kind("remote-only");
  never->set_deleted(true);
  grpc_client::ChangeList list;
  list.Add()->PackFrom(change);
  int applied = -1;
  auto st = ChangeStreamBus::ApplyRemoteChanges(session_, cache_, list, &applied);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(applied, 1);

  EXPECT_EQ(store.GetObject(fresh)->kind(), "fresh-kind");
  EXPECT_TRUE(store.GetObject(held)->deleted());
  auto forwarded = Unpacked<core::ObjectChange>(list.Get(0));
  ASSERT_EQ(forwarded.objects_size(), 4);
  EXPECT_EQ(forwarded.objects(2).kind(), "kept-kind");
  EXPECT_TRUE(forwarded.objects(2).deleted());
  EXPECT_EQ(forwarded.objects(3).id(), absent);
  EXPECT_EQ(forwarded.objects(3).kind(), "");
  EXPECT_TRUE(forwarded.objects(3).deleted());
  EXPECT_NE(Log().find("invalid id"), std::string::npos);
}

TEST_F(StoreServicesTest, RequestListsWatermarksOfAccessibleWorkspaces) {
  auto store = Online();
  auto request = ChangeStreamBus::NewRemoteChangeNotificationRequest(session_, cache_);
  ASSERT_TRUE(request.ok()) << request.error().Text();
  ASSERT_EQ(request->workspace_sync().count(ws_), 1u);
  const auto& times = request->workspace_sync().at(ws_);
  EXPECT_EQ(times.object_sync(), SyncTime(store));
  EXPECT_TRUE(times.repo_sync().empty());
}

// The queue's byte limit: a message always fits into an empty queue, and a
// total of exactly the limit is accepted.
TEST(ChangeStreamSubTest, ByteLimitBoundary) {
  struct Case {
    size_t first, second;
    bool falls_behind;
  };
  const auto kMax = kMaxQueuedChangeStreamBytes;
  for (const auto& c : {Case{kMax - 1, 1, false}, Case{kMax, 1, true}, Case{kMax + 100, 0, true},
                        Case{1, kMax, true}, Case{kMax + 100, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
    int wakes = 0, behind = 0;
    ChangeStreamSub sub([&] { ++wakes; }, [&] { ++behind; });
    auto msg = std::make_shared<const mirrend::ChangeNotificationMessage>();
    sub.Enqueue(msg, c.first);
    EXPECT_FALSE(sub.FellBehind());  // an empty queue takes any message
    sub.Enqueue(msg, c.second);
    EXPECT_EQ(sub.FellBehind(), c.falls_behind);
    EXPECT_EQ(behind, c.falls_behind ? 1 : 0);
    if (c.falls_behind) {
      EXPECT_EQ(sub.QueuedBytes(), 0u);
      EXPECT_EQ(sub.Next(), nullptr);
      sub.Enqueue(msg, 1);  // nothing more reaches it
      EXPECT_EQ(sub.Next(), nullptr);
      EXPECT_EQ(behind, 1);
    } else {
      EXPECT_EQ(sub.QueuedBytes(), c.first + c.second);
      EXPECT_EQ(wakes, 2);
      EXPECT_NE(sub.Next(), nullptr);
      EXPECT_EQ(sub.QueuedBytes(), c.second);
    }
  }
}

TEST(DbErrorBackoffTest, DoublesUpToFifteenMinutesAndRestartsAfterLongPasses) {
  DbErrorBackoff b;
  std::vector<long> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.Next(1s)).count());
  EXPECT_EQ(waits, (std::vector<long>{60, 120, 240, 480, 900, 900}));
  EXPECT_EQ(b.Next(600s), 60s);
  b.Reset();
  EXPECT_EQ(b.Next(1s), 60s);
}

}  // namespace
}  // namespace mirr::server
