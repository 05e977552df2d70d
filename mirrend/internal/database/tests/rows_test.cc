/*
 * Checks that rows written to the store's local tables come back unchanged, apart from an empty
 * JSON value, which can turn into NULL. Each test opens a store and writes through the Insert and
 * Save functions inside the connection's callbacks, or with raw SQL. It then reads back through
 * the matching column list and Read function, or through RawDb, which opens the same store file by
 * its path. Rows have to be committed before RawDb looks for them, so those checks come after the
 * transaction has returned.
 */
#include "mirr/database/rows.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace db = mirr::database;
using namespace storetest;

namespace {

class RowsTest : public StoreTest {};

// Values of JSON columns that SQLite's numeric affinity would rewrite if they
// were bound as text, and the empty value that is stored as NULL.
struct JsonCase {
  // The text handed to the insert; `read` is what the Read function has to give back for a column
  // that stores empty text as NULL. The two differ only in the last case.
  std::string written;
  std::string read;
};
// Numeric affinity would turn 1.50 into 1.5, 007 into 7 and 1e3 into 1000. The case with a NUL
// byte passes its length 3, since a std::string made from the bare literal would end after "a".
const std::vector<JsonCase> kJsonCases = {
    {"1.50", "1.50"},   {"007", "007"},
    {"1e3", "1e3"},     {" 12 ", " 12 "},
    {"12", "12"},       {"-0", "-0"},
    {"0x10", "0x10"},   {"{\"a\":1.50}", "{\"a\":1.50}"},
    {"\"t\"", "\"t\""}, {std::string("a\0b", 3), std::string("a\0b", 3)},
    {"", "null"},
};

TEST_F(RowsTest, JsonColumnsKeepTheirBytes) {
  auto inst = MustOpen(kWorkspace);
  for (size_t i = 0; i < kJsonCases.size(); ++i) {
    const auto& c = kJsonCases[i];
    SCOPED_TRACE(i);
    char id[48];
    // All cases share one store, so each needs its own id: case 3 gets the one ending in
    // 000000000003. The 36 characters and the terminator fit in 48.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    // The trailing integers differ within each row, so two columns swapped between write and read
    // would fail the comparison.
    db::LocalEvent event{id,
                         "6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f",
                         "7b2e1d4f-3c0e-4a6b-9f8d-2e3c4b5d6f70",
                         "note",
                         "added",
                         c.written,
                         c.written,
                         c.written,
                         5,
                         6,
                         7};
    db::LocalObject object{id, "file.1", "r", c.written, c.written, c.written, 1, 2, 3, 4};
    db::LocalDocument document{id, id, "repo", c.written, c.written, 1, 2, 3, 4};
    db::LocalEvent event_back;
    db::LocalObject object_back;
    db::LocalDocument document_back;
    ASSERT_TRUE(inst.conn()
                    ->Transaction([&](db::Sql& sql) {
                      db::InsertEvent(sql, event);
                      db::InsertObject(sql, object);
                      db::InsertDocument(sql, document);
                      return srvc::base::Status::Ok();
                    })
                    .ok());
    ASSERT_TRUE(
        inst.conn()
            ->Run([&](db::Sql& sql) {
              auto& e = sql.Prepare(std::string("SELECT ") + db::EventColumns() + " FROM local_events WHERE id = ?");
              e.bind(1, id);
              // EXPECT rather than ASSERT, because a fatal assertion returns void and this lambda
              // returns a Status.
              EXPECT_TRUE(e.executeStep());
              event_back = db::ReadEvent(e);
              auto& o = sql.Prepare(std::string("SELECT ") + db::ObjectColumns() + " FROM local_objects WHERE id = ?");
              o.bind(1, id);
              EXPECT_TRUE(o.executeStep());
              object_back = db::ReadObject(o);
              auto& d =
                  sql.Prepare(std::string("SELECT ") + db::DocumentColumns() + " FROM local_documents WHERE id = ?");
              d.bind(1, id);
              EXPECT_TRUE(d.executeStep());
              document_back = db::ReadDocument(d);
              return srvc::base::Status::Ok();
            })
            .ok());
    event.data = c.read;  // tags and access of events keep even the empty text
    // For the empty case this makes the expected object hold "null" in all three columns, while
    // the event keeps "" in tags and access.
    object.tags = object.access = object.props = c.read;
    document.access = document.content = c.read;
    EXPECT_EQ(event_back, event);
    EXPECT_EQ(object_back, object);
    EXPECT_EQ(document_back, document);
  }
  // The fault the BLOB binding avoids: the same bytes bound as text are
  // rewritten by the column's affinity.
  RawDb raw(StorePath(kWorkspace));
  raw.Exec("INSERT INTO local_events (id, data) VALUES ('ffffffff-0000-4000-8000-000000000000', '1.50')");
  EXPECT_EQ(raw.One("SELECT data FROM local_events WHERE id = 'ffffffff-0000-4000-8000-000000000000'"), "1.5");
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_events WHERE data IS NULL"), "1");  // only the empty case
  // The raw row above named only id and data, so its id prefix is left out of this count.
  EXPECT_EQ(raw.One("SELECT count(*) FROM local_events "
                    "WHERE (tags IS NULL OR access IS NULL) AND id NOT LIKE 'ffffffff%'"),
            "0");
}

TEST_F(RowsTest, SaveReplacesTheRowAndInsertRefusesADuplicate) {
  auto inst = MustOpen(kWorkspace);
  db::LocalObject row{"6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f", "file.1", "a", "{}", "[]", "{\"x\":1}", 10, 20, 1, 1};
  // Same id as `row`, with every later field but the kind changed. The synced time falls from 20
  // to 0, so a save that kept the larger value would be caught.
  db::LocalObject changed{row.id, "file.1", "b", "", "", "{\"x\":2}", 11, 0, 2, 16};
  db::LocalEvent event{"8c3f2e5a-4d1f-4b7c-8a9e-3f4d5c6e7a81", "", "", "k", "a", "", "", "1", 1, 2, 0};
  db::LocalDocument doc{"9d4a3f6b-5e2a-4c8d-9b0f-4a5e6d7f8b92", row.id, "notes", "", "{}", 1, 2, 3, 0};
  ASSERT_TRUE(inst.conn()
                  ->Transaction([&](db::Sql& sql) {
                    db::SaveObject(sql, row);
                    db::SaveObject(sql, changed);
                    db::SaveEvent(sql, event);
                    event.data = "2";
                    db::SaveEvent(sql, event);
                    db::SaveDocument(sql, doc);
                    doc.content = "{\"v\":2}";
                    db::SaveDocument(sql, doc);
                    return srvc::base::Status::Ok();
                  })
                  .ok());
  // Each insert runs in a transaction of its own, so that one refusal cannot hide whether the next
  // is refused too.
  for (auto insert : std::vector<std::function<void(db::Sql&)>>{
           [&](db::Sql& sql) { db::InsertObject(sql, row); },
           [&](db::Sql& sql) { db::InsertEvent(sql, event); },
           [&](db::Sql& sql) { db::InsertDocument(sql, doc); },
       }) {
    auto st = inst.conn()->Transaction([&](db::Sql& sql) {
      insert(sql);
      // The lambda itself answers Ok, so the failure asserted below has to come from the insert,
      // carried out through Transaction.
      return srvc::base::Status::Ok();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(db::CheckDbError(st.error(), "").ToStatus().error_code(), grpc::StatusCode::INTERNAL);
  }
  RawDb raw(StorePath(kWorkspace));
  // One row with resource "b" shows two things: the second save replaced the first instead of
  // adding to it, and the refused insert of `row`, whose resource is "a", changed nothing.
  EXPECT_EQ(raw.Rows("SELECT resource, tags, props, created_at, synced_at, revision, offline_flags FROM local_objects"),
            (std::vector<std::vector<std::string>>{{"b", "<NULL>", "{\"x\":2}", "11", "0", "2", "16"}}));
  EXPECT_EQ(raw.Rows("SELECT data FROM local_events"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(raw.Rows("SELECT content FROM local_documents"), (std::vector<std::vector<std::string>>{{"{\"v\":2}"}}));
}

TEST_F(RowsTest, CachedFilesAndWatermarksReadBack) {
  auto inst = MustOpen(kWorkspace);
  RawDb raw(StorePath(kWorkspace));
  raw.Exec("INSERT INTO local_vfs_files (name, object_id, repo, digest) VALUES ('a.png', 'o1', 'files', 'd1')");
  // Repo and digest differ from the first row, so the match in name and object_id is enough for
  // the refusal.
  EXPECT_NE(
      sqlite3_exec(raw.get(),
                   "INSERT INTO local_vfs_files (name, object_id, repo, digest) VALUES ('a.png', 'o1', 'x', 'd2')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);  // unique_file

  std::vector<db::LocalVFSFile> files;
  std::vector<int64_t> marks;
  ASSERT_TRUE(inst.conn()
                  ->Run([&](db::Sql& sql) {
                    auto& f = sql.Prepare(std::string("SELECT ") + db::VFSFileColumns() + " FROM local_vfs_files");
                    while (f.executeStep()) files.push_back(db::ReadVFSFile(f));
                    auto& m = sql.Prepare("SELECT MAX(synced_at) as max_synced_at FROM local_objects");
                    // MAX over an empty table still yields one row, holding NULL, which is read as
                    // watermark 0.
                    m.executeStep();
                    marks.push_back(db::ReadQueryResult(m).MaxSyncedAt);
                    // The synced time needs more than 32 bits, so a narrowing read would show.
                    db::SaveObject(sql, db::LocalObject{"6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f", "k", "r", "", "", "", 0,
                                                        1234567890123, 0, 0});
                    // The statement has already given its only row; the reset makes the next step
                    // run the query again and see the saved object.
                    m.reset();
                    m.executeStep();
                    marks.push_back(db::ReadQueryResult(m).MaxSyncedAt);
                    return srvc::base::Status::Ok();
                  })
                  .ok());
  // The insert named no id, so the 1 is the key SQLite gave the table's first row.
  EXPECT_EQ(files, (std::vector<db::LocalVFSFile>{{1, "a.png", "o1", "files", "d1"}}));
  EXPECT_EQ(marks, (std::vector<int64_t>{0, 1234567890123}));
}

}  // namespace
