// Object, document, event and change notification services on a real gRPC
// server on loopback, over real stores and the stand-in backend.
#include "mirr/server/store_services.h"

#include "backend_fixture.h"
#include "eventually.h"
#include "mirr/cache/cache.h"
#include "mirr/server/async_stream.h"
#include "mirr/web_client/reply.h"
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
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace mirr::server {
namespace {

using mirrend::ChangeNotificationMessage;

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches count: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One open Listen stream; collects what it receives.
class Listener {
 public:
  Listener(mirrend::ChangeNotificationService::Stub& stub, const session::Session& s) {
    // Metadata and deadline have to be on the context before the call starts. The 60 s deadline
    // ends the stream even if the server never does, so the reading thread cannot block forever.
    Meta(ctx_, s);
    ctx_.set_deadline(std::chrono::system_clock::now() + 60s);
    reader_ = stub.Listen(&ctx_, mirrend::ChangeNotificationRequest());
    // Started last, when all members the thread uses exist. It is the one reader of the stream,
    // and Read runs without the lock so that the waiting methods can look at got_ meanwhile.
    thread_ = std::thread([this] {
      ChangeNotificationMessage msg;
      while (reader_->Read(&msg)) {
        std::lock_guard lock(mu_);
        got_.push_back(msg);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      // Finish may be called once Read has returned false. Status and end flag are set under one
      // lock, so a waiter that sees ended_ also sees the final status.
      status_ = reader_->Finish();
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Listener() {
    // Cancelling makes a blocked Read return false. Without it the join would wait for the server
    // or the deadline, and the thread must be gone before the members it uses are destroyed.
    ctx_.TryCancel();
    thread_.join();
  }
  // Static so that ordinary calls can identify themselves the same way as a stream. A call without
  // these entries is refused with "missing metadata".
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
    // The result is rebuilt from got_ at each wake-up. After 30 s, or when the stream ends,
    // whatever is there is returned, so callers must check the size; it can also be more than n.
    cv_.wait_for(lock, 30s, [&] {
      out.clear();
      for (const auto& m : got_) {
        if (m.source_tag() == tag) out.push_back(m);
      }
      return out.size() >= n || ended_;
    });
    return out;
  }
  // How many messages with `tag` arrived, once there are `n` of them (or the
  // stream ended).
  size_t Count(const std::string& tag, size_t n) {
    std::unique_lock lock(mu_);
    size_t count = 0;
    // Counts without copying the messages, which matters for SmallQueueTest, where one message
    // carries 64 KiB and this runs after each publication.
    cv_.wait_for(lock, 30s, [&] {
      count = 0;
      for (const auto& m : got_) count += m.source_tag() == tag ? 1 : 0;
      return count >= n || ended_;
    });
    return count;
  }
  grpc::Status Ended() {
    std::unique_lock lock(mu_);
    // If the stream has not ended within 30 s, the default status is returned, which is OK.
    // Callers that expect an error therefore fail on a timeout too.
    cv_.wait_for(lock, 30s, [&] { return ended_; });
    return status_;
  }
  // Returns before the stream has left the bus, so tests poll the bus's listener count afterwards.
  void Cancel() { ctx_.TryCancel(); }

 private:
  // Declared before reader_ because the context must outlive the call made with it.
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
  // A message of another type fails the test but does not stop it; the caller then gets an empty
  // message.
  M m;
  EXPECT_TRUE(any.UnpackTo(&m)) << any.type_url();
  return m;
}

// Four services on one server share one bus and one cache, so a write through one service reaches
// a Listen stream of another. The bus runs on a manual clock: its pauses pass only when a test
// advances the clock.
class StoreServicesTest : public synctest::BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    // Changes that come from the backend carry this address as their source tag, while local
    // writes carry the client name of the writer. Tests use the tag to tell the two apart.
    session_.API = backend_->HttpUrl();
    cache_.Enable();
    // QueueLimit is virtual and is called here rather than in a constructor, where an override in
    // a derived fixture would not be used.
    bus_ = std::make_unique<ChangeStreamBus>(&clock_, QueueLimit());
    objects_ = std::make_unique<ObjectServer>(*bus_);
    documents_ = std::make_unique<DocumentServer>(*bus_);
    events_ = std::make_unique<EventServer>(&cache_, *bus_);
    changes_ = std::make_unique<ChangeNotificationServer>(&cache_, *bus_);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(objects_.get());
    builder.RegisterService(documents_.get());
    builder.RegisterService(events_.get());
    builder.RegisterService(changes_.get());
    // Completion queues have to be added to the builder before BuildAndStart; a running server
    // takes no new ones.
    changes_->AddQueues(builder);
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
    // Calls still open get 2 s to end and are then cancelled, which also bounds the teardown of a
    // test that failed with a stream open.
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    // The listeners' streams end on their queues' threads, leaving the bus:
    // those threads are done before the bus goes.
    changes_->StopQueues();
    // Destroyed by hand, while the clock and the cache it works with still exist. The services
    // were built on this bus, so they must not be called after this point.
    bus_.reset();
    BackendStoreTest::TearDown();
  }

  // The byte limit for the messages waiting on one listener. SmallQueueTest lowers it to reach the
  // limit with little data.
  virtual size_t QueueLimit() const { return kMaxQueuedChangeStreamBytes; }

  session::Session As(const std::string& client) const {
    // Only the client name differs from session_, so the bus counts all these clients as listeners
    // of the same session, and the name is what shows up as the source tag.
    auto s = session_;
    s.ClientName = client;
    return s;
  }
  void Meta(grpc::ClientContext& ctx, const std::string& client = "tests") { Listener::Meta(ctx, As(client)); }
  std::unique_ptr<Listener> Listen(const std::string& client = "listener") {
    const size_t before = bus_->Listeners(session_);
    auto l = std::make_unique<Listener>(*chg_, As(client));
    // A change published before the stream has joined the bus would not reach it, so the new
    // listener is returned only after the count has grown. No other listener may leave during this
    // wait, or the growth could be missed.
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

  // Declared before the cache and the bus, which both keep working with its address, and therefore
  // destroyed after them.
  srvc::base::ManualClock clock_;
  cache::BackendCache cache_{&clock_};
  std::unique_ptr<ChangeStreamBus> bus_;
  std::unique_ptr<ObjectServer> objects_;
  std::unique_ptr<DocumentServer> documents_;
  std::unique_ptr<EventServer> events_;
  std::unique_ptr<ChangeNotificationServer> changes_;
  // Comes after the services so that it is destroyed before them.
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
  // A row fixes the state before the call and the exact error text after it. Where a row breaks
  // two rules at once, the text shows which check ran first.
  struct Case {
    std::string name;
    bool is_offline;
    bool with_session;
    std::function<grpc::Status(grpc::ClientContext&)> call;
    grpc::StatusCode code;
    std::string message;
  };
  auto obj_pull = [&](std::string ws) {
    // The workspace is captured by value because the closure outlives the parameter of the outer
    // lambda; the fixture is reached by reference.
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
    // Not a UUID and four characters long, which gives "invalid UUID length: 4" in the table. The
    // repository name is valid, so the access id is the one thing wrong with the request.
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
    // The workspace id stays unset. Get is served offline, so this request passes the offline
    // check and fails in the store.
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
      // The stream has to be read to its end before Finish, which reports the status. The messages
      // themselves do not matter here.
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
  // Example of reading the order: offline with access id "xyz" reports the bad UUID, while offline
  // with a valid id reports offline mode, so input is parsed before the refusal. Offline with an
  // empty workspace reports offline mode, so the store check comes later still.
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
    // Set for each row, so a row does not depend on the state left by the one before it.
    synctest::SetOffline(session_, c.is_offline);
    // A client context serves one call and cannot be reused.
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
    // The next write starts only after this one has been answered, so ids holds the order in which
    // the changes were made.
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(out.objects_size(), 1);
  }
  auto a = first->Tagged("writer", ids.size());
  auto b = second->Tagged("writer", ids.size());
  ASSERT_EQ(a.size(), ids.size());
  ASSERT_EQ(b.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Comparing the serialized messages covers tag and payload at once, not just the record ids
    // checked below.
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
  // An empty command batch is a valid request. Its publication still names the workspace, with no
  // objects in it.
  ASSERT_TRUE(Update({}, &updated, "writer").ok());
  EXPECT_EQ(updated.objects_size(), 0);
  grpc::ClientContext ctx;
  Meta(ctx, "writer");
  mirrend::CreateEventsRequest req;
  req.set_workspace_id(ws_);
  mirrend::CreateEventsResponse created;
  ASSERT_TRUE(ev_->Create(&ctx, req, &created).ok());
  EXPECT_EQ(created.events_size(), 0);
  // Both writes use the client name "writer", so they arrive under one tag, and in the order they
  // were made: the object change first, then the event change.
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
  // The author of a new event has two sources: the session's offline user while offline, and the
  // backend account's user id while online.
  for (const auto& mode : {Mode{true, offline_author}, Mode{false, backend_->User().user_id}}) {
    SCOPED_TRACE(mode.offline ? "offline" : "online");
    session::Sessions().Update(session_, [&](session::SessionData& d) {
      d.Offline = mode.offline;
      auto user = std::make_shared<srvc::records::User>();
      user->ID = *srvc::records::UUID::Parse(offline_author);
      // Cleared in the online round, so that the author can then not come from the offline user
      // left by the first round.
      d.OfflineUser = mode.offline ? user : nullptr;
    });
    mirrend::CreateEventsRequest req;
    req.set_workspace_id(ws_);
    auto* bare = req.add_events();
    bare->set_kind("viewed");
    // The client may not choose the author. Both the forged value here and the unset one in the
    // second event must come back as the session's user.
    bare->set_source_id("forged");
    auto* given = req.add_events();
    given->set_id(synctest::NewId());
    given->set_subject_id(synctest::NewId());
    given->set_kind("edited");
    // Id, subject and time given by the client are kept; the server fills them in only where they
    // are missing, as in the first event.
    given->set_created_at(1234);
    grpc::ClientContext ctx;
    Meta(ctx);
    mirrend::CreateEventsResponse out;
    auto unix_now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // Taken on both sides of the call in whole seconds, the unit of created_at. A call that
    // crosses a second boundary is still inside the range, since both ends are included.
    const int64_t before = unix_now();
    auto st = ev_->Create(&ctx, req, &out);
    const int64_t after = unix_now();
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(out.events_size(), 2);
    const auto& e0 = out.events(0);
    EXPECT_TRUE(srvc::records::UUID::Parse(e0.id()).ok());
    // 36 characters is the hyphenated text form of a UUID; the length is checked because a parser
    // may take other forms as well.
    EXPECT_EQ(e0.id().size(), 36u);
    EXPECT_TRUE(srvc::records::UUID::Parse(e0.subject_id()).ok());
    // Subject and id are generated separately; one must not be a copy of the other.
    EXPECT_NE(e0.id(), e0.subject_id());
    // The current Unix second.
    EXPECT_GE(e0.created_at(), before);
    EXPECT_LE(e0.created_at(), after);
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
    // The second round searches the same workspace as the first and may find its events too, so
    // presence is checked rather than an exact set.
    EXPECT_TRUE(found.count(e0.id()) && found.count(given->id()));
  }
}

TEST_F(StoreServicesTest, AnotherUsersEditReachesListenerAndStore) {
  auto l = Listen();
  // Waits for the relay's own stream to the backend. Listen only guarantees that the local
  // listener has joined the bus, and an edit made before the backend stream is open would not be
  // pushed on it.
  ASSERT_TRUE(backend_->WaitForListeners(1, 20s));
  const std::string id = synctest::NewId();
  TheyApply(objtest::Create(objtest::Obj(id, "shared-note", "res")));
  std::vector<ChangeNotificationMessage> got;
  // Tagged returns as soon as one backend message exists, and that one may be about something
  // else. Polling again picks up later messages, and UnpackTo simply returns false for changes of
  // another type.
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
  // No waiting is needed for the store: the change is applied before it is forwarded, so a
  // listener that has seen it can read the object at once.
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
    // The notice comes from the relay itself, not from a client or the backend, and has an empty
    // source tag.
    auto got = l->Tagged("", n);
    ASSERT_EQ(got.size(), n);
    ASSERT_EQ(got.back().changes_size(), 1);
    auto progress = Unpacked<core::ProgressEvent>(got.back().changes(0));
    EXPECT_EQ(progress.kind(), core::ProgressEvent::OFFLINE);
    EXPECT_EQ(progress.percentage(), 0);
  };
  check(1);
  // The first notice comes without any pause. The clock is advanced only once the relay is asleep,
  // so that the step covers the whole of its pause.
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
  // Both clients belong to the same session, so they share one relay.
  EXPECT_EQ(bus_->RunningRelays(), 1u);
  first->Cancel();
  // The cancelled stream leaves the bus some time after Cancel returns. Once it has, the relay
  // must go on for the listener that remains.
  ASSERT_TRUE(Eventually([&] { return bus_->Listeners(session_) == 1; }));
  EXPECT_EQ(bus_->RunningRelays(), 1u);
  second->Cancel();
  EXPECT_TRUE(bus_->WaitForRelays(0, 20s));
  EXPECT_EQ(bus_->Listeners(session_), 0u);
  // Without listeners a publication is dropped and succeeds.
  core::ObjectChange change;
  EXPECT_TRUE(bus_->PublishChange(session_, change).ok());
}

// Listen streams are written from several completion queues, each with its
// thread: listeners spread over them each get every change in the bus's one
// order; a call whose setup fails gets its error; and a server that stops
// ends the streams still open, which leave the bus.
TEST_F(StoreServicesTest, ListenersOnEveryQueueGetEveryChangeInOrderUntilTheServerStops) {
  // Offline, so that no backend stream adds changes of its own. The notices sent meanwhile have
  // another tag and are filtered out below.
  synctest::SetOffline(session_, true);
  std::vector<std::unique_ptr<Listener>> listeners;
  // With at most kMaxAsyncStreamQueues queues, twice that number plus one streams put at least
  // three on some queue, so streams that share a queue are covered as well.
  for (size_t i = 0; i < 2 * kMaxAsyncStreamQueues + 1; ++i) listeners.push_back(Listen("l" + std::to_string(i)));
  constexpr size_t kChanges = 3000;
  for (size_t i = 0; i < kChanges; ++i) {
    core::ObjectChange change;
    // The workspace id serves as a sequence number, 0 to 2999. A lost, repeated or swapped change
    // shows up as a mismatch at its position.
    change.set_workspace_id(std::to_string(i));
    ASSERT_TRUE(bus_->PublishChange(As("writer"), change).ok());
  }
  for (auto& l : listeners) {
    auto got = l->Tagged("writer", kChanges);
    ASSERT_EQ(got.size(), kChanges);
    for (size_t i = 0; i < kChanges; ++i) {
      ASSERT_EQ(got[i].changes_size(), 1);
      ASSERT_EQ(Unpacked<core::ObjectChange>(got[i].changes(0)).workspace_id(), std::to_string(i));
    }
  }

  grpc::ClientContext anonymous;
  auto refused = chg_->Listen(&anonymous, mirrend::ChangeNotificationRequest());
  ChangeNotificationMessage msg;
  // No metadata was sent, so the stream must end without a message. The reason is available only
  // from Finish.
  EXPECT_FALSE(refused->Read(&msg));
  auto st = refused->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "missing metadata");

  // A deadline of now gives the open streams no time of their own, and none of them ends by
  // itself.
  server_->Shutdown(std::chrono::system_clock::now());
  // Ended returns OK when the stream is still open after 30 s, so this check fails for a stream
  // that was not ended.
  for (auto& l : listeners) EXPECT_NE(l->Ended().error_code(), grpc::StatusCode::OK);
  EXPECT_TRUE(Eventually([&] { return bus_->Listeners(session_) == 0; }));
  EXPECT_TRUE(bus_->WaitForRelays(0, 20s));
}

// A bad record is skipped instead of blocking the stream; a deletion is
// forwarded with what the store held.
TEST_F(StoreServicesTest, RemoteChangesAreAppliedRecordByRecord) {
  auto store = Online();
  const std::string held = synctest::NewId();
  // This object is held before the change arrives. Its kind is what the forwarded deletion must
  // show, although the deletion itself names no kind.
  ASSERT_TRUE(store.objects().Create({objtest::Obj(held, "kept-kind")}).ok());
  const std::string fresh = synctest::NewId();
  const std::string absent = synctest::NewId();

  core::ObjectChange change;
  change.set_workspace_id(ws_);
  *change.add_objects() = objtest::Obj("not-a-uuid", "x");
  // Four records go in: one with an unusable id, one new object, the deletion of a held object,
  // and the deletion of an object the store has never had.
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
  // Counts the changes applied, not the records in them: four records in one change give 1.
  EXPECT_EQ(applied, 1);

  EXPECT_EQ(store.objects().Get(fresh)->kind(), "fresh-kind");
  EXPECT_TRUE(store.objects().Get(held)->deleted());
  // The list is rewritten in place and is what listeners would receive. All four records stay in
  // it at their positions, including the one that could not be stored.
  auto forwarded = Unpacked<core::ObjectChange>(list.Get(0));
  ASSERT_EQ(forwarded.objects_size(), 4);
  EXPECT_EQ(forwarded.objects(2).kind(), "kept-kind");
  EXPECT_TRUE(forwarded.objects(2).deleted());
  EXPECT_EQ(forwarded.objects(3).id(), absent);
  // The backend sent "remote-only" for this deletion, but the store held nothing for the id, so
  // the kind goes on empty.
  EXPECT_EQ(forwarded.objects(3).kind(), "");
  EXPECT_TRUE(forwarded.objects(3).deleted());
  EXPECT_NE(Log().find("invalid id"), std::string::npos);
}

// A record the relay forwarded before (by its sync mark, per workspace and
// kind) is stored again when the backend sends it again, but left out of
// what goes on: a change left without records is dropped, a record without
// a sync mark always goes on, and a record of another kind or repository
// has marks of its own.
TEST_F(StoreServicesTest, RecordsForwardedBeforeAreNotForwardedAgain) {
  auto store = Online();
  const std::string a = synctest::NewId(), b = synctest::NewId(), gone = synctest::NewId();
  auto object = [&](const std::string& id, int64_t synced_at, bool deleted = false) {
    // The id and the sync mark are what differ between records; a mark of 0 stands for a record
    // without one.
    core::Object o = objtest::Obj(id, "marked");
    o.set_revision(1);
    o.set_synced_at(synced_at);
    o.set_deleted(deleted);
    return o;
  };
  auto objects = [&](std::vector<core::Object> records) {
    core::ObjectChange change;
    change.set_workspace_id(ws_);
    for (auto& r : records) *change.add_objects() = std::move(r);
    return change;
  };
  core::EventChange events;
  events.set_workspace_id(ws_);
  events.add_events()->set_id(synctest::NewId());
  events.mutable_events(0)->set_subject_id(a);
  events.mutable_events(0)->set_source_id(a);
  // Lower than the highest object mark in the same list, which is 6. The event still goes on in
  // the first round, because events and objects are measured separately.
  events.mutable_events(0)->set_synced_at(5);
  core::DocumentChange documents;
  documents.set_workspace_id(ws_);
  documents.set_repo_name("notes");
  documents.add_documents()->set_id(synctest::NewId());
  documents.mutable_documents(0)->set_object_id(a);
  documents.mutable_documents(0)->set_synced_at(5);
  // Keeps the marks between calls, as the relay needs across reconnections. The three later lists
  // must be applied with the same instance to be compared with the first one.
  ForwardedMarks forwarded;
  grpc_client::ChangeList first;
  first.Add()->PackFrom(objects({object(a, 5), object(gone, 6, true)}));
  first.Add()->PackFrom(events);
  first.Add()->PackFrom(documents);
  int applied = -1;
  auto st = ChangeStreamBus::ApplyRemoteChanges(session_, cache_, first, &applied, &forwarded);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // One object change, one event change and one document change; nothing has been forwarded
  // before, so all three stay in the list.
  EXPECT_EQ(applied, 3);
  ASSERT_EQ(first.size(), 3);

  // Sent again after a reconnection, with a newer record and one without a
  // mark; the event and the document again, and a workspace notice.
  grpc_client::ChangeList again;
  // Of these four objects, the first two repeat marks 5 and 6 and are left out. Mark 7 is new, and
  // the last object has no mark, so two records remain.
  again.Add()->PackFrom(objects({object(a, 5), object(gone, 6, true), object(b, 7), object(synctest::NewId(), 0)}));
  again.Add()->PackFrom(events);
  core::WorkspaceChangeNotification notice;
  notice.set_workspace_id(ws_);
  again.Add()->PackFrom(notice);
  again.Add()->PackFrom(documents);
  ASSERT_TRUE(ChangeStreamBus::ApplyRemoteChanges(session_, cache_, again, &applied, &forwarded).ok());
  EXPECT_EQ(applied, 2);
  // Four changes went in. The event and document changes lose their one record and are dropped,
  // which leaves the object change and the workspace notice.
  ASSERT_EQ(again.size(), 2);
  auto left = Unpacked<core::ObjectChange>(again.Get(0));
  ASSERT_EQ(left.objects_size(), 2);
  EXPECT_EQ(left.objects(0).id(), b);
  EXPECT_EQ(left.objects(1).synced_at(), 0);
  // The notice holds no records of its own and must not be mistaken for a change that was emptied.
  EXPECT_TRUE(again.Get(1).Is<core::WorkspaceChangeNotification>());
  EXPECT_EQ(store.objects().Get(b)->kind(), "marked") << "a record that went on was not stored";

  // Another repository of the same workspace has marks of its own.
  grpc_client::ChangeList other;
  // The document keeps its id and its mark of 5. Only the repository name differs, and that alone
  // makes it go on again.
  documents.set_repo_name("drafts");
  other.Add()->PackFrom(documents);
  ASSERT_TRUE(ChangeStreamBus::ApplyRemoteChanges(session_, cache_, other, &applied, &forwarded).ok());
  EXPECT_EQ(other.size(), 1);
}

TEST_F(StoreServicesTest, RequestListsWatermarksOfAccessibleWorkspaces) {
  auto store = Online();
  auto request = ChangeStreamBus::NewRemoteChangeNotificationRequest(session_, cache_);
  ASSERT_TRUE(request.ok()) << request.error().Text();
  // The request must name a workspace the session can open; the entry holds the times from which
  // the backend is to send changes.
  ASSERT_EQ(request->workspace_sync().count(ws_), 1u);
  const auto& times = request->workspace_sync().at(ws_);
  // The object time comes from the workspace's own store. No documents are added in this test, so
  // no repository has a time to send.
  EXPECT_EQ(times.object_sync(), SyncTime(store));
  EXPECT_TRUE(times.repo_sync().empty());
}

// Ten expired-token refusals in a row, with the stream's waits between them,
// gate the relay: no stream opens while the session keeps its token, and the
// next pass after a new token opens it again. A revoked token is no gate: its
// refusal is a permission change, after which the relay comes back.
TEST_F(StoreServicesTest, ExpiredTokenGatesTheRelayUntilTheTokenChanges) {
  const std::string listen = standin::backend::kListenMethod;
  auto l = Listen();
  ASSERT_TRUE(backend_->WaitForListeners(1, 20s));
  // Kept because the expiry applies to the token the relay's open stream was started with.
  const std::string old_token = backend_->User().token;
  ASSERT_TRUE(backend_->Data().ExpireToken(old_token));
  // The open stream ends cleanly; the reconnections meet the expired token.
  ASSERT_EQ(backend_->Hub().EndStreams("", grpc::Status::OK), 1u);
  // The number of sleeps begun so far on the manual clock. Waiting for the next number, rather
  // than for a sleeper, tells a new sleep from one that has not yet woken.
  uint64_t sleeps = 0;
  // After the stream session `n` ended: waits until the relay is the only
  // sleeper (the stream task may or may not have begun its own wait before
  // the relay cut it) and counts the sleeps begun.
  auto relay_pauses_after = [&](size_t n) {
    ASSERT_TRUE(Eventually([&] { return Occurrences(Log(), "result channel closed") >= n && clock_.Sleepers() == 1; }));
    // The pause of the relay is one sleep. If the stream task had begun its wait before it was
    // cut, there are two. All of them have begun by now, so looking without a wait is enough.
    sleeps += clock_.WaitForSleeps(sleeps + 2, 0ms) ? 2 : 1;
  };
  for (int i = 1; i <= grpc_client::kTokenExpiredThreshold; ++i) {
    SCOPED_TRACE(i);
    // The loop goes in lockstep: sleep begun, clock advanced, attempt seen. Advancing by the
    // initial back-off is enough each time, so these refusals must not lengthen the wait.
    ASSERT_TRUE(clock_.WaitForSleeps(++sleeps));  // the stream's wait before attempt i
    clock_.Advance(grpc_client::kInitialBackoff);
    // The stream opened at the start is call 1, so attempt i is call 1 + i.
    ASSERT_TRUE(backend_->Calls().WaitFor(listen, 1 + i, 20s));
  }
  // The last refusal reached the relay as an error: the stream session
  // ends and the relay pauses.
  ASSERT_NO_FATAL_FAILURE(relay_pauses_after(1));
  // Each refusal was also passed on to the listener as a notice, one for each attempt.
  auto notices = l->Tagged(session_.API, grpc_client::kTokenExpiredThreshold);
  ASSERT_EQ(notices.size(), size_t(grpc_client::kTokenExpiredThreshold));
  for (const auto& m : notices) {
    ASSERT_EQ(m.changes_size(), 1);
    EXPECT_EQ(Unpacked<core::ProgressEvent>(m.changes(0)).kind(), core::ProgressEvent::TOKEN_EXPIRED);
  }
  for (int pass = 0; pass < 3; ++pass) {
    clock_.Advance(kRelayPause);
    // Each pass goes straight back to its pause, so one pass adds one sleep. The call count
    // checked below shows that none of them tried the backend.
    ASSERT_TRUE(clock_.WaitForSleeps(++sleeps));
  }
  EXPECT_EQ(backend_->Calls().Count(listen), size_t(1 + grpc_client::kTokenExpiredThreshold));
  EXPECT_EQ(backend_->Hub().Count(), 0u);

  const std::string fresh = "fresh-token-" + synctest::NewId();
  // The backend must know the token before the session gets it, or the first attempt with the new
  // token would be refused.
  backend_->Data().AddToken(fresh, backend_->User().user_id);
  session::Sessions().Update(session_, [&](session::SessionData& d) { d.Token = fresh; });
  clock_.Advance(kRelayPause);
  ASSERT_TRUE(backend_->WaitForListeners(1, 20s));
  auto calls = backend_->Calls().Calls(listen);
  // The first stream, the refused attempts and this one: 2 + 10 = 12 calls. No attempt was spent
  // on the old token after the gate closed.
  ASSERT_EQ(calls.size(), size_t(2 + grpc_client::kTokenExpiredThreshold));
  EXPECT_EQ(calls.back().Metadata("authorization"), fresh);
  EXPECT_NE(Log().find("Token refreshed, reconnecting to change stream"), std::string::npos);

  // Revoked: the refusal ends the stream session as a permission change, and
  // the relay tries again after every pause with the same token (the
  // workspace list it starts with is refused now).
  ASSERT_TRUE(backend_->Data().RemoveToken(fresh));
  ASSERT_EQ(backend_->Hub().EndStreams("", grpc::Status::OK), 1u);
  ASSERT_TRUE(clock_.WaitForSleeps(++sleeps));  // the stream's wait after the clean end
  clock_.Advance(grpc_client::kInitialBackoff);
  ASSERT_TRUE(backend_->Calls().WaitFor(listen, calls.size() + 1, 20s));
  // The call is recorded when it arrives and gets its result later, so its end has to be waited
  // for.
  EXPECT_TRUE(Eventually([&] {
    const auto last = backend_->Calls().Calls(listen).back();
    return last.finished && last.message == "invalid token";
  }));
  ASSERT_NO_FATAL_FAILURE(relay_pauses_after(2));
  const std::string list = "/core.WorkspaceService/List";
  // Read while the relay sleeps, so that the count stands still and each pass below must raise it
  // by one.
  const size_t lists = backend_->Calls().Count(list);
  for (size_t pass = 1; pass <= 2; ++pass) {
    clock_.Advance(kRelayPause);
    ASSERT_TRUE(backend_->Calls().WaitFor(list, lists + pass, 20s));
    ASSERT_TRUE(clock_.WaitForSleeps(++sleeps));
  }
}

// A store transaction that fails for real (another connection holds the
// store's file locked) ends the stream session. What was committed before it
// is forwarded; the relay then waits 60 s, twice that after another short
// pass, and 60 s again after a pass of ten minutes.
TEST_F(StoreServicesTest, FailedStoreTransactionBacksTheRelayOff) {
  // The failure needs a second workspace: its store is locked while changes to the first can still
  // be committed.
  auto second = backend_->CreateSharedWorkspace("Second");
  ASSERT_TRUE(second.ok());
  const std::string ws2 = *second;
  auto l = Listen();
  ASSERT_TRUE(backend_->WaitForListeners(1, 20s));
  auto change = [&](const std::string& ws, const std::string& id) {
    core::ObjectChange c;
    c.set_workspace_id(ws);
    auto* o = c.add_objects();
    *o = objtest::Obj(id, "remote-kind");
    o->set_revision(1);
    google::protobuf::Any any;
    any.PackFrom(c);
    return any;
  };
  uint64_t sleeps = 0;
  // The stream opened by Listen above is the first one.
  size_t listens = 1;
  std::vector<std::string> refused;
  // Pushes `first` (when given) and a change of the second workspace in one
  // message while that workspace's store is locked; answers once the relay
  // sleeps on its back-off.
  auto fail_once = [&](const std::optional<google::protobuf::Any>& first) {
    storetest::RawDb lock(StorePath(ws2));
    // An exclusive transaction keeps other connections from writing to the file. It is held until
    // the relay sleeps on its back-off, so the store cannot succeed late, and is rolled back
    // before the next pass.
    lock.Exec("BEGIN EXCLUSIVE");
    core::ChangeNotificationMessage msg;
    // Must come before the change that fails: changes are applied in order, and this one has to be
    // committed before the locked store ends the session.
    if (first) *msg.add_changes() = *first;
    refused.push_back(synctest::NewId());
    *msg.add_changes() = change(ws2, refused.back());
    backend_->PushChanges(msg);
    ASSERT_TRUE(clock_.WaitForSleeps(++sleeps));
    lock.Exec("ROLLBACK");
  };
  // The relay waits `wait` (logged as `text` for the `nth` time), pauses, and
  // opens the stream again.
  auto expect_wait = [&](std::chrono::seconds wait, const std::string& text, size_t nth) {
    // The log grows over the whole test, so the count is the total so far: "1m0s" appears for the
    // first and the third failure.
    EXPECT_EQ(Occurrences(Log(), "Database transaction error, waiting " + text + " before retry"), nth);
    ASSERT_TRUE(Eventually([&] { return backend_->Hub().Count() == 0; }));
    // Brackets the wait from both sides. For 60 s, the relay must still sleep after 59 s, seen as
    // no new sleep within 300 ms, and must wake with the last second.
    clock_.Advance(wait - 1s);
    EXPECT_FALSE(clock_.WaitForSleeps(sleeps + 1, 300ms));
    clock_.Advance(1s);
    // Waking from the back-off leads into the ordinary pause, which is a sleep of its own. Only
    // after that does the stream open again.
    ASSERT_TRUE(clock_.WaitForSleeps(++sleeps));
    clock_.Advance(kRelayPause);
    ASSERT_TRUE(backend_->Calls().WaitFor(standin::backend::kListenMethod, ++listens, 20s));
    ASSERT_TRUE(backend_->WaitForListeners(1, 20s));
  };

  const std::string kept = synctest::NewId();
  fail_once(change(ws_, kept));
  auto forwarded = l->Tagged(session_.API, 1);
  ASSERT_EQ(forwarded.size(), 1u);
  // The message held two changes. The one for the locked workspace was not stored and must not be
  // forwarded.
  ASSERT_EQ(forwarded[0].changes_size(), 1);
  EXPECT_EQ(Unpacked<core::ObjectChange>(forwarded[0].changes(0)).objects(0).id(), kept);
  auto stored = MustOpen(ws_);
  EXPECT_EQ(stored.objects().Get(kept)->kind(), "remote-kind");
  EXPECT_NE(Log().find("database transaction error: object sync failed"), std::string::npos);
  expect_wait(60s, "1m0s", 1);

  fail_once(std::nullopt);
  expect_wait(120s, "2m0s", 1);

  // The stream is open during these ten minutes, so they count as the length of the pass. Without
  // them the third failure would wait 240 s.
  clock_.Advance(600s);  // a long healthy pass
  fail_once(std::nullopt);
  expect_wait(60s, "1m0s", 2);

  for (const auto& id : refused) {
    auto stored = MustOpen(ws2);
    EXPECT_TRUE(stored.objects().Get(id)->deleted()) << id;  // the store's stub
  }
  EXPECT_EQ(l->Count(session_.API, 1), 1u);  // failed messages are not forwarded
}

class SmallQueueTest : public StoreServicesTest {
 protected:
  // 1 MiB. Sixteen queued messages with a 64 KiB kind each already exceed it, since every message
  // also has some bytes around the kind.
  size_t QueueLimit() const override { return size_t{1} << 20; }
};

// A Listen stream whose client stops reading is ended with RESOURCE_EXHAUSTED
// once its queue passes the limit; a listener that reads gets every change.
TEST_F(SmallQueueTest, ListenerThatStopsReadingFallsBehindAlone) {
  synctest::SetOffline(session_, true);
  auto reading = Listen("reading");
  grpc::ClientContext stalled_ctx;
  Listener::Meta(stalled_ctx, As("stalled"));
  // The stream is opened but not read. Messages first fill the transport's buffers; after that
  // they pile up in the queue on the server.
  auto stalled = chg_->Listen(&stalled_ctx, mirrend::ChangeNotificationRequest());
  struct Release {
    grpc::ClientContext& ctx;
    // Cancels the stalled stream when a failed assertion leaves the test early. Declared after the
    // context and the reader, so it runs before either is destroyed.
    ~Release() { ctx.TryCancel(); }
  } release{stalled_ctx};
  ASSERT_TRUE(Eventually([&] { return bus_->Listeners(session_) == 2; }));

  core::ObjectChange change;
  change.set_workspace_id(ws_);
  *change.add_objects() = objtest::Obj(synctest::NewId(), std::string(64 << 10, 'k'));
  size_t sent = 0;
  // The cap of 4096 messages, 256 MiB of kinds, ends the loop if the stalled listener is never
  // dropped.
  while (bus_->Listeners(session_) == 2 && sent < 4096) {
    ASSERT_TRUE(bus_->PublishChange(As("writer"), change).ok());
    ++sent;
    // Waits for the reading listener after each publication, so its queue cannot build up and only
    // the stalled one can pass the limit.
    ASSERT_EQ(reading->Count("writer", sent), sent);
  }
  ASSERT_EQ(bus_->Listeners(session_), 1u);
  EXPECT_NE(Log().find("change stream subscriber fell too far behind, ending its stream"), std::string::npos);
  EXPECT_NE(Log().find("queuedBytes"), std::string::npos);

  // The stalled client reads what had reached it, then the end.
  ChangeNotificationMessage msg;
  size_t got = 0;
  while (stalled->Read(&msg)) ++got;
  auto st = stalled->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), kFellBehind);
  // Falling behind discards what was still queued, so the client gets the messages that had
  // already left the queue and misses the rest.
  EXPECT_LT(got, sent);

  // The reading listener is still served.
  ASSERT_TRUE(bus_->PublishChange(As("writer"), core::ObjectChange()).ok());
  EXPECT_EQ(reading->Count("writer", sent + 1), sent + 1);
}

// A local call that its client cancels, or whose deadline passes, ends the
// backend call it waits for.
TEST_F(StoreServicesTest, ATokenThatCannotBeSentIsRefusedBeforeAnyBackendCall) {
  using Call = std::function<grpc::Status(grpc::ClientContext&)>;
  // The two calls reach the backend by different routes, this one over gRPC and the next over
  // HTTP, and the token is checked on both.
  Call pull = [&](grpc::ClientContext& c) {
    mirrend::PullRemoteObjectsRequest r;
    r.set_workspace_id(ws_);
    mirrend::PullRemoteObjectsResponse out;
    return obj_->PullRemote(&c, r, &out);
  };
  // The author of new events comes from the account API.
  Call create = [&](grpc::ClientContext& c) {
    mirrend::CreateEventsRequest r;
    r.set_workspace_id(ws_);
    r.add_events()->set_kind("viewed");
    mirrend::CreateEventsResponse out;
    return ev_->Create(&c, r, &out);
  };
  struct Case {
    std::string name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"control characters", backend_->User().token + "\r\nX-Injected: 1"},
      {"one byte too long", std::string(web_client::kMaxTokenSize + 1, 't')},
      {"70,000 characters", std::string(70000, 't')},
      {"1 MiB", std::string(1 << 20, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::Sessions().Update(session_, [&](session::SessionData& d) { d.Token = c.token; });
    cache_.Enable();  // no author known yet
    // Both records are emptied, so that the checks below see only what the calls for this token
    // caused.
    backend_->Calls().Clear();
    backend_->ClearHttpRequests();
    for (const Call& call : {pull, create}) {
      grpc::ClientContext ctx;
      Meta(ctx);
      auto st = call(ctx);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
      // Tokens that are too long get the same text as those with control characters.
      EXPECT_EQ(st.error_message(), "the session's token holds characters that cannot be sent in a header");
    }
    // At most the version check of a new connection, which carries no token.
    for (const auto& call : backend_->Calls().Calls()) EXPECT_EQ(call.method, "/core.HealthService/GetVersion");
    EXPECT_TRUE(backend_->HttpRequests().empty());
  }
  // A refusal of this kind is an ordinary error reply and must not show up in the log as a crashed
  // handler.
  EXPECT_EQ(Log().find("panic"), std::string::npos);
}

TEST_F(StoreServicesTest, EndingALocalCallEndsItsBackendCall) {
  auto create = [&](grpc::ClientContext& c) {
    mirrend::CreateEventsRequest r;
    r.set_workspace_id(ws_);
    r.add_events()->set_kind("viewed");
    mirrend::CreateEventsResponse out;
    return ev_->Create(&c, r, &out);
  };
  auto active = [&](grpc::ClientContext& c) {
    core::ListActiveSessionsResponse out;
    return chg_->ListActiveSessions(&c, core::ListActiveSessionsRequest(), &out);
  };
  struct Case {
    std::string name;
    standin::backend::Transport transport;
    std::string method;
    std::function<grpc::Status(grpc::ClientContext&)> call;
  };
  const std::vector<Case> cases = {
      {"event create reads the author", standin::backend::Transport::kAccount, "GET /api/v1/account/user", create},
      {"active sessions", standin::backend::Transport::kGrpc, "/core.ChangeNotificationService/ListActiveSessions",
       active},
  };
  for (const auto& c : cases) {
    for (const bool by_deadline : {false, true}) {
      SCOPED_TRACE(c.name + (by_deadline ? " (deadline)" : " (cancel)"));
      cache_.Enable();  // no author known yet
      // Emptied so that the wait for one recorded call below cannot be met by the round before.
      backend_->Calls().Clear();
      // Far longer than the waits in this test, so the backend call can end in time only by being
      // cancelled.
      backend_->Faults().SetLatency(c.transport, c.method, 60s);
      grpc::ClientContext ctx;
      Meta(ctx);
      if (by_deadline) ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
      grpc::Status status;
      // The call blocks until it is ended, so it runs on a thread of its own while the test
      // watches the backend.
      std::thread caller([&] { status = c.call(ctx); });
      // The cancellation must hit a call that has reached the backend. Cancelled earlier, it might
      // never have been sent.
      ASSERT_TRUE(backend_->Calls().WaitFor(c.method, 1, 20s));
      if (!by_deadline) ctx.TryCancel();
      caller.join();
      EXPECT_EQ(status.error_code(), by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
      // Long before its delay was over, the backend saw its client go.
      const std::string transport = standin::backend::TransportName(c.transport);
      std::optional<standin::backend::RecordedCall> call;
      ASSERT_TRUE(Eventually([&] {
        for (const auto& r : backend_->Calls().Calls(c.method)) {
          // A call is in the record from its arrival, so only a finished one has a result to
          // check.
          if (r.transport == transport && r.finished) call = r;
        }
        return call.has_value();
      }));
      // The backend sees a cancellation in both rounds; the deadline is visible only in the status
      // of the local caller.
      EXPECT_EQ(call->code, grpc::StatusCode::CANCELLED) << call->message;
      backend_->Faults().SetLatency(c.transport, c.method, 0ms);
    }
  }
}

// The queue's byte limit: a message always fits into an empty queue, and a
// total of exactly the limit is accepted.
TEST(ChangeStreamSubTest, ByteLimitBoundary) {
  struct Case {
    size_t first, second;
    bool falls_behind;
  };
  const auto kMax = kMaxQueuedChangeStreamBytes;
  // Limit - 1 and 1 add up to exactly the limit and fit. Limit and 1 are one over. With limit +
  // 100 queued first, even a message of 0 bytes is too much, because the total is already over.
  for (const auto& c : {Case{kMax - 1, 1, false}, Case{kMax, 1, true}, Case{kMax + 100, 0, true}, Case{1, kMax, true},
                        Case{kMax + 100, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
    int wakes = 0, behind = 0;
    ChangeStreamSub sub([&] { ++wakes; }, [&] { ++behind; });
    // The size is passed beside the message, so an empty buffer can stand for any number of bytes
    // without allocating them.
    auto msg = std::make_shared<const grpc::ByteBuffer>();
    sub.Enqueue(msg, c.first);
    EXPECT_FALSE(sub.FellBehind());  // an empty queue takes any message
    sub.Enqueue(msg, c.second);
    EXPECT_EQ(sub.FellBehind(), c.falls_behind);
    EXPECT_EQ(behind, c.falls_behind ? 1 : 0);
    if (c.falls_behind) {
      // Falling behind empties the queue at once, so a listener that is being ended holds no more
      // memory for messages.
      EXPECT_EQ(sub.QueuedBytes(), 0u);
      EXPECT_EQ(sub.Next(), nullptr);
      sub.Enqueue(msg, 1);  // nothing more reaches it
      EXPECT_EQ(sub.Next(), nullptr);
      // Still 1 after another message: the end of the stream is reported once.
      EXPECT_EQ(behind, 1);
    } else {
      EXPECT_EQ(sub.QueuedBytes(), c.first + c.second);
      EXPECT_EQ(wakes, 1);  // the reader drains the burst after one wake-up
      bool more = false;
      EXPECT_NE(sub.Next(&more), nullptr);
      // The flag tells whether another message waits behind the one returned: true after the first
      // of the two, false after the second.
      EXPECT_TRUE(more);
      EXPECT_EQ(sub.QueuedBytes(), c.second);
      EXPECT_NE(sub.Next(&more), nullptr);
      EXPECT_FALSE(more);
      EXPECT_EQ(sub.Next(&more), nullptr);
      sub.Enqueue(msg, 1);  // an emptied queue wakes its reader again
      EXPECT_EQ(wakes, 2);
    }
  }
}

TEST(DbErrorBackoffTest, DoublesUpToFifteenMinutesAndRestartsAfterLongPasses) {
  DbErrorBackoff b;
  std::vector<long> waits;
  // Next takes the length of the pass that failed. The wait doubles from 60 s, and the fifth,
  // which would be 960 s, is held at 900 s.
  for (int i = 0; i < 6; ++i) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.Next(1s)).count());
  EXPECT_EQ(waits, (std::vector<long>{60, 120, 240, 480, 900, 900}));
  // A pass of 600 s counts as long and starts the sequence again, although the wait had reached
  // its maximum.
  EXPECT_EQ(b.Next(600s), 60s);
  b.Reset();
  // Without the Reset this would be 120 s, the step after the 60 s just returned.
  EXPECT_EQ(b.Next(1s), 60s);
}

}  // namespace
}  // namespace mirr::server
