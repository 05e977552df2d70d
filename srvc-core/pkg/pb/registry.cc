#include "pb/registry.h"

#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <cstdlib>

namespace qv::schema {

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

}  // namespace qv::schema
