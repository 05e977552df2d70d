// Test helper: writes batches to a workspace store while its session is
// offline, one after another, and prints the number of each batch once the
// store has answered it. It never stops by itself; the test kills it.
//
//   offline_writer ROOT API GRPC ACCOUNT WORKSPACE
#include "mirr/database/database.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "object_helpers.h"

#include <cstdio>

using namespace objtest;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: offline_writer ROOT API GRPC ACCOUNT WORKSPACE\n");
    return 2;
  }
  mirr::params::RootDir = argv[1];
  mirr::logging::Options o;
  o.console = false;
  if (!mirr::logging::Initialize(o).ok()) return 1;
  mirr::session::Session s;
  s.API = argv[2];
  s.GrpcAPI = argv[3];
  s.Account = argv[4];
  SetOffline(s, true);
  auto store = mirr::database::Open(s, argv[5]);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  for (long n = 0;; ++n) {
    char id[48];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012ld", n);
    auto answer = store->objects().Update(
        Batch(Create(Obj(id, "note.1", "killed")), SetProps(id, "{\"n\":\"" + std::to_string(n) + "\"}")), false);
    if (!answer.ok()) {
      std::fprintf(stderr, "%s\n", answer.error().Text().c_str());
      return 1;
    }
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
}
