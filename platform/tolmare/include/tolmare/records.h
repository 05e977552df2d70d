#pragma once
// Value records that the library hands out. They are plain copies: changing
// one changes nothing in the library until it is passed back to a service.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
  std::string id{};
  std::string workspaceId{};
  int64_t createdAt = 0;   // Unix seconds
  std::string parentId{};  // the containing object, empty when none
  int32_t kind = 0;
};

// Kinds of templates: a template is a project whose folder holds a copy of
// a project folder, a folder or a file.
enum class TemplateType : int32_t { Project = 0, Folder = 1, File = 2 };

struct ProjectObject : BaseObject {
  std::optional<std::string> path;  // the project's root folder on this machine
  std::string name;
  std::string groupId;
  std::optional<std::string> description;
  std::unordered_map<std::string, std::string> metadata;
  bool archived = false;
  std::optional<TemplateType> templateType;  // present for templates
};

// A path handed to the projects service. `flag` 1 marks a path a caller
// typed; 0 one taken from a stored record. Both are treated alike.
struct Url {
  std::string path;
  uint8_t flag = 1;
};

// Kinds of objects the library keeps ids for.
enum class ObjectType : int32_t { File = 0, Folder = 1, Task = 2 };

// An icon: a resource path and a colour name, each optional.
struct Icon {
  std::optional<std::string> path;
  std::optional<std::string> color;
};

// A resource URL "qrc:/..." as the resource path ":/..." it names; any
// other text unchanged. Only a leading "qrc" directly before ":" goes.
std::string iconResourcePath(const std::string& path);

struct FileObject : BaseObject {
  std::string path;  // absolute
  std::string projectId;
};

struct FolderObject : BaseObject {
  std::string path;  // absolute
  std::string projectId;
  std::optional<Icon> icon;
};

// A member of a workspace or of a group (a project's members).
struct Member {
  std::string id;
  int32_t accessLevel = 0;
  std::string email;
  UserProfile profile;
};
struct WorkspaceMember : Member {
  bool pending = false;
};
struct GroupMember : Member {};

}  // namespace qvsync
