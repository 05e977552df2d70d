// Store files of older or foreign make: the input is an SQL script that
// builds the file (its tables, columns, types and rows), which the store
// then opens (bringing the tables up to date and normalising their text)
// and reads back through its own queries, deletes included. The script may
// not reach beyond the file (no ATTACH, no pragma, no VACUUM INTO) and is
// cut after a bounded amount of work (a few hundred rows at most).
#include "mirr/database/conn.h"
#include "mirr/database/database.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "mirr/session/session.h"
#include "srvc/records/uuid.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace db = mirr::database;

constexpr const char* kLocalOnly = "00000000-0000-0000-0000-000000000000";

fs::path& Root() {
  static fs::path root;
  return root;
}

mirr::session::Session Session() {
  mirr::session::Session s;
  s.ClientName = "fuzz";
  s.API = "https://api.test";
  s.GrpcAPI = "https://grpc.test";
  s.Account = "a@b.test";
  return s;
}

int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

int Progress(void* steps) { return ++*static_cast<int*>(steps) > 100; }

// Runs the script on a new file; false when it could not be opened at all.
bool Build(const std::string& path, const std::string& script) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return false;
  }
  sqlite3_set_authorizer(handle, Authorize, nullptr);
  int steps = 0;
  sqlite3_progress_handler(handle, 1000, Progress, &steps);
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
  (void)sqlite3_exec(handle, script.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirr::logging::Options quiet;  // fuzz targets log nothing
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  // In memory where the system has it: every input makes and syncs a store.
  std::string tmpl =
      std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/store-fuzz-XXXXXX";
  Root() = mkdtemp(tmpl.data());
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Root(), ec);
  });
  mirr::params::RootDir = Root().string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  const auto session = Session();
  const fs::path dir = db::GetDataDir(Root().string(), session);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / (std::string(kLocalOnly) + ".db");
  if (Build(file.string(), script)) {
    auto store = db::Open(session, kLocalOnly);
    if (store.ok()) {
      auto objects = store->objects().Search({});
      std::vector<std::string> ids;
      if (objects.ok()) {
        for (const auto& o : *objects) {
          if (ids.size() == 16) break;  // a few are enough to read each way
          ids.push_back(o.id());
          (void)store->objects().Get(o.id());
          if (auto subject = srvc::records::UUID::Parse(o.id()); subject.ok())
            (void)store->events().Query(*subject, {}, {}, {});
        }
      }
      auto documents = store->documents().Search({}, {});
      if (documents.ok()) {
        for (const auto& [object_id, node] : documents->objects()) {
          for (const auto& [repo, documents_of_repo] : node.repos()) {
            for (const auto& d : documents_of_repo.documents()) (void)store->documents().Get(repo, d.id());
          }
        }
      }
      (void)store->objects().Delete(ids);
    }
  }
  // The next input starts from nothing: no connection, no file.
  db::Connections().ResetForTest();
  fs::remove_all(dir, ec);
  return 0;
}
