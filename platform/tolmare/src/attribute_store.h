#pragma once
// Rows of attribute databases, definitions, cells and tasks, shared by
// DatabaseApi, TaskApi and DatabaseApiHelper.

#include "store.h"
#include "tolmare/attribute_records.h"

#include <optional>
#include <string>
#include <vector>

namespace qvsync::detail {

inline constexpr const char* kDatabaseColumns =
    "id, workspace_id, folder_id, project_id, type, name, location, created_at";
DatabaseObject readDatabase(const Statement& st);
Result<DatabaseObject> loadDatabase(Transaction& tx, const std::string& id,
                                    const std::optional<std::string>& workspaceId);

// A new database of the registered folder `folder`, with its active view;
// its project is `projectId` when given, else the folder's.
Result<DatabaseObject> insertDatabase(Transaction& tx, const DatabaseType& type, const BaseObject& folder,
                                      const std::optional<std::string>& location, const std::string& name,
                                      const std::optional<std::string>& projectId,
                                      const std::optional<DatabaseViewType>& viewType);

Result<AttributeField> loadField(Transaction& tx, const std::string& id);
// Definitions of the workspace and, with a project id, of the project.
Result<std::vector<AttributeField>> loadFields(Transaction& tx, const std::string& workspaceId,
                                               const std::optional<std::string>& projectId);
Result<AttributeField> insertField(Transaction& tx, const std::string& workspaceId,
                                   const std::optional<std::string>& projectId, const AttributeFieldProps& props);
Status storeField(Transaction& tx, const AttributeField& field);

// The value held by the columns text, checked, date, rating, tags, users,
// timestamps of a cells row, starting at column `first`.
AttributeValue readValue(const Statement& st, int first);
Result<std::optional<AttributeCell>> loadCell(Transaction& tx, const std::string& objectId,
                                              const std::string& databaseId, const std::string& attributeId);
Result<AttributeCell> ensureCell(Transaction& tx, const BaseObject& object, const std::string& databaseId,
                                 const std::string& attributeId);
Status storeCell(Transaction& tx, const AttributeCell& cell);
Status addToView(Transaction& tx, const std::string& databaseId, const std::string& attributeId,
                 const std::optional<int>& position);
Status recordHistory(Transaction& tx, const std::optional<std::string>& projectId, const std::string& location,
                     const std::string& attributeType, const AttributeCell& cell);

// Copies the cells object `from` has in the file or folder database of its
// folder to object `to`, in the database of the same type of `to`'s folder
// (made when missing), replacing the cells `to` had there.
Status copyCells(Transaction& tx, const std::string& from, const std::string& to);

// After files and folders moved (their registry entries already name their
// new place): each object's cells go to the database of its new folder (of
// the same type, made when missing), the attribute databases of moved
// folders follow them into their new project, and values whose definition
// the new place cannot see are given one that it can (see adoptAttributes).
Status followMovedCells(Transaction& tx, const std::vector<std::string>& objectIds);

// Gives the cells and views of `databaseIds` definitions their database can
// see (of its workspace, and of no project or of its own): a cell or view
// entry whose definition belongs to another project or workspace takes the
// visible definition of the same name and type, its tags matched by name
// (missing ones added), or else a copy of the definition made in the
// database's project.
Status adoptAttributes(Transaction& tx, const std::vector<std::string>& databaseIds);

// A value as JSON text and back (defaults, previous values, history).
std::string valueToJson(const AttributeValue& value);
AttributeValue valueFromJson(const std::string& text);

}  // namespace qvsync::detail
