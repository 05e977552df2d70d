// Objects in the store, N of them:
//  - search: Objects::Search by kind and tag against the same query
//    in plain sqlite3 (kind LIKE, json_extract of the tag) on the same file,
//    every column read; best of R rounds each;
//  - pull: PullRemoteObjects of N objects from the stand-in backend into a
//    fresh store against a plain sqlite3 bulk insert of the same rows in one
//    transaction into a fresh file of the same schema; best of R rounds each.
// Prints name: value lines, the ratios last.
#include "mirr/database/database.h"
#include "mirr/database/objects.h"
#include "mirr/database/remote.h"
#include "mirr/database/rows.h"
#include "mirr/grpc_client/connection.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "raw_objects.h"
#include "srvc/pb/any.h"
#include "standin/backend/backend.h"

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

const char* kColors[] = {"red", "green", "blue", "black", "white", "grey", "cyan", "pink", "gold", "teal"};
const char* kKinds[] = {"file.1", "folder.1", "note.1", "image.1"};

// Does not return, so callers use a result right after the check that would have ended in Die.
void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}
using bench::Check;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Everything in the object follows from i, so each run stores the same data. The kind repeats
// every 4 objects and the colour moves on once per 4, which makes each pair of kind and colour
// recur every 40. The search for file.1 and red therefore matches i = 0, 40, 80 and so on: 2500 of
// 100000 objects.
core::Object MakeObject(int i) {
  core::Object o;
  char id[40];
  // Shaped like a UUID, with i in hexadecimal first and in decimal last: 255 gives
  // 000000ff-0000-4000-8000-000000000255. That is 36 characters and the terminator, which fits the
  // buffer.
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i, i);
  o.set_id(id);
  o.set_kind(kKinds[i % 4]);
  o.set_resource("projects/demo/item-" + std::to_string(i) + ".mat");
  (*o.mutable_tags())["color"] = kColors[(i / 4) % 10];
  (*o.mutable_tags())["owner"] = "ana";
  auto* r = o.add_access();
  r->set_principal("6a1f0c3e-2b9d-4f5a-8e7c-1d2b3a4c5e6f");
  r->set_class_(1);
  r->set_level(64);
  r->set_permissions(7);
  o.set_props_data("{\"size\":" + std::to_string(i * 7) + ",\"name\":\"item\"}");
  o.set_created_at(1700000000 + i);
  o.set_synced_at(i + 1);
  o.set_revision(1);
  return o;
}

mirr::session::Session BenchSession(const std::string& grpc) {
  mirr::session::Session s;
  s.ClientName = "bench";
  s.API = "https://api.example.test";
  s.GrpcAPI = grpc;
  s.Account = "bench@example.test";
  return s;
}

db::Store MustOpen(const mirr::session::Session& s, const std::string& ws) {
  auto inst = db::Open(s, ws);
  if (!inst.ok()) Die("open: " + inst.error().Text());
  return std::move(*inst);
}

// ---- search

double SearchOurs(const db::Store& store, size_t* found) {
  mirrend::SearchObjectsRequest::Filters f;
  f.add_kinds("file.1");
  (*f.mutable_tags())["color"] = "red";
  auto start = Clock::now();
  // Only the search is timed; building the filter and checking the result stay outside.
  auto r = store.objects().Search(f);
  auto end = Clock::now();
  if (!r.ok()) Die("search: " + r.error().Text());
  *found = r->size();
  return Ms(start, end);
}

// Opens its own connection to the store's file. Opening and closing are not timed, but preparing,
// stepping and finalizing are.
double SearchRaw(const std::string& path, size_t* found) {
  sqlite3* h = nullptr;
  Check(sqlite3_open(path.c_str(), &h), h, "open");
  auto start = Clock::now();
  sqlite3_stmt* st = nullptr;
  // Rows with bit 2 set in offline_flags are left out: flags of 1 pass, flags of 2 or 3 do not.
  // The pattern bound to LIKE has no wildcard, so it has to match the whole kind, though LIKE
  // ignores ASCII case.
  Check(sqlite3_prepare_v2(h,
                           "SELECT id, kind, resource, tags, access, props, created_at, synced_at, revision, "
                           "offline_flags FROM local_objects WHERE (offline_flags & 2) == 0 AND kind LIKE ? AND "
                           "json_extract(tags, '$.color') = ?",
                           -1, &st, nullptr),
        h, "prepare");
  // SQLITE_STATIC makes sqlite3 keep the pointer without copying, which is fine for literals.
  // Parameters are numbered from 1, whereas the result columns below start at 0.
  sqlite3_bind_text(st, 1, "file.1", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, "red", -1, SQLITE_STATIC);
  std::vector<db::LocalObject> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    db::LocalObject r;
    // Copies by length, so bytes after an embedded zero are kept. sqlite3 gives a null pointer for
    // NULL and for an empty blob, and both become an empty string. The pointer is valid only until
    // the next step, hence the copy.
    auto text = [&](int c) {
      const void* p = sqlite3_column_blob(st, c);
      return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(st, c)) : std::string();
    };
    r.id = text(0);
    r.kind = text(1);
    r.resource = text(2);
    r.tags = text(3);
    r.access = text(4);
    r.props = text(5);
    r.created_at = sqlite3_column_int64(st, 6);
    r.synced_at = sqlite3_column_int64(st, 7);
    r.revision = sqlite3_column_int64(st, 8);
    r.offline_flags = sqlite3_column_int64(st, 9);
    rows.push_back(std::move(r));
  }
  // The statement has to be finalized before the close, since sqlite3_close refuses a connection
  // that still has one.
  sqlite3_finalize(st);
  auto end = Clock::now();
  sqlite3_close(h);
  *found = rows.size();
  return Ms(start, end);
}

// ---- pull

double PullOurs(const mirr::session::Session& s, const std::string& ws, size_t* received) {
  // Opened before the clock starts, so creating the store is not charged to the pull.
  auto store = MustOpen(s, ws);
  auto start = Clock::now();
  auto r = store.objects().Pull(false, false);
  auto end = Clock::now();
  if (!r.ok()) Die("pull: " + r.error().Text());
  *received = r->size();
  return Ms(start, end);
}

// WriteRows does its own timing, so opening and closing the file are not in the result.
double InsertRaw(const std::string& path, const std::vector<db::LocalObject>& rows) {
  sqlite3* h = nullptr;
  Check(sqlite3_open(path.c_str(), &h), h, "open");
  // A plain INSERT with no conflict clause, so the file must not hold these ids yet; main passes a
  // newly opened store's file each round.
  double ms = bench::WriteRows(h, "INSERT INTO local_objects VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows);
  sqlite3_close(h);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string tmpl = (fs::temp_directory_path() / "objects-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  // Set before the first store is opened, so that the stores are created under the temporary
  // directory.
  mirr::params::RootDir = root.string();
  mirr::logging::Options o;
  o.console = false;
  (void)mirr::logging::Initialize(o);

  std::vector<core::Object> objects;
  std::vector<db::LocalObject> rows;
  // Each object is kept in two forms: the message is sent to the backend and the row goes to
  // sqlite3, so both sides of a comparison handle the same data.
  for (int i = 0; i < n; ++i) {
    objects.push_back(MakeObject(i));
    auto row = db::MapProtoToLocalObject(objects.back());
    if (!row.ok()) Die(row.error().Text());
    rows.push_back(std::move(*row));
  }

  // Search: one store file holds the N rows.
  const auto local = BenchSession("127.0.0.1:1");
  const std::string search_ws = "3f2b8c1e-7a44-4e1b-9a57-0c6f1d2e8b90";
  auto store = MustOpen(local, search_ws);
  auto st = store.conn()->Transaction([&](db::Sql& sql) {
    for (const auto& r : rows) db::InsertObject(sql, r);
    return srvc::base::Status::Ok();
  });
  if (!st.ok()) Die(st.error().Text());
  // The plain query reads this same file, so both searches face identical data and indexes.
  const std::string search_file = store.conn()->path();
  // Larger than any real timing, so the first round replaces it.
  double search_ours = 1e300, search_raw = 1e300;
  size_t found_ours = 0, found_raw = 0;
  for (int i = 0; i < rounds; ++i) {
    search_raw = std::min(search_raw, SearchRaw(search_file, &found_raw));
    search_ours = std::min(search_ours, SearchOurs(store, &found_ours));
  }
  // A ratio means little unless both queries find the same rows; the number of matches is what is
  // compared.
  if (found_ours != found_raw) Die("search results differ");

  // Pull: the stand-in holds the same N objects.
  standin::backend::Backend backend;
  if (auto s = backend.Start(); !s.ok()) Die(s.error().Text());
  auto ws = backend.CreateSharedWorkspace("Bench");
  if (!ws.ok()) Die(ws.error().Text());
  // Sent in batches of 1000, the last one possibly shorter: 2500 objects go as 1000, 1000 and 500.
  for (int i = 0; i < n; i += 1000) {
    std::vector<core::CreateObjectCommand> cmds;
    for (int j = i; j < std::min(n, i + 1000); ++j) {
      core::CreateObjectCommand c;
      *c.mutable_object() = objects[j];
      cmds.push_back(std::move(c));
    }
    // The pointers are collected only once cmds is complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    std::vector<const google::protobuf::Message*> ptrs;
    for (const auto& c : cmds) ptrs.push_back(&c);
    auto r = backend.As(backend.User()).UpdateObjects(*ws, ptrs);
    if (!r.ok()) Die(r.error().Text());
  }
  // Made after Start, when the backend has an address to give.
  auto remote = BenchSession(backend.GrpcUrl());
  // The token has to be in place before the first pull, which runs under this session.
  mirr::session::Sessions().Update(remote, [&](auto& d) { d.Token = backend.User().token; });
  double pull_ours = 1e300, pull_raw = 1e300;
  size_t received = 0;
  for (int i = 0; i < rounds; ++i) {
    // A random workspace id gives each round an empty store, whose file already has the schema the
    // plain insert needs.
    auto fresh = MustOpen(local, srvc::records::UUID::New().String());
    const std::string path = fresh.conn()->path();
    pull_raw = std::min(pull_raw, InsertRaw(path, rows));
    // A fresh store of the workspace for each round.
    fs::remove_all(db::GetDataDir(root.string(), remote));
    // Goes with the deletion above: a connection kept from the round before would still refer to
    // the removed file, and the pull would not start from a fresh store.
    db::Connections().ResetForTest();
    pull_ours = std::min(pull_ours, PullOurs(remote, *ws, &received));
  }
  // Checks the last round's count, so a pull that fetched only part of the objects is not reported
  // as a fast one.
  if (received != static_cast<size_t>(n)) Die("pull received " + std::to_string(received));
  // The backend's share of a pull: the search call alone.
  // And the store's share: the fetched objects applied to a fresh store.
  double fetch = 1e300, apply = 1e300;
  // Splits a pull into its two halves. Each half keeps its own best round, so the two figures may
  // come from different rounds and need not add up to pull_ours.
  for (int i = 0; i < rounds; ++i) {
    core::SearchStreamObjectsRequest request;
    request.set_workspace_id(*ws);
    auto start = Clock::now();
    auto r = db::remote::SearchObjects(srvc::base::Context::Background(), remote, request);
    fetch = std::min(fetch, Ms(start, Clock::now()));
    if (!r.ok()) Die(r.error().Text());
    auto fresh = MustOpen(local, srvc::records::UUID::New().String());
    start = Clock::now();
    // The fetched objects are already in memory, so this times the store alone. The first object
    // that fails ends the loop, and its status reaches the check below.
    auto applied = fresh.conn()->Transaction([&](db::Sql& tx) -> srvc::base::Status {
      for (const auto& o : *r) {
        if (auto st = fresh.objects().SyncRemote(tx, o); !st.ok()) return st;
      }
      return srvc::base::Status::Ok();
    });
    apply = std::min(apply, Ms(start, Clock::now()));
    if (!applied.ok()) Die(applied.error().Text());
  }
  backend.Stop();
  fs::remove_all(root);

  std::printf("objects: %d\n", n);
  std::printf("search_matches: %zu\n", found_ours);
  std::printf("search_ours_ms: %.1f\n", search_ours);
  std::printf("search_sqlite_ms: %.1f\n", search_raw);
  std::printf("pull_ours_ms: %.1f\n", pull_ours);
  std::printf("pull_sqlite_insert_ms: %.1f\n", pull_raw);
  std::printf("pull_backend_search_ms: %.1f\n", fetch);
  std::printf("pull_store_apply_ms: %.1f\n", apply);
  // Above 1 means the store is slower than plain sqlite3: 30 ms against 20 ms prints 1.50.
  std::printf("search_ratio: %.2f\n", search_ours / search_raw);
  std::printf("pull_ratio: %.2f\n", pull_ours / pull_raw);
  return 0;
}
