// Documents in the store: the joined search, local writes with marks, and
// their sync with the stand-in backend.
#include "backend_fixture.h"
#include "mirr/database/documents.h"

#include <gtest/gtest.h>

using namespace synctest;
using grpc::StatusCode;

namespace {

const char* kDocUpdate = "/core.DocumentService/Update";
const char* kDocStream = "/core.DocumentService/SearchStream";

class DocumentStoreTest : public BackendStoreTest {
 protected:
  // offline_flags and repo of the row, or "-1" without one.
  std::string Row(const std::string& id) {
    RawDb raw(StorePath(ws_));
    auto rows = raw.Rows("SELECT offline_flags, repo FROM local_documents WHERE id = '" + id + "'");
    return rows.empty() ? "-1" : rows[0][0] + " " + rows[0][1];
  }
};

TEST_F(DocumentStoreTest, SearchJoinsDocumentsToStoredObjects) {
  auto store = Offline();
  const std::string o1 = NewId(), o2 = NewId(), orphan_object = NewId();
  const std::string d1 = NewId(), d2 = NewId(), d3 = NewId(), d4 = NewId();
  ASSERT_TRUE(
      store.objects().Update(Batch(Create(Obj(o1, "file.1", "a")), Create(Obj(o2, "File.1", "b"))), false).ok());
  ASSERT_TRUE(store.documents()
                  .Update("r1", Batch(CreateDoc(Doc(d1, o1, R"({"state":"draft"})")),
                                      CreateDoc(Doc(d4, orphan_object, R"({"state":"draft"})"))))
                  .ok());
  ASSERT_TRUE(store.documents()
                  .Update("r2", Batch(CreateDoc(Doc(d2, o1, R"({"state":"done"})")),
                                      CreateDoc(Doc(d3, o2, R"({"state":"done"})"))))
                  .ok());
  struct Case {
    const char* name;
    std::function<void(mirrend::SearchObjectsRequest::Filters&, mirrend::SearchDocumentsRequest::Filters&)> set;
    // object id -> "repo:doc" entries
    std::map<std::string, std::set<std::string>> want;
  };
  const Case cases[] = {
      {"orphans are never found", [](auto&, auto&) {}, {{o1, {"r1:" + d1, "r2:" + d2}}, {o2, {"r2:" + d3}}}},
      {"kinds compare exactly", [](auto& of, auto&) { of.add_kinds("file.1"); }, {{o1, {"r1:" + d1, "r2:" + d2}}}},
      {"a pattern is no pattern here", [](auto& of, auto&) { of.add_kinds("file%"); }, {}},
      {"repository filter", [](auto&, auto& df) { df.add_repo_names("r2"); }, {{o1, {"r2:" + d2}}, {o2, {"r2:" + d3}}}},
      {"object id in any spelling",
       [&](auto&, auto& df) {
         std::string upper = o2;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         df.add_object_ids(upper);
       },
       {{o2, {"r2:" + d3}}}},
      {"object listed with every document filtered out",
       [](auto&, auto& df) { (*df.mutable_content())["state"] = "draft"; },
       {{o1, {"r1:" + d1}}, {o2, {}}}},
  };
  for (const auto& c : cases) {
    mirrend::SearchObjectsRequest::Filters of;
    mirrend::SearchDocumentsRequest::Filters df;
    c.set(of, df);
    auto found = store.documents().Search(of, df);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().Text();
    std::map<std::string, std::set<std::string>> got;
    for (const auto& [id, node] : found->objects()) {
      EXPECT_EQ(node.object().id(), id) << c.name;
      auto& entries = got[id];
      for (const auto& [repo, docs] : node.repos()) {
        for (const auto& d : docs.documents()) entries.insert(repo + ":" + d.id());
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(DocumentStoreTest, LocalWritesMarkAndMoveDocuments) {
  auto store = MustOpen(db::kLocalOnlyWorkspace);  // documents are marked here too
  const std::string object = NewId(), a = NewId(), b = NewId();
  auto created =
      store.documents().Update("r1", Batch(CreateDoc(Doc(a, object)), CreateDoc(Doc(b, object)), DeleteDoc(b)));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  RawDb raw(StorePath(db::kLocalOnlyWorkspace));
  auto flags = [&](const std::string& id) {
    return raw.One("SELECT offline_flags || ' ' || repo FROM local_documents WHERE id = '" + id + "'");
  };
  EXPECT_EQ(flags(a), "1 r1");
  EXPECT_EQ(flags(b), "3 r1");
  auto got = store.documents().Get("r1", a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->content_data(), "null");

  // A set command of another repository's batch moves the document there.
  auto moved = store.documents().Update("r2", Batch(SetContent(a, R"({"x":"1"})")));
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_FALSE((*moved)[0].deleted());
  EXPECT_EQ(flags(a), "9 r2");
  EXPECT_TRUE(store.documents().Get("r1", a)->deleted());

  // A create without object is refused and nothing of the batch stays.
  auto refused = store.documents().Update("r1", Batch(CreateDoc(Doc(NewId(), object)), CreateDoc(Doc(NewId(), ""))));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToStatus().error_message(), "object_id must be set");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM local_documents"), "2");
}

TEST_F(DocumentStoreTest, PushReplaysEveryRepositoryOnceAndPullsPerRepository) {
  const std::string object = NewId(), a = NewId(), b = NewId(), gone = NewId();
  {
    auto online = Online();
    ASSERT_TRUE(online.objects().Update(Batch(Create(Obj(object, "note.1", "n"))), false).ok());
  }
  auto offline = Offline();
  ASSERT_TRUE(offline.documents().Update("r1", Batch(CreateDoc(Doc(a, object, R"({"v":"1"})")))).ok());
  ASSERT_TRUE(
      offline.documents()
          .Update("r2", Batch(CreateDoc(Doc(b, object, R"({"v":"2"})")), CreateDoc(Doc(gone, object)), DeleteDoc(gone)))
          .ok());
  auto online = Online();
  backend_->Calls().Clear();
  ASSERT_TRUE(online.documents().Push().ok());
  ASSERT_TRUE(online.documents().Push().ok());
  auto calls = backend_->Calls().Calls(kDocUpdate);
  ASSERT_EQ(calls.size(), 2u);  // the created-and-deleted one never goes out
  std::set<std::string> repos;
  for (const auto& c : calls) repos.insert(c.RequestAs<core::UpdateDocumentsRequest>()->repo_name());
  EXPECT_EQ(repos, (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(Row(a), "0 r1");
  EXPECT_EQ(Row(b), "0 r2");
  EXPECT_EQ(Row(gone), "-1");

  // A pull of one repository leaves the other alone; a clean pull refused by
  // the backend empties nothing.
  backend_->Faults().FailNext(kDocStream, grpc::Status(StatusCode::PERMISSION_DENIED, "no"));
  backend_->Faults().FailNext("/core.DocumentService/Search", grpc::Status(StatusCode::PERMISSION_DENIED, "no"));
  ASSERT_FALSE(online.documents().Pull("r1", false, true).ok());
  EXPECT_EQ(Row(a), "0 r1");
  auto pulled = online.documents().Pull("r1", true, true);
  ASSERT_TRUE(pulled.ok()) << pulled.error().Text();
  ASSERT_EQ(pulled->size(), 1u);
  EXPECT_EQ((*pulled)[0].id(), a);
  RawDb raw(StorePath(ws_));
  EXPECT_NE(raw.One("SELECT synced_at FROM local_documents WHERE id = '" + a + "'"), "0");
  EXPECT_EQ(raw.One("SELECT synced_at FROM local_documents WHERE id = '" + b + "'"), "0");

  ASSERT_TRUE(online.documents().Drop("r1").ok());
  EXPECT_EQ(Row(a), "-1");
  EXPECT_EQ(Row(b), "0 r2");
}

// The document conflict rule on its own, one remote document against each
// kind of local row; the repository takes no part in finding the row.
TEST_F(DocumentStoreTest, ConflictRuleKeepsPendingAndNewerRowsAndFollowsRemoteDeletes) {
  auto store = Online();
  const std::string object = NewId();
  struct Case {
    const char* name;
    int64_t marks;  // -1: no local row
    const char* repo;
    int64_t revision, synced_at;
    bool remote_deleted;
    int64_t remote_revision, remote_synced_at;
    std::string outcome;  // "remote", "local" or "gone"
  };
  const Case cases[] = {
      {"no local row", -1, "r", 0, 0, false, 1, 5, "remote"},
      {"pending content kept", 8, "r", 1, 1, false, 9, 9, "local"},
      {"pending access kept", 4, "r", 1, 1, false, 9, 9, "local"},
      {"pending row of another repository kept", 8, "other", 1, 1, false, 9, 9, "local"},
      {"only created offline: overwritten", 1, "r", 1, 1, false, 1, 1, "remote"},
      {"higher local revision kept", 0, "r", 5, 1, false, 4, 9, "local"},
      {"same revision, later local sync kept", 0, "r", 3, 8, false, 3, 7, "local"},
      {"same revision and sync overwritten", 0, "r", 3, 7, false, 3, 7, "remote"},
      {"older local row of another repository moves here", 0, "other", 1, 1, false, 2, 9, "remote"},
      {"remote delete drops pending changes", 8, "r", 1, 1, true, 2, 9, "gone"},
      {"remote delete of a newer row", 0, "r", 7, 9, true, 2, 3, "gone"},
      {"remote delete of a missing row", -1, "r", 0, 0, true, 2, 9, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewId();
    if (c.marks >= 0) {
      RawDb raw(StorePath(ws_));
      raw.Exec(
          "INSERT INTO local_documents (id, object_id, repo, content, revision, synced_at, offline_flags) "
          "VALUES ('" +
          id + "', '" + object + "', '" + c.repo + "', CAST('\"local\"' AS BLOB), " + std::to_string(c.revision) +
          ", " + std::to_string(c.synced_at) + ", " + std::to_string(c.marks) + ")");
    }
    core::Document remote = Doc(id, object, R"("remote")");
    remote.set_deleted(c.remote_deleted);
    remote.set_revision(c.remote_revision);
    remote.set_synced_at(c.remote_synced_at);
    ASSERT_TRUE(
        store.conn()->Transaction([&](db::Sql& tx) { return store.documents().SyncRemote(tx, "r", remote); }).ok());
    RawDb raw(StorePath(ws_));
    auto rows = raw.Rows("SELECT content, repo, offline_flags, synced_at FROM local_documents WHERE id = '" + id + "'");
    if (c.outcome == "gone") {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    if (c.outcome == "local") {
      EXPECT_EQ(rows[0],
                (std::vector<std::string>{R"("local")", c.repo, std::to_string(c.marks), std::to_string(c.synced_at)}));
    } else {
      EXPECT_EQ(rows[0], (std::vector<std::string>{R"("remote")", "r", "0", std::to_string(c.remote_synced_at)}));
    }
  }
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "SyncRemoteDocument: remote delete drops pending offline changes"), 1u);
}

TEST_F(DocumentStoreTest, RescanAppliesOnlyWhatWasSyncedBeforeTheWatermark) {
  const std::string object = NewId(), principal = "abcdef00-0000-4000-8000-000000000002";
  const std::string early = NewId(), late = NewId();
  auto online = Online();
  ASSERT_TRUE(online.objects().Update(Batch(Create(Obj(object, "note.1", "n"))), false).ok());
  auto with_rule = [&](const std::string& id) {
    core::Document d = Doc(id, object, "{}");
    auto* r = d.add_access();
    r->set_principal(principal);
    r->set_level(96);
    return d;
  };
  ASSERT_TRUE(online.documents().Update("r", Batch(CreateDoc(with_rule(early)))).ok());
  ASSERT_TRUE(online.documents().Pull("r", false, false).ok());
  ASSERT_TRUE(online.documents().Update("r", Batch(CreateDoc(with_rule(late)))).ok());
  ASSERT_TRUE(online.documents().Pull("r", true, false).ok());
  // Both are missing locally; another row holds the watermark at late's mark.
  {
    RawDb raw(StorePath(ws_));
    const std::string late_mark = raw.One("SELECT synced_at FROM local_documents WHERE id = '" + late + "'");
    raw.Exec("DELETE FROM local_documents");
    raw.Exec("INSERT INTO local_documents (id, object_id, repo, synced_at) VALUES ('" + NewId() + "', '" + object +
             "', 'r', " + late_mark + ")");
  }
  // early was synced before the watermark: applied; late, at it: cut.
  auto changed = online.documents().Rescan("r", *srvc::records::UUID::Parse(principal));
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].id(), early);
  EXPECT_EQ(Row(early), "0 r");
  EXPECT_EQ(Row(late), "-1");
}

}  // namespace
