// Bulk upsert of N object rows in one transaction: through the store
// (Transaction, SaveObject per row, on a handle from Open) against plain
// sqlite3 with one prepared statement on a file of the same schema. Each side
// gets a fresh file per round and is timed from its open connection; the
// store's first open is printed on its own. Best round of each, in ms.
#include "mirr/database/database.h"
#include "mirr/database/rows.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "raw_objects.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace db = mirr::database;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Check;

// The ids differ for every i, so on a fresh file no row replaces another. The rows are built once
// and shared by both sides, which keeps their construction out of the timings.
std::vector<db::LocalObject> MakeRows(int n) {
  std::vector<db::LocalObject> rows;
  rows.reserve(n);
  char id[40];
  for (int i = 0; i < n; ++i) {
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i, i);
    // Filled by position, so the values must follow the order of the fields in LocalObject. The
    // last four are created_at, synced_at, revision and offline_flags; for i = 3 the size in props
    // is 21 and created_at is 1700000003.
    rows.push_back(db::LocalObject{
        id, "file.1", "projects/demo/item-" + std::to_string(i) + ".mat", "{\"state\":\"draft\",\"owner\":\"ana\"}",
        "[{\"principal\":\"6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f\",\"class\":1,\"level\":2,"
        "\"negate\":false,\"permissions\":7}]",
        "{\"size\":" + std::to_string(i * 7) + ",\"name\":\"item\"}", 1700000000 + i, 0, 1, 0});
  }
  return rows;
}

// Opening is kept apart from the upsert because the plain side is not timed for creating its file
// and schema.
struct Timing {
  double open_ms;
  double upsert_ms;
};

// Changes the process-wide RootDir to a directory of its own for each round, so that Open has to
// create a new store even though the session and workspace id stay the same.
Timing Ours(const fs::path& root, const std::vector<db::LocalObject>& rows, int round) {
  mirr::params::RootDir = (root / ("ours-" + std::to_string(round))).string();
  fs::create_directories(mirr::params::RootDir);
  mirr::session::Session s{"bench", "https://api.example.test", "", "bench@example.test"};
  auto start = Clock::now();
  auto inst = db::Open(s, "3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90");
  if (!inst.ok()) {
    std::fprintf(stderr, "open: %s\n", inst.error().Text().c_str());
    std::exit(1);
  }
  // Ends the open time and starts the upsert time, so nothing falls between the two.
  auto opened = Clock::now();
  auto st = inst->conn()->Transaction([&](db::Sql& sql) {
    for (const auto& r : rows) db::SaveObject(sql, r);
    return srvc::base::Status::Ok();
  });
  if (!st.ok()) {
    std::fprintf(stderr, "upsert: %s\n", st.error().Text().c_str());
    std::exit(1);
  }
  auto end = Clock::now();
  return Timing{std::chrono::duration<double, std::milli>(opened - start).count(),
                std::chrono::duration<double, std::milli>(end - opened).count()};
}

// Builds the file and its schema before the timed part, to match the store's side, where the
// upsert is timed from an open handle.
double Raw(const fs::path& root, const std::vector<db::LocalObject>& rows, int round) {
  const fs::path path = root / ("raw-" + std::to_string(round) + ".db");
  sqlite3* h = nullptr;
  Check(sqlite3_open(path.c_str(), &h), h, "open");
  // Both indexes are there before the rows, so each insert pays for keeping them up to date. The
  // primary key on id is what ON CONFLICT(id) below relies on.
  Check(sqlite3_exec(h,
                     "CREATE TABLE local_objects (id uuid PRIMARY KEY, kind text, resource text, tags JSON, "
                     "access JSON, props JSON, created_at integer, synced_at integer, revision integer, "
                     "offline_flags integer);"
                     "CREATE INDEX i1 ON local_objects (kind); CREATE INDEX i2 ON local_objects (resource);",
                     nullptr, nullptr, nullptr),
        h, "schema");
  // With distinct ids in an empty table the update branch is not taken, so the time is that of
  // inserts made through an upsert statement.
  double ms =
      bench::WriteRows(h,
                       "INSERT INTO local_objects VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE "
                       "SET kind = excluded.kind, resource = excluded.resource, tags = excluded.tags, "
                       "access = excluded.access, props = excluded.props, created_at = excluded.created_at, "
                       "synced_at = excluded.synced_at, revision = excluded.revision, "
                       "offline_flags = excluded.offline_flags",
                       rows);
  sqlite3_close(h);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string tmpl = (fs::temp_directory_path() / "store-upsert-XXXXXX").string();
  // Fills in the X's of tmpl in place, so the path is taken from it only after this call.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  mirr::logging::Options o;
  o.console = false;
  (void)mirr::logging::Initialize(o);

  const auto rows = MakeRows(n);
  // Starting values that any real timing undercuts.
  double ours = 1e300, raw = 1e300, open = 1e300;
  for (int i = 0; i < rounds; ++i) {
    raw = std::min(raw, Raw(root, rows, i));
    Timing t = Ours(root, rows, i);
    // The best upsert and the best open are kept separately and may come from different rounds.
    ours = std::min(ours, t.upsert_ms);
    open = std::min(open, t.open_ms);
  }
  // Removes the files of all rounds together; until then each round's files stay on disk, so large
  // N and many rounds need room for both sides.
  fs::remove_all(root);
  std::printf("store first open (new file, migration, info row): %.1f ms\n", open);
  std::printf("store upsert (%d rows, one transaction): %.1f ms\n", n, ours);
  std::printf("sqlite3 prepared statement (%d rows, one transaction): %.1f ms\n", n, raw);
  // Compares upsert times only, without the open: 300 ms against 200 ms prints 1.50x.
  std::printf("ratio: %.2fx\n", ours / raw);
  return 0;
}
