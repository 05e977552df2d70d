/*
 * Checks the local object store in two settings: the local-only workspace, and an ordinary
 * workspace whose session is offline. Changes go in as command batches through Update and come
 * back through Search and Get, while a second, raw SQL handle on the same path inspects or alters
 * the stored rows. Tests that need no store call free functions directly, for the mapping of a
 * message to a row, the classing of push errors and the building of text conditions. Most tests
 * run a table of named cases, and where the cases share one store, rows left by an earlier case
 * can matter to a later one.
 */
#include "mirr/database/objects.h"
#include "mirr/database/database.h"
#include "mirr/database/sync.h"
#include "mirr/errs/errs.h"
#include "object_helpers.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace db = mirr::database;
using namespace storetest;
using namespace objtest;
using grpc::StatusCode;

namespace {

// Object ids are in canonical lower-case form, because they are compared as plain strings with
// search results and pasted into raw SQL, where another spelling of the same UUID would match
// nothing.
const std::string kA = "00000000-0000-4000-8000-00000000000a";
const std::string kB = "00000000-0000-4000-8000-00000000000b";
const std::string kC = "00000000-0000-4000-8000-00000000000c";
const std::string kD = "00000000-0000-4000-8000-00000000000d";
const std::string kE = "00000000-0000-4000-8000-00000000000e";
// Used as principals of access rules and as the access ids to search for; the objects themselves
// use kA to kE.
const std::string kP = "11111111-1111-4111-8111-111111111111";
const std::string kQ = "22222222-2222-4222-8222-222222222222";

// Offers the two settings in which commands are applied without a backend. They differ in what a
// change leaves behind: the offline workspace keeps marks in offline_flags, and the local-only one
// leaves them at 0 and removes deleted rows outright.
class ObjectStoreTest : public StoreTest {
 protected:
  db::Store LocalOnly() { return MustOpen(db::kLocalOnlyWorkspace); }
  db::Store Offline() {
    SetOffline(session_, true);
    return MustOpen(kWorkspace);
  }
  // Reads the mark bits straight from the row, so a row hidden from Search can still be checked.
  // Gives -1 when no row has the id, which keeps a missing row apart from an unmarked one at 0.
  // The id is compared as text and must be canonical.
  int64_t Marks(const std::string& workspace, const std::string& id) {
    RawDb raw(StorePath(workspace));
    auto v = raw.One("SELECT offline_flags FROM local_objects WHERE id = '" + id + "'");
    return v == "<none>" ? -1 : std::stoll(v);
  }
};

// Runs each filter against the same four objects. Entries in kinds or resources are alternatives,
// while access ids must all be present and different filters narrow each other.
TEST_F(ObjectStoreTest, SearchFiltersSelectInSqlAndInMemory) {
  auto store = LocalOnly();
  // The tag keys with a dot and with a quote would go wrong if a key were spliced unquoted into a
  // JSON path. The number under n is there to show that the text "3" does not match it.
  core::Object a =
      Obj(kA, "file.1", "proj/a.txt", {{"color", "red"}, {"a.b", "1"}, {"q\"k", "2"}}, R"({"size":"big","n":3})");
  AddRule(a, kP);
  AddRule(a, kQ);
  // The kind differs from the first object's only in case, and size is present but null, which the
  // "%" props filter must not count as a value.
  core::Object b = Obj(kB, "File.1", "proj/sub/b.txt", {{"color", "blue"}}, R"({"size":null})");
  AddRule(b, kP);
  // The resource holds a literal percent sign, so the same text can be tried both as a pattern and
  // as an exact value. The tag value is stored composed, with a single code point for the accented
  // letter.
  core::Object c = Obj(kC, "folder.1", "proj/%", {{"color", "red"}, {"shape", "caf\u00e9"}}, R"({"size":"small"})");
  core::Object d = Obj(kD, "file.2", "other/d.txt");
  auto created = store.objects().Update(Batch(Create(a), Create(b), Create(c), Create(d)), false);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  {
    RawDb raw(StorePath(db::kLocalOnlyWorkspace));
    // Only these two rows get a sync time; the others stay at 0. A lower bound of 15 therefore
    // leaves just kB at 20, and an upper bound of 15 leaves kA at 10 along with both zeros.
    raw.Exec("UPDATE local_objects SET synced_at = 10 WHERE id = '" + kA + "'");
    raw.Exec("UPDATE local_objects SET synced_at = 20 WHERE id = '" + kB + "'");
  }

  struct Case {
    const char* name;
    std::function<void(mirrend::SearchObjectsRequest::Filters&)> set;
    // A set, so the order in which Search returns objects is not checked.
    std::set<std::string> want;
  };
  // The letter e followed by a combining accent: different bytes from the stored tag value, but
  // equal once both are in NFC.
  const std::string decomposed = "cafe\u0301";
  const Case cases[] = {
      {"no filter", [](auto&) {}, {kA, kB, kC, kD}},
      {"kind ignores ASCII case", [](auto& f) { f.add_kinds("file.1"); }, {kA, kB}},
      {"underscore is one character", [](auto& f) { f.add_kinds("file._"); }, {kA, kB, kD}},
      {"prefix with exclusion", [](auto& f) { f.add_kinds("f%:&&::!:folder%"); }, {kA, kB, kD}},
      {"any expression holds",
       [](auto& f) {
         // Several kinds are joined by OR: kC matches the first and kD the second.
         f.add_kinds("folder.1");
         f.add_kinds("file.2");
       },
       {kC, kD}},
      {"one folder resource is a pattern", [](auto& f) { f.add_resources("proj/%"); }, {kA, kB, kC}},
      {"two resources compare exactly",
       [](auto& f) {
         // With a single entry "proj/%" selects everything below the folder. A second entry, even
         // one that matches nothing, turns both into exact values, so only the object literally
         // named "proj/%" is left.
         f.add_resources("proj/%");
         f.add_resources("x");
       },
       {kC}},
      {"tags after NFC of both", [&](auto& f) { (*f.mutable_tags())["shape"] = decomposed; }, {kC}},
      {"tag value must match", [](auto& f) { (*f.mutable_tags())["color"] = "red"; }, {kA, kC}},
      {"tag key with a dot", [](auto& f) { (*f.mutable_tags())["a.b"] = "1"; }, {kA}},
      {"tag key with a quote", [](auto& f) { (*f.mutable_tags())["q\"k"] = "2"; }, {kA}},
      {"missing tag key", [](auto& f) { (*f.mutable_tags())["a"] = "1"; }, {}},
      {"props percent needs non-null", [](auto& f) { (*f.mutable_props())["size"] = "%"; }, {kA, kC}},
      {"props numbers never match text", [](auto& f) { (*f.mutable_props())["n"] = "3"; }, {}},
      {"props string value", [](auto& f) { (*f.mutable_props())["size"] = "small"; }, {kC}},
      {"every access id",
       [&](auto& f) {
         // Both principals are required, so kB, which has a rule for kP alone, drops out.
         f.add_access_ids(kP);
         f.add_access_ids(kQ);
       },
       {kA}},
      {"one access id", [&](auto& f) { f.add_access_ids(kP); }, {kA, kB}},
      {"lower sync bound", [](auto& f) { f.set_synced_at(15); }, {kB}},
      {"upper sync bound", [](auto& f) { f.set_max_synced_at(15); }, {kA, kC, kD}},
      {"kind and tag together",
       [](auto& f) {
         // The kind alone gives kA, kB and kD, the tag alone kA and kC; only kA is in both.
         f.add_kinds("file%");
         (*f.mutable_tags())["color"] = "red";
       },
       {kA}},
  };
  for (const auto& c : cases) {
    mirrend::SearchObjectsRequest::Filters f;
    c.set(f);
    auto found = store.objects().Search(f);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().Text();
    EXPECT_EQ(Ids(*found), c.want) << c.name;
  }

  // A props column that is not a JSON object fails a props search.
  {
    RawDb raw(StorePath(db::kLocalOnlyWorkspace));
    // The value is valid JSON but an array. This one row makes the whole search return an error,
    // although kA and kC still hold a matching size.
    raw.Exec("UPDATE local_objects SET props = CAST('[1,2]' AS BLOB) WHERE id = '" + kD + "'");
  }
  mirrend::SearchObjectsRequest::Filters f;
  (*f.mutable_props())["size"] = "%";
  EXPECT_FALSE(store.objects().Search(f).ok());
}

// Follows one object through Update to both the answer and the raw row. Text is composed to NFC,
// the principal is lower-cased, and empty props read back as "null" in the answer while the column
// holds SQL NULL.
TEST_F(ObjectStoreTest, RowsAreNormalisedAndReadBack) {
  auto store = LocalOnly();
  core::Object a = Obj(kA, "file.1", "cafe\u0301", {{"z", "1"}, {"a", "e\u0301"}}, "");
  AddRule(a, "AAAAAAAA-0000-4000-8000-000000000000");
  auto created = store.objects().Update(Batch(Create(a, true)), false);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  ASSERT_EQ(created->size(), 1u);
  const auto& o = (*created)[0];
  EXPECT_EQ(o.resource(), "caf\u00e9");
  EXPECT_EQ(o.props_data(), "null");
  EXPECT_EQ(o.access(0).principal(), "aaaaaaaa-0000-4000-8000-000000000000");
  RawDb raw(StorePath(db::kLocalOnlyWorkspace));
  auto row = raw.Rows("SELECT tags, access, props, offline_flags, synced_at FROM local_objects")[0];
  EXPECT_EQ(row[0], "{\"a\":\"\u00e9\",\"z\":\"1\"}");
  EXPECT_EQ(
      row[1],
      R"([{"principal":"aaaaaaaa-0000-4000-8000-000000000000","class":0,"level":64,"negate":false,"permissions":6}])");
  EXPECT_EQ(row[2], "<NULL>");
  EXPECT_EQ(row[3], "0");  // the local-only store never marks
  EXPECT_EQ(row[4], "0");

  // A principal that is not a UUID is refused with the parser's failure.
  core::Object bad = Obj(kB, "x");
  AddRule(bad, "nobody");
  auto refused = store.objects().Update(Batch(Create(bad)), false);
  ASSERT_FALSE(refused.ok());
  // The number is the length of the refused text: "nobody" has six characters.
  EXPECT_EQ(refused.error().Text(), "invalid UUID length: 6");
}

TEST(ObjectRowsTest, TagsAndAccessColumnsAreWrittenAsTheJsonLibraryWritesThem) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tags;
    std::string want;
  };
  const Case cases[] = {
      {"keys in ascending byte order",
       {{"b", "2"}, {"a", "1"}, {"Z", "0"}, {"a.b", "3"}},
       R"({"Z":"0","a":"1","a.b":"3","b":"2"})"},
      {"an empty value", {{"k", ""}}, R"({"k":""})"},
      {"a quote and a backslash", {{"q\"k", "a\\b"}}, R"({"q\"k":"a\\b"})"},
      {"control characters", {{"t", "a\tb\x01"}}, R"({"t":"a\tb\u0001"})"},
      {"text after NFC", {{"e\u0301", "cafe\u0301"}, {"x", "\x7f"}}, "{\"\u00e9\":\"caf\u00e9\",\"x\":\"\x7f\"}"},
  };
  for (const auto& c : cases) {
    core::Object o;
    o.set_id("AAAAAAAA-0000-4000-8000-000000000001");
    for (const auto& [k, v] : c.tags) (*o.mutable_tags())[k] = v;
    auto row = db::MapProtoToLocalObject(o);
    ASSERT_TRUE(row.ok()) << c.name << ": " << row.error().Text();
    EXPECT_EQ(row->tags, c.want) << c.name;
    EXPECT_EQ(row->id, "aaaaaaaa-0000-4000-8000-000000000001") << c.name;
  }

  core::Object o;
  o.set_id("aaaaaaaa-0000-4000-8000-000000000001");
  auto* rule = o.add_access();
  rule->set_principal("BBBBBBBB-0000-4000-8000-000000000000");
  // 0x10002 keeps only its low 16 bits and is stored as 2, whereas the level 65535 just fits and
  // is unchanged.
  rule->set_class_(0x10002);  // the wire's 32 bits, of which the low 16 count
  rule->set_level(65535);
  rule->set_negate(true);
  // Only the low 8 bits are stored: 0x1ff is 511 and becomes 255.
  rule->set_permissions(0x1ff);
  // A rule with nothing but a principal shows that zero and false fields are written out, not left
  // out of the JSON.
  o.add_access()->set_principal("cccccccc-0000-4000-8000-000000000000");
  auto row = db::MapProtoToLocalObject(o);
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(
      row->access,
      R"([{"principal":"bbbbbbbb-0000-4000-8000-000000000000","class":2,"level":65535,"negate":true,"permissions":255},)"
      R"({"principal":"cccccccc-0000-4000-8000-000000000000","class":0,"level":0,"negate":false,"permissions":0}])");
}

// Marks are bits that add up over commands: create 1, delete 2, resource 4, access 8, props 16,
// tags 32. Create then props gives 1 + 16 = 17. The three kE cases build on each other and must
// keep their order: 4 + 32 = 36, then + 8 = 44, then + 2 = 46.
TEST_F(ObjectStoreTest, OfflineMarksOfCombinedCommands) {
  auto store = Offline();
  // An object in step with the backend, for the changes below.
  ASSERT_TRUE(
      store.conn()->Run([&](db::Sql& sql) { return db::SaveLocalObject(sql, Obj(kE, "file.1"), 0, true); }).ok());
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<google::protobuf::Message>> commands;
    std::string id;
    int64_t marks;
    bool answered_deleted;
  };
  // Copies a command of any message type to the heap behind the common base, so one table can mix
  // command types. The pointer is shared because the initializer lists of the table copy their
  // elements.
  auto make = [](auto m) { return std::shared_ptr<google::protobuf::Message>(new decltype(m)(m)); };
  const Case cases[] = {
      {"create then props", {make(Create(Obj(kA, "file.2"))), make(SetProps(kA, R"({"x":"1"})"))}, kA, 17, false},
      {"create then delete", {make(Create(Obj(kB, "file.2"))), make(Delete(kB))}, kB, 3, true},
      {"resource and tags", {make(SetResource(kE, "r")), make(SetTags(kE, {{"k", "v"}}))}, kE, 36, false},
      {"access on top", {make(SetAccess(kE, kP))}, kE, 44, false},
      {"delete of a synced row", {make(Delete(kE))}, kE, 46, true},
  };
  for (const auto& c : cases) {
    Commands batch;
    for (const auto& m : c.commands) srvc::pb::PackInto(*m, batch.Add());
    auto answer = store.objects().Update(batch, false);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().Text();
    ASSERT_EQ(answer->size(), 1u) << c.name;
    EXPECT_EQ((*answer)[0].id(), c.id) << c.name;
    EXPECT_EQ((*answer)[0].deleted(), c.answered_deleted) << c.name;
    EXPECT_EQ(Marks(kWorkspace, c.id), c.marks) << c.name;
  }
  // Deleted offline: hidden from search, and Get answers the stub.
  auto found = store.objects().Search({});
  ASSERT_TRUE(found.ok());
  // The rows of kB and kE still exist, as their marks were just read, but both carry the delete
  // bit. Only kA remains visible.
  EXPECT_EQ(Ids(*found), std::set<std::string>{kA});
  auto got = store.objects().Get(kE);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->deleted());
  // The stub does not carry the stored content: kE was saved with kind "file.1", yet the kind
  // comes back empty.
  EXPECT_EQ(got->kind(), "");
}

// In each case the first command is a plain create of kA and the second one fails. An empty table
// afterwards shows that the create was undone too, and it also lets the next case create kA again.
TEST_F(ObjectStoreTest, AFailingCommandRollsBackTheWholeBatch) {
  auto store = Offline();
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<google::protobuf::Message>> commands;
    StatusCode code;
    std::string text;
  };
  auto make = [](auto m) { return std::shared_ptr<google::protobuf::Message>(new decltype(m)(m)); };
  core::CreateObjectCommand empty;
  const Case cases[] = {
      {"set on a missing object", {make(Create(Obj(kA, "k"))), make(SetProps(kB, "{}"))}, StatusCode::NOT_FOUND, ""},
      {"delete that needs the backend",
       {make(Create(Obj(kA, "k"))), make(Delete(kC, true))},
       StatusCode::UNKNOWN,
       "err_offline_mode_unsupported"},
      {"exclusive create",
       {make(Create(Obj(kA, "k"))), make(Create(Obj(kB, "file.1"), true))},
       StatusCode::UNKNOWN,
       "err_offline_mode_unsupported"},
      {"duplicate create", {make(Create(Obj(kA, "k"))), make(Create(Obj(kA, "k")))}, StatusCode::INTERNAL, ""},
      {"create without object",
       {make(Create(Obj(kA, "k"))), make(empty)},
       StatusCode::INVALID_ARGUMENT,
       "create command without object"},
      {"id that is no UUID",
       {make(Create(Obj(kA, "k"))), make(SetTags("nope", {}))},
       StatusCode::UNKNOWN,
       "invalid UUID length: 4"},
  };
  for (const auto& c : cases) {
    Commands batch;
    for (const auto& m : c.commands) srvc::pb::PackInto(*m, batch.Add());
    auto answer = store.objects().Update(batch, false);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().Code(), c.code) << c.name;
    // Compares the bare status message, which is empty for the missing object and the duplicate
    // create; those two are told apart by code alone.
    EXPECT_EQ(answer.error().ToStatus().error_message(), c.text) << c.name;
    RawDb raw(StorePath(kWorkspace));
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM local_objects"), "0") << c.name;
  }
  // A serializable batch is refused before anything is applied, on either local path.
  auto local = LocalOnly();
  // The second argument of Update asks for a serializable batch. The command itself is an ordinary
  // create, so the refusal comes from that argument and not from the content.
  for (db::Store* s : {&store, &local}) {
    auto answer = s->objects().Update(Batch(Create(Obj(kA, "k"))), true);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().ToStatus().error_message(), "err_offline_mode_unsupported");
    RawDb raw(StorePath(s->workspace_id()));
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM local_objects"), "0");
  }
}

TEST_F(ObjectStoreTest, IdsAreCanonicalInEveryCommandAndLookup) {
  auto store = Offline();
  // Braces and upper case here, and no hyphens in the SetTags command below: both spellings must
  // lead to the same row, or the tags would be set on an object that does not exist.
  const std::string upper = "{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}";
  const std::string canonical = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  auto answer = store.objects().Update(
      Batch(Create(Obj(upper, "k")), SetTags("AAAAAAAABBBB4CCC8DDDEEEEEEEEEEEE", {{"t", "1"}})), false);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  ASSERT_EQ(answer->size(), 1u);  // one object touched twice is answered once
  EXPECT_EQ((*answer)[0].id(), canonical);
  // Create 1 plus tags 32, which proves that both commands reached the one row.
  EXPECT_EQ(Marks(kWorkspace, canonical), 33);
  auto got = store.objects().Get(upper);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->deleted());
  EXPECT_EQ(got->id(), canonical);

  // Unknown and unreadable ids answer the stub with the id as asked, and are logged.
  for (const std::string& id : {kB, std::string("not-an-id")}) {
    // Get succeeds even for an id that cannot be parsed, so a caller has to look at deleted() to
    // learn that there is no such object.
    auto stub = store.objects().Get(id);
    ASSERT_TRUE(stub.ok());
    EXPECT_EQ(stub->id(), id);
    EXPECT_TRUE(stub->deleted());
  }
  EXPECT_NE(Log().find("Failed to retrieve object from database"), std::string::npos);
}

TEST_F(ObjectStoreTest, LocalOnlyDeleteRemovesRowAndDocumentsAndSyncIsRefused) {
  auto store = LocalOnly();
  ASSERT_TRUE(store.objects().Update(Batch(Create(Obj(kA, "file.1"), true)), false).ok());
  {
    RawDb raw(StorePath(db::kLocalOnlyWorkspace));
    // A document tied to the object by object_id, inserted directly so that the delete has
    // something dependent to remove.
    raw.Exec("INSERT INTO local_documents (id, object_id, repo, offline_flags) VALUES ('" + kB + "', '" + kA +
             "', 'r', 1)");
  }
  // The same delete flag fails with err_offline_mode_unsupported in the offline workspace; here it
  // is accepted, and the row is removed instead of marked.
  auto answer = store.objects().Update(Batch(Delete(kA, true)), false);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_TRUE((*answer)[0].deleted());
  RawDb raw(StorePath(db::kLocalOnlyWorkspace));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM local_objects"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM local_documents"), "0");

  // Its data never goes to the backend, and a clean pull must not wipe it.
  EXPECT_EQ(store.objects().Push().error().Code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(store.objects().Pull(true, true).error().Code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(store.objects().Rescan(srvc::records::UUID()).error().Code(), StatusCode::FAILED_PRECONDITION);
}

// The code alone does not decide. FAILED_PRECONDITION is permanent for "revision" but not for
// "object limit exceeded", and PERMISSION_DENIED is not permanent when the text reports an HTTP
// status. Origin counts as well: NOT_FOUND is permanent when it came from a gRPC status, even a
// wrapped one, but not when the error was built from a code and text.
TEST(PushErrorTest, PermanentFailuresAreClassified) {
  struct Case {
    const char* name;
    srvc::base::Error failure;
    bool permanent;
  };
  using S = grpc::Status;
  const Case cases[] = {
      {"permission denied over gRPC", srvc::base::Error::FromStatus(S(StatusCode::PERMISSION_DENIED, "no permissions")),
       true},
      {"not found over gRPC", srvc::base::Error::FromStatus(S(StatusCode::NOT_FOUND, "object not found")), true},
      {"invalid argument", srvc::base::Error::FromStatus(S(StatusCode::INVALID_ARGUMENT, "bad")), true},
      {"already exists", srvc::base::Error::FromStatus(S(StatusCode::ALREADY_EXISTS, "dup")), true},
      {"failed precondition", srvc::base::Error::FromStatus(S(StatusCode::FAILED_PRECONDITION, "revision")), true},
      {"limit exceeded", srvc::base::Error::FromStatus(S(StatusCode::FAILED_PRECONDITION, "object limit exceeded")),
       false},
      {"unavailable", srvc::base::Error::FromStatus(S(StatusCode::UNAVAILABLE, "down")), false},
      {"internal", srvc::base::Error::FromStatus(S(StatusCode::INTERNAL, "boom")), false},
      {"token not set", mirr::errs::Unknown("err_token_not_set"), false},
      {"no status", srvc::base::Error("connection refused"), false},
      {"REST permission denied", srvc::base::Error(StatusCode::PERMISSION_DENIED, "err_backend:no permissions"), true},
      {"REST not found", srvc::base::Error(StatusCode::NOT_FOUND, "err_backend:not found"), false},
      {"unknown route", srvc::base::Error(StatusCode::NOT_FOUND, "unknown route: /x"), false},
      {"bad version header", srvc::base::Error(StatusCode::FAILED_PRECONDITION, "failed to parse api version header"),
       false},
      {"HTTP status in place of gRPC (other runtimes)",
       srvc::base::Error(StatusCode::PERMISSION_DENIED, "unexpected HTTP status code received from server: 403"),
       false},
      {"HTTP status in place of gRPC (ours)",
       srvc::base::Error::FromStatus(S(StatusCode::PERMISSION_DENIED, "Received http2 header with status: 403")),
       false},
      {"wrapped status",
       srvc::base::Error::Wrap("replay", srvc::base::Error::FromStatus(S(StatusCode::NOT_FOUND, "gone"))), true},
  };
  for (const auto& c : cases) EXPECT_EQ(db::IsPermanentPushError(c.failure), c.permanent) << c.name;
}

// Within an expression ":&&:" joins parts with AND and a leading ":!:" negates one, so
// "a%:&&::!:ab%" splits into "a%" and NOT "ab%". Separate expressions are joined with OR.
TEST(TextConditionTest, ExpressionsBecomeBoundLikeConditions) {
  auto c = db::MakeTextConditions("kind", {"a%:&&::!:ab%", "x"});
  EXPECT_EQ(c.sql, "(kind LIKE ? AND kind NOT LIKE ?) OR (kind LIKE ?)");
  // Arguments follow the order of the placeholders, with the operators stripped. The column name
  // is the only input written into the SQL text itself.
  EXPECT_EQ(c.args, (std::vector<std::string>{"a%", "ab%", "x"}));
  EXPECT_TRUE(db::ContainsTextCondition("dir/%"));
  EXPECT_TRUE(db::ContainsTextCondition(":!:x"));
  // A percent sign is not enough by itself to make a condition: "dir/%" counts, "dir%" does not.
  EXPECT_FALSE(db::ContainsTextCondition("dir%"));
}

}  // namespace
