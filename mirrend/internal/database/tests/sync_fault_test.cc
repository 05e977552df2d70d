// The store's sync against the stand-in backend when the transport leaves
// it in doubt, and the table that keeps what a push has sent.
#include "backend_fixture.h"
#include "mirr/database/documents.h"
#include "mirr/database/events.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace synctest;
using grpc::StatusCode;

namespace {

constexpr char kMayHaveApplied[] = "(the backend may have applied the change)";

class SyncFaultStoreTest : public BackendStoreTest {};

// An online write whose answer is a failure after which the backend may
// have applied it (a 503 page of the REST side for a change it applied)
// says so; the backend holds the change. A refusal of the backend says
// nothing of it.
TEST_F(SyncFaultStoreTest, AnOnlineWriteThatMayHaveBeenAppliedSaysSo) {
  const std::string object = NewId(), document = NewId();
  TheyApply(Create(Obj(object, "note.1", "o")));
  auto created = Online();
  ASSERT_TRUE(created.documents().Update("notes", Batch(CreateDoc(Doc(document, object)))).ok());
  struct Case {
    const char* name;
    std::vector<const char*> answered_503;  // REST methods answered 503 after serving
    std::function<srvc::base::Status(db::Store&)> write;
    std::function<bool()> applied;  // the backend holds the change
  };
  const std::string subject = NewId(), event = NewId();
  const Case cases[] = {
      {"object edit",
       {"/core.ObjectService/Update"},
       [&](db::Store& s) {
         auto r = s.objects().Update(Batch(SetProps(object, R"({"v":"2"})")), false);
         return r.ok() ? srvc::base::Status::Ok() : srvc::base::Status(r.error());
       },
       [&] { return Remote(object)->props_data() == R"({"v":"2"})"; }},
      {"document edit",
       {"/core.DocumentService/Update"},
       [&](db::Store& s) {
         auto r = s.documents().Update("notes", Batch(SetContent(document, R"({"v":"2"})")));
         return r.ok() ? srvc::base::Status::Ok() : srvc::base::Status(r.error());
       },
       [&] {
         auto d = backend_->Data().FindDocument(ws_, "notes", document);
         return d && d->content_data() == R"({"v":"2"})";
       }},
      // The events are looked for afterwards; that search fails too.
      {"event create",
       {"/core.EventService/Create", "/core.EventService/Search"},
       [&](db::Store& s) {
         core::Event e;
         e.set_id(event);
         e.set_subject_id(subject);
         e.set_source_id(NewId());
         e.set_kind("k");
         e.set_action("a");
         auto r = s.events().Create({e});
         return r.ok() ? srvc::base::Status::Ok() : srvc::base::Status(r.error());
       },
       [&] {
         core::SearchEventsRequest req;
         req.set_workspace_id(ws_);
         req.set_subject_id(subject);
         core::SearchEventsResponse resp;
         return backend_->As(backend_->User()).Call(&standin::backend::State::SearchEvents, req, &resp).ok() &&
                resp.events_size() == 1;
       }},
  };
  backend_->StopGrpc();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : c.answered_503) {
      standin::backend::Fault page;
      page.http_status = 503;
      page.http_body = "busy";
      backend_->Faults().Plan(standin::backend::Transport::kRest, method, page);
    }
    auto store = Online();
    auto written = c.write(store);
    backend_->Faults().Clear();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().Code(), StatusCode::UNAVAILABLE);
    const std::string text = written.error().ToStatus().error_message();
    EXPECT_EQ(text.rfind("err_backend:", 0), 0u) << text;
    EXPECT_NE(text.find(kMayHaveApplied), std::string::npos) << text;
    EXPECT_TRUE(c.applied());
  }
  auto refusing = Online();
  auto refused = refusing.objects().Update(Batch(SetProps(NewId(), "{}")), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(refused.error().ToStatus().error_message().find(kMayHaveApplied), std::string::npos);
}

// A push whose caller goes away while a row's call is under way sees that
// call through (its answer is stored) and sends nothing more; the rows left
// stay pending for the next push.
TEST_F(SyncFaultStoreTest, APushWhoseCallerGoesAwaySendsNothingMore) {
  const std::string first = NewId(), second = NewId();
  TheyApply(Create(Obj(first, "note.1", "a")), Create(Obj(second, "note.1", "b")));
  auto pulling = Online();
  ASSERT_TRUE(pulling.objects().Pull(false, false).ok());
  auto writing = Offline();
  ASSERT_TRUE(
      writing.objects().Update(Batch(SetProps(first, R"({"v":"1"})"), SetProps(second, R"({"v":"2"})")), false).ok());
  constexpr char kUpdate[] = "/core.ObjectService/Update";
  backend_->Faults().SetLatency(kUpdate, std::chrono::milliseconds(500));
  backend_->Calls().Clear();
  auto store = Online();
  auto caller = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  store.set_caller(caller);
  srvc::base::Status pushed;
  std::thread pusher([&] { pushed = store.objects().Push(); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (backend_->Calls().Count(kUpdate) < 1 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  caller->Cancel();
  pusher.join();
  backend_->Faults().SetLatency(kUpdate, std::chrono::milliseconds(0));
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().Code(), StatusCode::CANCELLED);
  EXPECT_EQ(backend_->Calls().Count(kUpdate), 1u);
  // Which row went first is the store's choice; one is done on both sides.
  const bool first_went = Marks(first) == 0;
  const std::string done = first_went ? first : second, left = first_went ? second : first;
  EXPECT_EQ(Marks(done), 0);
  EXPECT_EQ(Marks(left), 16);
  EXPECT_EQ(Remote(done)->props_data(), done == first ? R"({"v":"1"})" : R"({"v":"2"})");
  EXPECT_EQ(Remote(left)->props_data(), "");

  auto pushing = Online();
  ASSERT_TRUE(pushing.objects().Push().ok());
  EXPECT_EQ(Marks(left), 0);
  EXPECT_EQ(Remote(left)->props_data(), left == first ? R"({"v":"1"})" : R"({"v":"2"})");
}

// Every store file gets the table in which a push notes the creates it has
// sent, whatever its schema version, and keeps its rows.
TEST_F(SyncFaultStoreTest, EveryStoreGetsTheTableOfSentCreates) {
  struct Case {
    const char* name;
    std::string info;  // the info row's data; empty: none
  };
  const Case cases[] = {
      {"new file", ""},
      {"version 3, from before the table", R"({"cl_version":"1.6.40","db_version":3})"},
      {"a newer version", R"({"cl_version":"9.0.0","db_version":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = NewId();
    if (!c.info.empty()) {
      Seed(ws,
           "CREATE TABLE db_props (name text PRIMARY KEY, data JSON);"
           "INSERT INTO db_props VALUES ('db_info', '" +
               c.info +
               "');"
               "CREATE TABLE local_objects (id uuid PRIMARY KEY, kind text, offline_flags integer);"
               "INSERT INTO local_objects VALUES ('6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'k', 1);");
    }
    auto store = MustOpen(ws);
    RawDb raw(StorePath(ws));
    EXPECT_EQ(raw.One("SELECT count(*) FROM pragma_table_info('local_sent_creates')"), "2");
    EXPECT_EQ(raw.One("SELECT \"unique\" FROM pragma_index_list('local_sent_creates') "
                      "WHERE name = 'unique_sent_create'"),
              "1");
    if (!c.info.empty()) {
      EXPECT_EQ(raw.One("SELECT kind FROM local_objects"), "k");
    }
  }

  // A file that could not be written when it was opened has no such table:
  // the first create a push sends makes it.
  Online();
  RawDb(StorePath(ws_)).Exec("DROP TABLE local_sent_creates");
  const std::string created = NewId(), deleted = NewId();
  auto writing = Offline();
  ASSERT_TRUE(
      writing.objects()
          .Update(Batch(Create(Obj(created, "note.1", "c")), Create(Obj(deleted, "note.1", "d")), Delete(deleted)),
                  false)
          .ok());
  auto online = Online();
  ASSERT_TRUE(online.objects().Push().ok());
  EXPECT_TRUE(Remote(created).has_value());
  EXPECT_FALSE(Remote(deleted).has_value());
  EXPECT_EQ(Marks(created), 0);
  EXPECT_EQ(Marks(deleted), -1);
  EXPECT_EQ(RawDb(StorePath(ws_)).One("SELECT count(*) FROM local_sent_creates"), "0");
}

}  // namespace
