// The attribute search over real store files: what each condition and
// combination matches, paging across projects, names missing in some or all
// projects, and cancelling a search another thread waits in.

#include "tolmare/attribute_search.h"
#include "operation_names.h"
#include "signed_in_home.h"
#include "store.h"
#include "tolmare/database_api.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/task_api.h"
#include "tolmare/testing/control.h"

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace qvsync;
namespace fs = std::filesystem;

namespace {

// Sets just the name and the operation. Operations that compare with something need the caller to
// fill in the matching value member; `isEmpty` and `isNotEmpty` leaves are used as they are.
FilterSpecLeaf leaf(const std::string& name, FilterOperationType op) {
  FilterSpecLeaf out;
  out.attributeName = name;
  out.operation = std::move(op);
  return out;
}

std::shared_ptr<FilterSpecNode> tagIs(const std::string& name, std::vector<std::string> values,
                                      FilterOperationType op = FilterOperationType::contains(),
                                      FilterScopeType scope = FilterScopeType::atLeastOne()) {
  auto l = leaf(name, std::move(op));
  // Copied before the next line moves the list away. The list must not be empty, since `front()`
  // needs an element.
  l.textValue = values.front();
  l.values = std::move(values);
  l.scope = std::move(scope);
  return makeLeafSpec(std::move(l));
}

// 2026-03-10 12:00 local time.
uint64_t march10() {
  // `tm` counts years from 1900 and months from 0, so 126 and 2 mean March 2026. The -1 lets
  // `mktime` find out whether daylight saving applies. Noon leaves room on both sides: six hours
  // less is still the same day.
  tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 10;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return static_cast<uint64_t>(mktime(&t));
}

}  // namespace

// Runs each test in a signed-in home, with cells written through the library's own helper and read
// back by searches over the same `api_`. A test usually makes a project, gives files their cells
// with `file` and `helper_`, then compares what `names` or `drain` returns.
class AttributeSearchTest : public SignedInHome {
 protected:
  void SetUp() override {
    SignedInHome::SetUp();
    // A fatal failure in the base only leaves the base's own SetUp, so without this check the
    // lines below would run on a half-made home.
    if (HasFatalFailure()) return;
    db_ = std::make_shared<DatabaseApi>(api_);
    helper_ = std::make_shared<DatabaseApiHelper>(std::make_shared<ObjectApi>(api_), db_,
                                                  std::make_shared<ProjectsApi>(api_));
  }

  // A file of project folder `project` (made on disk), its absolute path.
  std::string file(const std::string& project, const std::string& relative) {
    auto path = dir_ / project / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path) << "x";
    return path.string();
  }

  // Reads a search to its end. `nextBatch` can give an error, a page, or success without a page,
  // which means there is no more. An error is recorded as a test failure and the pages read so far
  // are still returned.
  std::vector<AttributeSearchPage> drain(AttributeSearch& search) {
    std::vector<AttributeSearchPage> pages;
    while (true) {
      auto page = search.nextBatch();
      // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions that return
      // void.
      EXPECT_TRUE(page) << search.errorDetail();
      if (!page || !page.value()) return pages;
      pages.push_back(std::move(*page.value()));
    }
  }

  // Collects into a set, which hides order and repeats. Tests about either of them read the pages
  // themselves.
  std::set<std::string> names(std::shared_ptr<FilterSpecNode> filter, AttributeSearchOptions options = {}) {
    AttributeSearch search(api_, workspace_, std::move(filter), std::move(options));
    std::set<std::string> out;
    for (const auto& page : drain(search))
      for (const auto& m : page.matches) out.insert(m.name);
    return out;
  }

  std::shared_ptr<DatabaseApi> db_;
  std::shared_ptr<DatabaseApiHelper> helper_;
};

TEST_F(AttributeSearchTest, ConditionsAndTheirCombinationsMatchInSql) {
  project("film");
  const auto day = march10();
  // An absent member means that no cell is written at all. That differs from an empty one: c.png
  // gets a Notes cell with empty text and d.png gets none, and `isEmpty` has to match both.
  struct Row {
    std::string file;
    std::optional<std::string> status;
    std::optional<std::string> notes;
    std::optional<int> stars;
    std::optional<bool> done;
    std::optional<uint64_t> due;
  };
  const std::vector<Row> rows = {
      {"a.png", "Review", "first take", 5, true, day},
      {"b.png", "Final", "second TAKE", 2, false, day + 86400},
      {"c.png", std::nullopt, "", 3, std::nullopt, day - 86400 * 3},
      {"d.png", "Review", std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& r : rows) {
    auto path = file("film", "shots/" + r.file);
    if (r.status) {
      ASSERT_TRUE(helper_->setCellTag(path, "Status", *r.status, AttributeType::singleChoiceTag(), std::nullopt, true,
                                      std::nullopt, false));
    }
    if (r.notes) {
      ASSERT_TRUE(helper_->setCellText(path, "Notes", *r.notes, std::nullopt, true, false));
    }
    if (r.stars) {
      ASSERT_TRUE(helper_->setCellRating(path, "Stars", *r.stars, std::nullopt, true, false));
    }
    if (r.done) {
      ASSERT_TRUE(helper_->setCellChecked(path, "Done", *r.done, std::nullopt, true, false));
    }
    if (r.due) {
      ASSERT_TRUE(helper_->setCellDate(path, "Due", *r.due, std::nullopt, true, false));
    }
  }
  // Fills both the single text and the list, so the same helper serves the text attribute Notes
  // and the tag attribute Status.
  auto text = [](const std::string& name, FilterOperationType op, std::string value) {
    auto l = leaf(name, std::move(op));
    l.textValue = value;
    l.values = {value};
    return makeLeafSpec(std::move(l));
  };
  auto rating = [](FilterOperationType op, int value) {
    auto l = leaf("Stars", std::move(op));
    l.ratingValue = value;
    return makeLeafSpec(std::move(l));
  };
  // `end` is only given for `between`; the other operations compare with `value` alone.
  auto date = [](FilterOperationType op, uint64_t value, std::optional<uint64_t> end = std::nullopt) {
    auto l = leaf("Due", std::move(op));
    l.dateValue = value;
    l.dateEnd = end;
    return makeLeafSpec(std::move(l));
  };
  auto checked = [](FilterOperationType op, bool value) {
    auto l = leaf("Done", std::move(op));
    l.boolValue = value;
    return makeLeafSpec(std::move(l));
  };
  using Set = std::set<std::string>;
  // Negated conditions also match files without the cell: `notContains` Review gives b.png and
  // c.png, which has no Status. Limits are inclusive, so `min` 3 takes 5 and 3, while d.png
  // without stars is in neither `min` nor `max`. Dates compare by day, and `between` includes both
  // ends. A pattern that does not compile matches nothing and is no error. In the last case Final
  // or Done gives a, b and d, and the need for notes then removes d.
  const std::vector<std::pair<std::shared_ptr<FilterSpecNode>, Set>> cases = {
      {tagIs("Status", {"Review"}), {"a.png", "d.png"}},
      {tagIs("status", {"review"}), {"a.png", "d.png"}},  // case-insensitive fallback
      {tagIs("Status", {"Review"}, FilterOperationType::notContains()), {"b.png", "c.png"}},
      {tagIs("Status", {"Review", "Final"}), {"a.png", "b.png", "d.png"}},
      {tagIs("Status", {"Review", "Final"}, FilterOperationType::contains(), FilterScopeType::all()), {}},
      {text("Notes", FilterOperationType::contains(), "take"), {"a.png", "b.png"}},
      {text("Notes", FilterOperationType::equals(), "first take"), {"a.png"}},
      {text("Notes", FilterOperationType::doesNotEqual(), "first take"), {"b.png", "c.png", "d.png"}},
      {text("Notes", FilterOperationType::equalsRegex(), "^SECOND"), {"b.png"}},
      {text("Notes", FilterOperationType::equalsRegex(), "(unclosed"), {}},
      {text("Status", FilterOperationType::equalsRegex(), "^fin"), {"b.png"}},
      {makeLeafSpec(leaf("Notes", FilterOperationType::isEmpty())), {"c.png", "d.png"}},
      {makeLeafSpec(leaf("Notes", FilterOperationType::isNotEmpty())), {"a.png", "b.png"}},
      {rating(FilterOperationType::min(), 3), {"a.png", "c.png"}},
      {rating(FilterOperationType::max(), 3), {"b.png", "c.png"}},
      {checked(FilterOperationType::equals(), false), {"b.png", "c.png"}},  // c.png has no Done cell
      {checked(FilterOperationType::equals(), true), {"a.png", "d.png"}},
      {date(FilterOperationType::equals(), day - 3600 * 6), {"a.png"}},  // same day, other hour
      {date(FilterOperationType::before(), day), {"c.png"}},
      {date(FilterOperationType::after(), day), {"b.png"}},
      {date(FilterOperationType::between(), day - 86400 * 3, day), {"a.png", "c.png"}},
      {makeAndSpec({tagIs("Status", {"Review"}), rating(FilterOperationType::min(), 1)}), {"a.png"}},
      {makeOrSpec({tagIs("Status", {"Final"}), rating(FilterOperationType::min(), 3)}), {"a.png", "b.png", "c.png"}},
      {makeAndSpec({makeOrSpec({tagIs("Status", {"Final"}), checked(FilterOperationType::equals(), true)}),
                    makeLeafSpec(leaf("Notes", FilterOperationType::isNotEmpty()))}),
       {"a.png", "b.png"}},
  };
  // The number in the message counts from 0 and is the only pointer to the failing case.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(names(cases[i].first), cases[i].second) << "case " << i;

  AttributeSearchOptions strictCase;
  // The second case above found "Status" under the name "status"; with this switched off the same
  // name has to fail.
  strictCase.caseInsensitive = false;
  AttributeSearch exact(api_, workspace_, tagIs("status", {"Review"}), strictCase);
  auto page = exact.nextBatch();
  ASSERT_FALSE(page) << "a name without an exact match is an error when strict";
  EXPECT_NE(exact.errorDetail().find("'status'"), std::string::npos);
}

TEST_F(AttributeSearchTest, PagesPerProjectFilesFirstWithValuesAndWatermarks) {
  auto a = project("alpha");
  auto b = project("beta");
  auto archived = project("old");
  // Five matches at two a page give alpha pages of 2, 2 and 1.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        helper_->setCellRating(file("alpha", "f" + std::to_string(i) + ".png"), "Stars", 4, std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellRating(file("beta", "x.png"), "Stars", 5, std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellText(file("beta", "y.png"), "Notes", "n", std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellRating(file("old", "z.png"), "Stars", 5, std::nullopt, true, false));
  // Archived by a direct update once its file has a rating. The first search below still covers
  // the project, since it does not skip archived ones.
  ASSERT_TRUE(detail::inTransaction(detail::Access::write, [&](detail::Transaction& tx) {
    detail::Statement st(tx.db(), "UPDATE projects SET archived = 1 WHERE id = ?");
    st.bind(1, archived.id);
    return st.run();
  }));
  // A folder and a task in beta, both rated: after the files.
  auto folder = ObjectApi(api_).identifyFolder((dir_ / "beta").string());
  ASSERT_TRUE(folder);
  fs::create_directories(dir_ / "beta" / "sub");
  ASSERT_TRUE(helper_->setCellRating((dir_ / "beta" / "sub").string(), "Stars", 3, std::nullopt, true, false));
  TaskApi tasks(api_);
  auto list = tasks.createTaskDatabase("Todo", folder.value(), b.id);
  ASSERT_TRUE(list);
  auto task = tasks.addTask(list.value(), "Light it");
  ASSERT_TRUE(task);
  auto fields = db_->getFields(workspace_, b.id);
  ASSERT_TRUE(fields);
  // Stays empty when no field is called Stars; the failure message of the cell lookup below prints
  // it for that reason.
  std::string stars;
  for (const auto& f : fields.value())
    if (f.props.name == "Stars") stars = f.id;
  // The helper finds its object by a path, which a task does not have, so the task's cell is
  // written through the database API. It is the last cell written and so has the newest watermark,
  // which the `changedSince` search below depends on.
  auto cell = db_->identifyCell(task.value(), list.value().id, stars);
  ASSERT_TRUE(cell) << cell.error().message() << " " << stars;
  cell.value().value.rating = 1;
  ASSERT_TRUE(db_->updateCell(cell.value()));

  auto rated = makeLeafSpec(leaf("Stars", FilterOperationType::isNotEmpty()));
  AttributeSearchOptions options;
  options.batchSize = 2;
  // Alpha is named twice but searched once, which is why the total below is 3 and not 4.
  options.projectIds = {a.id, b.id, a.id, archived.id};
  // Beta's matches are to be reported under this root in place of the folder on disk; alpha gets
  // none, to show the fallback.
  options.projectRoots = {{b.id, "/work/beta"}};
  options.attributeSelection = AttributeSelection::AllAttributes;
  AttributeSearch search(api_, workspace_, rated, options);
  EXPECT_EQ(search.projectsTotal(), 0u) << "nothing is queried before the first page";
  auto pages = drain(search);
  std::vector<std::pair<std::string, size_t>> shape;
  for (const auto& p : pages) shape.emplace_back(p.projectName, p.matches.size());
  // A page never mixes projects: alpha's third page stays at one match although two would fit.
  // Beta has three rated entries, x.png, the folder and the task, while y.png has only notes. The
  // pages follow the order in which the projects were given.
  const std::vector<std::pair<std::string, size_t>> expected = {{"alpha", 2}, {"alpha", 2}, {"alpha", 1},
                                                                {"beta", 2},  {"beta", 1},  {"old", 1}};
  EXPECT_EQ(shape, expected);
  EXPECT_EQ(search.projectsDone(), 3u);
  EXPECT_EQ(search.projectsTotal(), 3u);
  EXPECT_GT(search.maxSyncedAt(), 0);
  EXPECT_TRUE(search.warnings().empty());

  // Pages 0 to 2 are alpha's, so 3 and 4 are beta's: first the file and the folder, then the task.
  const auto& beta = pages[3];
  EXPECT_EQ(beta.projectPath, "/work/beta");
  EXPECT_EQ(beta.matches[0].type, "file");
  EXPECT_EQ(beta.matches[0].absolutePath, "/work/beta/x.png");
  EXPECT_EQ(beta.matches[0].valuesByName.at("Stars").rating, 5);
  EXPECT_EQ(beta.matches[0].matchedAttributes, std::vector<std::string>{"Stars"});
  EXPECT_EQ(beta.matches[1].type, "folder");
  EXPECT_EQ(beta.matches[1].path, "sub");
  const auto& t = pages[4].matches[0];
  EXPECT_EQ(t.type, "task");
  EXPECT_EQ(t.name, "Light it");
  EXPECT_EQ(t.path, "");
  EXPECT_EQ(t.taskListId, list.value().id);
  EXPECT_TRUE(beta.fieldsByName.count("Notes")) << "all attributes were asked for";
  EXPECT_EQ(pages[0].projectPath, (dir_ / "alpha").string()) << "no root was given for alpha: its folder here";
  EXPECT_EQ(pages[0].matches[0].absolutePath, (dir_ / "alpha").string() + "/" + pages[0].matches[0].path);

  // The watermark: only objects with a cell synced at or after it.
  options.changedSince = search.maxSyncedAt();
  options.projectIds = {};
  options.skipArchived = true;
  AttributeSearch later(api_, workspace_, rated, options);
  auto changed = drain(later);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].matches.size(), 1u);
  EXPECT_EQ(changed[0].matches[0].type, "task");

  AttributeSearchOptions filesOnly;
  filesOnly.includeFolders = filesOnly.includeTasks = false;
  filesOnly.skipArchived = true;
  // Five files of alpha and x.png of beta. z.png lies in the archived project, y.png has no stars,
  // and the folder and the task are switched off.
  EXPECT_EQ(names(rated, filesOnly).size(), 6u);
}

// A match's watermark: without a change watermark the newest of the cells of
// the attributes the filter names (none when the object has none of them);
// with one, the newest of all the object's cells, which is what it qualified
// by, a cleared cell included. The project's and the search's newest
// watermark stay those of every cell.
TEST_F(AttributeSearchTest, SyncedAtOfTheFilterCellsOrOfTheWholeObject) {
  const auto film = project("film");
  const auto a = file("film", "a.png");
  const auto b = file("film", "b.png");
  const auto c = file("film", "c.png");
  // The order of these writes is part of the test: watermarks grow with each one, so for every
  // file the Notes cell is newer than the Stars cell.
  ASSERT_TRUE(helper_->setCellRating(a, "Stars", 4, std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellText(a, "Notes", "later", std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellText(b, "Notes", "no stars", std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellRating(c, "Stars", 2, std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellText(c, "Notes", "gone", std::nullopt, true, false));
  // c's notes cleared last: the cell stays, without a value.
  auto cObject = ObjectApi(api_).identifyFile(c);
  auto films = ObjectApi(api_).identifyFolder((dir_ / "film").string());
  ASSERT_TRUE(cObject && films);
  auto database = db_->getDatabase(films.value(), DatabaseType::file());
  ASSERT_TRUE(database && database.value());
  auto fields = db_->getFields(workspace_, film.id);
  ASSERT_TRUE(fields);
  std::string notesId;
  for (const auto& f : fields.value())
    if (f.props.name == "Notes") notesId = f.id;
  auto notes = db_->getCell(cObject.value(), database.value()->id, notesId);
  ASSERT_TRUE(notes && notes.value());
  // An empty value is written back through the cell API. The update gives the cell a new
  // watermark, which makes c's Notes the newest cell in the project.
  notes.value()->value = AttributeValue{};
  ASSERT_TRUE(db_->updateCell(*notes.value()));

  // Reads the expected watermark straight from the store, so that the expectation does not come
  // from the search being tested.
  auto watermark = [&](const std::string& path, const std::string& attribute) {
    int64_t out = 0;
    EXPECT_TRUE(detail::inTransaction(detail::Access::read, [&](detail::Transaction& tx) -> Status {
      detail::Statement st(tx.db(),
                           "SELECT c.synced_at FROM cells c JOIN attributes a ON a.id = c.attribute_id "
                           "JOIN objects o ON o.id = c.object_id WHERE a.name = ? AND o.path = ?");
      // Objects are stored with their path relative to the project folder, so the absolute path is
      // cut down first.
      st.bind(1, attribute).bind(2, fs::relative(path, dir_ / "film").string());
      if (st.step() != SQLITE_ROW) return make_error_code(SyncError::not_found);
      out = st.integer(0);
      return outcome::success();
    }));
    return out;
  };
  const int64_t aStars = watermark(a, "Stars"), aNotes = watermark(a, "Notes"), bNotes = watermark(b, "Notes"),
                cStars = watermark(c, "Stars"), cNotes = watermark(c, "Notes");
  // Were two of these equal, the cases below could not tell which cell a watermark was taken from.
  ASSERT_LT(aStars, aNotes);
  ASSERT_LT(cStars, cNotes);
  ASSERT_LT(aNotes, cNotes);

  auto rating = [](FilterOperationType op, int value) {
    auto l = leaf("Stars", std::move(op));
    l.ratingValue = value;
    return makeLeafSpec(std::move(l));
  };
  auto rated = rating(FilterOperationType::min(), 1);  // anchors the candidates on the Stars cells
  // Matches the same files as `rated`, a.png by the first branch (4) and c.png by the second (2),
  // but through an OR.
  auto highOrLow = makeOrSpec({rating(FilterOperationType::min(), 3), rating(FilterOperationType::max(), 2)});
  auto unrated = makeLeafSpec(leaf("Stars", FilterOperationType::isEmpty()));
  auto ratedWithNotes = makeAndSpec({rated, makeLeafSpec(leaf("Notes", FilterOperationType::isNotEmpty()))});
  using Synced = std::map<std::string, std::optional<int64_t>>;
  struct Case {
    std::shared_ptr<FilterSpecNode> filter;
    std::optional<int64_t> changedSince;
    Synced expected;  // file name -> its watermark
  };
  // A limit of 0 excludes no object, yet it switches the reported watermark from the cells the
  // filter names to all cells of the object: a.png goes from its Stars to its Notes. b.png has no
  // Stars cell, so `unrated` reports no watermark for it until a limit is set. `ratedWithNotes`
  // finds only a.png, since c's notes were cleared. With the limit at c's Notes, only c.png is
  // left.
  const std::vector<Case> cases = {
      {rated, std::nullopt, {{"a.png", aStars}, {"c.png", cStars}}},
      {highOrLow, std::nullopt, {{"a.png", aStars}, {"c.png", cStars}}},
      {unrated, std::nullopt, {{"b.png", std::nullopt}}},
      {ratedWithNotes, std::nullopt, {{"a.png", aNotes}}},
      {rated, 0, {{"a.png", aNotes}, {"c.png", cNotes}}},
      {highOrLow, 0, {{"a.png", aNotes}, {"c.png", cNotes}}},
      {unrated, 0, {{"b.png", bNotes}}},
      {rated, cNotes, {{"c.png", cNotes}}},
      {highOrLow, cNotes, {{"c.png", cNotes}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    AttributeSearchOptions options;
    options.changedSince = cases[i].changedSince;
    AttributeSearch search(api_, workspace_, cases[i].filter, options);
    Synced got;
    for (const auto& page : drain(search)) {
      // Holds in the cases that match only a.png or b.png too, because the page's value covers
      // every cell of the project and not just those of the matches.
      EXPECT_EQ(page.newestSyncedAt, cNotes) << "case " << i;
      for (const auto& m : page.matches) got[m.name] = m.syncedAt;
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
    EXPECT_EQ(search.maxSyncedAt(), cNotes) << "case " << i;
  }
}

TEST_F(AttributeSearchTest, NamesMissingInSomeOrAllProjects) {
  project("alpha");
  project("beta");
  ASSERT_TRUE(helper_->setCellRating(file("alpha", "a.png"), "Stars", 4, std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellText(file("beta", "b.png"), "Notes", "n", std::nullopt, true, false));
  auto stars = makeLeafSpec(leaf("Stars", FilterOperationType::isNotEmpty()));
  auto ghost = makeLeafSpec(leaf("Ghost", FilterOperationType::isNotEmpty()));

  // Missing from one project only: neither an error nor a warning.
  AttributeSearch some(api_, workspace_, stars, {});
  EXPECT_EQ(drain(some).size(), 1u);
  EXPECT_TRUE(some.warnings().empty());

  // Missing everywhere, not strict: a warning, once; an OR branch naming it
  // leaves every project unresolvable.
  AttributeSearchOptions lenient;
  lenient.strict = false;
  lenient.attributeSelection = AttributeSelection::ListedAttributes;
  lenient.attributeNames = {"Notes", "Nowhere"};
  // a.png does satisfy the Stars branch, but it is not returned because its project cannot resolve
  // the other name. "Notes" exists in beta and causes no warning. The warnings about filter names
  // come before those about listed ones.
  AttributeSearch none(api_, workspace_, makeOrSpec({stars, ghost}), lenient);
  EXPECT_TRUE(drain(none).empty());
  EXPECT_EQ(none.warnings(), (std::vector<std::string>{"No searched project has an attribute named 'Ghost'",
                                                       "No searched project has the listed attribute 'Nowhere'"}));

  // Strict: the real pages first, then the error, then no more pages.
  AttributeSearchOptions strict;
  strict.attributeSelection = AttributeSelection::ListedAttributes;
  strict.attributeNames = {"Nowhere"};
  AttributeSearch failing(api_, workspace_, makeOrSpec({stars, ghost}), strict);
  // No project can resolve the filter, so there are no pages and the error comes with the very
  // first call. The unknown listed name remains a warning even when strict.
  auto first = failing.nextBatch();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), make_error_code(SyncError::not_found));
  EXPECT_EQ(failing.errorDetail(), "No searched project has an attribute named 'Ghost'");
  EXPECT_EQ(failing.warnings(), std::vector<std::string>{"No searched project has the listed attribute 'Nowhere'"});
  // The error is given once. Later calls succeed without a page, so a loop that goes on after an
  // error still ends.
  auto after = failing.nextBatch();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after.value());

  // Using one attribute in two leaves is fine under strict and does not repeat the match.
  AttributeSearch strictWithPages(api_, workspace_, makeAndSpec({stars, stars}), {});
  EXPECT_EQ(drain(strictWithPages).size(), 1u);
}

// More attributes than one query joins (32): the leaves beyond read their
// cell in a subquery, the values beyond are read per page, with the same
// results as the joined ones.
TEST_F(AttributeSearchTest, FiltersAndValuesBeyondTheJoinedAttributes) {
  project("film");
  // Any number above 32 will do; 40 leaves eight attributes that cannot be joined.
  const int count = 40;
  const auto a = file("film", "a.png");
  const auto b = file("film", "b.png");
  for (int i = 0; i < count; ++i) {
    const auto name = "A" + std::to_string(i);
    ASSERT_TRUE(helper_->setCellText(a, name, "v" + std::to_string(i), std::nullopt, true, false));
    // b.png gets "w" in A0 to A38 and lacks A39, so the one difference in which cells exist lies
    // beyond the joined attributes.
    if (i != count - 1) {
      ASSERT_TRUE(helper_->setCellText(b, name, "w", std::nullopt, true, false));
    }
  }
  auto equals = [](int i, const std::string& value) {
    auto l = leaf("A" + std::to_string(i), FilterOperationType::equals());
    l.textValue = value;
    return makeLeafSpec(std::move(l));
  };
  std::vector<std::shared_ptr<FilterSpecNode>> filled, either;
  for (int i = 0; i < count; ++i) {
    filled.push_back(makeLeafSpec(leaf("A" + std::to_string(i), FilterOperationType::isNotEmpty())));
    // A0 is compared with "w", which only b.png has, and every other attribute with a.png's own
    // value. Joined by OR, a.png therefore matches through A1 to A39 and b.png through A0 alone.
    either.push_back(equals(i, i == 0 ? "w" : "v" + std::to_string(i)));
  }
  EXPECT_EQ(names(makeAndSpec(filled)), std::set<std::string>{"a.png"}) << "b.png lacks the last attribute";
  // The OR is true for both files, so it is the leaf on A39, beyond the joined ones, that decides.
  EXPECT_EQ(names(makeAndSpec({makeOrSpec(filled), equals(count - 1, "v" + std::to_string(count - 1))})),
            std::set<std::string>{"a.png"});

  AttributeSearchOptions all;
  all.attributeSelection = AttributeSelection::AllAttributes;
  AttributeSearch search(api_, workspace_, makeOrSpec(either), all);
  auto pages = drain(search);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].matches.size(), 2u);
  const auto& first = pages[0].matches[0];
  const auto& second = pages[0].matches[1];
  EXPECT_EQ(first.name, "a.png");
  EXPECT_EQ(first.matchedAttributes.size(), static_cast<size_t>(count - 1)) << "all but A0";
  EXPECT_EQ(second.matchedAttributes, std::vector<std::string>{"A0"});
  ASSERT_EQ(first.valuesByName.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(first.valuesByName.at("A" + std::to_string(i)).text, "v" + std::to_string(i));
  EXPECT_EQ(second.valuesByName.size(), static_cast<size_t>(count - 1));
  EXPECT_FALSE(second.valuesByName.count("A" + std::to_string(count - 1)));

  // Every attribute is named, so the watermark is each object's newest, here
  // that of a cell read in a subquery.
  AttributeSearchOptions anyChange = all;
  anyChange.changedSince = 0;
  // A limit of 0 makes the search report the newest of all cells. That must equal the earlier
  // result, because the filter already names every attribute.
  AttributeSearch changed(api_, workspace_, makeOrSpec(either), anyChange);
  auto changedPages = drain(changed);
  ASSERT_EQ(changedPages.size(), 1u);
  ASSERT_EQ(changedPages[0].matches.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(pages[0].matches[i].syncedAt);
    EXPECT_EQ(pages[0].matches[i].syncedAt, changedPages[0].matches[i].syncedAt);
  }

  // One leaf, every value: most joined to the matches, the rest per page;
  // the watermark is the one named attribute's.
  AttributeSearch one(api_, workspace_, filled.front(), all);
  auto onePages = drain(one);
  ASSERT_EQ(onePages.size(), 1u);
  ASSERT_EQ(onePages[0].matches.size(), 2u);
  // a.png's A0 was written before its A39, so the watermark of A0 alone is older than the one from
  // the filter over all attributes.
  EXPECT_LT(onePages[0].matches[0].syncedAt, first.syncedAt);
  EXPECT_EQ(onePages[0].matches[0].valuesByName.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(onePages[0].matches[0].valuesByName.at("A" + std::to_string(i)).text, "v" + std::to_string(i));
  EXPECT_EQ(onePages[0].matches[1].valuesByName.size(), static_cast<size_t>(count - 1));

  // Listed values of attributes the filter does not name, joined per match.
  AttributeSearchOptions listed;
  listed.attributeSelection = AttributeSelection::ListedAttributes;
  listed.attributeNames = {"A5", "A39"};
  AttributeSearch some(api_, workspace_, filled.front(), listed);
  auto listedPages = drain(some);
  ASSERT_EQ(listedPages.size(), 1u);
  ASSERT_EQ(listedPages[0].matches.size(), 2u);
  EXPECT_EQ(listedPages[0].matches[0].valuesByName.at("A39").text, "v39");
  EXPECT_EQ(listedPages[0].matches[0].matchedAttributes, std::vector<std::string>{"A0"});
  // b.png has no A39, so one value is left. A0 is missing from the values as well: being named in
  // the filter does not add an attribute to a listed selection.
  EXPECT_EQ(listedPages[0].matches[1].valuesByName.size(), 1u);
  EXPECT_EQ(listedPages[0].matches[1].valuesByName.at("A5").text, "w");
}

TEST_F(AttributeSearchTest, AmbiguousNamesFollowStrict) {
  auto p = project("alpha");
  ASSERT_TRUE(helper_->setCellRating(file("alpha", "a.png"), "Stars", 4, std::nullopt, true, false));
  AttributeFieldProps props;
  props.name = "Stars";
  props.type = AttributeType::rating();
  // The helper has already brought a Stars attribute into the project, so this adds a second one
  // with the same name.
  ASSERT_TRUE(db_->createField(workspace_, p.id, props));
  auto stars = makeLeafSpec(leaf("Stars", FilterOperationType::isNotEmpty()));
  AttributeSearch strict(api_, workspace_, stars, {});
  auto page = strict.nextBatch();
  ASSERT_FALSE(page);
  EXPECT_EQ(strict.errorDetail(), "The attribute name 'Stars' is ambiguous in project 'alpha'");
  AttributeSearchOptions lenient;
  lenient.strict = false;
  AttributeSearch loose(api_, workspace_, stars, lenient);
  // When not strict, the same text becomes a warning and the project is left out, although a.png
  // has a rating.
  EXPECT_TRUE(drain(loose).empty());
  EXPECT_EQ(loose.warnings(), std::vector<std::string>{"The attribute name 'Stars' is ambiguous in project 'alpha'"});
}

TEST_F(AttributeSearchTest, CancelFromAnotherThreadEndsTheWaitingCall) {
  project("alpha");
  ASSERT_TRUE(helper_->setCellRating(file("alpha", "a.png"), "Stars", 4, std::nullopt, true, false));
  // Held by a shared pointer that the lambda copies, so the search lives as long as the other
  // thread uses it.
  auto search = std::make_shared<AttributeSearch>(
      api_, workspace_, makeLeafSpec(leaf("Stars", FilterOperationType::isNotEmpty())), AttributeSearchOptions{});
  // The gate must be closed before the thread starts, or the call could be past it already.
  control::holdOperation(detail::op::kAttributeSearchNextBatch);
  auto waiting = std::async(std::launch::async, [search] { return search->nextBatch(); });
  // Without this wait, `cancel` could come before the call had begun and the test would not cover
  // a waiting call.
  ASSERT_TRUE(control::waitUntilHeld(detail::op::kAttributeSearchNextBatch, 1, std::chrono::seconds(30)));
  search->cancel();
  // The gate is still closed at this point, so it is the cancelling that lets the call return.
  auto page = waiting.get();
  // Gates belong to the process, so one left closed would also hold later tests that search.
  control::releaseAll();
  ASSERT_TRUE(page);
  EXPECT_FALSE(page.value()) << "a cancelled search gives no page";
  // Cancelling lasts: a new call on the same search succeeds again without a page.
  auto again = search->nextBatch();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.value());
}

TEST_F(AttributeSearchTest, TwoThreadsCallingNextBatchShareThePagesWithoutLoss) {
  project("alpha");
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(
        helper_->setCellRating(file("alpha", "f" + std::to_string(i) + ".png"), "Stars", 1, std::nullopt, true, false));
  AttributeSearchOptions options;
  // One match a page makes the two threads meet at `nextBatch` as often as possible.
  options.batchSize = 1;
  AttributeSearch search(api_, workspace_, makeLeafSpec(leaf("Stars", FilterOperationType::isNotEmpty())), options);
  // Each thread fills its own list, and the search is the only thing they share.
  auto take = [&] {
    std::vector<std::string> seen;
    while (true) {
      auto page = search.nextBatch();
      if (!page || !page.value()) return seen;
      for (auto& m : page.value()->matches) seen.push_back(m.objectId);
    }
  };
  auto other = std::async(std::launch::async, take);
  auto mine = take();
  auto theirs = other.get();
  std::set<std::string> all(mine.begin(), mine.end());
  all.insert(theirs.begin(), theirs.end());
  // Both checks are needed. The sum alone would still be 20 if one match were lost and another
  // given twice; the set reveals the repeat.
  EXPECT_EQ(mine.size() + theirs.size(), 20u);
  EXPECT_EQ(all.size(), 20u);
}

// A cell's revision moves with every change of the cell, and a match
// reports the highest of its object's cells. A store written before cells
// had revisions gets theirs from the change they last had.
TEST_F(AttributeSearchTest, RevisionsOfCellsMoveWithEachChangeAndSurviveAnUpgrade) {
  project("film");
  const auto a = file("film", "a.png");
  const auto b = file("film", "b.png");
  ASSERT_TRUE(helper_->setCellRating(a, "Stars", 4, std::nullopt, true, false));
  ASSERT_TRUE(helper_->setCellRating(b, "Stars", 2, std::nullopt, true, false));
  // Starts a new search on each call, so it shows the store as it is then, including after the
  // home is switched below.
  auto revisions = [&] {
    std::map<std::string, std::optional<int64_t>> out;
    AttributeSearch search(api_, workspace_, makeLeafSpec(leaf("Stars", FilterOperationType::isNotEmpty())), {});
    for (const auto& page : drain(search))
      for (const auto& m : page.matches) out[m.name] = m.revision;
    return out;
  };
  auto before = revisions();
  ASSERT_TRUE(before["a.png"] && before["b.png"]);
  EXPECT_LT(*before["a.png"], *before["b.png"]);
  ASSERT_TRUE(helper_->setCellText(a, "Notes", "later", std::nullopt, true, false));  // another cell of a.png
  auto after = revisions();
  // The filter names only Stars, yet the new Notes cell moves a.png's revision past b.png's. The
  // revision covers all cells of the object, not just those of the filter.
  EXPECT_GT(after["a.png"], before["b.png"]);
  EXPECT_EQ(after["b.png"], before["b.png"]);

  // The same store as the previous schema had it: no revisions.
  const auto old = dir_ / "old.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(detail::Store::fileIn(dir_).c_str(), &db), SQLITE_OK);
    // VACUUM INTO writes a complete copy to a new file and leaves the test's own store as it was.
    const std::string copy = "VACUUM INTO '" + old.string() + "'";
    EXPECT_EQ(sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    // The triggers go first, because SQLite refuses to drop a column that a trigger still uses.
    // Setting `user_version` back makes the library see a store of the earlier schema and upgrade
    // it when it is next opened.
    EXPECT_EQ(sqlite3_exec(db,
                           "DROP TRIGGER cells_revision_inserted; DROP TRIGGER cells_revision_updated; "
                           "ALTER TABLE cells DROP COLUMN revision; ALTER TABLE objects DROP COLUMN cells_revision; "
                           "ALTER TABLE tasks DROP COLUMN cells_revision; PRAGMA user_version = 7",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  const auto upgraded = dir_ / "upgraded";
  fs::create_directories(upgraded / "tolmare");
  fs::rename(old, detail::Store::fileIn(upgraded));
  // Transactions and searches from here on work on the copy, as the store is found through this
  // variable.
  setenv("TOLMARE_HOME", upgraded.c_str(), 1);
  // Starts at -1 so that a query that never ran cannot pass for a count of 0.
  int64_t unmatched = -1;
  ASSERT_TRUE(detail::inTransaction(detail::Access::read, [&](detail::Transaction& tx) -> Status {
    // Counts cells whose revision was not taken from their watermark, and cells whose object
    // carries a lower revision than they do. After a correct upgrade there are none.
    detail::Statement st(tx.db(),
                         "SELECT count(*) FROM cells c WHERE c.revision <> c.synced_at OR c.revision = 0 OR "
                         "(SELECT o.cells_revision FROM objects o WHERE o.id = c.object_id) < c.revision");
    if (st.step() != SQLITE_ROW) return make_error_code(SyncError::store_unavailable);
    unmatched = st.integer(0);
    return outcome::success();
  }));
  EXPECT_EQ(unmatched, 0);
  // The rebuilt revisions must equal those read before the columns were dropped, so a caller that
  // remembered one can go on using it.
  EXPECT_EQ(revisions(), after);
  // Goes back to the fixture's home for whatever runs after the test body.
  setenv("TOLMARE_HOME", dir_.c_str(), 1);
}

TEST_F(AttributeSearchTest, RegularExpressionsLongerThanTheLimitAreRefused) {
  project("alpha");
  ASSERT_TRUE(helper_->setCellText(file("alpha", "a.png"), "Notes", "x", std::nullopt, true, false));
  auto regex = [](std::string pattern) {
    auto l = leaf("Notes", FilterOperationType::equalsRegex());
    l.textValue = std::move(pattern);
    return makeLeafSpec(std::move(l));
  };
  std::string atLimit, beyond;
  // Twice as many bytes as characters: with the limit at 1000 this pattern has 2000 bytes and must
  // still be accepted, which shows that characters are counted. It matches nothing, since the note
  // is "x".
  for (size_t i = 0; i < kMaxRegexCharacters; ++i) atLimit += "\xc3\xa9";  // é: two bytes, one character
  beyond = atLimit + "x";
  EXPECT_TRUE(names(regex(atLimit)).empty());
  // The other branch is a valid condition, but one pattern of 1001 characters refuses the whole
  // filter.
  AttributeSearch refused(api_, workspace_,
                          makeOrSpec({makeLeafSpec(leaf("Notes", FilterOperationType::isEmpty())), regex(beyond)}), {});
  auto page = refused.nextBatch();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), SyncError::invalid_argument);
  EXPECT_EQ(refused.errorDetail(),
            "A regular expression of the filter has more than 1000 characters, the most one takes");
}

TEST_F(AttributeSearchTest, PagesReadAheadInPathOrderWithoutLossOrRepeat) {
  // Matches over several reads ahead, in pages of an odd size, with files
  // added between pages behind and ahead of what was read: every match once,
  // files in path order before folders, each with its values.
  project("film");
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "shots/%02d/f%04d.png", i % 7, i);
    // Every third file is rated, 100 in all. The rest get only notes, so files that do not match
    // lie between those that do.
    if (i % 3 == 0) {
      ASSERT_TRUE(helper_->setCellRating(file("film", name), "Stars", 4, std::nullopt, true, false));
      expected.push_back(name);
    } else {
      ASSERT_TRUE(helper_->setCellText(file("film", name), "Notes", "no", std::nullopt, true, false));
    }
  }
  // Sorted before the folders are added, because folders come after all files whatever their path.
  std::sort(expected.begin(), expected.end());
  for (const char* folder : {"shots/00", "shots/03"}) {
    ASSERT_TRUE(helper_->setCellRating((dir_ / "film" / folder).string(), "Stars", 5, std::nullopt, true, false));
    expected.push_back(folder);
  }
  AttributeSearchOptions options;
  // Seven does not divide the 102 matches evenly, so page ends shift against the folders and the
  // last page is a short one.
  options.batchSize = 7;
  AttributeSearch search(api_, workspace_, makeLeafSpec([] {
                           auto l = leaf("Stars", FilterOperationType::min());
                           l.ratingValue = 3;
                           return l;
                         }()),
                         options);
  std::vector<std::string> seen;
  size_t pages = 0;
  // Read by hand and not with `drain`, because files have to be added between two pages.
  while (true) {
    auto page = search.nextBatch();
    ASSERT_TRUE(page) << search.errorDetail();
    if (!page.value()) break;
    EXPECT_LE(page.value()->matches.size(), 7u);
    for (const auto& m : page.value()->matches) {
      seen.push_back(m.path);
      EXPECT_EQ(m.valuesByName.at("Stars").rating.value_or(0) >= 4, true) << m.path;
      EXPECT_EQ(m.matchedAttributes, std::vector<std::string>{"Stars"});
    }
    // Two pages are 14 matches, and "shots/00" alone holds 15 rated files (0, 21, up to 294), so
    // the search is still in that folder. "a-early" sorts before all of them and is behind;
    // "z-late" sorts after every other file and is ahead.
    if (++pages == 2) {
      // Behind the pages already handed out: not seen; ahead: seen once.
      ASSERT_TRUE(helper_->setCellRating(file("film", "shots/00/a-early.png"), "Stars", 5, std::nullopt, true, false));
      ASSERT_TRUE(helper_->setCellRating(file("film", "shots/06/z-late.png"), "Stars", 5, std::nullopt, true, false));
    }
  }
  // The last two entries are the folders, which are not in sorted order with the files, so the
  // search for the place stops before them. The new file ends up right in front of the folders.
  auto late = std::lower_bound(expected.begin(), expected.end() - 2, std::string("shots/06/z-late.png"));
  expected.insert(late, "shots/06/z-late.png");
  // Comparing the whole lists checks order, loss and repeats at once, and also that "a-early.png"
  // did not turn up.
  EXPECT_EQ(seen, expected);
}
