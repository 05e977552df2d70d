// mirrend: the per-user background daemon and its command line.

#include "mirr/cmd/cmd.h"
#include "srvc/pb/registry.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  // What the daemon creates (folders, stores, cache, info and log files) is
  // for its user alone.
  ::umask(077);
  srvc::pb::CheckRegistered();
  int code = mirr::cmd::Execute(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  // Server threads may still run: end without static destructors.
  std::_Exit(code);
}
