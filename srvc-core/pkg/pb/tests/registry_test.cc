#include "srvc/pb/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(SchemaRegistry, EveryFileIsInTheGeneratedPool) { EXPECT_TRUE(srvc::pb::MissingFiles().empty()); }

TEST(SchemaRegistry, ListsEveryBackendFile) {
  const auto& names = srvc::pb::SchemaFileNames();
  for (const char* base : {"access", "account", "admin", "changes", "documents", "events", "groups", "health",
                           "invites", "objects", "session", "system_messages", "users", "vfs", "workspaces"}) {
    std::string name = std::string("core/") + base + ".proto";
    // Extra names in the list pass; an absent one is reported without stopping the loop.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace
