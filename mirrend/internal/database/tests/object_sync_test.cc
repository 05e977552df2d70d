// Online writes, push, pull and access rescan against the stand-in backend
// on a loopback port.
#include "backend_fixture.h"
#include "mirr/database/objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>

using namespace synctest;
using grpc::StatusCode;

namespace {

const char* kUpdate = "/core.ObjectService/Update";
const char* kStream = "/core.ObjectService/SearchStream";
const char* kSearch = "/core.ObjectService/Search";

class ObjectSyncTest : public BackendStoreTest {};

TEST_F(ObjectSyncTest, OnlineBatchGoesToTheBackendFirstThenIntoTheStore) {
  auto store = Online();
  const std::string a = NewId(), b = NewId();
  auto created = store.objects().Update(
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
  auto set = store.objects().Update(Batch(SetProps(a, R"({"p":"2"})")), false);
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
  auto deleted = store.objects().Update(Batch(Delete(b)), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_TRUE((*deleted)[0].deleted());
  EXPECT_EQ((*deleted)[0].resource(), "n/b");
  EXPECT_EQ(Marks(b), -1);
  EXPECT_EQ(RawDb(StorePath(ws_)).One("SELECT COUNT(*) FROM local_documents"), "0");

  // A refused batch changes nothing locally.
  auto refused = store.objects().Update(Batch(SetResource(NewId(), "x")), false);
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
    ASSERT_TRUE(online.objects()
                    .Update(Batch(Create(Obj(o1, "note.1", "o1")), Create(Obj(o2, "note.1", "o2")),
                                  Create(Obj(o3, "note.1", "o3")), Create(Obj(o4, "note.1", "o4"))),
                            false)
                    .ok());
    ASSERT_TRUE(online.objects().Pull(false, false).ok());
  }
  auto offline = Offline();
  auto edits = offline.objects().Update(
      Batch(SetProps(o1, R"({"mine":"1"})"), SetResource(o2, "o2-mine"), Delete(o3), SetTags(o4, {{"who", "me"}}),
            Create(Obj(n1, "note.1", "n1")), Create(Obj(n2, "note.1", "n2")), Delete(n2)),
      false);
  ASSERT_TRUE(edits.ok()) << edits.error().Text();
  TheyApply(SetTags(o1, {{"who", "them"}}));
  TheyApply(Delete(o2));
  TheyApply(SetProps(o3, R"({"theirs":"1"})"));
  TheyApply(SetTags(o4, {{"who", "them"}}));

  backend_->Calls().Clear();
  auto online = Online();
  ASSERT_TRUE(online.objects().Push().ok());
  // n2 never reached the backend, so its removal needs no call.
  EXPECT_EQ(backend_->Calls().Count(kUpdate), 5u);

  struct Expect {
    const char* name;
    std::string id;
    int64_t marks_after_push;  // -1: no row
    bool remote_deleted;
    std::string remote_field;      // what the backend holds after the push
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
    if (e.id == o1) {
      EXPECT_EQ(remote_props(o1), e.remote_field) << e.name;
    }
    if (e.id == o4) {
      EXPECT_EQ(remote->tags().at("who"), e.remote_field) << e.name;
    }
    if (e.id == n1) {
      EXPECT_EQ(remote->resource(), e.remote_field) << e.name;
    }
  }
  EXPECT_NE(Log().find("offline change rejected by the server, dropping it"), std::string::npos);

  ASSERT_TRUE(online.objects().Pull(true, false).ok());
  for (const auto& e : table) {
    const std::string tags = Marks(e.id) < 0 ? "<gone>" : Column(e.id, "tags");
    EXPECT_EQ(tags, e.local_after_pull) << e.name;
  }
  EXPECT_EQ(Column(o1, "props"), R"({"mine":"1"})");
  // Nothing is left to push.
  backend_->Calls().Clear();
  ASSERT_TRUE(online.objects().Push().ok());
  EXPECT_EQ(backend_->Calls().Count(kUpdate), 0u);
}

TEST_F(ObjectSyncTest, ReplayFailuresAreDroppedOrKeptByClass) {
  struct Case {
    const char* name;
    int64_t marks_before;
    int passes;  // calls served before the failures start
    grpc::Status failure;
    int times;
    int rest_times;  // failures of the REST form the ladder turns to
    int64_t marks_after;
  };
  const grpc::Status down(StatusCode::UNAVAILABLE, "down");
  const Case cases[] = {
      {"permission denied drops the change", 16, 0, grpc::Status(StatusCode::PERMISSION_DENIED, "no permissions"), 1, 0,
       0},
      {"not found drops the change", 8, 0, grpc::Status(StatusCode::NOT_FOUND, "object not found"), 1, 0, 0},
      {"limit exceeded is kept", 16, 0, grpc::Status(StatusCode::FAILED_PRECONDITION, "quota limit exceeded"), 1, 0,
       16},
      {"an HTTP status in place of a gRPC one is kept", 16, 0,
       grpc::Status(StatusCode::PERMISSION_DENIED, "Received http2 header with status: 403"), 1, 0, 16},
      // Every gRPC attempt of the layer below fails, and so does REST.
      {"unavailable is kept", 16, 0, down, 4, 1, 16},
      {"resource stored, props kept for the retry", 4 | 16, 1, down, 4, 1, 16},
  };
  auto online = Online();
  for (const auto& c : cases) {
    const std::string id = NewId();
    ASSERT_TRUE(online.objects().Update(Batch(Create(Obj(id, "note.1", "r"))), false).ok());
    {
      RawDb raw(StorePath(ws_));
      raw.Exec("UPDATE local_objects SET resource = 'local', props = CAST('{\"l\":\"1\"}' AS BLOB), offline_flags = " +
               std::to_string(c.marks_before) + " WHERE id = '" + id + "'");
    }
    backend_->Faults().Clear();
    if (c.passes > 0)
      backend_->Faults().Plan(standin::backend::Transport::kGrpc, kUpdate, standin::backend::Fault{}, c.passes);
    backend_->Faults().FailNext(kUpdate, c.failure, c.times);
    if (c.rest_times > 0)
      backend_->Faults().FailNext(standin::backend::Transport::kRest, kUpdate, c.failure, c.rest_times);
    ASSERT_TRUE(online.objects().Push().ok()) << c.name;
    EXPECT_EQ(Marks(id), c.marks_after) << c.name;
    EXPECT_EQ(Column(id, "props"), "{\"l\":\"1\"}") << c.name;  // the local value stays either way
    if (c.marks_before & 4) {
      EXPECT_EQ(Remote(id)->resource(), "local") << c.name;
    }
    // Out of the way of the next case's push.
    RawDb(StorePath(ws_)).Exec("UPDATE local_objects SET offline_flags = 0");
  }
}

TEST_F(ObjectSyncTest, PullsFollowTheWatermark) {
  const std::string a = NewId(), b = NewId(), c = NewId();
  TheyApply(Create(Obj(a, "note.1", "a")), Create(Obj(b, "note.1", "b")));
  auto store = Online();

  // Full, then incremental from the highest synced_at.
  auto full = store.objects().Pull(true, false);
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full->size(), 2u);
  const int64_t w = SyncTime(store);
  EXPECT_EQ(std::to_string(Remote(a)->synced_at()), Column(a, "synced_at"));
  EXPECT_GT(w, 0);
  TheyApply(SetTags(a, {{"k", "v"}}), Create(Obj(c, "note.1", "c")));
  auto incremental = store.objects().Pull(true, false);
  ASSERT_TRUE(incremental.ok());
  EXPECT_EQ(Ids(*incremental), (std::set<std::string>{a, c}));
  EXPECT_EQ(Column(a, "tags"), "{\"k\":\"v\"}");
  EXPECT_EQ(SearchMarks(), (std::vector<int64_t>{0, w}));

  // A clean pull asks from the watermark of the pending rows only, and
  // rebuilds everything else: a synced row the backend no longer lists goes,
  // a pending one stays.
  const std::string stale = NewId(), pending = NewId();
  {
    RawDb raw(StorePath(ws_));
    raw.Exec("INSERT INTO local_objects (id, kind, synced_at, offline_flags) VALUES ('" + stale + "', 'k', 1, 0), ('" +
             pending + "', 'k', 2, 1)");
  }
  backend_->Calls().Clear();
  auto clean = store.objects().Pull(true, true);
  ASSERT_TRUE(clean.ok()) << clean.error().Text();
  EXPECT_EQ(SearchMarks(), (std::vector<int64_t>{2}));
  EXPECT_EQ(Marks(stale), -1);
  EXPECT_EQ(Marks(pending), 1);
  EXPECT_EQ(Marks(a), 0);

  // A clean pull that the backend refuses leaves the store as it was.
  backend_->Faults().FailNext(kStream, grpc::Status(StatusCode::PERMISSION_DENIED, "no"));
  backend_->Faults().FailNext(kSearch, grpc::Status(StatusCode::PERMISSION_DENIED, "no"));
  auto refused = store.objects().Pull(false, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Marks(a), 0);
  EXPECT_EQ(Marks(c), 0);

  // A failed stream falls back to the unary search, whose answer alone counts
  // (a code that does not send the stream to WebSocket first).
  backend_->Calls().Clear();
  backend_->Faults().EndStreamAfter(kStream, 1, 1, grpc::Status(StatusCode::UNKNOWN, "cut"));
  auto fallback = store.objects().Pull(false, false);
  ASSERT_TRUE(fallback.ok()) << fallback.error().Text();
  EXPECT_EQ(fallback->size(), 3u);
  EXPECT_EQ(backend_->Calls().Count(kSearch), 1u);
}

TEST_F(ObjectSyncTest, RemoteObjectsFollowTheConflictRule) {
  auto store = Online();
  struct Case {
    const char* name;
    int64_t marks, revision, synced_at;  // the local row; marks -1: none
    bool remote_deleted;
    int64_t remote_revision, remote_synced_at;
    std::string outcome;  // "remote", "local" or "gone"
  };
  const Case cases[] = {
      {"no local row", -1, 0, 0, false, 1, 5, "remote"},
      {"pending field change kept", 16, 1, 1, false, 9, 9, "local"},
      {"only created offline: overwritten", 1, 1, 1, false, 1, 1, "remote"},
      {"higher local revision kept", 0, 5, 1, false, 4, 9, "local"},
      {"same revision, later local sync kept", 0, 3, 8, false, 3, 7, "local"},
      {"same revision and sync overwritten", 0, 3, 7, false, 3, 7, "remote"},
      {"remote delete drops pending changes", 16, 1, 1, true, 2, 9, "gone"},
      {"remote delete of a missing row", -1, 0, 0, true, 2, 9, "gone"},
  };
  for (const auto& c : cases) {
    const std::string id = NewId();
    if (c.marks >= 0) {
      RawDb raw(StorePath(ws_));
      raw.Exec("INSERT INTO local_objects (id, kind, resource, revision, synced_at, offline_flags) VALUES ('" + id +
               "', 'k', 'local', " + std::to_string(c.revision) + ", " + std::to_string(c.synced_at) + ", " +
               std::to_string(c.marks) + ")");
    }
    core::Object remote = Obj(id, "k", "remote");
    remote.set_deleted(c.remote_deleted);
    remote.set_revision(c.remote_revision);
    remote.set_synced_at(c.remote_synced_at);
    ASSERT_TRUE(store.conn()->Transaction([&](db::Sql& tx) { return store.objects().SyncRemote(tx, remote); }).ok())
        << c.name;
    if (c.outcome == "gone") {
      EXPECT_EQ(Marks(id), -1) << c.name;
    } else {
      EXPECT_EQ(Column(id, "resource"), c.outcome) << c.name;
    }
    if (c.outcome == "remote") {
      EXPECT_EQ(Marks(id), 0) << c.name;
      EXPECT_EQ(Column(id, "synced_at"), std::to_string(c.remote_synced_at)) << c.name;
    }
  }
  EXPECT_EQ(CountOf(Log(), "SyncRemoteObject: remote delete drops pending offline changes"), 1u);
}

TEST_F(ObjectSyncTest, AnOfflineCreateIsPushedOnce) {
  const std::string note = NewId(), file = NewId();
  // The backend has a file with that kind and resource already.
  const std::string theirs = NewId();
  TheyApply(Create(Obj(theirs, "file.1", "docs/a.txt")));
  auto offline = Offline();
  ASSERT_TRUE(offline.objects()
                  .Update(Batch(Create(Obj(note, "note.1", "n")), SetProps(note, R"({"x":"1"})"),
                                Create(Obj(file, "file.1", "docs/a.txt"))),
                          false)
                  .ok());
  {
    RawDb raw(StorePath(ws_));
    raw.Exec("INSERT INTO local_documents (id, object_id, repo) VALUES ('" + NewId() + "', '" + file + "', 'r')");
  }
  auto online = Online();
  backend_->Calls().Clear();
  ASSERT_TRUE(online.objects().Push().ok());
  ASSERT_TRUE(online.objects().Push().ok());
  EXPECT_EQ(backend_->Calls().Count(kUpdate), 2u);  // one create each, the second push sends nothing
  EXPECT_EQ(Remote(note)->props_data(), R"({"x":"1"})");
  EXPECT_EQ(Marks(note), 0);
  // The local file and its documents gave way to the backend's.
  EXPECT_EQ(Marks(file), -1);
  EXPECT_EQ(Marks(theirs), 0);
  EXPECT_EQ(RawDb(StorePath(ws_)).One("SELECT COUNT(*) FROM local_documents"), "0");
}

// With the backend's gRPC listener gone, the store's sync takes the same
// ladder as every other backend call: the push over REST, the pull over the
// WebSocket form of the search stream.
TEST_F(ObjectSyncTest, SyncFallsBackToRestAndWebSocketWithoutGrpc) {
  const std::string mine = NewId(), theirs = NewId(), created = NewId();
  TheyApply(Create(Obj(mine, "note.1", "m")), Create(Obj(theirs, "note.1", "t")));
  auto first_pull = Online();
  ASSERT_TRUE(first_pull.objects().Pull(false, false).ok());
  auto offline = Offline();
  ASSERT_TRUE(offline.objects()
                  .Update(Batch(SetProps(mine, R"({"mine":"1"})"), Create(Obj(created, "note.1", "c"))), false)
                  .ok());
  TheyApply(SetTags(theirs, {{"who", "them"}}));

  backend_->StopGrpc();
  backend_->Calls().Clear();
  auto online = Online();
  ASSERT_TRUE(online.objects().Push().ok());
  auto pulled = online.objects().Pull(true, false);
  ASSERT_TRUE(pulled.ok()) << pulled.error().Text();

  // Each call of the sync reached the backend, and none over gRPC.
  std::map<std::string, std::multiset<std::string>> served;
  for (const auto& c : backend_->Calls().Calls()) served[c.method].insert(c.transport);
  EXPECT_EQ(served[kUpdate], (std::multiset<std::string>{"rest", "rest"}));
  EXPECT_EQ(served[kStream], (std::multiset<std::string>{"ws"}));
  EXPECT_EQ(served[kSearch].size(), 0u);

  EXPECT_EQ(Remote(mine)->props_data(), R"({"mine":"1"})");
  ASSERT_TRUE(Remote(created).has_value());
  EXPECT_EQ(Remote(created)->resource(), "c");
  EXPECT_EQ(Marks(mine), 0);
  EXPECT_EQ(Marks(created), 0);
  EXPECT_EQ(Ids(*pulled).count(theirs), 1u);
  EXPECT_EQ(Column(theirs, "tags"), "{\"who\":\"them\"}");
}

TEST_F(ObjectSyncTest, RescanFillsWhatAChangeOfAccessLeftOut) {
  const std::string principal = "ABCDEF00-0000-4000-8000-000000000001";
  const std::string x = NewId(), y = NewId(), z = NewId();
  core::Object ox = Obj(x, "k", "x"), oy = Obj(y, "k", "y"), oz = Obj(z, "k", "z");
  for (auto* o : {&ox, &oy, &oz}) AddRule(*o, "abcdef00-0000-4000-8000-000000000001");
  TheyApply(Create(ox), Create(oy));
  TheyApply(Delete(y));
  TheyApply(Create(oz));
  auto store = Online();
  ASSERT_TRUE(store.objects().Pull(false, false).ok());
  // The store lacks x and still holds y.
  {
    RawDb raw(StorePath(ws_));
    raw.Exec("DELETE FROM local_objects WHERE id = '" + x + "'");
    raw.Exec("INSERT INTO local_objects (id, kind, resource, synced_at) VALUES ('" + y + "', 'k', 'y', 1)");
    raw.Exec("UPDATE local_objects SET resource = 'z-local' WHERE id = '" + z + "'");
  }
  backend_->Calls().Clear();
  auto changed = store.objects().Rescan(*srvc::records::UUID::Parse(principal));
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_EQ(Ids(*changed), (std::set<std::string>{x, y}));
  EXPECT_EQ(Marks(x), 0);
  EXPECT_EQ(Marks(y), -1);
  EXPECT_EQ(Column(z, "resource"), "z-local");  // present locally: left alone
  auto calls = backend_->Calls().Calls(kStream);
  ASSERT_EQ(calls.size(), 1u);
  const auto* request = calls[0].RequestAs<core::SearchStreamObjectsRequest>();
  EXPECT_EQ(request->access_id(), "abcdef00-0000-4000-8000-000000000001");
  EXPECT_EQ(request->max_sync_at(), Remote(z)->synced_at());
}

// An offline edit made while a push replays the same row neither waits for
// the backend's answer nor is lost to it: the replay stores its answer with
// the newer local value and keeps that change pending for the next push.
TEST_F(ObjectSyncTest, AnOfflineEditDuringAReplayIsKeptAndDoesNotWait) {
  const std::string id = NewId();
  {
    auto online = Online();
    ASSERT_TRUE(online.objects().Update(Batch(Create(Obj(id, "note.1", "n"))), false).ok());
  }
  auto old_props = Offline();
  ASSERT_TRUE(old_props.objects().Update(Batch(SetProps(id, R"({"v":"old"})")), false).ok());
  backend_->Faults().SetLatency(kUpdate, std::chrono::milliseconds(1000));
  backend_->Calls().Clear();
  std::atomic<bool> pushed{false};
  std::thread push([&] {
    auto online = Online();
    EXPECT_TRUE(online.objects().Push().ok());
    pushed = true;
  });
  ASSERT_TRUE(backend_->Calls().WaitFor(kUpdate, 1, std::chrono::seconds(20)));  // the replay is at the backend
  {
    auto offline = Offline();  // the push's handle keeps the mode it was opened with
    ASSERT_TRUE(
        offline.objects().Update(Batch(SetProps(id, R"({"v":"newer"})"), SetTags(id, {{"t", "new"}})), false).ok());
  }
  EXPECT_FALSE(pushed) << "the offline edit waited for the push's backend call";
  push.join();
  backend_->Faults().SetLatency(kUpdate, std::chrono::milliseconds(0));
  // The props sent were older than the row's: they stay pending. The tag
  // change, after them in the replay's order, went out with the push.
  EXPECT_EQ(Column(id, "props"), R"({"v":"newer"})");
  EXPECT_EQ(Marks(id), 16);
  EXPECT_EQ(Remote(id)->props_data(), R"({"v":"old"})");

  auto online = Online();
  ASSERT_TRUE(online.objects().Push().ok());
  EXPECT_EQ(Remote(id)->props_data(), R"({"v":"newer"})");
  EXPECT_EQ(Remote(id)->tags().at("t"), "new");
  EXPECT_EQ(Marks(id), 0);
}

// A daemon killed right after answering offline edits loses none of them,
// and each is pushed exactly once.
TEST_F(ObjectSyncTest, OfflineEditsSurviveAKillAndArePushedOnce) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string root = root_.string();
  std::vector<std::string> args = {OFFLINE_WRITER, root, session_.API, session_.GrpcAPI, session_.Account, ws_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, OFFLINE_WRITER, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Wait for 20 answered batches, then kill it without warning.
  FILE* lines = ::fdopen(out[0], "r");
  ASSERT_NE(lines, nullptr);
  long answered = -1;
  char buf[64];
  while (answered < 19 && std::fgets(buf, sizeof buf, lines)) answered = std::atol(buf);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::fclose(lines);
  ASSERT_EQ(answered, 19);

  // Every answered batch is in the file, and no batch is there in part.
  RawDb raw(StorePath(ws_));
  auto rows = raw.Rows("SELECT id, offline_flags, props FROM local_objects ORDER BY id");
  ASSERT_GE(rows.size(), 20u);
  for (size_t i = 0; i < rows.size(); ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    EXPECT_EQ(rows[i][0], id);
    EXPECT_EQ(rows[i][1], "17");
    EXPECT_EQ(rows[i][2], "{\"n\":\"" + std::to_string(i) + "\"}");
  }

  auto online = Online();
  backend_->Calls().Clear();
  ASSERT_TRUE(online.objects().Push().ok());
  ASSERT_TRUE(online.objects().Push().ok());
  EXPECT_EQ(backend_->Calls().Count(kUpdate), rows.size());
  for (const auto& row : rows) {
    auto remote = Remote(row[0]);
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->props_data(), row[2]);
    EXPECT_EQ(Marks(row[0]), 0);
  }
}

}  // namespace
