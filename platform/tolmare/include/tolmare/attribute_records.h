#pragma once
// Records of attribute databases: types, colours, tags, values, cells,
// definitions, databases, views and tasks. Plain copies, as in records.h.

#include "tolmare/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsync {

// The type of an attribute, by its name. Compared by name.
struct AttributeType {
  std::string name;
  static AttributeType singleChoiceTag() { return {"single_choice_tag"}; }
  static AttributeType multipleChoiceTag() { return {"multiple_choice_tag"}; }
  static AttributeType text() { return {"text"}; }
  static AttributeType rating() { return {"rating"}; }
  static AttributeType hyperlink() { return {"hyperlink"}; }
  static AttributeType date() { return {"date"}; }
  static AttributeType checkbox() { return {"checkbox"}; }
  static AttributeType timestamp() { return {"timestamp"}; }
  static AttributeType user() { return {"user"}; }
  bool operator==(const AttributeType&) const = default;
};

// The colour of a tag, by its name.
struct TagColor {
  std::string name;
  static TagColor red() { return {"red"}; }
  static TagColor orange() { return {"orange"}; }
  static TagColor yellow() { return {"yellow"}; }
  static TagColor green() { return {"green"}; }
  static TagColor turk() { return {"turk"}; }
  static TagColor blue() { return {"blue"}; }
  static TagColor purple() { return {"purple"}; }
  static TagColor grey() { return {"grey"}; }
  // The colours a random colour is drawn from, in a fixed order.
  static const std::vector<TagColor>& colors();
  bool operator==(const TagColor&) const = default;
};

struct AttributeFieldTag {
  std::string id;
  std::string name;
  TagColor color;
};

// One entry of a time-tracking attribute.
struct AttributeTimestamp {
  std::string userId;
  int32_t seconds = 0;
  uint64_t date = 0;
  bool edited = false;
  std::optional<std::string> comment;
};

// The value of a cell; each kind of attribute uses one member.
struct AttributeValue {
  std::optional<std::vector<std::string>> tags;  // tag ids
  std::optional<std::string> text;               // text and hyperlinks
  std::optional<bool> checked;
  std::optional<uint64_t> date;  // Unix seconds
  std::optional<int32_t> rating;
  std::optional<std::vector<std::string>> users;  // user ids
  std::optional<std::vector<AttributeTimestamp>> timestamps;
};

// One object's cell of one attribute in one database. `previous` is the
// value as it was before the caller changed `value`.
struct AttributeCell {
  AttributeValue value;
  AttributeValue previous;
  std::string databaseId;
  std::string attributeId;
  std::string objectId;
  int32_t objectKind = 0;
};

struct AttributeFieldKey {
  std::string name;
  static AttributeFieldKey attribute() { return {"attribute"}; }
};

struct AttributeFieldProps {
  std::string name{};
  AttributeType type = AttributeType::singleChoiceTag();
  std::optional<int32_t> ratingMax{};
  std::optional<std::vector<AttributeFieldTag>> tags{};
  std::optional<AttributeValue> defaultValue{};
  std::optional<std::string> projectId{};
  std::optional<std::string> description{};
};

// An attribute definition: in a workspace, or in one project of it.
struct AttributeField : BaseObject {
  AttributeFieldKey key = AttributeFieldKey::attribute();
  AttributeFieldProps props;
};

// What a database holds rows of: files, folders or tasks.
struct DatabaseType {
  std::string name;
  static DatabaseType file() { return {"file"}; }
  static DatabaseType folder() { return {"folder"}; }
  static DatabaseType task() { return {"task"}; }
  bool operator==(const DatabaseType&) const = default;
};

struct DatabaseViewType {
  std::string name;
  static DatabaseViewType table() { return {"table"}; }
};

// A database of a folder: the attribute cells of the folder's files, of its
// subfolders, or a task list. `parentId` is the folder's id; `location`
// the folder's path.
struct DatabaseObject : BaseObject {
  std::string name;
  std::string location;
  std::optional<std::string> projectId;
  DatabaseType type;
};

// The view of a database: the attributes it shows, in order.
struct DatabaseBaseView {
  std::string id;
  std::string databaseId;
  DatabaseViewType type;
  std::vector<std::string> fieldIds;
};

// A task: a row of a task list. `parentId` is the task list's id.
struct TaskObject : BaseObject {
  std::string databaseId;
  std::string name;
  std::optional<Icon> icon;
  std::optional<std::string> projectId;
};

}  // namespace qvsync
