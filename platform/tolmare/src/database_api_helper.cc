/*
 * Reads and writes single attribute cells that are addressed by a file system path and a field
 * title instead of ids. Both directions first resolve the path to its object, its project and the
 * database of its parent folder, then look for the field by name. Getters change missing cells
 * into a default value. Setters pass a small function to one shared writer, which creates what is
 * missing, lets the function edit the value in memory and then stores the result. Tags live on the
 * field, and a cell holds only their ids, so tag calls translate between names and ids.
 */
#include "operation_names.h"
#include "paths.h"
#include "store.h"
#include "tolmare/database_api.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qvsync {

namespace fs = std::filesystem;

// What a path resolves to. The database is the one of the parent folder, and it stays empty when
// there is none and the caller did not ask for it to be created.
struct DatabaseApiHelper::Target {
  BaseObject object;
  ProjectObject project;
  std::optional<DatabaseObject> database;
};

// A field matched by title along with its target. It can exist while target.database is empty,
// because fields are looked up by project and not by database.
struct DatabaseApiHelper::Found {
  Target target;
  AttributeField field;
};

DatabaseApiHelper::DatabaseApiHelper(std::shared_ptr<ObjectApi> objects, std::shared_ptr<DatabaseApi> databases,
                                     std::shared_ptr<ProjectsApi> projects)
    : objects_(std::move(objects)), databases_(std::move(databases)), projects_(std::move(projects)) {}

// Resolves a path step by step, and an error at one step ends the call. For a file /p/a.txt the
// object is a.txt and the database is the file database of /p; for a directory /p/sub it is the
// folder database of /p.
Result<DatabaseApiHelper::Target> DatabaseApiHelper::target(const std::string& path, const Workspace& ws, bool create) {
  TOLMARE_ASSIGN_OR_RETURN(auto normal, detail::normalPath(path));
  TOLMARE_ASSIGN_OR_RETURN(auto project, projects_->getProjectForPath(Url{normal.string(), 1}));
  // Without a given workspace, the project's own is accepted; a given one has to match it.
  if (ws && *ws != project.workspaceId) return make_error_code(SyncError::invalid_argument);
  Target t;
  t.project = std::move(project);
  std::error_code ec;
  // The overload with an error code does not throw. A path that is missing or can't be examined
  // gives false and is handled as a file.
  bool folder = fs::is_directory(normal, ec);
  DatabaseType type = folder ? DatabaseType::folder() : DatabaseType::file();
  if (folder) {
    TOLMARE_ASSIGN_OR_RETURN(auto object, objects_->identifyFolder(normal.string()));
    t.object = object;
  } else {
    TOLMARE_ASSIGN_OR_RETURN(auto object, objects_->identifyFile(normal.string()));
    t.object = object;
  }
  TOLMARE_ASSIGN_OR_RETURN(auto parent, objects_->identifyFolder(normal.parent_path().string()));
  TOLMARE_ASSIGN_OR_RETURN(auto database, databases_->getDatabase(parent, type));
  t.database = std::move(database);
  // Only write asks for creation, so a getter does not add a database to a folder that has none.
  if (!t.database && create) {
    TOLMARE_ASSIGN_OR_RETURN(auto made,
                             databases_->createDatabase(type, parent, parent.path, "My Database", true, std::nullopt));
    t.database = std::move(made);
  }
  return t;
}

// An empty result means that no field has this title, which the getters treat like a missing cell.
// If several fields share the title, the first in the list is taken, as in write.
Result<std::optional<DatabaseApiHelper::Found>> DatabaseApiHelper::find(const std::string& path,
                                                                        const std::string& title, const Workspace& ws) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kHelperGetCell));
  TOLMARE_ASSIGN_OR_RETURN(auto t, target(path, ws, false));
  TOLMARE_ASSIGN_OR_RETURN(auto fields, databases_->getFields(t.project.workspaceId, t.project.id));
  for (auto& field : fields)
    if (field.props.name == title) return std::optional<Found>(Found{std::move(t), std::move(field)});
  return std::optional<Found>();
}

// Carries out all setters. The order matters: the field must exist before it can join the view,
// the cell is identified by database and field ids, and change needs both field and value loaded.
// An error from change returns before the edited value is stored.
Status DatabaseApiHelper::write(const std::string& path, const std::string& title, const AttributeType& type,
                                const Workspace& ws, bool autoCreate, bool updateTimeline,
                                const std::function<Status(AttributeField&, AttributeValue&)>& change) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kHelperSetCell));
  TOLMARE_ASSIGN_OR_RETURN(auto t, target(path, ws, true));
  const auto& project = t.project;
  // Dereferencing is valid because target was called with create set: it either fills the database
  // or returns an error.
  const auto& database = *t.database;
  TOLMARE_ASSIGN_OR_RETURN(auto fields, databases_->getFields(project.workspaceId, project.id));
  auto field =
      std::find_if(fields.begin(), fields.end(), [&](const AttributeField& f) { return f.props.name == title; });
  AttributeField chosen;
  if (field != fields.end()) {
    chosen = *field;
  } else {
    // The type argument counts only when a field is created. An existing field keeps its own type,
    // which is why the change functions check it.
    if (!autoCreate) return make_error_code(SyncError::not_found);
    AttributeFieldProps props;
    props.name = title;
    props.type = type;
    TOLMARE_ASSIGN_OR_RETURN(auto made, databases_->createField(project.workspaceId, project.id, props));
    chosen = std::move(made);
  }
  TOLMARE_ASSIGN_OR_RETURN(auto view, databases_->getActiveDatabaseView(database));
  TOLMARE_RETURN_IF_ERROR(databases_->addFieldToDatabase(view, chosen, std::nullopt));
  TOLMARE_ASSIGN_OR_RETURN(auto cell, databases_->identifyCell(t.object, database.id, chosen.id));
  // The old value must be saved before change edits it in place. Setting "b" over "a" leaves "a"
  // in previous and "b" in value.
  cell.previous = cell.value;
  // The count is enough to notice new tags, because the change functions in use only append to the
  // field's list. With two tags and one unknown name it goes from 2 to 3, and the field is stored.
  auto tagsBefore = chosen.props.tags ? chosen.props.tags->size() : 0;
  TOLMARE_RETURN_IF_ERROR(change(chosen, cell.value));
  // The field is stored before the cell, so that the cell's new tag ids already have their tags in
  // the store.
  if ((chosen.props.tags ? chosen.props.tags->size() : 0) != tagsBefore)
    TOLMARE_RETURN_IF_ERROR(databases_->updateField(chosen));
  if (updateTimeline)
    return databases_->updateCellAndTimeline(project, database.location, chosen.props.type.name, cell);
  return databases_->updateCell(cell);
}

namespace {

// The value's member for a getter: nothing when there is no cell.
template <class T, class Get>
Result<T> readMember(Result<std::optional<AttributeCell>> cell, T fallback, Get get) {
  // A failed lookup stays an error and is not replaced by the fallback, which stands only for a
  // missing cell.
  if (!cell) return cell.error();
  if (!cell.value()) return fallback;
  return get(cell.value()->value);
}

// Succeeds when the field has one of the accepted types, and gives invalid_argument otherwise.
Status requireType(const AttributeField& field, std::initializer_list<AttributeType> accepted) {
  for (const auto& type : accepted)
    if (field.props.type == type) return outcome::success();
  return make_error_code(SyncError::invalid_argument);
}

// Ids of the tags named `names`, adding the missing ones to the field.
std::vector<std::string> tagIds(AttributeField& field, const std::vector<std::string>& names,
                                const std::optional<TagColor>& color) {
  // The optional has to hold a list before tags can be appended. An empty list still counts as 0
  // in write, so this alone does not cause the field to be stored.
  if (!field.props.tags) field.props.tags.emplace();
  auto& tags = *field.props.tags;
  std::vector<std::string> ids;
  for (const auto& name : names) {
    auto found = std::find_if(tags.begin(), tags.end(), [&](const AttributeFieldTag& t) { return t.name == name; });
    if (found == tags.end()) {
      // A given colour goes to newly added tags only; a tag that already exists keeps its own.
      // Without one, each new tag draws a random colour.
      tags.push_back({newTagId(), name, color.value_or(randomTagColor())});
      // push_back may move the list's storage and invalidate found, so the iterator is taken again
      // from the end.
      found = tags.end() - 1;
    }
    // Repeated names give one id: "a", "b", "a" yields two ids in order of first appearance.
    if (std::find(ids.begin(), ids.end(), found->id) == ids.end()) ids.push_back(found->id);
  }
  return ids;
}

bool isTagType(const AttributeType& type) {
  return type == AttributeType::singleChoiceTag() || type == AttributeType::multipleChoiceTag();
}

}  // namespace

// Declares found and cell in the calling method and returns from it if find fails. When the field
// or the database is missing, cell stays a successful empty result, which readMember turns into
// the fallback.
#define QV_CELL(path, title, ws)                                              \
  TOLMARE_ASSIGN_OR_RETURN(auto found, find(path, title, ws));                \
  Result<std::optional<AttributeCell>> cell = std::optional<AttributeCell>(); \
  if (found && found->target.database)                                        \
    cell = databases_->getCell(found->target.object, found->target.database->id, found->field.id);

Result<std::optional<std::string>> DatabaseApiHelper::getCellText(const std::string& path, const std::string& title,
                                                                  const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<std::optional<std::string>>(std::move(cell), std::nullopt,
                                                [](const AttributeValue& v) { return v.text; });
}

Result<std::optional<std::string>> DatabaseApiHelper::getCellLink(const std::string& path, const std::string& title,
                                                                  const Workspace& ws) {
  // Links and texts are kept in the same member of the value, so one getter serves both.
  return getCellText(path, title, ws);
}

// False can mean an unchecked cell, a cell without this value, or no such field or cell.
Result<bool> DatabaseApiHelper::getCellChecked(const std::string& path, const std::string& title, const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<bool>(std::move(cell), false, [](const AttributeValue& v) { return v.checked.value_or(false); });
}

// Gives 0 when no date is stored, so the result does not tell this apart from a stored 0.
Result<uint64_t> DatabaseApiHelper::getCellDate(const std::string& path, const std::string& title,
                                                const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<uint64_t>(std::move(cell), 0, [](const AttributeValue& v) { return v.date.value_or(0); });
}

Result<int32_t> DatabaseApiHelper::getCellRating(const std::string& path, const std::string& title,
                                                 const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<int32_t>(std::move(cell), 0, [](const AttributeValue& v) { return v.rating.value_or(0); });
}

Result<std::vector<AttributeFieldTag>> DatabaseApiHelper::getCellTags(const std::string& path, const std::string& title,
                                                                      const Workspace& ws) {
  QV_CELL(path, title, ws)
  std::vector<AttributeFieldTag> none;
  return readMember<std::vector<AttributeFieldTag>>(std::move(cell), none, [&](const AttributeValue& v) {
    std::vector<AttributeFieldTag> out;
    // Reading through found is valid here, since this function runs only when a cell was loaded,
    // and that requires a found field.
    const auto& tags = found->field.props.tags;
    // The result follows the order of the ids in the cell, and ids unknown to the field are
    // dropped. With cell ids x, z and field tags x, y, only x is returned.
    for (const auto& id : v.tags.value_or(std::vector<std::string>{})) {
      if (!tags) break;
      auto tag = std::find_if(tags->begin(), tags->end(), [&](const AttributeFieldTag& t) { return t.id == id; });
      if (tag != tags->end()) out.push_back(*tag);
    }
    return out;
  });
}

#undef QV_CELL

Result<std::optional<AttributeFieldTag>> DatabaseApiHelper::getCellTag(const std::string& path,
                                                                       const std::string& title, const Workspace& ws) {
  // Takes the first of the cell's tags, in the cell's order, even if it holds several.
  TOLMARE_ASSIGN_OR_RETURN(auto tags, getCellTags(path, title, ws));
  if (tags.empty()) return std::optional<AttributeFieldTag>();
  return std::optional(tags.front());
}

namespace {

// A setter of one member of the value, for attributes of `type` only.
template <class Set>
std::function<Status(AttributeField&, AttributeValue&)> setting(const AttributeType& type, Set set) {
  // The type and the setter are copied into the function, but the setter itself refers to the
  // arguments of the calling method. That holds because write calls it before returning.
  return [type, set](AttributeField& f, AttributeValue& v) -> Status {
    TOLMARE_RETURN_IF_ERROR(requireType(f, {type}));
    set(v);
    return outcome::success();
  };
}

}  // namespace

Status DatabaseApiHelper::setCellText(const std::string& path, const std::string& title, const std::string& text,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  // One type serves two purposes: it is given to a newly created field, and an existing field must
  // match it.
  auto type = AttributeType::text();
  return write(path, title, type, ws, autoCreate, updateTimeline,
               setting(type, [&](AttributeValue& v) { v.text = text; }));
}

Status DatabaseApiHelper::setCellLink(const std::string& path, const std::string& title, const std::string& link,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  auto type = AttributeType::hyperlink();
  // The link goes into the text member, and the field type alone marks it as a link. A plain text
  // field with this title is refused.
  return write(path, title, type, ws, autoCreate, updateTimeline,
               setting(type, [&](AttributeValue& v) { v.text = link; }));
}

Status DatabaseApiHelper::setCellChecked(const std::string& path, const std::string& title, bool checked,
                                         const Workspace& ws, bool autoCreate, bool updateTimeline) {
  auto type = AttributeType::checkbox();
  return write(path, title, type, ws, autoCreate, updateTimeline,
               setting(type, [&](AttributeValue& v) { v.checked = checked; }));
}

Status DatabaseApiHelper::setCellDate(const std::string& path, const std::string& title, uint64_t seconds,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  auto type = AttributeType::date();
  return write(path, title, type, ws, autoCreate, updateTimeline,
               setting(type, [&](AttributeValue& v) { v.date = seconds; }));
}

Status DatabaseApiHelper::setCellRating(const std::string& path, const std::string& title, int32_t rating,
                                        const Workspace& ws, bool autoCreate, bool updateTimeline) {
  auto type = AttributeType::rating();
  return write(path, title, type, ws, autoCreate, updateTimeline,
               setting(type, [&](AttributeValue& v) { v.rating = rating; }));
}

// Shared by the calls that set or add tags. With keepAssigned the new ids are appended to the
// cell's present ones, otherwise they replace them: a cell with x that is given y ends as x, y or
// as y alone.
Status DatabaseApiHelper::writeTags(const std::string& path, const std::string& title,
                                    const std::vector<std::string>& tagNames, const AttributeType& type,
                                    const Workspace& ws, bool autoCreate, const std::optional<TagColor>& color,
                                    bool updateTimeline, bool keepAssigned) {
  // Checked ahead of write, so that a wrong type is refused before a database or field is created
  // for it.
  if (!isTagType(type)) return make_error_code(SyncError::invalid_argument);
  return write(path, title, type, ws, autoCreate, updateTimeline, [&](AttributeField& f, AttributeValue& v) -> Status {
    // The existing field may differ from the requested type, but either of the two tag types will
    // do.
    if (!isTagType(f.props.type)) return make_error_code(SyncError::invalid_argument);
    auto ids = keepAssigned ? v.tags.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    // Ids already assigned are skipped, so adding the same tag twice leaves the cell's list
    // unchanged.
    for (auto& id : tagIds(f, tagNames, color))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    v.tags = std::move(ids);
    return outcome::success();
  });
}

Status DatabaseApiHelper::setCellTags(const std::string& path, const std::string& title,
                                      const std::vector<std::string>& tagNames, const AttributeType& type,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  // An empty list of names clears the cell's tags, because nothing assigned before is kept.
  return writeTags(path, title, tagNames, type, ws, autoCreate, std::nullopt, updateTimeline, false);
}

Status DatabaseApiHelper::setCellTag(const std::string& path, const std::string& title, const std::string& tagName,
                                     const AttributeType& type, const Workspace& ws, bool autoCreate,
                                     const std::optional<TagColor>& color, bool updateTimeline) {
  // The colour matters only if the field has no tag of this name yet.
  return writeTags(path, title, {tagName}, type, ws, autoCreate, color, updateTimeline, false);
}

Status DatabaseApiHelper::addCellTags(const std::string& path, const std::string& title,
                                      const std::vector<std::string>& tagNames, const AttributeType& type,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  return writeTags(path, title, tagNames, type, ws, autoCreate, std::nullopt, updateTimeline, true);
}

Status DatabaseApiHelper::addCellTag(const std::string& path, const std::string& title, const std::string& tagName,
                                     const AttributeType& type, const Workspace& ws, bool autoCreate,
                                     const std::optional<TagColor>& color, bool updateTimeline) {
  return writeTags(path, title, {tagName}, type, ws, autoCreate, color, updateTimeline, true);
}

Status DatabaseApiHelper::removeCellTag(const std::string& path, const std::string& title, const std::string& tagName,
                                        const AttributeType& type, const Workspace& ws) {
  // Passes false for both flags: a missing field gives not_found instead of being created, and the
  // removal is not recorded in the timeline.
  return write(path, title, type, ws, false, false, [&](AttributeField& f, AttributeValue& v) -> Status {
    if (!isTagType(f.props.type)) return make_error_code(SyncError::invalid_argument);
    // With no tags on the cell or the field there is nothing to remove, which counts as success.
    if (!v.tags || !f.props.tags) return outcome::success();
    // The name is translated to ids through the field's tags, and only the cell's list is edited.
    // The tag itself stays on the field for other cells, so write sees an unchanged count and does
    // not store the field.
    for (const auto& tag : *f.props.tags)
      if (tag.name == tagName) std::erase(*v.tags, tag.id);
    return outcome::success();
  });
}

}  // namespace qvsync
