#pragma once
// Plain sqlite3 work on object rows that the store benchmarks compare with.

#include "mirr/database/rows.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline void Check(int rc, sqlite3* h, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(h));
    std::exit(1);
  }
}

// Writes `rows` with `sql` (ten values in the table's column order) in one
// transaction over an open file; answers the time it took, in ms.
inline double WriteRows(sqlite3* h, const char* sql, const std::vector<mirr::database::LocalObject>& rows) {
  auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), h, "prepare");
  Check(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), h, "begin");
  for (const auto& r : rows) {
    sqlite3_bind_text(st, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.kind.data(), static_cast<int>(r.kind.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.resource.data(), static_cast<int>(r.resource.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, r.tags.data(), static_cast<int>(r.tags.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 5, r.access.data(), static_cast<int>(r.access.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 6, r.props.data(), static_cast<int>(r.props.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 7, r.created_at);
    sqlite3_bind_int64(st, 8, r.synced_at);
    sqlite3_bind_int64(st, 9, r.revision);
    sqlite3_bind_int64(st, 10, r.offline_flags);
    Check(sqlite3_step(st), h, "step");
    sqlite3_reset(st);
  }
  Check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), h, "commit");
  sqlite3_finalize(st);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
