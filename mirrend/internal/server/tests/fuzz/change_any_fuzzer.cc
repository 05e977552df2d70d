// Change notifications from the backend on arbitrary bytes: the input is a
// ChangeNotificationMessage in its binary form, whose Any values are
// unpacked by type URL and applied as the relay applies them (to the
// session cache and to the workspace stores, made in a temporary root that
// is emptied after every input).
#include "core/changes.pb.h"
#include "mirr/cache/cache.h"
#include "mirr/database/conn.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "mirr/server/change_bus.h"
#include "mirr/session/session.h"

#include <google/protobuf/stubs/logging.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path& Root() {
  static fs::path root;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fuzz targets log nothing, nor does the protobuf runtime on bad input.
  mirr::logging::Options quiet;
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  // In memory where the system has it: every input makes and syncs a store.
  std::string tmpl =
      std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/change-fuzz-XXXXXX";
  Root() = mkdtemp(tmpl.data());
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Root(), ec);
  });
  mirr::params::RootDir = Root().string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::ChangeNotificationMessage message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  mirr::session::Session session;
  session.ClientName = "fuzz";
  session.API = "https://api.test";
  session.GrpcAPI = "https://grpc.test";
  session.Account = "a@b.test";
  mirr::cache::BackendCache cache;
  cache.Enable();
  int applied = 0;
  (void)mirr::server::ChangeStreamBus::ApplyRemoteChanges(session, cache, *message.mutable_changes(), &applied);
  if (applied < 0 || applied > message.changes_size()) std::abort();
  mirr::database::Connections().ResetForTest();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Root(), ec)) fs::remove_all(entry.path(), ec);
  return 0;
}
