/*
 * Gathers the schema file names that static objects register into one sorted list, then looks each
 * up in protobuf's generated pool and aborts if one is absent.
 */
#include "srvc/pb/registry.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace srvc::pb {

namespace {

// Filled while the program starts, before main(); read-only afterwards.
std::vector<std::string>& Names() {
  // Built on first use, so registering objects in other source files may be constructed in any
  // order; never deleted, so it outlives them.
  static auto* names = new std::vector<std::string>();
  return *names;
}

}  // namespace

SchemaFiles::SchemaFiles(std::initializer_list<const char*> names) {
  auto& all = Names();
  for (const char* name : names) {
    // Inserting at the lower bound keeps the list sorted and lets a repeated name be skipped.
    auto at = std::lower_bound(all.begin(), all.end(), name);
    if (at == all.end() || *at != name) all.insert(at, name);
  }
}

const std::vector<std::string>& SchemaFileNames() { return Names(); }

std::vector<std::string> MissingFiles() {
  std::vector<std::string> missing;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& name : SchemaFileNames()) {
    if (pool->FindFileByName(name) == nullptr) missing.push_back(name);
  }
  return missing;
}

void CheckRegistered() {
  auto missing = MissingFiles();
  if (missing.empty()) return;
  for (const auto& name : missing) {
    std::fprintf(stderr, "schema file %s is not registered\n", name.c_str());
  }
  std::abort();
}

}  // namespace srvc::pb
