#pragma once
// python::AttributesApi: attributes of files, folders and tasks in one
// workspace and, when set, one project; the `Attributes` object of an `Api`.
// It keeps the library handle and the services it was made with for its
// whole life, so it goes on working on that handle after the process-wide
// one is replaced.

#include "attribute_types.h"
#include "task_api.h"
#include "tolmare/api.h"
#include "tolmare/database_api.h"
#include "tolmare/members_api.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/records.h"
#include "tolmare/task_api.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace python {

using Target = std::variant<Task, std::string>;
using AttributeArg = std::variant<Attribute, std::string>;
// A value to write, by kind: int, str, list of str, tag, tag list, any
// other Python object, bool.
using Value = std::variant<int, std::string, std::vector<std::string>, qvsync::AttributeFieldTag,
                           std::vector<qvsync::AttributeFieldTag>, pybind11::object, bool>;

struct AttributesApiImpl {
  std::string workspaceId;
  std::optional<qvsync::ProjectObject> project;
  std::shared_ptr<qvsync::Api> api;
  std::shared_ptr<qvsync::DatabaseApi> databases;
  std::shared_ptr<qvsync::ObjectApi> objects;
  std::shared_ptr<qvsync::ProjectsApi> projects;
  std::shared_ptr<qvsync::TaskApi> tasks;
  std::shared_ptr<qvsync::WorkspacesApi> workspaces;
};

// A file, folder or task with the database that holds its cells.
struct ResolvedTarget {
  qvsync::BaseObject object{.kind = 6};
  qvsync::DatabaseObject database;
  std::optional<qvsync::ProjectObject> project;
  std::optional<std::string> parentFolderPath;
};

// What reading a value needs besides the value.
struct ValueContext {
  std::unordered_map<std::string, std::string> emailByUserId;
  std::optional<std::string> parentFolderPath;
};

class AttributesApi {
 public:
  AttributesApi(std::shared_ptr<qvsync::Api> api, const std::string& workspaceId);

  void setWorkspaceId(const std::string& workspaceId);
  // A project also moves the object into the project's workspace.
  void setProject(const std::optional<qvsync::ProjectObject>& project);

  const std::string& workspaceId() const { return workspaceId_; }
  const std::optional<qvsync::ProjectObject>& project() const { return project_; }
  const std::shared_ptr<qvsync::Api>& api() const { return api_; }

  // Definitions.
  using TagsArg = std::optional<std::variant<std::vector<qvsync::AttributeFieldTag>, pybind11::list>>;
  Attribute createAttribute(const std::string& name, const qvsync::AttributeType& type, const TagsArg& tags,
                            const std::optional<int>& ratingMax);
  std::optional<Attribute> getAttribute(const std::string& name, const std::optional<qvsync::AttributeType>& type);
  std::vector<Attribute> getAttributes(const std::optional<qvsync::AttributeType>& type);
  Attribute getAttributeById(const std::string& id);
  void renameAttribute(Attribute& attribute, const std::string& name);
  void setAttributeTags(Attribute& attribute, const std::vector<qvsync::AttributeFieldTag>& tags);
  void setAttributeRatingMax(Attribute& attribute, int max);

  // Values.
  pybind11::object getAttributeValue(const Target& target, const AttributeArg& attribute);
  void setAttributeValue(const Target& target, const AttributeArg& attribute, const Value& value, bool updateTimeline);

 private:
  std::string workspaceId_;
  std::optional<qvsync::ProjectObject> project_;
  std::shared_ptr<AttributesApiImpl> impl_;
  std::shared_ptr<qvsync::Api> api_;
};

// Conversions between library definitions and module attributes.
Attribute attributeFromField(const qvsync::AttributeField& field);
qvsync::AttributeField fieldFromAttribute(const std::string& workspaceId, const Attribute& attribute);
bool matchesAttribute(const Attribute& candidate, const AttributeArg& wanted);

// A library value as a Python object, by the definition's type. A stored
// date that datetime cannot hold reads as None, with a RuntimeWarning.
pybind11::object toPythonAttributeValue(const qvsync::AttributeValue& value, const qvsync::AttributeField& field,
                                        const ValueContext& context);

// The latest date a value may be given: 9999-12-30 23:59:59 UTC, the last
// second Python's datetime can show in every time zone.
inline constexpr uint64_t kLatestDate = 253402214399;
// Raises ValueError for a date after kLatestDate or before the epoch (or
// NaN); `shown` is how the caller gave it.
void checkDate(double seconds, const std::string& shown);
// The ValueError of a date before the epoch.
pybind11::value_error earlyDate(const std::string& shown);

// Whether a text looks like a web address ("www." or "http" anywhere).
bool looksLikeUrl(const std::string& text);

}  // namespace python
