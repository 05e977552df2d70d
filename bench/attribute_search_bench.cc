// The attribute search over N files with three attributes each (a tag, a
// rating, a text) in one project: time to the first page and to the end of
// the library search for three filters (a tag and a minimum rating; a text
// that does not hold "17", most files; any of twenty texts, about half),
// each against the same filter as one hand-written SQL query on the same
// store file (every matching path with a value read); and the whole search
// with a regular expression over the texts. Best of R rounds each. Prints
// name: value lines, the ratio of the first filter last.
#include "store.h"
#include "tolmare/attribute_search.h"
#include "tolmare/database_api.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/testing/control.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

using namespace qvsync;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Prints the reason and exits with status 1. std::exit does not destroy the locals of main, so a
// failure before the cleanup near the end leaves the temporary home on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Ends the program on a failed Result, with what naming the step, and moves the value out of a
// good one. A missing search page is still a good value here; the callers test for it themselves.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The message can stay null even on failure, hence the fallback text.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) die(error ? error : "sqlite3_exec");
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/attribute-search-bench-XXXXXX";
  // mkdtemp writes the generated name over the X's, so tmpl has to be a writable array, and home
  // may be taken from it only after this call.
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path home = tmpl;
  // Set before the first library call, so that the library and the direct connection below, which
  // opens fileIn(home), work on the same store.
  setenv("TOLMARE_HOME", home.c_str(), 1);

  auto user = must(control::addUser("bench@example.com"), "user");
  auto api = std::make_shared<Api>("Bench", "https://rest.test", "https://grpc.test", "bench@example.com");
  const auto workspace = user.userspaceId;
  auto project = must(ProjectsApi(api).createProject(Url{(home / "film").string()}, "film", std::nullopt, std::nullopt),
                      "project");
  auto root = must(ObjectApi(api).identifyFolder((home / "film").string()), "root folder");
  DatabaseApi databases(api);
  auto database =
      must(databases.createDatabase(DatabaseType::file(), root, std::nullopt, "Files", true, std::nullopt), "database");
  AttributeFieldProps status{.name = "Status", .type = AttributeType::singleChoiceTag()};
  // Each tag has an id, then a name: the cells store the id t-review, while the filter asks for
  // the name Review.
  status.tags =
      std::vector<AttributeFieldTag>{{"t-review", "Review", TagColor::red()}, {"t-final", "Final", TagColor::green()}};
  auto statusField = must(databases.createField(workspace, std::nullopt, status), "Status");
  auto starsField = must(databases.createField(workspace, std::nullopt,
                                               {.name = "Stars", .type = AttributeType::rating(), .ratingMax = 5}),
                         "Stars");
  auto notesField =
      must(databases.createField(workspace, std::nullopt, {.name = "Notes", .type = AttributeType::text()}), "Notes");

  // The rows themselves go in with plain SQL: this measures the search, not
  // 30,000 single-cell writes.
  const auto file = detail::Store::fileIn(home);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("open");
  // One transaction for all rows saves a commit per insert. It has to be committed before the
  // first search, since other connections do not see uncommitted rows.
  exec(db, "BEGIN");
  {
    sqlite3_stmt* object = nullptr;
    sqlite3_stmt* cell = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO objects (id, project_id, path, kind) VALUES (?, ?, ?, 0)", -1, &object,
                       nullptr);
    // A plain ? takes the next free number, so the six of them are ?1 to ?6, and the explicit ?7
    // fills both synced_at and revision from one binding.
    sqlite3_prepare_v2(db,
                       "INSERT INTO cells (database_id, attribute_id, object_id, object_kind, text, rating, tags, "
                       "synced_at, revision) VALUES (?, ?, ?, 0, ?, ?, ?, ?7, ?7)",
                       -1, &cell, nullptr);
    // Raised before each cell is written, so no two cells share a value: the first gets 1001 and,
    // with 10000 files, the last gets 31000.
    int64_t change = 1000;
    for (int i = 0; i < files; ++i) {
      const std::string id = "obj-" + std::to_string(i);
      // Counting from 100000 keeps the numbers six digits wide up to 900000 files, so path order
      // is also the order of i.
      const std::string path = "shots/f" + std::to_string(100000 + i) + ".png";
      sqlite3_bind_text(object, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(object, 2, project.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(object, 3, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(object) != SQLITE_DONE) die(sqlite3_errmsg(db));
      // A stepped statement must be reset before it takes new bindings. All three are bound again
      // for the next file, so none needs clearing.
      sqlite3_reset(object);
      // Writes one cell. A null text, a negative rating or null tags stay unbound and are stored
      // as NULL. sqlite3_reset keeps old bindings, so without the clearing a notes cell would also
      // carry the rating of the stars cell before it.
      auto put = [&](const std::string& attribute, const char* text, int rating, const char* tags) {
        sqlite3_reset(cell);
        sqlite3_clear_bindings(cell);
        sqlite3_bind_text(cell, 1, database.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(cell, 2, attribute.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(cell, 3, id.c_str(), -1, SQLITE_TRANSIENT);
        if (text) sqlite3_bind_text(cell, 4, text, -1, SQLITE_TRANSIENT);
        if (rating >= 0) sqlite3_bind_int(cell, 5, rating);
        if (tags) sqlite3_bind_text(cell, 6, tags, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(cell, 7, ++change);
        if (sqlite3_step(cell) != SQLITE_DONE) die(sqlite3_errmsg(db));
      };
      put(statusField.id, nullptr, -1, i % 2 ? "[\"t-review\"]" : "[\"t-final\"]");
      put(starsField.id, nullptr, i % 6, nullptr);
      put(notesField.id, ("take " + std::to_string(100000 + i)).c_str(), -1, nullptr);
    }
    sqlite3_finalize(object);
    sqlite3_finalize(cell);
  }
  exec(db, "COMMIT");

  // Status is Review and at least three stars.
  FilterSpecLeaf review{.attributeName = "Status", .operation = FilterOperationType::contains()};
  review.values = {"Review"};
  review.textValue = "Review";
  FilterSpecLeaf stars{.attributeName = "Stars", .operation = FilterOperationType::min()};
  stars.ratingValue = 3;
  // Odd files are Review and ratings run from 0 to 5, so a file passes when i % 6 is 3 or 5: file
  // 3 is Review with three stars, file 4 has four stars but is Final. That makes 3333 of 10000
  // files.
  auto filter = makeAndSpec({makeLeafSpec(review), makeLeafSpec(stars)});

  // Notes ending in 7: a tenth of the files.
  FilterSpecLeaf notes{.attributeName = "Notes", .operation = FilterOperationType::equalsRegex()};
  // The texts are written with a small "take", so this pattern finds them only when case is
  // ignored; the count check near the end relies on that.
  notes.textValue = "^TAKE [0-9]*7$";
  auto regexFilter = makeLeafSpec(notes);

  // Notes without "17": most files (an object without the cell would hold
  // it too).
  FilterSpecLeaf without{.attributeName = "Notes", .operation = FilterOperationType::notContains()};
  // Drops texts such as "take 100017". With 10000 files, 299 numbers hold 17 somewhere, which
  // leaves 9701 matches.
  without.values = {"17"};
  without.textValue = "17";
  auto notContainsFilter = makeLeafSpec(without);

  // Notes holding any of "20" to "39": twenty conditions, about half the files.
  std::vector<std::string> pieces;
  std::vector<std::shared_ptr<FilterSpecNode>> anyOf;
  // A text matches when a 2 or 3 is followed by another digit: "take 100020" does, "take 100002"
  // does not, as its 2 comes last. With 10000 files that is 4880 matches.
  for (int k = 20; k < 40; ++k) {
    FilterSpecLeaf piece{.attributeName = "Notes", .operation = FilterOperationType::contains()};
    pieces.push_back(std::to_string(k));
    piece.values = {pieces.back()};
    piece.textValue = pieces.back();
    anyOf.push_back(makeLeafSpec(piece));
  }
  auto or20Filter = anyOf.front();
  // Starts at 1 because the first leaf is already in. Each step pairs the filter so far with one
  // more leaf, as in ((20 or 21) or 22), so twenty leaves take nineteen calls.
  for (size_t i = 1; i < anyOf.size(); ++i) or20Filter = makeOrSpec({or20Filter, anyOf[i]});

  // One search to its end: the time to its first page, to its end, and the
  // matches.
  struct Run {
    // The times start huge so that the first measurement replaces them through std::min. Each
    // keeps its own minimum, so first, total and sql may come from different rounds.
    double first = 1e18, total = 1e18, sql = 1e18;
    size_t found = 0, expected = 0;
  };
  auto search = [&](const std::shared_ptr<FilterSpecNode>& f, Run& run) {
    auto start = Clock::now();
    // Built inside the timed span, and anew for each run, so setting up the search counts towards
    // both times.
    AttributeSearch s(api, workspace, f, {});
    auto page = must(s.nextBatch(), "first page");
    auto first = Clock::now();
    size_t n = 0;
    while (page) {
      n += page->matches.size();
      page = must(s.nextBatch(), "page");
    }
    run.first = std::min(run.first, ms(start, first));
    run.total = std::min(run.total, ms(start, Clock::now()));
    run.found = n;
  };
  // The same filter as one hand-written query: every matching path in path
  // order with the values the search reads.
  auto handWritten = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind, Run& run) {
    // Preparing and binding are timed too, as the counterpart of constructing the search.
    auto start = Clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    bind(st);
    size_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The three columns must not be NULL, as a std::string cannot be built from a null pointer;
      // a query whose value may be missing has to replace it, as coalesce does below. Rows with an
      // empty column are not counted.
      std::string id(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      std::string path(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      std::string value(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
      rows += !id.empty() && !path.empty() && !value.empty();
    }
    sqlite3_finalize(st);
    run.sql = std::min(run.sql, ms(start, Clock::now()));
    run.expected = rows;
  };
  auto text = [](sqlite3_stmt* st, int index, const std::string& value) {
    sqlite3_bind_text(st, index, value.c_str(), -1, SQLITE_TRANSIENT);
  };
  auto projectAndNotes = [&](sqlite3_stmt* st) {
    text(st, 1, project.id);
    text(st, 2, notesField.id);
  };
  std::string anyPiece;
  // Numbers start at ?3 because ?1 and ?2 are the project and the attribute: piece 0 is ?3 and
  // piece 19 is ?22. The binding loop for this query must use the same offset.
  for (size_t i = 0; i < pieces.size(); ++i)
    anyPiece += std::string(i ? " OR " : "") + "instr(lower(n.text), ?" + std::to_string(i + 3) + ") > 0";

  Run main, notContains, notContainsWithCell, or20;
  double bestRegex = 1e18;
  size_t regexFound = 0;
  // Each round runs a search and its queries side by side, so a slow spell of the machine tends to
  // touch both.
  for (int r = 0; r < rounds; ++r) {
    search(filter, main);
    // EXISTS over the JSON array of tag ids gives one row per object, where a join with json_each
    // could repeat an object.
    handWritten(
        "SELECT o.id, o.path, s.tags, r.rating FROM objects o "
        "JOIN cells s ON s.object_id = o.id AND s.attribute_id = ?2 "
        "JOIN cells r ON r.object_id = o.id AND r.attribute_id = ?3 "
        "WHERE o.project_id = ?1 AND r.rating >= 3 "
        "AND EXISTS (SELECT 1 FROM json_each(s.tags) WHERE value = ?4) ORDER BY o.path",
        [&](sqlite3_stmt* st) {
          text(st, 1, project.id);
          text(st, 2, statusField.id);
          text(st, 3, starsField.id);
          text(st, 4, "t-review");
        },
        main);

    search(notContainsFilter, notContains);
    // The filter holds also for an object without the cell that has some
    // other value: the query says so.
    handWritten(
        "SELECT o.id, o.path, coalesce(n.text, '-') FROM objects o LEFT JOIN cells n ON n.object_id = o.id "
        "AND n.attribute_id = ?2 WHERE o.project_id = ?1 AND (n.text IS NULL OR instr(lower(n.text), '17') = 0) "
        "AND EXISTS (SELECT 1 FROM cells v WHERE v.object_id = o.id AND (v.text IS NOT NULL OR v.checked IS NOT NULL "
        "OR v.date IS NOT NULL OR v.rating IS NOT NULL OR v.tags IS NOT NULL OR v.users IS NOT NULL "
        "OR v.timestamps IS NOT NULL)) ORDER BY o.path",
        projectAndNotes, notContains);
    // The same rows here (every file has notes), but only where the cell is.
    handWritten(
        "SELECT o.id, o.path, n.text FROM objects o JOIN cells n ON n.object_id = o.id AND n.attribute_id = ?2 "
        "WHERE o.project_id = ?1 AND instr(lower(n.text), '17') = 0 ORDER BY o.path",
        projectAndNotes, notContainsWithCell);

    search(or20Filter, or20);
    handWritten(
        "SELECT o.id, o.path, n.text FROM objects o JOIN cells n ON n.object_id = o.id AND n.attribute_id = ?2 "
        "WHERE o.project_id = ?1 AND (" +
            anyPiece + ") ORDER BY o.path",
        [&](sqlite3_stmt* st) {
          text(st, 1, project.id);
          text(st, 2, notesField.id);
          for (size_t i = 0; i < pieces.size(); ++i) text(st, static_cast<int>(i + 3), pieces[i]);
        },
        or20);

    auto start = Clock::now();
    AttributeSearch regexSearch(api, workspace, regexFilter, {});
    // Cleared each round; otherwise the count would add up over the rounds and miss the expected
    // number.
    regexFound = 0;
    for (auto p = must(regexSearch.nextBatch(), "regex page"); p; p = must(regexSearch.nextBatch(), "regex page"))
      regexFound += p->matches.size();
    bestRegex = std::min(bestRegex, ms(start, Clock::now()));
  }
  sqlite3_close(db);
  // Any value of the variable, even an empty one, keeps the directory. This runs before the counts
  // are compared, so set it beforehand to look into a mismatch.
  if (!getenv("KEEP_BENCH_HOME"))
    fs::remove_all(home);
  else
    std::printf("home: %s\n", home.c_str());
  // This Run has no search of its own; it borrows the count so that the loop below checks the
  // second query as well.
  notContainsWithCell.found = notContains.found;
  // Compares the counts of the last round before any timing is printed, so searches and queries
  // that disagree yield no figures.
  for (const auto& [name, run] :
       {std::pair{"", &main}, std::pair{" (not_contains)", &notContains},
        std::pair{" (not_contains, cells only)", &notContainsWithCell}, std::pair{" (or20)", &or20}})
    if (run->found != run->expected)
      die(std::string("the search") + name + " found " + std::to_string(run->found) + ", the query " +
          std::to_string(run->expected));
  // A text ends in 7 when i % 10 is 7, so the count grows at 8, 18, 28 files: 7 files give 9 / 10
  // = 0, 8 give 10 / 10 = 1, and 10000 give 1000.
  if (regexFound != static_cast<size_t>((files + 2) / 10))
    die("the regular expression found " + std::to_string(regexFound));

  std::printf("files: %d\nmatches: %zu\n", files, main.found);
  std::printf("search_first_batch_ms: %.2f\n", main.first);
  std::printf("search_total_ms: %.2f\n", main.total);
  std::printf("hand_sql_ms: %.2f\n", main.sql);
  std::printf("regex_search_ms: %.2f\n", bestRegex);
  std::printf("matches_not_contains: %zu\n", notContains.found);
  std::printf("first_batch_ms_not_contains: %.2f\n", notContains.first);
  std::printf("search_total_ms_not_contains: %.2f\n", notContains.total);
  std::printf("hand_sql_ms_not_contains: %.2f\n", notContains.sql);
  std::printf("hand_sql_ms_not_contains_cells_only: %.2f\n", notContainsWithCell.sql);
  // Above 1 the search is slower than the query: 12 ms against 4 ms prints 3.00.
  std::printf("ratio_not_contains_to_sql: %.2f\n", notContains.total / notContains.sql);
  std::printf("ratio_not_contains_to_cells_only_sql: %.2f\n", notContains.total / notContainsWithCell.sql);
  std::printf("matches_or20: %zu\n", or20.found);
  std::printf("first_batch_ms_or20: %.2f\n", or20.first);
  std::printf("search_total_ms_or20: %.2f\n", or20.total);
  std::printf("hand_sql_ms_or20: %.2f\n", or20.sql);
  std::printf("ratio_or20_to_sql: %.2f\n", or20.total / or20.sql);
  std::printf("ratio_search_to_sql: %.2f\n", main.total / main.sql);
}
