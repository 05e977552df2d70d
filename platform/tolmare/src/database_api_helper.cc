#include "operation_names.h"
#include "paths.h"
#include "store.h"
#include "tolmare/database_api.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qvsync {

namespace fs = std::filesystem;

struct DatabaseApiHelper::Target {
  BaseObject object;
  ProjectObject project;
  std::optional<DatabaseObject> database;
};

struct DatabaseApiHelper::Found {
  Target target;
  AttributeField field;
};

DatabaseApiHelper::DatabaseApiHelper(std::shared_ptr<ObjectApi> objects, std::shared_ptr<DatabaseApi> databases,
                                     std::shared_ptr<ProjectsApi> projects)
    : objects_(std::move(objects)), databases_(std::move(databases)), projects_(std::move(projects)) {}

Result<DatabaseApiHelper::Target> DatabaseApiHelper::target(const std::string& path, const Workspace& ws, bool create) {
  auto normal = detail::normalPath(path);
  if (!normal) return normal.error();
  auto project = projects_->getProjectForPath(Url{normal.value().string(), 1});
  if (!project) return project.error();
  if (ws && *ws != project.value().workspaceId) return make_error_code(SyncError::invalid_argument);
  Target t;
  t.project = std::move(project).value();
  std::error_code ec;
  bool folder = fs::is_directory(normal.value(), ec);
  DatabaseType type = folder ? DatabaseType::folder() : DatabaseType::file();
  if (folder) {
    auto object = objects_->identifyFolder(normal.value().string());
    if (!object) return object.error();
    t.object = object.value();
  } else {
    auto object = objects_->identifyFile(normal.value().string());
    if (!object) return object.error();
    t.object = object.value();
  }
  auto parent = objects_->identifyFolder(normal.value().parent_path().string());
  if (!parent) return parent.error();
  auto database = databases_->getDatabase(parent.value(), type);
  if (!database) return database.error();
  t.database = std::move(database).value();
  if (!t.database && create) {
    auto made = databases_->createDatabase(type, parent.value(), parent.value().path, "My Database", true, std::nullopt);
    if (!made) return made.error();
    t.database = std::move(made).value();
  }
  return t;
}

Result<std::optional<DatabaseApiHelper::Found>> DatabaseApiHelper::find(const std::string& path,
                                                                        const std::string& title, const Workspace& ws) {
  if (auto entered = detail::enterOperation(detail::op::kHelperGetCell); !entered) return entered.error();
  auto t = target(path, ws, false);
  if (!t) return t.error();
  auto fields = databases_->getFields(t.value().project.workspaceId, t.value().project.id);
  if (!fields) return fields.error();
  for (auto& field : fields.value())
    if (field.props.name == title) return std::optional<Found>(Found{std::move(t).value(), std::move(field)});
  return std::optional<Found>();
}

Status DatabaseApiHelper::write(const std::string& path, const std::string& title, const AttributeType& type,
                                const Workspace& ws, bool autoCreate, bool updateTimeline,
                                const std::function<Status(AttributeField&, AttributeValue&)>& change) {
  if (auto entered = detail::enterOperation(detail::op::kHelperSetCell); !entered) return entered;
  auto t = target(path, ws, true);
  if (!t) return t.error();
  const auto& project = t.value().project;
  const auto& database = *t.value().database;
  auto fields = databases_->getFields(project.workspaceId, project.id);
  if (!fields) return fields.error();
  auto field = std::find_if(fields.value().begin(), fields.value().end(),
                            [&](const AttributeField& f) { return f.props.name == title; });
  AttributeField chosen;
  if (field != fields.value().end()) {
    chosen = *field;
  } else {
    if (!autoCreate) return make_error_code(SyncError::not_found);
    AttributeFieldProps props;
    props.name = title;
    props.type = type;
    auto made = databases_->createField(project.workspaceId, project.id, props);
    if (!made) return made.error();
    chosen = std::move(made).value();
  }
  auto view = databases_->getActiveDatabaseView(database);
  if (!view) return view.error();
  if (auto added = databases_->addFieldToDatabase(view.value(), chosen, std::nullopt); !added) return added;
  auto cell = databases_->identifyCell(t.value().object, database.id, chosen.id);
  if (!cell) return cell.error();
  cell.value().previous = cell.value().value;
  auto tagsBefore = chosen.props.tags ? chosen.props.tags->size() : 0;
  if (auto changed = change(chosen, cell.value().value); !changed) return changed;
  if ((chosen.props.tags ? chosen.props.tags->size() : 0) != tagsBefore)
    if (auto updated = databases_->updateField(chosen); !updated) return updated;
  if (updateTimeline)
    return databases_->updateCellAndTimeline(project, database.location, chosen.props.type.name, cell.value());
  return databases_->updateCell(cell.value());
}

namespace {

// The value's member for a getter: nothing when there is no cell.
template <class T, class Get>
Result<T> readMember(Result<std::optional<AttributeCell>> cell, T fallback, Get get) {
  if (!cell) return cell.error();
  if (!cell.value()) return fallback;
  return get(cell.value()->value);
}

Status requireType(const AttributeField& field, std::initializer_list<AttributeType> accepted) {
  for (const auto& type : accepted)
    if (field.props.type == type) return outcome::success();
  return make_error_code(SyncError::invalid_argument);
}

// Ids of the tags named `names`, adding the missing ones to the field.
std::vector<std::string> tagIds(AttributeField& field, const std::vector<std::string>& names,
                                const std::optional<TagColor>& color) {
  if (!field.props.tags) field.props.tags.emplace();
  auto& tags = *field.props.tags;
  std::vector<std::string> ids;
  for (const auto& name : names) {
    auto found = std::find_if(tags.begin(), tags.end(), [&](const AttributeFieldTag& t) { return t.name == name; });
    if (found == tags.end()) {
      tags.push_back({newTagId(), name, color.value_or(randomTagColor())});
      found = tags.end() - 1;
    }
    if (std::find(ids.begin(), ids.end(), found->id) == ids.end()) ids.push_back(found->id);
  }
  return ids;
}

bool isTagType(const AttributeType& type) {
  return type == AttributeType::singleChoiceTag() || type == AttributeType::multipleChoiceTag();
}

}  // namespace

#define QV_CELL(path, title, ws)                                                                   \
  auto found = find(path, title, ws);                                                              \
  if (!found) return found.error();                                                                \
  Result<std::optional<AttributeCell>> cell = std::optional<AttributeCell>();                      \
  if (found.value() && found.value()->target.database)                                             \
    cell = databases_->getCell(found.value()->target.object, found.value()->target.database->id,   \
                               found.value()->field.id);

Result<std::optional<std::string>> DatabaseApiHelper::getCellText(const std::string& path, const std::string& title,
                                                                  const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<std::optional<std::string>>(std::move(cell), std::nullopt, [](const AttributeValue& v) { return v.text; });
}

Result<std::optional<std::string>> DatabaseApiHelper::getCellLink(const std::string& path, const std::string& title,
                                                                  const Workspace& ws) {
  return getCellText(path, title, ws);
}

Result<bool> DatabaseApiHelper::getCellChecked(const std::string& path, const std::string& title, const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<bool>(std::move(cell), false, [](const AttributeValue& v) { return v.checked.value_or(false); });
}

Result<uint64_t> DatabaseApiHelper::getCellDate(const std::string& path, const std::string& title, const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<uint64_t>(std::move(cell), 0, [](const AttributeValue& v) { return v.date.value_or(0); });
}

Result<int32_t> DatabaseApiHelper::getCellRating(const std::string& path, const std::string& title, const Workspace& ws) {
  QV_CELL(path, title, ws)
  return readMember<int32_t>(std::move(cell), 0, [](const AttributeValue& v) { return v.rating.value_or(0); });
}

Result<std::vector<AttributeFieldTag>> DatabaseApiHelper::getCellTags(const std::string& path, const std::string& title,
                                                                      const Workspace& ws) {
  QV_CELL(path, title, ws)
  std::vector<AttributeFieldTag> none;
  return readMember<std::vector<AttributeFieldTag>>(std::move(cell), none, [&](const AttributeValue& v) {
    std::vector<AttributeFieldTag> out;
    const auto& tags = found.value()->field.props.tags;
    for (const auto& id : v.tags.value_or(std::vector<std::string>{})) {
      if (!tags) break;
      auto tag = std::find_if(tags->begin(), tags->end(), [&](const AttributeFieldTag& t) { return t.id == id; });
      if (tag != tags->end()) out.push_back(*tag);
    }
    return out;
  });
}

#undef QV_CELL

Result<std::optional<AttributeFieldTag>> DatabaseApiHelper::getCellTag(const std::string& path, const std::string& title,
                                                                       const Workspace& ws) {
  auto tags = getCellTags(path, title, ws);
  if (!tags) return tags.error();
  if (tags.value().empty()) return std::optional<AttributeFieldTag>();
  return std::optional(tags.value().front());
}

namespace {

// A setter of one member of the value, for attributes of `type` only.
template <class Set>
std::function<Status(AttributeField&, AttributeValue&)> setting(const AttributeType& type, Set set) {
  return [type, set](AttributeField& f, AttributeValue& v) -> Status {
    if (auto ok = requireType(f, {type}); !ok) return ok;
    set(v);
    return outcome::success();
  };
}

}  // namespace

Status DatabaseApiHelper::setCellText(const std::string& path, const std::string& title, const std::string& text,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  auto type = AttributeType::text();
  return write(path, title, type, ws, autoCreate, updateTimeline, setting(type, [&](AttributeValue& v) { v.text = text; }));
}

Status DatabaseApiHelper::setCellLink(const std::string& path, const std::string& title, const std::string& link,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  auto type = AttributeType::hyperlink();
  return write(path, title, type, ws, autoCreate, updateTimeline, setting(type, [&](AttributeValue& v) { v.text = link; }));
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
  return write(path, title, type, ws, autoCreate, updateTimeline, setting(type, [&](AttributeValue& v) { v.date = seconds; }));
}

Status DatabaseApiHelper::setCellRating(const std::string& path, const std::string& title, int32_t rating,
                                        const Workspace& ws, bool autoCreate, bool updateTimeline) {
  auto type = AttributeType::rating();
  return write(path, title, type, ws, autoCreate, updateTimeline,
               setting(type, [&](AttributeValue& v) { v.rating = rating; }));
}

Status DatabaseApiHelper::writeTags(const std::string& path, const std::string& title,
                                    const std::vector<std::string>& tagNames, const AttributeType& type,
                                    const Workspace& ws, bool autoCreate, const std::optional<TagColor>& color,
                                    bool updateTimeline, bool keepAssigned) {
  if (!isTagType(type)) return make_error_code(SyncError::invalid_argument);
  return write(path, title, type, ws, autoCreate, updateTimeline, [&](AttributeField& f, AttributeValue& v) -> Status {
    if (!isTagType(f.props.type)) return make_error_code(SyncError::invalid_argument);
    auto ids = keepAssigned ? v.tags.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    for (auto& id : tagIds(f, tagNames, color))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    v.tags = std::move(ids);
    return outcome::success();
  });
}

Status DatabaseApiHelper::setCellTags(const std::string& path, const std::string& title,
                                      const std::vector<std::string>& tagNames, const AttributeType& type,
                                      const Workspace& ws, bool autoCreate, bool updateTimeline) {
  return writeTags(path, title, tagNames, type, ws, autoCreate, std::nullopt, updateTimeline, false);
}

Status DatabaseApiHelper::setCellTag(const std::string& path, const std::string& title, const std::string& tagName,
                                     const AttributeType& type, const Workspace& ws, bool autoCreate,
                                     const std::optional<TagColor>& color, bool updateTimeline) {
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
  return write(path, title, type, ws, false, false, [&](AttributeField& f, AttributeValue& v) -> Status {
    if (!isTagType(f.props.type)) return make_error_code(SyncError::invalid_argument);
    if (!v.tags || !f.props.tags) return outcome::success();
    for (const auto& tag : *f.props.tags)
      if (tag.name == tagName) std::erase(*v.tags, tag.id);
    return outcome::success();
  });
}

}  // namespace qvsync
