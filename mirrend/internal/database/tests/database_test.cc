#include "mirr/database/database.h"
#include "mirr/database/rows.h"
#include "srvc/records/records.h"
#include "store_fixture.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

namespace db = mirr::database;
using namespace storetest;
using grpc::StatusCode;

namespace {

using Columns = std::vector<std::vector<std::string>>;

// name, declared type (SQLite reports known type names in capitals), primary
// key flag of every column, in order.
Columns TableColumns(RawDb& raw, const std::string& table) {
  return raw.Rows("SELECT name, lower(type), pk FROM pragma_table_info('" + table + "')");
}

std::set<std::string> IndexNames(RawDb& raw, const std::string& table) {
  std::set<std::string> out;
  for (auto& r : raw.Rows("SELECT name FROM pragma_index_list('" + table + "') WHERE origin = 'c'")) out.insert(r[0]);
  return out;
}

class OpenTest : public StoreTest {};

TEST_F(OpenTest, FreshStoreHasDirectoryTablesAndInfoRow) {
  auto inst = MustOpen(kWorkspace);

  const fs::path dir = root_ / "02b3ec88c8d8d01e549039b659ba3774";  // MD5 of "<API>_<Account>"
  EXPECT_EQ(inst.data_dir(), dir.string());
  EXPECT_EQ(inst.workspace_id(), kWorkspace);
  EXPECT_EQ(inst.mode(), db::StoreMode::kOnline);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  ASSERT_TRUE(fs::exists(dir / (std::string(kWorkspace) + ".db")));

  RawDb raw(dir / (std::string(kWorkspace) + ".db"));
  const std::map<std::string, Columns> want = {
      {"db_props", {{"name", "text", "1"}, {"data", "json", "0"}}},
      {"local_objects",
       {{"id", "uuid", "1"},
        {"kind", "text", "0"},
        {"resource", "text", "0"},
        {"tags", "json", "0"},
        {"access", "json", "0"},
        {"props", "json", "0"},
        {"created_at", "integer", "0"},
        {"synced_at", "integer", "0"},
        {"revision", "integer", "0"},
        {"offline_flags", "integer", "0"}}},
      {"local_documents",
       {{"id", "uuid", "1"},
        {"object_id", "uuid", "0"},
        {"repo", "text", "0"},
        {"access", "json", "0"},
        {"content", "json", "0"},
        {"created_at", "integer", "0"},
        {"synced_at", "integer", "0"},
        {"revision", "integer", "0"},
        {"offline_flags", "integer", "0"}}},
      {"local_vfs_files",
       {{"id", "integer", "1"},
        {"name", "text", "0"},
        {"object_id", "text", "0"},
        {"repo", "text", "0"},
        {"digest", "text", "0"}}},
      {"local_events",
       {{"id", "uuid", "1"},
        {"subject_id", "uuid", "0"},
        {"source_id", "uuid", "0"},
        {"kind", "text", "0"},
        {"action", "text", "0"},
        {"tags", "json", "0"},
        {"access", "json", "0"},
        {"data", "json", "0"},
        {"created_at", "integer", "0"},
        {"synced_at", "integer", "0"},
        {"offline_flags", "integer", "0"}}},
  };
  for (const auto& [table, columns] : want) EXPECT_EQ(TableColumns(raw, table), columns) << table;
  EXPECT_NE(raw.One("SELECT sql FROM sqlite_master WHERE name = 'local_events'").find("\"data\" JSON"),
            std::string::npos);

  EXPECT_EQ(IndexNames(raw, "local_objects"),
            (std::set<std::string>{"idx_local_objects_kind", "idx_local_objects_resource"}));
  EXPECT_EQ(IndexNames(raw, "local_documents").size(), 3u);
  EXPECT_EQ(IndexNames(raw, "local_events").size(), 4u);
  EXPECT_EQ(raw.Rows("SELECT \"unique\" FROM pragma_index_list('local_vfs_files') WHERE name = 'unique_file'"),
            Columns{{"1"}});
  EXPECT_EQ(raw.Rows("SELECT name FROM pragma_index_info('unique_file') ORDER BY seqno"),
            (Columns{{"name"}, {"object_id"}}));
  EXPECT_NE(raw.One("SELECT sql FROM sqlite_master WHERE name = 'local_vfs_files'").find("AUTOINCREMENT"),
            std::string::npos);

  EXPECT_EQ(raw.One("SELECT data FROM db_props WHERE name = 'db_info'"),
            R"({"cl_version":"1.6.40","db_version":3,"api":"https://api.example.test",)"
            R"("account":"ana@example.test","workspace":"3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90"})");
  EXPECT_EQ(CountOf(Log(), "ERR failed loading database info error=\"record not found\""), 1u) << Log();
  // SQLite's own settings stay at their defaults.
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "delete");
}

TEST_F(OpenTest, WorkspaceIdThatIsNoUuidCreatesNothing) {
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "workspaceID must not be empty"},
      {"..", "workspaceID must be a UUID"},
      {".", "workspaceID must be a UUID"},
      {"../3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90", "workspaceID must be a UUID"},
      {"a/b", "workspaceID must be a UUID"},
      {"/tmp/x", "workspaceID must be a UUID"},
      {"3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b9g", "workspaceID must be a UUID"},
      {std::string("3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90\0.db", 40), "workspaceID must be a UUID"},
      {"{3f2b8c1e/7a44-4e1b-9a57-0c6f1d2e8b90}", "workspaceID must be a UUID"},
  };
  for (const auto& c : cases) {
    auto inst = db::Open(session_, c.id);
    ASSERT_FALSE(inst.ok()) << c.id;
    EXPECT_EQ(inst.error().ToStatus().error_code(), StatusCode::FAILED_PRECONDITION) << c.id;
    EXPECT_EQ(inst.error().ToStatus().error_message(), c.message) << c.id;
  }
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(fs::is_empty(tmp_ / "root"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 2);  // root and logs
}

TEST_F(OpenTest, EverySpellingOfOneWorkspaceOpensOneStore) {
  auto first = MustOpen(kWorkspace);
  for (std::string id : {"3F2B8C1E-7A44-4E1B-9A57-0C6F1D2E8B90", "{3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90}",
                         "urn:uuid:3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90", "3f2b8c1e7a444e1b9a570c6f1d2e8b90"}) {
    auto again = MustOpen(id);
    EXPECT_EQ(again.conn(), first.conn()) << id;
    EXPECT_EQ(again.workspace_id(), kWorkspace) << id;
  }
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(DataDir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{std::string(kWorkspace) + ".db"});
}

TEST_F(OpenTest, ModeIsDecidedWhenTheHandleIsMade) {
  EXPECT_EQ(MustOpen(db::kLocalOnlyWorkspace).mode(), db::StoreMode::kLocalOnly);
  EXPECT_EQ(MustOpen("{00000000-0000-0000-0000-000000000000}").mode(), db::StoreMode::kLocalOnly);
  auto online = MustOpen(kWorkspace);
  EXPECT_EQ(online.mode(), db::StoreMode::kOnline);

  mirr::session::Sessions().Update(session_, [](mirr::session::SessionData& d) {
    d.Offline = true;
    d.OfflineUser = std::make_shared<srvc::records::User>();
  });
  EXPECT_EQ(MustOpen(kWorkspace).mode(), db::StoreMode::kOffline);
  EXPECT_EQ(MustOpen(db::kLocalOnlyWorkspace).mode(), db::StoreMode::kLocalOnly);
  EXPECT_EQ(online.mode(), db::StoreMode::kOnline);  // earlier handles keep theirs
  // The locks belong to the file: every handle of one workspace shares them.
  EXPECT_EQ(&online.locks(), &MustOpen(kWorkspace).locks());
  EXPECT_NE(&online.locks(), &MustOpen(db::kLocalOnlyWorkspace).locks());
}

TEST_F(OpenTest, AccountsAndBackendsGetTheirOwnDirectories) {
  auto base = session_;
  auto other_account = session_;
  other_account.Account = "bo@example.test";
  auto other_backend = session_;
  other_backend.API = "https://api2.example.test";
  auto other_client = session_;  // neither the client name nor the gRPC address count
  other_client.ClientName = "another";
  other_client.GrpcAPI = "grpc2.example.test:443";

  std::set<std::string> dirs;
  for (const auto& s : {base, other_account, other_backend}) {
    auto inst = db::Open(s, kWorkspace);
    ASSERT_TRUE(inst.ok());
    dirs.insert(inst->data_dir());
    EXPECT_TRUE(fs::exists(fs::path(inst->data_dir()) / (std::string(kWorkspace) + ".db")));
  }
  EXPECT_EQ(dirs.size(), 3u);
  auto same = db::Open(other_client, kWorkspace);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->data_dir(), db::GetDataDir(root_.string(), base));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3);
}

TEST_F(OpenTest, DataDirectoryThatCannotBeMadeFailsTheOpen) {
  fs::remove(root_);
  std::ofstream(root_) << "a file where the root should be";
  auto inst = db::Open(session_, kWorkspace);
  ASSERT_FALSE(inst.ok());
  EXPECT_NE(inst.error().Text().find("not a directory"), std::string::npos) << inst.error().Text();
}

TEST_F(OpenTest, VersionTwoStoreIsNormalisedPageByPage) {
  Seed(kWorkspace, FixtureSql("store_v2.sql"));
  auto inst = MustOpen(kWorkspace);

  RawDb raw(StorePath(kWorkspace));
  const std::string e_acute = "\xC3\xA9", n_tilde = "\xC3\xB1", e_grave = "\xC3\xA8";
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_objects"), "2001");
  for (const std::string n : {"1", "2000", "2001"}) {  // first page, end of it, the second page
    auto rows =
        raw.Rows("SELECT resource, tags, props, synced_at FROM local_objects WHERE created_at = 1700000000 + " + n);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "Caf" + e_acute + "/item-" + n);
    EXPECT_EQ(rows[0][1], "{\"pi" + n_tilde + "a\":\"cr" + e_grave + "me\"}");
    EXPECT_EQ(rows[0][2], "{\"name\":\"Jos" + e_acute + "\",\"n\":" + n + "}");
    EXPECT_EQ(rows[0][3], n);  // untouched columns stay
  }
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_objects WHERE instr(resource, char(769)) OR instr(tags, char(771))"),
            "0");
  EXPECT_EQ(raw.One("SELECT content FROM local_documents WHERE created_at = 1700002001"),
            "{\"text\":\"\xC3\x85ngstr\xC3\xB6m 2001\"}");
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_documents WHERE instr(content, char(778))"), "0");
  // Version 2 gets no table changes.
  EXPECT_EQ(TableColumns(raw, "local_objects").size(), 10u);
  EXPECT_EQ(nlohmann::json::parse(raw.One("SELECT data FROM db_props WHERE name = 'db_info'"))["db_version"], 3);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "DBG Migrating to database version 3"), 1u);
  EXPECT_EQ(CountOf(log, "Loaded database. cl_version: 1.5.2, db_version: 2, api: https://old.example.test"), 1u);
  EXPECT_EQ(CountOf(log, "failed loading database info"), 0u);
}

TEST_F(OpenTest, FailedNormalisationKeepsCommittedPagesAndStillOpens) {
  // Writes of the second object page and of every document fail.
  Seed(kWorkspace, FixtureSql("store_v2.sql") +
                       "CREATE TRIGGER no_late_objects BEFORE UPDATE ON local_objects WHEN old.synced_at > 2000 "
                       "BEGIN SELECT RAISE(ABORT, 'objects page refused'); END;"
                       "CREATE TRIGGER no_documents BEFORE UPDATE ON local_documents "
                       "BEGIN SELECT RAISE(ABORT, 'documents refused'); END;");
  auto inst = MustOpen(kWorkspace);

  RawDb raw(StorePath(kWorkspace));
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_objects WHERE instr(resource, char(769))"), "1");
  EXPECT_EQ(raw.One("SELECT resource FROM local_objects WHERE synced_at = 2000"), "Caf\xC3\xA9/item-2000");
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_documents WHERE instr(content, char(778))"), "2001");
  EXPECT_EQ(nlohmann::json::parse(raw.One("SELECT data FROM db_props WHERE name = 'db_info'"))["db_version"], 3);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "ERR failed to normalize objects error=\"objects page refused\""), 1u) << log;
  EXPECT_EQ(CountOf(log, "ERR failed to normalize documents error=\"documents refused\""), 1u) << log;
}

TEST_F(OpenTest, VersionZeroStoreGetsMissingColumnsAndKeepsRows) {
  Seed(kWorkspace, FixtureSql("store_v0.sql"));
  auto inst = MustOpen(kWorkspace);

  std::vector<db::LocalObject> objects;
  db::LocalDocument doc;
  ASSERT_TRUE(inst.conn()
                  ->Run([&](db::Sql& sql) {
                    auto q = sql.Statement(std::string("SELECT ") + db::ObjectColumns() +
                                           " FROM local_objects ORDER BY created_at");
                    while (q.executeStep()) objects.push_back(db::ReadObject(q));
                    auto d = sql.Statement(std::string("SELECT ") + db::DocumentColumns() + " FROM local_documents");
                    if (!d.executeStep()) return srvc::base::Status(srvc::base::Error("no document"));
                    doc = db::ReadDocument(d);
                    return srvc::base::Status::Ok();
                  })
                  .ok());
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], (db::LocalObject{"6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f", "file.1", "R\xC3\xA9sum\xC3\xA9.txt",
                                         "{\"k\":\"v\"}", "[]", "{\"size\":12}", 1700000001, 41, 0, 0}));
  EXPECT_EQ(objects[1], (db::LocalObject{"7b2e1d4f-3c0e-4a6b-9f8d-2e3c4b5d6f70", "folder.1", "plain", "null", "null",
                                         "null", 1700000002, 42, 0, 0}));
  EXPECT_EQ(doc, (db::LocalDocument{"8c3f2e5a-4d1f-4b7c-8a9e-3f4d5c6e7a81", "6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f",
                                    "notes", "null", "{\"t\":\"\xC3\xB6\"}", 1700000003, 43, 2, 0}));

  RawDb raw(StorePath(kWorkspace));
  EXPECT_EQ(TableColumns(raw, "local_objects").size(), 10u);
  EXPECT_EQ(raw.One("SELECT type FROM pragma_table_info('local_documents') WHERE name = 'created_at'"), "INTEGER");
  EXPECT_EQ(raw.One("SELECT typeof(created_at) FROM local_documents"), "integer");
  EXPECT_EQ(raw.One("SELECT legacy FROM local_documents"), "kept");  // a column of its own survives the rebuild
  // The added integer columns hold 0 for the kept rows, so the store's own
  // queries, which test the offline marks, still find them.
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_objects WHERE revision IS NULL OR offline_flags IS NULL"), "0");
  auto found = inst.objects().Search(mirrend::SearchObjectsRequest::Filters());
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->size(), 2u);
  auto kept = inst.objects().Get("6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_FALSE(kept->deleted());
  EXPECT_EQ(kept->kind(), "file.1");
  EXPECT_EQ(IndexNames(raw, "local_documents").size(), 3u);
  EXPECT_EQ(TableColumns(raw, "local_events").size(), 11u);
  EXPECT_EQ(raw.One("SELECT count(*) FROM pragma_index_list('local_vfs_files') WHERE name = 'unique_file'"), "1");
  EXPECT_EQ(nlohmann::json::parse(raw.One("SELECT data FROM db_props WHERE name = 'db_info'"))["db_version"], 3);
  EXPECT_EQ(CountOf(Log(), "failed loading database info"), 1u);
}

// A table that needs rebuilding carries along the columns of its own; their
// names and declared types come from the file and must stay names and
// types, whatever they hold.
TEST_F(OpenTest, ColumnsOfAForeignTableCarriedThroughARebuildStayNamesAndTypes) {
  Seed(kWorkspace,
       "CREATE TABLE local_objects (id uuid PRIMARY KEY, kind text);"
       // created_at declared as text forces the rebuild.
       "CREATE TABLE local_documents (id uuid PRIMARY KEY, created_at text,"
       " [x\" FROM local_documents; DROP TABLE local_objects; --] integer,"
       " odd \"text) ; DROP TABLE local_objects; --\");"
       "INSERT INTO local_objects VALUES ('6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'file.1');"
       "INSERT INTO local_documents VALUES ('8c3f2e5a-4d1f-4b7c-8a9e-3f4d5c6e7a81', '5', 7, 'kept');");
  auto inst = MustOpen(kWorkspace);
  RawDb raw(StorePath(kWorkspace));
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_objects"), "1");
  EXPECT_EQ(raw.One("SELECT typeof(created_at) FROM local_documents"), "integer");
  EXPECT_EQ(raw.One("SELECT \"x\"\" FROM local_documents; DROP TABLE local_objects; --\" FROM local_documents"), "7");
  EXPECT_EQ(raw.One("SELECT odd FROM local_documents"), "kept");
}

TEST_F(OpenTest, UnreadableInfoRowCountsAsVersionZero) {
  for (const std::string data : {"NULL", "''", "'{not json'", "'[1,2]'"}) {
    SCOPED_TRACE(data);
    mirr::database::Connections().ResetForTest();
    fs::remove_all(DataDir());
    Seed(kWorkspace,
         "CREATE TABLE db_props (name text PRIMARY KEY, data JSON);"
         "INSERT INTO db_props VALUES ('db_info', " +
             data +
             ");"
             "CREATE TABLE local_objects (id uuid PRIMARY KEY, resource text);"
             "INSERT INTO local_objects VALUES ('6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'a' || char(769));");
    const size_t before = CountOf(Log(), "failed loading database info");
    auto inst = MustOpen(kWorkspace);
    EXPECT_EQ(CountOf(Log(), "failed loading database info"), before + 1);
    RawDb raw(StorePath(kWorkspace));
    EXPECT_EQ(TableColumns(raw, "local_objects").size(), 10u);
    EXPECT_EQ(raw.One("SELECT resource FROM local_objects"), "\xC3\xA1");
  }
}

TEST_F(OpenTest, NewerStoreIsNotMigratedButMarkedCurrent) {
  Seed(kWorkspace,
       "CREATE TABLE db_props (name text PRIMARY KEY, data JSON);"
       "INSERT INTO db_props VALUES ('db_info', '{\"cl_version\":\"9.0.0\",\"db_version\":7}');"
       "CREATE TABLE local_objects (id uuid PRIMARY KEY, resource text);"
       "INSERT INTO local_objects VALUES ('6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f', 'a' || char(769));");
  auto inst = MustOpen(kWorkspace);
  RawDb raw(StorePath(kWorkspace));
  EXPECT_EQ(TableColumns(raw, "local_objects").size(), 2u);
  EXPECT_EQ(raw.One("SELECT resource FROM local_objects"), "a\xCC\x81");
  auto info = nlohmann::json::parse(raw.One("SELECT data FROM db_props WHERE name = 'db_info'"));
  EXPECT_EQ(info["db_version"], 3);
  EXPECT_EQ(info["cl_version"], "1.6.40");
  EXPECT_EQ(CountOf(Log(), "Migrating to database version 3"), 0u);
}

TEST_F(OpenTest, ConcurrentFirstOpensMigrateOnce) {
  Seed(kWorkspace, FixtureSql("store_v2.sql"));
  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  std::vector<std::shared_ptr<db::Conn>> conns(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto inst = db::Open(session_, kWorkspace);
      if (inst.ok()) conns[i] = inst->conn();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(conns[i], nullptr);
    EXPECT_EQ(conns[i], conns[0]);
  }
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "Migrating to database version 3"), 1u);
  EXPECT_EQ(CountOf(log, "normalizing unicode strings in all objects"), 1u);
  EXPECT_EQ(CountOf(log, "Loaded database."), 1u);
}

TEST_F(OpenTest, StaleConnectionIsReplaced) {
  auto first = MustOpen(kWorkspace);
  ASSERT_TRUE(first.conn()->Close().ok());
  EXPECT_FALSE(first.conn()->Ping().ok());
  auto failed = first.conn()->Run([](db::Sql&) { return srvc::base::Status::Ok(); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "sql: database is closed");

  auto second = MustOpen(kWorkspace);
  EXPECT_NE(second.conn(), first.conn());
  EXPECT_TRUE(second.conn()->Ping().ok());
  EXPECT_EQ(MustOpen(kWorkspace).conn(), second.conn());
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "WRN Database connection was stale, refreshing path="), 1u) << log;
  // The new connection ran the first-open steps again: the info row was read.
  EXPECT_EQ(CountOf(log, "Loaded database. cl_version: 1.6.40, db_version: 3"), 1u) << log;
}

// A store file put in place of the open one by a rename (a backup put back)
// is opened as it stands: its rows are read and written, the replaced file's
// rows are not brought back, and its pending offline changes are logged.
TEST_F(OpenTest, AStoreFileReplacedByARenameIsOpenedAsItStands) {
  auto insert = [](db::Store& store, const std::string& id, int64_t marks) {
    return store.conn()->Run([&](db::Sql& sql) {
      sql.Exec(
          "INSERT INTO local_events (id, subject_id, source_id, kind, action, synced_at, offline_flags) VALUES ('" +
          id + "', '', '', 'k', 'a', 1, " + std::to_string(marks) + ")");
      return srvc::base::Status::Ok();
    });
  };
  auto count = [](db::Store& store, const std::string& id) {
    int64_t n = -1;
    EXPECT_TRUE(store.conn()
                    ->Run([&](db::Sql& sql) {
                      auto& q = sql.Prepare("SELECT count(*) FROM local_events WHERE id = ?");
                      q.bind(1, id);
                      q.executeStep();
                      n = q.getColumn(0).getInt64();
                      return srvc::base::Status::Ok();
                    })
                    .ok());
    return n;
  };
  const std::string kept = "cccccccc-0000-4000-8000-000000000001", pending = "cccccccc-0000-4000-8000-000000000002",
                    after = "cccccccc-0000-4000-8000-000000000003";
  const fs::path path = StorePath(kWorkspace);
  {
    auto store = MustOpen(kWorkspace);
    ASSERT_TRUE(insert(store, kept, 0).ok());
    fs::copy_file(path, path.string() + ".backup");
    ASSERT_TRUE(insert(store, pending, 1).ok());
  }
  fs::rename(path.string() + ".backup", path);

  auto store = MustOpen(kWorkspace);
  EXPECT_EQ(count(store, kept), 1);
  EXPECT_EQ(count(store, pending), 0) << "the replaced file's rows came back";
  ASSERT_TRUE(insert(store, after, 0).ok()) << "a write to the file put in place failed";
  EXPECT_EQ(RawDb(path).One("SELECT count(*) FROM local_events WHERE id = '" + after + "'"), "1");
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "store file was replaced while in use"), 1u) << log;
  EXPECT_NE(log.find("replacedPendingChanges=\"0 in local_objects, 0 in local_documents, 1 in local_events\""),
            std::string::npos)
      << log;
}

// At most the pool's bound of stores stay open: an Open beyond it closes the
// least recently used store that no handle holds, never one in use; a closed
// store opens again on its next Open with its rows.
TEST_F(OpenTest, OpenStoresAreBoundedByClosingTheLeastRecentlyUsedIdleOnes) {
  db::Connections().SetMaxOpenForTest(3);
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "aaaaaaaa-0000-4000-8000-000000000002",
                    c = "aaaaaaaa-0000-4000-8000-000000000003", d = "aaaaaaaa-0000-4000-8000-000000000004",
                    e = "aaaaaaaa-0000-4000-8000-000000000005";
  auto held_a = MustOpen(a);
  auto held_b = MustOpen(b);
  auto held_c = MustOpen(c);
  auto held_d = MustOpen(d);
  // Every store is in use: none is closed, whatever the bound.
  EXPECT_EQ(db::Connections().OpenCount(), 4u);
  for (auto* s : {&held_a, &held_b, &held_c, &held_d}) EXPECT_TRUE(s->conn()->Ping().ok());
  ASSERT_TRUE(
      held_a.conn()
          ->Run([](db::Sql& sql) {
            sql.Exec(
                "INSERT INTO local_events (id, subject_id, source_id, kind, action, synced_at, offline_flags) VALUES "
                "('bbbbbbbb-0000-4000-8000-000000000001', '', '', 'k', 'a', 7, 0)");
            return srvc::base::Status::Ok();
          })
          .ok());
  const std::weak_ptr<db::Conn> conn_a = held_a.conn(), conn_b = held_b.conn(), conn_c = held_c.conn();

  // a, b and c let go, used last in the order a, c, b: a fifth store closes
  // a and c, the two least recently used.
  held_c = MustOpen(c);
  held_b = MustOpen(b);
  { auto drop = std::move(held_a); }
  { auto drop = std::move(held_b); }
  { auto drop = std::move(held_c); }
  auto held_e = MustOpen(e);
  EXPECT_EQ(db::Connections().OpenCount(), 3u);
  EXPECT_TRUE(conn_a.expired());
  EXPECT_TRUE(conn_c.expired());
  ASSERT_FALSE(conn_b.expired()) << "the most recently used idle store was closed";
  EXPECT_EQ(MustOpen(b).conn(), conn_b.lock());
  auto a_again = MustOpen(a);
  int64_t mark = 0;
  ASSERT_TRUE(a_again.conn()
                  ->Run([&](db::Sql& sql) -> srvc::base::Status {
                    QV_ASSIGN_OR_RETURN(mark, db::GetEventSyncTime(sql));
                    return srvc::base::Status::Ok();
                  })
                  .ok());
  EXPECT_EQ(mark, 7) << "the store opened again lost its rows";
  for (auto* s : {&held_d, &held_e, &a_again}) EXPECT_TRUE(s->conn()->Ping().ok()) << "a store in use was closed";
}

TEST_F(OpenTest, TransactionKeepsNothingOfAFailedBatch) {
  auto inst = MustOpen(kWorkspace);
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(inst.conn()
                    ->Run([&](db::Sql& sql) {
                      auto& q = sql.Prepare("SELECT count(*) FROM local_objects");
                      q.executeStep();
                      n = q.getColumn(0).getInt64();
                      return srvc::base::Status::Ok();
                    })
                    .ok());
    return n;
  };
  db::LocalObject a{"6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f", "file.1", "a"};
  db::LocalObject b{"7b2e1d4f-3c0e-4a6b-9f8d-2e3c4b5d6f70", "file.1", "b"};

  // A failure returned by the batch, and one thrown by the database (a
  // duplicate key), both undo the rows written before them.
  auto returned = inst.conn()->Transaction([&](db::Sql& sql) {
    db::InsertObject(sql, a);
    return srvc::base::Status(srvc::base::Error("stop"));
  });
  EXPECT_EQ(returned.error().Text(), "stop");
  auto thrown = inst.conn()->Transaction([&](db::Sql& sql) {
    db::InsertObject(sql, a);
    db::InsertObject(sql, b);
    db::InsertObject(sql, a);
    return srvc::base::Status::Ok();
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error().Text().find("UNIQUE constraint failed"), std::string::npos) << thrown.error().Text();
  EXPECT_EQ(count(), 0);

  ASSERT_TRUE(inst.conn()
                  ->Transaction([&](db::Sql& sql) {
                    db::InsertObject(sql, a);
                    db::InsertObject(sql, b);
                    return srvc::base::Status::Ok();
                  })
                  .ok());
  EXPECT_EQ(count(), 2);
  // Another process sees the committed rows, and no read transaction is
  // left open on the file: it can write at once.
  RawDb raw(StorePath(kWorkspace));
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_objects"), "2");
  EXPECT_EQ(sqlite3_exec(raw.get(), "DELETE FROM local_objects", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(OpenTest, CheckDbErrorMapsMissingRowsToNotFound) {
  struct Case {
    srvc::base::Error failure;
    std::string message;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {db::RecordNotFound(), "", StatusCode::NOT_FOUND},
      {db::RecordNotFound(), "failed to load local object", StatusCode::NOT_FOUND},
      {srvc::base::Error("disk I/O error"), "failed to save local object", StatusCode::INTERNAL},
      {srvc::base::Error("UNIQUE constraint failed: local_objects.id"), "", StatusCode::INTERNAL},
  };
  for (const auto& c : cases) {
    grpc::Status st = db::CheckDbError(c.failure, c.message).ToStatus();
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "ERR failed to save local object error=\"disk I/O error\""), 1u) << log;
  EXPECT_EQ(CountOf(log, "ERR error=\"UNIQUE constraint failed: local_objects.id\""), 1u) << log;
  EXPECT_EQ(CountOf(log, "failed to load local object"), 0u);
}

}  // namespace
