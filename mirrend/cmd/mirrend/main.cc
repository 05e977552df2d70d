// mirrend: the per-user background daemon and its command line.

#include "cmd/cmd.h"
#include "pb/registry.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  qv::schema::CheckRegistered();
  int code = mirr::cmd::Execute(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  // Server threads may still run: end without static destructors.
  std::_Exit(code);
}
