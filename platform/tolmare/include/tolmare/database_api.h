#pragma once
// DatabaseApi: attribute databases of folders, their views, attribute
// definitions and cells. DatabaseApiHelper: one cell of a file or folder by
// path and attribute title.
//
// A folder has at most one database of each type (files, subfolders) and any
// number of task lists. A definition belongs to a workspace, or to a project
// of it; the definitions a database can show are those of its workspace and
// of its project. Cells are kept per (database, definition, object).

#include "tolmare/api.h"
#include "tolmare/attribute_records.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvsync {

class DatabaseApi {
 public:
  explicit DatabaseApi(std::shared_ptr<Api> api);

  // The database `id` of `workspaceId`. not_found when there is none.
  Result<DatabaseObject> getDatabase(const std::string& id, const std::string& workspaceId);
  // The folder's database of `type` (of files when none is given); nothing
  // when it has none. Task lists are found through TaskApi.
  Result<std::optional<DatabaseObject>> getDatabase(const BaseObject& folder, const std::optional<DatabaseType>& type);
  // A new database of `folder` (a registered folder: not_found otherwise)
  // with an empty active view. A folder's file or folder database exists
  // once: already_exists. `location` is recorded as given, else the
  // folder's path.
  Result<DatabaseObject> createDatabase(const DatabaseType& type, const BaseObject& folder,
                                        const std::optional<std::string>& location, const std::string& name,
                                        bool withView, const std::optional<DatabaseViewType>& viewType);
  // Stores the database's name. not_found when it is gone.
  Status updateDatabase(const DatabaseObject& database);
  Result<std::shared_ptr<DatabaseBaseView>> getActiveDatabaseView(const DatabaseObject& database);

  // Definitions of the workspace and, with a project id, of that project,
  // in the order they were made.
  Result<std::vector<AttributeField>> getFields(const std::string& workspaceId,
                                                const std::optional<std::string>& projectId);
  Result<AttributeField> getField(const std::string& workspaceId, const std::string& id);
  // A new definition. not_found for an unknown workspace or project;
  // invalid_argument for an empty name or type, or tag ids used twice.
  Result<AttributeField> createField(const std::string& workspaceId, const std::optional<std::string>& projectId,
                                     const AttributeFieldProps& props);
  // Replaces the stored definition `field.id` (its workspace and project
  // stay). not_found when there is none.
  Status updateField(const AttributeField& field);
  // The definition `field.id` when the workspace has it, else a new one
  // made from `field` in `field.workspaceId` (and its project).
  Result<AttributeField> copyField(const AttributeField& field);
  // Adds the definition to the view (at `position`, else at the end); a
  // definition already in it stays where it is. `view` is updated.
  Status addFieldToDatabase(std::shared_ptr<DatabaseBaseView>& view, const AttributeField& field,
                            const std::optional<int>& position);

  // The object's cell, made (empty) when it has none.
  Result<AttributeCell> identifyCell(const BaseObject& object, const std::string& databaseId,
                                     const std::string& attributeId);
  Result<std::optional<AttributeCell>> getCell(const BaseObject& object, const std::string& databaseId,
                                               const std::string& attributeId);
  // Stores the cell's value. not_found when the cell is gone.
  Status updateCell(const AttributeCell& cell);
  // Stores the cell's value and records the change in the attribute
  // history of `project` (none outside projects).
  Status updateCellAndTimeline(const std::optional<ProjectObject>& project, const std::string& location,
                               const std::string& attributeType, const AttributeCell& cell);
};

// One cell of a file or folder, by its absolute path and the attribute's
// title. The object is identified (it must exist); its cells live in the
// database of its parent folder, made when a value is written. The
// workspace is the object's project's; a workspace id that names another
// one is invalid_argument. Without `autoCreate` a missing attribute is
// not_found; with it the attribute is made in the workspace. Getters of a
// missing cell or attribute give nothing (false, 0, an empty list).
class DatabaseApiHelper {
 public:
  DatabaseApiHelper(std::shared_ptr<ObjectApi> objects, std::shared_ptr<DatabaseApi> databases,
                    std::shared_ptr<ProjectsApi> projects);

  using Workspace = std::optional<std::string>;

  Result<std::optional<std::string>> getCellText(const std::string& path, const std::string& title,
                                                 const Workspace& ws);
  Status setCellText(const std::string& path, const std::string& title, const std::string& text, const Workspace& ws,
                     bool autoCreate, bool updateTimeline);
  Result<std::optional<std::string>> getCellLink(const std::string& path, const std::string& title,
                                                 const Workspace& ws);
  Status setCellLink(const std::string& path, const std::string& title, const std::string& link, const Workspace& ws,
                     bool autoCreate, bool updateTimeline);
  Result<bool> getCellChecked(const std::string& path, const std::string& title, const Workspace& ws);
  Status setCellChecked(const std::string& path, const std::string& title, bool checked, const Workspace& ws,
                        bool autoCreate, bool updateTimeline);
  Result<uint64_t> getCellDate(const std::string& path, const std::string& title, const Workspace& ws);
  Status setCellDate(const std::string& path, const std::string& title, uint64_t seconds, const Workspace& ws,
                     bool autoCreate, bool updateTimeline);
  Result<int32_t> getCellRating(const std::string& path, const std::string& title, const Workspace& ws);
  Status setCellRating(const std::string& path, const std::string& title, int32_t rating, const Workspace& ws,
                       bool autoCreate, bool updateTimeline);
  Result<std::optional<AttributeFieldTag>> getCellTag(const std::string& path, const std::string& title,
                                                      const Workspace& ws);
  // Tags are found by name in the definition; a missing one is added (with
  // `color`, else a random colour).
  Status setCellTag(const std::string& path, const std::string& title, const std::string& tagName,
                    const AttributeType& type, const Workspace& ws, bool autoCreate,
                    const std::optional<TagColor>& color, bool updateTimeline);
  Status setCellTags(const std::string& path, const std::string& title, const std::vector<std::string>& tagNames,
                     const AttributeType& type, const Workspace& ws, bool autoCreate, bool updateTimeline);
  Result<std::vector<AttributeFieldTag>> getCellTags(const std::string& path, const std::string& title,
                                                     const Workspace& ws);
  Status addCellTags(const std::string& path, const std::string& title, const std::vector<std::string>& tagNames,
                     const AttributeType& type, const Workspace& ws, bool autoCreate, bool updateTimeline);
  Status addCellTag(const std::string& path, const std::string& title, const std::string& tagName,
                    const AttributeType& type, const Workspace& ws, bool autoCreate,
                    const std::optional<TagColor>& color, bool updateTimeline);
  // Takes the tag off the cell; the definition keeps it. not_found when
  // the attribute is missing.
  Status removeCellTag(const std::string& path, const std::string& title, const std::string& tagName,
                       const AttributeType& type, const Workspace& ws);

 private:
  struct Target;
  struct Found;
  Result<Target> target(const std::string& path, const Workspace& ws, bool create);
  Result<std::optional<Found>> find(const std::string& path, const std::string& title, const Workspace& ws);
  Status writeTags(const std::string& path, const std::string& title, const std::vector<std::string>& tagNames,
                   const AttributeType& type, const Workspace& ws, bool autoCreate,
                   const std::optional<TagColor>& color, bool updateTimeline, bool keepAssigned);
  Status write(const std::string& path, const std::string& title, const AttributeType& type, const Workspace& ws,
               bool autoCreate, bool updateTimeline,
               const std::function<Status(AttributeField&, AttributeValue&)>& change);

  std::shared_ptr<ObjectApi> objects_;
  std::shared_ptr<DatabaseApi> databases_;
  std::shared_ptr<ProjectsApi> projects_;
};

// A new tag id: 8 lower-case hexadecimal digits.
std::string newTagId();
// A colour drawn from TagColor::colors().
TagColor randomTagColor();

}  // namespace qvsync
