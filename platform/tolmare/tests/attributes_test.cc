// Attribute databases, definitions, cells and tasks in the store: what
// hangs off what, what goes with a deleted thing, and what the search
// reads in SQL (one column per value kind, the change counter per cell).

#include "signed_in_home.h"
#include "store.h"
#include "tolmare/copy_service.h"
#include "tolmare/database_api.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/task_api.h"
#include "tolmare/testing/control.h"

using namespace qvsync;
namespace fs = std::filesystem;

// Runs the attribute, task and copy APIs against a real store and a folder on disk, then checks
// the outcome both through the APIs and with SQL on the tables. Before each test the fixture
// builds a project "film" with a folder "shots" holding one file, and the tests hang databases,
// fields, cells and tasks off these objects. Writes go through the API objects, while sql opens
// the store separately for reading, so it sees what was stored and not what an API object holds.
// The row counts rely on the tests starting with no attribute data of their own kind.
class AttributesTest : public SignedInHome {
 protected:
  // The base class comes first because api_, dir_ and workspace_ are used right after it. A failed
  // ASSERT in the base only returns from the base's SetUp, so HasFatalFailure is needed to stop
  // here as well.
  void SetUp() override {
    SignedInHome::SetUp();
    if (HasFatalFailure()) return;
    auto p = ProjectsApi(api_).createProject(Url{(dir_ / "film").string()}, "film", std::nullopt, std::nullopt);
    ASSERT_TRUE(p) << p.error().message();
    project_ = p.value();
    fs::create_directories(dir_ / "film" / "shots");
    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete on disk before identifyFile looks at it.
    std::ofstream(dir_ / "film" / "shots" / "a.png") << "a";
    auto folder = ObjectApi(api_).identifyFolder((dir_ / "film" / "shots").string());
    ASSERT_TRUE(folder);
    folder_ = folder.value();
    auto file = ObjectApi(api_).identifyFile((dir_ / "film" / "shots" / "a.png").string());
    ASSERT_TRUE(file);
    file_ = file.value();
  }

  // A workspace text attribute "Notes" with the text `text` in the cell of
  // `object` in `databaseId`; the attribute's id.
  std::string writeNotes(const BaseObject& object, const std::string& databaseId, const std::string& text) {
    DatabaseApi db(api_);
    AttributeFieldProps props;
    props.name = "Notes";
    props.type = AttributeType::text();
    // No project is given, so the definition belongs to the whole workspace and outlives the
    // deletion of a project.
    auto field = db.createField(workspace_, std::nullopt, props);
    EXPECT_TRUE(field);
    // ASSERT macros can't be used in a function that returns a value, so failures are recorded
    // with EXPECT and the function carries on to its own checks.
    auto cell = db.identifyCell(object, databaseId, field ? field.value().id : "");
    EXPECT_TRUE(cell);
    if (!cell) return "";
    cell.value().value.text = text;
    EXPECT_TRUE(db.updateCell(cell.value()));
    return field.value().id;
  }

  // One value of the store, read with SQL as the search reads it.
  std::string sql(const std::string& query) {
    auto store = detail::Store::open(detail::Access::read);
    EXPECT_TRUE(store);
    detail::Statement st(store.value().db(), query);
    // Only the first column of the first row is returned, as text. Counts therefore compare with
    // "1" and not 1, and "(none)" tells a missing row from a count of "0".
    return st.step() == SQLITE_ROW ? st.text(0) : "(none)";
  }

  ProjectObject project_;
  FolderObject folder_;
  FileObject file_;
};

TEST_F(AttributesTest, CellsKeepOneColumnPerKindAndTheChangeThatWroteThem) {
  DatabaseApi db(api_);
  auto database = db.createDatabase(DatabaseType::file(), folder_, std::nullopt, "My Database", true, std::nullopt);
  ASSERT_TRUE(database);
  EXPECT_EQ(database.value().location, folder_.path);
  EXPECT_EQ(database.value().projectId, project_.id);
  // A folder holds one database per type: the different name "Again" doesn't help.
  EXPECT_EQ(db.createDatabase(DatabaseType::file(), folder_, std::nullopt, "Again", true, std::nullopt).error(),
            make_error_code(SyncError::already_exists));
  auto found = db.getDatabase(folder_, DatabaseType::file());
  ASSERT_TRUE(found && found.value());
  EXPECT_EQ(found.value()->id, database.value().id);
  // The type is part of the lookup. A missing database is a successful result holding an empty
  // value, not an error.
  EXPECT_FALSE(db.getDatabase(folder_, DatabaseType::folder()).value());

  AttributeFieldProps props;
  props.name = "State";
  props.tags =
      std::vector<AttributeFieldTag>{{"0000000a", "Open", TagColor::red()}, {"0000000b", "Done", TagColor::green()}};
  auto field = db.createField(workspace_, project_.id, props);
  ASSERT_TRUE(field);

  auto cell = db.identifyCell(file_, database.value().id, field.value().id);
  ASSERT_TRUE(cell);
  // identifyCell must already have stored the row: without one, sql would return "(none)" and
  // std::stoll below would throw.
  std::string before = sql("SELECT synced_at FROM cells");
  cell.value().value.tags = std::vector<std::string>{"0000000b"};
  // The largest unsigned value lies beyond SQLite's signed 64-bit integers, so reading it back
  // unchanged shows that the upper half of the range survives storage.
  cell.value().value.date = UINT64_MAX;
  ASSERT_TRUE(db.updateCellAndTimeline(project_, database.value().location, "single_choice_tag", cell.value()));
  EXPECT_GT(std::stoll(sql("SELECT synced_at FROM cells")), std::stoll(before));
  // Tag names are found by joining the cell's ids with the definition's tags.
  EXPECT_EQ(sql("SELECT t.name FROM cells AS c, json_each(c.tags) AS j "
                "JOIN attribute_tags AS t ON t.attribute_id = c.attribute_id AND t.id = j.value"),
            "Done");
  EXPECT_EQ(sql("SELECT count(*) FROM attribute_history WHERE object_id = '" + file_.id + "'"), "1");
  auto back = db.getCell(file_, database.value().id, field.value().id);
  ASSERT_TRUE(back && back.value());
  EXPECT_EQ(back.value()->value.date, UINT64_MAX);
  EXPECT_EQ(back.value()->value.tags, std::vector<std::string>{"0000000b"});

  // A definition with a tag id used twice is refused; nothing changes.
  auto twice = field.value();
  // The list now has three tags, the first and third sharing "0000000a". The count staying at 2
  // shows that the valid part of the update wasn't written either.
  twice.props.tags->push_back({"0000000a", "Again", TagColor::blue()});
  EXPECT_EQ(db.updateField(twice).error(), make_error_code(SyncError::invalid_argument));
  EXPECT_EQ(sql("SELECT count(*) FROM attribute_tags"), "2");
}

TEST_F(AttributesTest, DeletingAThingTakesWhatHangsOffIt) {
  DatabaseApi db(api_);
  TaskApi tasks(api_);
  auto list = tasks.createTaskDatabase("Todo", folder_, std::nullopt);
  ASSERT_TRUE(list);
  auto task = tasks.addTask(list.value(), "Model");
  ASSERT_TRUE(task);
  std::string field = writeNotes(task.value(), list.value().id, "hello");

  // Copied before the original is deleted, so there are two cells, one per task, and deleting the
  // original must leave exactly one.
  auto copy = tasks.copyTask(list.value(), task.value());
  ASSERT_TRUE(copy);
  auto copied = db.getCell(copy.value(), list.value().id, field);
  ASSERT_TRUE(copied && copied.value());
  EXPECT_EQ(copied.value()->value.text, "hello");

  // Icons: all or nothing.
  EXPECT_EQ(tasks.setIcons({task.value().id, "unknown"}, Icon{"p", "red"}, workspace_).error(),
            make_error_code(SyncError::not_found));
  EXPECT_FALSE(tasks.getTask(task.value().id, workspace_).value().icon);

  ASSERT_TRUE(tasks.deleteTask(task.value().id, workspace_));
  EXPECT_EQ(sql("SELECT count(*) FROM cells"), "1");
  ASSERT_TRUE(tasks.deleteTaskDatabase(list.value().id, workspace_));
  // The two counts are joined as text, not added: "00" means that both tables are empty.
  EXPECT_EQ(sql("SELECT count(*) FROM tasks") + sql("SELECT count(*) FROM cells"), "00");
  EXPECT_EQ(tasks.getTaskDatabase(list.value().id, workspace_).error(), make_error_code(SyncError::not_found));

  // A deleted project takes its databases and its definitions.
  auto file = db.createDatabase(DatabaseType::file(), folder_, std::nullopt, "My Database", true, std::nullopt);
  ASSERT_TRUE(file);
  ASSERT_TRUE(db.createField(workspace_, project_.id, AttributeFieldProps{.name = "Shot"}));
  ASSERT_TRUE(ProjectsApi(api_).deleteProject(project_.id, std::nullopt, workspace_));
  // "01" reads as no databases and one attribute: "Shot" went with its project, while the
  // workspace-wide "Notes" stays.
  EXPECT_EQ(sql("SELECT count(*) FROM databases") + sql("SELECT count(*) FROM attributes"), "01");
}

TEST_F(AttributesTest, ViewsKeepTheirOrderAndDefinitionsTheirScope) {
  DatabaseApi db(api_);
  auto database = db.createDatabase(DatabaseType::folder(), folder_, std::nullopt, "Folders", true, std::nullopt);
  ASSERT_TRUE(database);
  auto view = db.getActiveDatabaseView(database.value());
  ASSERT_TRUE(view);
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    AttributeFieldProps props;
    props.name = name;
    // "a" and "b" are workspace-wide, only "c" belongs to the project. Wrapping the literal in
    // std::string compares the text and not the pointers.
    auto field =
        db.createField(workspace_, name == std::string("c") ? std::optional(project_.id) : std::nullopt, props);
    ASSERT_TRUE(field);
    ids.push_back(field.value().id);
  }
  ASSERT_TRUE(db.addFieldToDatabase(view.value(), db.getField(workspace_, ids[0]).value(), std::nullopt));
  ASSERT_TRUE(db.addFieldToDatabase(view.value(), db.getField(workspace_, ids[1]).value(), 0));
  // Traced: [a], then b at 0 gives [b, a], and a at 0 again changes nothing. Had it moved the
  // field, the result would be [a, b].
  ASSERT_TRUE(db.addFieldToDatabase(view.value(), db.getField(workspace_, ids[0]).value(), 0));  // already there
  // The view isn't loaded again, so this also requires addFieldToDatabase to update the view it
  // was handed.
  EXPECT_EQ(view.value()->fieldIds, (std::vector<std::string>{ids[1], ids[0]}));
  EXPECT_EQ(db.getFields(workspace_, std::nullopt).value().size(), 2u);
  // Asking with a project returns its own definitions together with the workspace-wide ones: a, b
  // and c.
  EXPECT_EQ(db.getFields(workspace_, project_.id).value().size(), 3u);
  EXPECT_EQ(db.getField("another", ids[0]).error(), make_error_code(SyncError::not_found));
  AttributeFieldProps nameless;
  EXPECT_EQ(db.createField(workspace_, std::nullopt, nameless).error(), make_error_code(SyncError::invalid_argument));
  // The name is valid here, so the error can only come from the workspace.
  EXPECT_EQ(db.createField("unknown", std::nullopt, AttributeFieldProps{.name = "x"}).error(),
            make_error_code(SyncError::not_found));
}

TEST_F(AttributesTest, CopiesCarryTheirCellsIntoTheDatabaseOfTheirNewFolder) {
  DatabaseApi db(api_);
  auto database = db.createDatabase(DatabaseType::file(), folder_, std::nullopt, "Shots", true, std::nullopt);
  ASSERT_TRUE(database);
  std::string field = writeNotes(file_, database.value().id, "hello");

  // The target folder is new and gets no database from the test, so the one found below was made
  // by the copy, taking its name from the source folder's database.
  fs::create_directories(dir_ / "film" / "final");
  ASSERT_TRUE(
      CopyService(api_).copyFile(file_.path, (dir_ / "film" / "final" / "a.png").string(), false, std::nullopt));
  auto copy = ObjectApi(api_).identifyFile((dir_ / "film" / "final" / "a.png").string());
  auto folder = ObjectApi(api_).identifyFolder((dir_ / "film" / "final").string());
  ASSERT_TRUE(copy && folder);
  auto copied = db.getDatabase(folder.value(), DatabaseType::file());
  ASSERT_TRUE(copied && copied.value());
  EXPECT_EQ(copied.value()->name, "Shots");
  // The field id is the original one: the copied cell refers to the same workspace definition, not
  // to a duplicate.
  auto back = db.getCell(copy.value(), copied.value()->id, field);
  ASSERT_TRUE(back && back.value());
  EXPECT_EQ(back.value()->value.text, "hello");
  // writeNotes never adds the field to a view, so the copy itself must have listed it in the new
  // database's view.
  EXPECT_EQ(db.getActiveDatabaseView(*copied.value()).value()->fieldIds, std::vector<std::string>{field});
  // The original keeps its own.
  EXPECT_EQ(db.getCell(file_, database.value().id, field).value()->value.text, "hello");
}
