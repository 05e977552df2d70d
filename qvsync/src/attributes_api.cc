/*
 * Reads and writes attribute values on files, folders and tasks, and manages the attribute
 * definitions behind them. A value call first resolves its target to a library object plus the
 * database that holds its cells, then matches the attribute among the database's fields, then
 * converts between the Python value and the cell. Reading creates nothing and answers None where
 * something is missing; writing makes the missing object, database, field or tags on the way. The
 * services and the current workspace and project sit in one shared AttributesApiImpl, which the
 * free helper functions take as their first argument.
 */
#include "attributes_api.h"

#include "interpreter_lock.h"
#include "library_calls.h"
#include "sync_exception.h"
#include "text_arguments.h"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace py = pybind11;
namespace fs = std::filesystem;

namespace python {

using qvsync::AttributeField;
using qvsync::AttributeFieldTag;
using qvsync::AttributeType;
using qvsync::SyncException;

AttributesApi::AttributesApi(std::shared_ptr<qvsync::Api> api, const std::string& workspaceId)
    : impl_(std::make_shared<AttributesApiImpl>()), api_(std::move(api)) {
  // The parameter api was moved from in the initializer list, so the services must be built from
  // the member api_.
  impl_->api = api_;
  impl_->databases = std::make_shared<qvsync::DatabaseApi>(api_);
  impl_->objects = std::make_shared<qvsync::ObjectApi>(api_);
  impl_->projects = std::make_shared<qvsync::ProjectsApi>(api_);
  impl_->tasks = std::make_shared<qvsync::TaskApi>(api_);
  impl_->workspaces = std::make_shared<qvsync::WorkspacesApi>(api_);
  // Goes through the setter so that the member and the copy in impl_ start out equal.
  setWorkspaceId(workspaceId);
}

// The workspace id is held twice: the member serves the definition calls, the copy in impl_ serves
// the helpers that see only AttributesApiImpl. Both must change together, or definitions and
// values would go to different workspaces.
void AttributesApi::setWorkspaceId(const std::string& workspaceId) {
  workspaceId_ = workspaceId;
  impl_->workspaceId = workspaceId;
}

void AttributesApi::setProject(const std::optional<qvsync::ProjectObject>& project) {
  project_ = project;
  impl_->project = project;
  // Clearing the project with nullopt leaves the workspace of the last project in place.
  if (project) setWorkspaceId(project->workspaceId);
}

Attribute attributeFromField(const AttributeField& field) {
  Attribute a;
  a.id = field.id;
  a.defaultValue = field.props.defaultValue;
  a.name = field.props.name;
  a.projectId = field.props.projectId;
  a.ratingMax = field.props.ratingMax;
  a.type = field.props.type;
  a.description = field.props.description;
  // A field without a tag list and one with an empty list both become an empty vector, so the
  // difference is lost here.
  if (field.props.tags) a.tags = *field.props.tags;
  return a;
}

// Inverse of attributeFromField, used whenever a definition is sent to the library. An Attribute
// carries no workspace, so the caller supplies it. A member added to Attribute has to be copied in
// both functions, otherwise updateField would write the definition back without it.
AttributeField fieldFromAttribute(const std::string& workspaceId, const Attribute& attribute) {
  AttributeField f;
  f.key = qvsync::AttributeFieldKey::attribute();
  f.id = attribute.id;
  f.workspaceId = workspaceId;
  f.kind = 6;
  f.props.type = attribute.type;
  f.props.defaultValue = attribute.defaultValue;
  f.props.ratingMax = attribute.ratingMax;
  f.props.name = attribute.name;
  f.props.projectId = attribute.projectId;
  f.props.description = attribute.description;
  // The optional is set even when the vector is empty, so a definition written back has a tag
  // list.
  f.props.tags = attribute.tags;
  return f;
}

// A given Attribute is compared by id alone, so it still matches after its name or tags have
// changed. A string is compared with the exact name, including case.
bool matchesAttribute(const Attribute& candidate, const AttributeArg& wanted) {
  if (const auto* a = std::get_if<Attribute>(&wanted)) return candidate.id == a->id;
  return candidate.name == std::get<std::string>(wanted);
}

bool looksLikeUrl(const std::string& text) {
  return text.find("www.") != std::string::npos || text.find("http") != std::string::npos;
}

namespace {

std::optional<std::string> projectIdOf(const std::optional<qvsync::ProjectObject>& project) {
  if (!project) return std::nullopt;
  return project->id;
}

// --- target resolution -----------------------------------------------------

ResolvedTarget resolveTaskTarget(AttributesApiImpl& impl, const Task& task) {
  // The lookups use the workspace stored in the task, not the one set on this object. The order is
  // fixed: the object names its database, and the database names its project, if it has one.
  auto object = expect([&] { return impl.tasks->getTask(task.id, task.workspaceId); }, "Could not get task object");
  ResolvedTarget t;
  t.object = object;
  t.database =
      expect([&] { return impl.databases->getDatabase(object.databaseId, task.workspaceId); }, "Cannot get Database");
  if (t.database.projectId)
    t.project = expect([&] { return impl.projects->getProject(*t.database.projectId, task.workspaceId); },
                       "Cannot get Project");
  // parentFolderPath stays unset for tasks. storedLink and convertValue both test it, so links on
  // tasks are written and read exactly as given.
  return t;
}

// Finds the database of the given type that belongs to the folder above path. Returns false when
// the library knows no such folder or database, and changes target only on success.
bool findParentDatabase(AttributesApiImpl& impl, const std::string& path, const qvsync::DatabaseType& type,
                        ResolvedTarget& target) {
  auto parentPath = parentFolderPath(path);
  auto folder = expect([&] { return impl.objects->getFolderObject(parentPath); }, "Could not get parent folder object");
  if (!folder) return false;
  auto database = expect([&] { return impl.databases->getDatabase(*folder, type); }, "Cannot get Database");
  if (!database) return false;
  target.database = std::move(*database);
  target.parentFolderPath = parentPath;
  return true;
}

// Target lookup for reading. It returns nullopt as soon as the object, its parent folder or the
// database is unknown, which getAttributeValue turns into None.
std::optional<ResolvedTarget> resolvePathTarget(AttributesApiImpl& impl, const std::string& path) {
  ResolvedTarget t;
  auto project = findProjectForPath(*impl.projects, path);
  qvsync::DatabaseType type;
  // The kind of the path selects the database type, so files and subfolders of the same parent are
  // looked up in separate databases.
  if (isDirectory(path)) {
    auto folder = expect([&] { return impl.objects->getFolderObject(path); }, "Could not get folder object");
    if (!folder) return std::nullopt;
    t.object = *folder;
    type = qvsync::DatabaseType::folder();
  } else {
    auto file = expect([&] { return impl.objects->getFileObject(path); }, "Could not get file object");
    if (!file) return std::nullopt;
    t.object = *file;
    type = qvsync::DatabaseType::file();
  }
  t.project = project;
  if (!findParentDatabase(impl, path, type, t)) return std::nullopt;
  return t;
}

// Writing: the object and its parent's database are made when missing.
ResolvedTarget identifyPathTarget(AttributesApiImpl& impl, const std::string& path) {
  ResolvedTarget t;
  t.project = findProjectForPath(*impl.projects, path);
  qvsync::DatabaseType type;
  if (isDirectory(path)) {
    t.object = expect([&] { return impl.objects->identifyFolder(path); }, "Could not create folder object");
    type = qvsync::DatabaseType::folder();
  } else {
    t.object = expect([&] { return impl.objects->identifyFile(path); }, "Could not create file object");
    type = qvsync::DatabaseType::file();
  }
  auto parentPath = parentFolderPath(path);
  // The parent folder has to exist as an object first, because the database is both looked up and
  // created by it.
  auto folder =
      expect([&] { return impl.objects->identifyFolder(parentPath); }, "Could not create parent folder object");
  auto database = expect([&] { return impl.databases->getDatabase(folder, type); }, "Cannot get Database");
  // Created only when the lookup finds none, so repeated writes in one folder go on using the same
  // database.
  if (!database)
    database = expect(
        [&] { return impl.databases->createDatabase(type, folder, folder.path, "My Database", true, std::nullopt); },
        "Could not create database");
  t.database = std::move(*database);
  t.parentFolderPath = parentPath;
  return t;
}

// --- reading -----------------------------------------------------------------

std::vector<std::string> tagNamesOf(const AttributeField& field, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> names;
  if (field.props.tags)
    for (const auto& tag : *field.props.tags) names[tag.id] = tag.name;
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (auto found = names.find(id); found != names.end()) out.push_back(found->second);
  return out;
}

// A backward search that starts at position 0 can match only there, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

py::object readCellValue(AttributesApiImpl& impl, const qvsync::AttributeValue& value, const Attribute& attribute,
                         const ResolvedTarget& target) {
  ValueContext context;
  context.parentFolderPath = target.parentFolderPath;
  // The member list is needed only to turn user ids into emails, so other types and cells without
  // users cost no extra library call.
  if (attribute.type == AttributeType::user() && value.users) {
    // ws is copied while the lambda is being built, before the call starts, so the running call
    // does not read impl.workspaceId. The other ws captures work the same way.
    for (const auto& member : expect([&, ws = impl.workspaceId] { return impl.workspaces->listMembers(ws); },
                                     "Could not get workspace members"))
      context.emailByUserId[member.id] = member.email;
  }
  return toPythonAttributeValue(value, fieldFromAttribute(impl.workspaceId, attribute), context);
}

// --- writing -----------------------------------------------------------------

AttributeType attributeTypeForValue(const Value& value) {
  switch (value.index()) {
    case 0:
      return AttributeType::rating();
    case 1: {
      const auto& text = std::get<std::string>(value);
      // The @ test comes before the address test, so a text containing both becomes a user
      // attribute.
      if (text.find('@') != std::string::npos) return AttributeType::user();
      if (looksLikeUrl(text)) return AttributeType::hyperlink();
      return AttributeType::text();
    }
    case 2: {
      const auto& list = std::get<std::vector<std::string>>(value);
      // Only the first entry decides: a list starting with a@b gives a user attribute, while an
      // empty list gives multiple choice.
      if (!list.empty() && list.front().find('@') != std::string::npos) return AttributeType::user();
      return AttributeType::multipleChoiceTag();
    }
    case 3:
      return AttributeType::singleChoiceTag();
    case 4:
      return AttributeType::multipleChoiceTag();
    case 5: {
      const auto& object = std::get<py::object>(value);
      auto datetime = py::module_::import("datetime").attr("datetime");
      // Compares the printed class names, so only datetime.datetime itself counts as a date here,
      // not a class derived from it.
      if (py::str(object.attr("__class__")).cast<std::string>() == py::str(datetime).cast<std::string>())
        return AttributeType::date();
      return AttributeType::text();
    }
    default:
      return AttributeType::checkbox();
  }
}

Attribute createMissingAttribute(AttributesApiImpl& impl, const qvsync::DatabaseObject& database,
                                 const AttributeArg& attribute, const Value& value) {
  constexpr const char* kFailed = "Attribute field could not be created";
  // A full definition is copied with its type, tags and default value. A bare name gets a new
  // field whose type is inferred from the value. In both cases the Attribute returned is built
  // from the library's answer, so its id is the one the library gave.
  if (const auto* given = std::get_if<Attribute>(&attribute))
    return attributeFromField(expect(
        [&, ws = impl.workspaceId] { return impl.databases->copyField(fieldFromAttribute(ws, *given)); }, kFailed));
  qvsync::AttributeFieldProps props;
  props.name = std::get<std::string>(attribute);
  props.type = attributeTypeForValue(value);
  return attributeFromField(
      expect([&] { return impl.databases->createField(database.workspaceId, database.projectId, props); }, kFailed));
}

[[noreturn]] void mismatch(const Attribute& attribute) {
  // Thrown while the cell is still being filled in memory, before updateCell, so the stored value
  // stays as it was.
  throw SyncException("Attribute value does not match Attribute type " + attribute.type.name);
}

}  // namespace

void checkDate(double seconds, const std::string& shown) {
  // NaN fails this comparison as well and is caught by the negated test below. Infinity is refused
  // here, which dateFromObject relies on.
  if (seconds > static_cast<double>(kLatestDate))
    throw py::value_error("The date " + shown + " is out of range: a date is at most " + std::to_string(kLatestDate) +
                          " seconds since the epoch (9999-12-30 23:59:59 UTC), the last that datetime shows in every "
                          "time zone");
  // Written as a negation because NaN compares false with everything: seconds < 0 would let it
  // through.
  if (!(seconds >= 0)) throw earlyDate(shown);
}

// Returns the exception instead of throwing it, so that callers write the throw themselves and the
// compiler sees that the path ends there.
py::value_error earlyDate(const std::string& shown) {
  return py::value_error("The date " + shown +
                         " is out of range: a date is at least 0 seconds since the epoch (1970-01-01 00:00:00 UTC)");
}

namespace {

constexpr const char* kDateMismatch =
    "Attribute value does not match Attribute type. To set a date use datetime.datetime or a unix timestamp";

uint64_t dateFromObject(const py::object& object) {
  // Any Python int is Unix seconds, also one beyond 32 bits.
  if (PyLong_Check(object.ptr()) && !PyBool_Check(object.ptr())) {
    // Compared as Python objects because an int may exceed 64 bits. Converting first would
    // overflow before the range could be checked.
    if (PyObject_RichCompareBool(object.ptr(), py::int_(0).ptr(), Py_LT) == 1) throw earlyDate(py::str(object));
    // The number may be too large even for a double, so infinity stands in for it to raise the
    // usual message, while the text still shows the value given.
    if (PyObject_RichCompareBool(object.ptr(), py::int_(kLatestDate).ptr(), Py_GT) == 1)
      checkDate(INFINITY, py::str(object));
    // Cannot overflow: the value is now known to lie between 0 and kLatestDate.
    return PyLong_AsUnsignedLongLong(object.ptr());
  }
  // Everything else must offer timestamp(), as datetime does. A bool also lands here, since Python
  // counts it as an int and the branch above excludes it; it has no such method and ends in the
  // mismatch error.
  try {
    auto stamp = callPython(object.attr("timestamp"));
    const double seconds = stamp.cast<double>();
    // Tested before checkDate so that the message shows the object passed in rather than its
    // computed timestamp. The value_error thrown here is neither error_already_set nor cast_error,
    // so it passes both handlers below.
    if (!(seconds >= 0)) throw earlyDate(py::repr(object));
    checkDate(seconds, py::repr(stamp));
    // The fraction is cut off: a timestamp of 1.9 is stored as 1. Both range checks must come
    // first, as converting a negative or oversized double to an unsigned integer is undefined.
    return static_cast<uint64_t>(seconds);  // whole seconds
  } catch (const py::error_already_set& e) {
    // A datetime too early for this time zone's timestamp (year 1 east of
    // UTC) is a date out of range, not a wrong kind of value.
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_OSError))
      throw earlyDate(py::repr(object));
    // The exception thrown at the end has a fixed text, so the Python error is printed to standard
    // output or its cause would be lost.
    std::string line = std::string(e.what()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (const py::cast_error& e) {
    std::string line = std::string(e.what()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  throw SyncException(kDateMismatch);
}

// A local link on a path target: an absolute path is kept relative to the
// target's folder (as reading joins it back); a relative one as given.
std::string storedLink(const std::string& link, const ResolvedTarget& target) {
  // Web addresses, and links on targets without a parent folder, are stored unchanged.
  if (looksLikeUrl(link) || !target.parentFolderPath) return link;
  fs::path path(link);
  if (!path.is_absolute()) return link;
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A link to a file that does not exist is accepted. Other failures to query the path, such as
  // denied access, are raised.
  if (ec && status.type() != fs::file_type::not_found) throw fs::filesystem_error("status", path, ec);
  // Works on the text of the paths alone and resolves no symlinks. For the folder /work/shots, the
  // link /work/ref/a.png becomes ../ref/a.png.
  auto relative = path.lexically_relative(*target.parentFolderPath);
  // Empty means no relative path exists, as between two Windows drives; the absolute link is kept
  // then.
  if (relative.empty()) return link;
  // Forward slashes on every platform, so a link written on Windows can be joined elsewhere.
  return relative.generic_string();
}

// Maps emails to member ids in the order given. An email must equal the member's exactly; one that
// belongs to no member is left out without an error.
std::vector<std::string> userIds(AttributesApiImpl& impl, const std::vector<std::string>& emails) {
  std::unordered_map<std::string, std::string> idByEmail;
  for (const auto& member : expect([&, ws = impl.workspaceId] { return impl.workspaces->listMembers(ws); },
                                   "Could not get workspace members"))
    idByEmail[member.email] = member.id;
  std::vector<std::string> ids;
  for (const auto& email : emails)
    if (auto found = idByEmail.find(email); found != idByEmail.end()) ids.push_back(found->second);
  return ids;
}

// The index points into the vector passed in, so it is valid only until that vector grows or goes
// away. Of several tags with one name, the last wins.
std::unordered_map<std::string, const AttributeFieldTag*> tagsByName(const std::vector<AttributeFieldTag>& tags) {
  std::unordered_map<std::string, const AttributeFieldTag*> index;
  for (const auto& tag : tags) index[tag.name] = &tag;
  return index;
}

// Adds a tag for every name the attribute lacks (made by `make`), then
// writes the definition back; returns the ids of the named tags.
template <class Make>
std::vector<std::string> tagIdsAdding(AttributesApiImpl& impl, Attribute& attribute,
                                      const std::vector<std::string>& names, Make make) {
  {
    // This index lives in its own block because the insert below may reallocate attribute.tags and
    // leave its pointers dangling. New tags are collected in added for the same reason, and a
    // fresh index is built afterwards.
    auto index = tagsByName(attribute.tags);
    std::vector<AttributeFieldTag> added;
    for (size_t i = 0; i < names.size(); ++i)
      if (!index.count(names[i])) added.push_back(make(i));
    attribute.tags.insert(attribute.tags.end(), added.begin(), added.end());
  }
  // The definition is written before the ids are returned, so a cell never refers to a tag that
  // the library has not been given. The write happens even when no tag was added.
  expect([&, ws = impl.workspaceId] { return impl.databases->updateField(fieldFromAttribute(ws, attribute)); },
         "Could not update attribute");
  auto index = tagsByName(attribute.tags);
  std::vector<std::string> ids;
  for (const auto& name : names)
    if (auto found = index.find(name); found != index.end()) ids.push_back(found->second->id);
  return ids;
}

// With the tag Open defined and the names Open and Done, one tag is added for Done, and the result
// is the existing id of Open followed by the new one.
std::vector<std::string> tagIdsForNames(AttributesApiImpl& impl, Attribute& attribute,
                                        const std::vector<std::string>& names) {
  return tagIdsAdding(impl, attribute, names, [&](size_t i) {
    AttributeFieldTag tag;
    tag.id = qvsync::newTagId();
    tag.color = qvsync::randomTagColor();
    tag.name = names[i];
    return tag;
  });
}

// Tags are matched by name, not id. If the attribute already has a tag of that name, its id is
// used and the given tag's id and color are ignored; otherwise the given tag is added as it is.
std::vector<std::string> tagIdsForTags(AttributesApiImpl& impl, Attribute& attribute,
                                       const std::vector<AttributeFieldTag>& tags) {
  std::vector<std::string> names;
  for (const auto& tag : tags) names.push_back(tag.name);
  // names runs parallel to tags, so the index i passed in selects the matching tag.
  return tagIdsAdding(impl, attribute, names, [&](size_t i) { return tags[i]; });
}

// Fills the one member of cell.value that belongs to the attribute's type, in memory only;
// setAttributeValue saves the cell afterwards. The attribute is not const because choosing an
// unknown tag extends its definition, and the library's copy with it.
void setCellValue(AttributesApiImpl& impl, Attribute& attribute, const Value& value, const ResolvedTarget& target,
                  qvsync::AttributeCell& cell) {
  auto& v = cell.value;
  const auto& type = attribute.type;
  if (type == AttributeType::checkbox()) {
    if (const auto* b = std::get_if<bool>(&value))
      v.checked = *b;
    else
      mismatch(attribute);
  } else if (type == AttributeType::text()) {
    if (const auto* s = std::get_if<std::string>(&value))
      v.text = *s;
    else
      mismatch(attribute);
  } else if (type == AttributeType::hyperlink()) {
    if (const auto* s = std::get_if<std::string>(&value))
      v.text = storedLink(*s, target);
    else
      mismatch(attribute);
  } else if (type == AttributeType::date()) {
    // A plain int is wrapped as a Python int, so both forms pass the same range check.
    if (const auto* o = std::get_if<py::object>(&value))
      v.date = dateFromObject(*o);
    else if (const auto* i = std::get_if<int>(&value))
      v.date = dateFromObject(py::int_(*i));
  } else if (type == AttributeType::user()) {
    if (const auto* s = std::get_if<std::string>(&value))
      v.users = userIds(impl, {*s});
    else if (const auto* l = std::get_if<std::vector<std::string>>(&value))
      v.users = userIds(impl, *l);
    else
      mismatch(attribute);
  } else if (type == AttributeType::singleChoiceTag() || type == AttributeType::multipleChoiceTag()) {
    if (const auto* s = std::get_if<std::string>(&value))
      v.tags = tagIdsForNames(impl, attribute, {*s});
    else if (const auto* l = std::get_if<std::vector<std::string>>(&value))
      v.tags = tagIdsForNames(impl, attribute, *l);
    else if (const auto* t = std::get_if<AttributeFieldTag>(&value))
      v.tags = tagIdsForTags(impl, attribute, {*t});
    else if (const auto* tl = std::get_if<std::vector<AttributeFieldTag>>(&value))
      v.tags = tagIdsForTags(impl, attribute, *tl);
  } else if (type == AttributeType::rating()) {
    if (const auto* i = std::get_if<int>(&value)) v.rating = *i;
  }
}

}  // namespace

namespace {

// One stored value that cannot be shown must not fail a whole read or search
// page: it reads as None, with a warning saying why.
py::object noneWithWarning(const std::string& why) {
  const std::string text = "qvsync: " + why + " and reads as None";
  // A nonzero result means a Python exception is pending, as when the script turns warnings into
  // errors; it is passed on.
  if (warnPython(PyExc_RuntimeWarning, text.c_str()) != 0) throw py::error_already_set();
  return py::none();
}

// The definition's type decides which member of value is read; whatever the other members hold is
// ignored. An unset member gives None, which getAttributeValue takes as the cue to try the
// default.
py::object convertValue(const qvsync::AttributeValue& value, const AttributeField& field, const ValueContext& context) {
  const auto& type = field.props.type;
  if (type == AttributeType::text()) return value.text ? py::object(py::str(*value.text)) : py::none();
  if (type == AttributeType::checkbox()) return value.checked ? py::object(py::bool_(*value.checked)) : py::none();
  if (type == AttributeType::date()) {
    if (!value.date) return py::none();
    try {
      // Without a time zone argument, fromtimestamp gives a naive datetime in the machine's local
      // time.
      return py::module_::import("datetime").attr("datetime").attr("fromtimestamp")(py::int_(*value.date));
    } catch (py::error_already_set& e) {
      // Only the errors that fromtimestamp raises for a value out of range are absorbed; anything
      // else goes on to the caller.
      if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    }
    // Stored before dates were checked, or by another client.
    return noneWithWarning("the stored date " + std::to_string(*value.date) + " is out of the range of datetime");
  }
  if (type == AttributeType::rating()) return value.rating ? py::object(py::int_(*value.rating)) : py::none();
  if (type == AttributeType::user()) {
    if (!value.users) return py::none();
    py::list emails;
    // Ids without a known email are dropped. If none is left, the result is an empty list rather
    // than None, so no default value takes its place.
    for (const auto& id : *value.users)
      if (auto found = context.emailByUserId.find(id); found != context.emailByUserId.end())
        emails.append(py::str(found->second));
    return emails;
  }
  if (type == AttributeType::hyperlink()) {
    if (!value.text) return py::none();
    const auto& link = *value.text;
    // An empty link is no path: it stays empty rather than naming the folder.
    if (context.parentFolderPath && !link.empty() && !startsWith(link, "http") && !startsWith(link, "www"))
      return py::str((fs::path(*context.parentFolderPath) / link).lexically_normal().string());
    return py::str(link);
  }
  if (type == AttributeType::multipleChoiceTag()) {
    if (!value.tags || value.tags->empty()) return py::none();
    py::list names;
    for (const auto& name : tagNamesOf(field, *value.tags)) names.append(py::str(name));
    return names;
  }
  if (type == AttributeType::singleChoiceTag()) {
    if (!value.tags || value.tags->empty()) return py::none();
    auto names = tagNamesOf(field, *value.tags);
    // Tags that are all unknown give None here, whereas multiple choice gives an empty list.
    if (names.empty()) return py::none();
    return py::str(names.front());
  }
  if (type == AttributeType::timestamp()) throw SyncException("No support for timestamp attribute in Python");
  return py::none();
}

}  // namespace

// Creating a Python string from bytes that are not UTF-8 raises UnicodeDecodeError. Catching it
// around the whole conversion covers texts, links, emails and tag names in one place.
py::object toPythonAttributeValue(const qvsync::AttributeValue& value, const AttributeField& field,
                                  const ValueContext& context) {
  try {
    return convertValue(value, field, context);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
  }
  // Text that is not UTF-8, stored by another client or an older version.
  return noneWithWarning("a stored value of the attribute " + std::string(py::repr(pathText(field.props.name))) +
                         " is not UTF-8 text");
}

// --- definitions ---------------------------------------------------------------

Attribute AttributesApi::createAttribute(const std::string& name, const AttributeType& type, const TagsArg& tags,
                                         const std::optional<int>& ratingMax) {
  qvsync::AttributeFieldProps props;
  props.projectId = projectIdOf(impl_->project);
  if (ratingMax) props.ratingMax = *ratingMax;
  props.name = name;
  props.type = type;
  if (tags) {
    if (const auto* list = std::get_if<std::vector<AttributeFieldTag>>(&*tags)) {
      props.tags = *list;
    } else {
      // Engages the optional first, so an empty Python list is sent as an empty tag list and not
      // as no list. An item that is not a tag makes the cast throw before anything is created.
      props.tags.emplace();
      for (auto item : std::get<py::list>(*tags)) props.tags->push_back(item.cast<AttributeFieldTag>());
    }
  }
  return attributeFromField(
      expect([&, ws = workspaceId_] { return impl_->databases->createField(ws, props.projectId, props); },
             "Could not create attribute"));
}

std::vector<Attribute> AttributesApi::getAttributes(const std::optional<AttributeType>& type) {
  auto fields = expect([&, ws = workspaceId_,
                        projectId = projectIdOf(impl_->project)] { return impl_->databases->getFields(ws, projectId); },
                       "Could not get attributes");
  std::vector<Attribute> out;
  // The library returns the fields of every type; the filter is applied here.
  for (const auto& field : fields)
    if (!type || field.props.type == *type) out.push_back(attributeFromField(field));
  return out;
}

std::optional<Attribute> AttributesApi::getAttribute(const std::string& name,
                                                     const std::optional<AttributeType>& type) {
  // Names are not assumed to be unique: the first match in the library's order is returned.
  // Passing a type narrows the search when two attributes share a name.
  for (auto& attribute : getAttributes(type))
    if (attribute.name == name) return std::move(attribute);
  return std::nullopt;
}

Attribute AttributesApi::getAttributeById(const std::string& id) {
  return attributeFromField(
      expect([&, ws = workspaceId_] { return impl_->databases->getField(ws, id); }, "Could not get attribute by id"));
}

namespace {

// Writes the definition with one member changed; the caller's object
// changes only after the library took it.
template <class Change>
void updateDefinition(AttributesApiImpl& impl, Attribute& attribute, Change change) {
  // The change is tried on a copy, so a failed update leaves the caller's object equal to the
  // stored definition. Because change runs twice, once on the copy and once on the original, it
  // must give the same result both times; plain assignments do.
  Attribute changed = attribute;
  change(changed);
  expect([&, ws = impl.workspaceId] { return impl.databases->updateField(fieldFromAttribute(ws, changed)); },
         "Could not update attribute");
  change(attribute);
}

}  // namespace

void AttributesApi::renameAttribute(Attribute& attribute, const std::string& name) {
  updateDefinition(*impl_, attribute, [&](Attribute& a) { a.name = name; });
}

void AttributesApi::setAttributeTags(Attribute& attribute, const std::vector<AttributeFieldTag>& tags) {
  updateDefinition(*impl_, attribute, [&](Attribute& a) { a.tags = tags; });
}

void AttributesApi::setAttributeRatingMax(Attribute& attribute, int max) {
  updateDefinition(*impl_, attribute, [&](Attribute& a) { a.ratingMax = max; });
}

// --- values --------------------------------------------------------------------

py::object AttributesApi::getAttributeValue(const Target& target, const AttributeArg& attribute) {
  auto& impl = *impl_;
  std::optional<ResolvedTarget> resolved;
  if (const auto* task = std::get_if<Task>(&target))
    resolved = resolveTaskTarget(impl, *task);
  else
    resolved = resolvePathTarget(impl, std::get<std::string>(target));
  if (!resolved) return py::none();
  // The workspace comes from the resolved object and the project from its database, so a task in
  // another workspace is matched against its own fields.
  auto fields =
      expect([&] { return impl.databases->getFields(resolved->object.workspaceId, resolved->database.projectId); },
             "Could not get attribute fields");
  std::optional<Attribute> matched;
  for (const auto& field : fields) {
    auto candidate = attributeFromField(field);
    if (matchesAttribute(candidate, attribute)) {
      matched = std::move(candidate);
      break;
    }
  }
  if (!matched) return py::none();
  // A failed read is no value: nothing is reported.
  auto cell = unlocked([&] { return impl.databases->getCell(resolved->object, resolved->database.id, matched->id); });
  // The first test is a failed call, the second a successful call that found no cell. Neither
  // falls back to the default value.
  if (!cell || !cell.value()) return py::none();
  auto result = readCellValue(impl, cell.value()->value, *matched, *resolved);
  // The default applies when a cell exists but reads as None, for example a choice with no tags,
  // or a stored date that was refused with a warning. It takes the same conversion, so a default
  // user id also becomes an email.
  if (result.is_none() && matched->defaultValue)
    result = readCellValue(impl, *matched->defaultValue, *matched, *resolved);
  return result;
}

void AttributesApi::setAttributeValue(const Target& target, const AttributeArg& attribute, const Value& value,
                                      bool updateTimeline) {
  auto& impl = *impl_;
  // Unlike reading, a path target is created here when the library does not know it; a task has to
  // exist already.
  ResolvedTarget resolved = std::holds_alternative<Task>(target)
                                ? resolveTaskTarget(impl, std::get<Task>(target))
                                : identifyPathTarget(impl, std::get<std::string>(target));
  const auto& database = resolved.database;
  auto view = expect([&] { return impl.databases->getActiveDatabaseView(database); }, "Database has no view");
  auto fields = expect([&] { return impl.databases->getFields(database.workspaceId, database.projectId); },
                       "Could not get attribute fields");
  std::optional<Attribute> chosen;
  qvsync::AttributeCell cell;
  for (const auto& field : fields) {
    auto candidate = attributeFromField(field);
    if (!matchesAttribute(candidate, attribute)) continue;
    // An existing field may not be in this database's view yet, so it is added before its cell is
    // requested.
    expect([&] { return impl.databases->addFieldToDatabase(view, field, std::nullopt); },
           "Could not add field to database");
    cell = expect([&] { return impl.databases->identifyCell(resolved.object, database.id, field.id); },
                  "Attribute cell could not be created");
    chosen = std::move(candidate);
    break;
  }
  if (!chosen) {
    // Reached only when no field matched. The steps repeat those of the loop with the new field:
    // add it to the view, then get its cell.
    chosen = createMissingAttribute(impl, database, attribute, value);
    expect(
        [&, ws = impl.workspaceId] {
          return impl.databases->addFieldToDatabase(view, fieldFromAttribute(ws, *chosen), std::nullopt);
        },
        "Attribute field could not be added to database view");
    cell = expect([&] { return impl.databases->identifyCell(resolved.object, database.id, chosen->id); },
                  "Attribute cell could not be created");
  }
  // Must come before setCellValue, which overwrites cell.value; afterwards the old value would be
  // gone.
  cell.previous = cell.value;
  setCellValue(impl, *chosen, value, resolved, cell);
  // Both branches save the same cell. The timeline call additionally takes the project, the
  // database's location and the name of the attribute type.
  if (updateTimeline)
    expect(
        [&] {
          return impl.databases->updateCellAndTimeline(resolved.project, database.location, chosen->type.name, cell);
        },
        "Could not set value on attribute cell");
  else
    expect([&] { return impl.databases->updateCell(cell); }, "Could not update attribute");
}

}  // namespace python
