// Online writes, push, pull and access rescan against the stand-in backend
// on a loopback port.
#include "database/database.h"
#include "database/objects.h"
#include "grpc_client/connection.h"
#include "object_helpers.h"
#include "standin/backend.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace db = mirr::database;
using namespace storetest;
using namespace objtest;
using grpc::StatusCode;

namespace {

const char* kUpdate = "/core.ObjectService/Update";
const char* kStream = "/core.ObjectService/SearchStream";
const char* kSearch = "/core.ObjectService/Search";

std::string NewId() { return srvc::UUID::New().String(); }

class ObjectSyncTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mirr::grpc_client::ResetForTesting();
    backend_ = std::make_unique<standin::Backend>();
    ASSERT_TRUE(backend_->Start().ok());
    auto ws = backend_->CreateSharedWorkspace("Shared");
    ASSERT_TRUE(ws.ok());
    ws_ = *ws;
    session_.GrpcAPI = backend_->GrpcUrl();
    session_.API = backend_->HttpUrl();
    mirr::session::Sessions().Update(session_, [&](auto& d) { d.Token = backend_->User().token; });
    SetOffline(session_, false);
  }
  void TearDown() override {
    mirr::grpc_client::ResetForTesting();
    backend_->Stop();
    StoreTest::TearDown();
  }

  db::Instance Online() {
    SetOffline(session_, false);
    return MustOpen(ws_);
  }
  db::Instance Offline() {
    SetOffline(session_, true);
    return MustOpen(ws_);
  }
  // Another user's batch on the backend.
  template <class... Ms>
  void TheyApply(const Ms&... commands) {
    auto r = backend_->AnotherUser().UpdateObjects(ws_, {&commands...});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  std::optional<core::Object> Remote(const std::string& id) { return backend_->Data().FindObject(ws_, id); }
  // offline_flags of the row, or -1 without a row.
  int64_t Marks(const std::string& id) {
    RawDb raw(StorePath(ws_));
    auto v = raw.One("SELECT offline_flags FROM local_objects WHERE id = '" + id + "'");
    return v == "<none>" ? -1 : std::stoll(v);
  }
  std::string Column(const std::string& id, const std::string& column) {
    RawDb raw(StorePath(ws_));
    return raw.One("SELECT " + column + " FROM local_objects WHERE id = '" + id + "'");
  }
  int64_t SyncTime(const db::Instance& store) {
    int64_t w = -1;
    EXPECT_TRUE(store.DB->Run([&](db::Sql& sql) -> qv::Status {
      auto r = db::GetObjectSyncTime(sql);
      if (!r.ok()) return r.error();
      w = *r;
      return qv::Status::Ok();
    }).ok());
    return w;
  }
  std::vector<int64_t> SearchMarks() {
    std::vector<int64_t> out;
    for (const auto& c : backend_->Calls().Calls(kStream)) {
      out.push_back(c.RequestAs<core::SearchStreamObjectsRequest>()->sync_at());
    }
    return out;
  }

  std::unique_ptr<standin::Backend> backend_;
  std::string ws_;
};

TEST_F(ObjectSyncTest, OnlineBatchGoesToTheBackendFirstThenIntoTheStore) {
  auto store = Online();
  const std::string a = NewId(), b = NewId();
  auto created = store.UpdateObjects(
      Batch(Create(Obj(a, "note.1", "n/a", {{"t", "1"}}, R"({"p":"1"})")), Create(Obj(b, "note.1", "n/b"))), false);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  ASSERT_TRUE(Remote(a).has_value());
  EXPECT_EQ(Column(a, "synced_at"), "0");  // only the sync paths keep the backend's mark
  EXPECT_EQ(Marks(a), 0);

  // Pending local tags survive an online batch that replaces only the props.
  {
    RawDb raw(StorePath(ws_));
    raw.Exec("UPDATE local_objects SET offline_flags = 48, tags = CAST('{\"t\":\"mine\"}' AS BLOB) WHERE id = '" + a +
             "'");
  }
  auto set = store.UpdateObjects(Batch(SetProps(a, R"({"p":"2"})")), false);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].props_data(), R"({"p":"2"})");
  EXPECT_EQ((*set)[0].tags().at("t"), "mine");
  EXPECT_EQ(Marks(a), 32);

  // A deletion answers the last local copy, and removes the row and its documents.
  {
    RawDb raw(StorePath(ws_));
    raw.Exec("INSERT INTO local_documents (id, object_id, repo) VALUES ('" + NewId() + "', '" + b + "', 'r')");
  }
  auto deleted = store.UpdateObjects(Batch(Delete(b)), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_TRUE((*deleted)[0].deleted());
  EXPECT_EQ((*deleted)[0].resource(), "n/b");
  EXPECT_EQ(Marks(b), -1);
  EXPECT_EQ(RawDb(StorePath(ws_)).One("SELECT COUNT(*) FROM local_documents"), "0");

  // A refused batch changes nothing locally.
  auto refused = store.UpdateObjects(Batch(SetResource(NewId(), "x")), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(Column(a, "resource"), "n/a");
}

// Offline edits while another user changes the same objects, then one push
// and one pull.
TEST_F(ObjectSyncTest, OfflineEditsArePushedWhileAnotherUserChangesTheSameObjects) {
  const std::string o1 = NewId(), o2 = NewId(), o3 = NewId(), o4 = NewId(), n1 = NewId(), n2 = NewId();
  {
    auto online = Online();
    ASSERT_TRUE(online
                    .UpdateObjects(Batch(Create(Obj(o1, "note.1", "o1")), Create(Obj(o2, "note.1", "o2")),
                                         Create(Obj(o3, "note.1", "o3")), Create(Obj(o4, "note.1", "o4"))),
                                   false)
                    .ok());
    ASSERT_TRUE(online.PullRemoteObjects(false, false).ok());
  }
  auto offline = Offline();
  auto edits = offline.UpdateObjects(Batch(SetProps(o1, R"({"mine":"1"})"), SetResource(o2, "o2-mine"), Delete(o3),
                                           SetTags(o4, {{"who", "me"}}), Create(Obj(n1, "note.1", "n1")),
                                           Create(Obj(n2, "note.1", "n2")), Delete(n2)),
                                     false);
  ASSERT_TRUE(edits.ok()) << edits.error().Text();
  TheyApply(SetTags(o1, {{"who", "them"}}));
  TheyApply(Delete(o2));
  TheyApply(SetProps(o3, R"({"theirs":"1"})"));
  TheyApply(SetTags(o4, {{"who", "them"}}));

  backend_->Calls().Clear();
  auto online = Online();
  ASSERT_TRUE(online.PushOfflineObjects().ok());
  // n2 never reached the backend, so its removal needs no call.
  EXPECT_EQ(backend_->Calls().Count(kUpdate), 5u);

  struct Expect {
    const char* name;
    std::string id;
    int64_t marks_after_push;    // -1: no row
    bool remote_deleted;
    std::string remote_field;    // what the backend holds after the push
    std::string local_after_pull;  // the local value after the pull; "<gone>" without a row
  };
  auto remote_props = [&](const std::string& id) { return Remote(id) ? Remote(id)->props_data() : "<none>"; };
  const Expect table[] = {
      {"props of mine beside their tags", o1, 0, false, R"({"mine":"1"})", "{\"who\":\"them\"}"},
      {"resource of an object they deleted: dropped", o2, 0, true, "", "<gone>"},
      {"my delete wins over their props", o3, -1, true, "", "<gone>"},
      {"my tags replace theirs", o4, 0, false, "me", "{\"who\":\"me\"}"},
      {"created offline", n1, 0, false, "n1", "<NULL>"},
      {"created and deleted offline", n2, -1, false, "", "<gone>"},
  };
  for (const auto& e : table) {
    EXPECT_EQ(Marks(e.id), e.marks_after_push) << e.name;
    auto remote = Remote(e.id);
    if (e.id == n2) {
      EXPECT_FALSE(remote.has_value()) << e.name;
      continue;
    }
    ASSERT_TRUE(remote.has_value()) << e.name;
    EXPECT_EQ(remote->deleted(), e.remote_deleted) << e.name;
    if (e.id == o1) EXPECT_EQ(remote_props(o1), e.remote_field) << e.name;
    if (e.id == o4) EXPECT_EQ(remote->tags().at("who"), e.remote_field) << e.name;
    if (e.id == n1) EXPECT_EQ(remote->resource(), e.remote_field) << e.name;
  }
  EXPECT_NE(Log().find("offline change rejected by the server, dropping it"), std::string::npos);

  ASSERT_TRUE(online.PullRemoteObjects(true, false).ok());
  for (const auto& e : table) {
    const std::string tags = Marks(e.id) < 0 ? "<gone>" : Column(e.id, "tags");
    EXPECT_EQ(tags, e.local_after_pull) << e.name;
  }
  EXPECT_EQ(Column(o1, "props"), R"({"mine":"1"})");
  // Nothing is left to push.
  backend_->Calls().Clear();
  ASSERT_TRUE(online.PushOfflineObjects().ok());
  EXPECT_EQ(backend_->Calls().Count(kUpdate), 0u);
}

TEST_F(ObjectSyncTest, ReplayFailuresAreDroppedOrKeptByClass) {
  struct Case {
    const char* name;
    int64_t marks_before;
    int passes;  // calls served before the failures start
    grpc::Status failure;
    int times;
    int64_t marks_after;
  };
  const grpc::Status down(StatusCode::UNAVAILABLE, "down");
  const Case cases[] = {
      {"permission denied drops the change", 16, 0, grpc::Status(StatusCode::PERMISSION_DENIED, "no permissions"), 1, 0},
      {"not found drops the change", 8, 0, grpc::Status(StatusCode::NOT_FOUND, "object not found"), 1, 0},
      {"limit exceeded is kept", 16, 0, grpc::Status(StatusCode::FAILED_PRECONDITION, "quota limit exceeded"), 1, 16},
      {"an HTTP status in place of a gRPC one is kept", 16, 0,
       grpc::Status(StatusCode::PERMISSION_DENIED, "Received http2 header with status: 403"), 1, 16},
      // Every attempt of the layer below fails.
      {"unavailable is kept", 16, 0, down, 4, 16},
      {"resource stored, props kept for the retry", 4 | 16, 1, down, 4, 16},
  };
  auto online = Online();
  for (const auto& c : cases) {
    const std::string id = NewId();
    ASSERT_TRUE(online.UpdateObjects(Batch(Create(Obj(id, "note.1", "r"))), false).ok());
    {
      RawDb raw(StorePath(ws_));
      raw.Exec("UPDATE local_objects SET resource = 'local', props = CAST('{\"l\":\"1\"}' AS BLOB), offline_flags = " +
               std::to_string(c.marks_before) + " WHERE id = '" + id + "'");
    }
    backend_->Faults().Clear();
    if (c.passes > 0) backend_->Faults().Plan(standin::Transport::kGrpc, kUpdate, standin::Fault{}, c.passes);
    backend_->Faults().FailNext(kUpdate, c.failure, c.times);
    ASSERT_TRUE(online.PushOfflineObjects().ok()) << c.name;
    EXPECT_EQ(Marks(id), c.marks_after) << c.name;
    EXPECT_EQ(Column(id, "props"), "{\"l\":\"1\"}") << c.name;  // the local value stays either way
    if (c.marks_before & 4) EXPECT_EQ(Remote(id)->resource(), "local") << c.name;
    // Out of the way of the next case's push.
    RawDb(StorePath(ws_)).Exec("UPDATE local_objects SET offline_flags = 0");
  }
}

}  // namespace
