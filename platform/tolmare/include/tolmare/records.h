#pragma once
// Value records that the library hands out. They are plain copies: changing
// one changes nothing in the library until it is passed back to a service.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace qvsync {

struct UserProfile {
  std::string firstname;
  std::string lastname;
  std::string nickname;
  std::string picture;
};

// The signed-in account's user. The member order is part of the contract:
// the user workspace (userspace) id is the third text.
struct UserObject {
  std::string id;
  std::string authId;
  std::string userspaceId;
  std::string email;
  UserProfile profile;  // filled only when asked for
};

// Common head of every object record (projects, files, folders, tasks,
// databases, locks).
struct BaseObject {
  std::string id;
  std::string workspaceId;
  int64_t createdAt = 0;  // Unix seconds
  std::string parentId;   // the containing object, empty when none
  int32_t kind = 0;
};

struct ProjectObject : BaseObject {
  std::optional<std::string> path;  // the project's root folder on this machine
  std::string name;
  std::string groupId;
  std::optional<std::string> description;
  std::unordered_map<std::string, std::string> metadata;
  bool archived = false;
};

}  // namespace qvsync
