/*
 * Serves databases, their fields, views and cells from an SQLite store, and makes ids and colours
 * for new tags. The DatabaseApi methods do their store work through runOperation, which takes an
 * operation name and read or write access and hands a Transaction to a lambda. The lambda runs SQL
 * itself or calls detail functions with the same Transaction, so several steps can share one.
 * SQLITE_DONE on a first step means no row, which is kept apart from a store error. The tag
 * helpers stand apart and share a per-thread random engine.
 */
#include "tolmare/database_api.h"

#include "attribute_store.h"
#include "object_registry.h"
#include "operation_names.h"
#include "store_records.h"

#include <random>

namespace qvsync {

using detail::Access;
using detail::Statement;
using detail::Transaction;

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<TagColor>& TagColor::colors() {
  static const std::vector<TagColor> all = {red(), orange(), yellow(), green(), turk(), blue(), purple(), grey()};
  return all;
}

namespace {

// One generator per thread, seeded once from the system's random source.
std::mt19937& tagEngine() {
  // Drawing a number changes the engine, so each thread owns one and draws need no lock.
  thread_local std::mt19937 engine = [] {
    std::random_device device("/dev/urandom");
    return std::mt19937(device());
  }();
  return engine;
}

}  // namespace

// Draws eight hexadecimal digits one by one, which gives 16^8, about 4.3 billion, possible ids.
// Both bounds of the distribution are inclusive, so 15 picks 'f' and the closing null of kDigits
// at index 16 is out of reach.
std::string newTagId() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  for (int i = 0; i < 8; ++i) id += kDigits[digit(tagEngine())];
  return id;
}

TagColor randomTagColor() {
  const auto& colors = TagColor::colors();
  // The upper bound is inclusive, hence the minus one: eight colours give indexes 0 to 7.
  std::uniform_int_distribution<size_t> index(0, colors.size() - 1);
  return colors[index(tagEngine())];
}

DatabaseApi::DatabaseApi(std::shared_ptr<Api> /*api*/) {}

Result<DatabaseObject> DatabaseApi::getDatabase(const std::string& id, const std::string& workspaceId) {
  return detail::runOperation(detail::op::kGetDatabase, Access::read,
                              [&](Transaction& tx) { return detail::loadDatabase(tx, id, workspaceId); });
}

// Finds a folder's database of one type, taking file when no type is given. A folder without one
// yields an empty optional, not an error.
Result<std::optional<DatabaseObject>> DatabaseApi::getDatabase(const BaseObject& folder,
                                                               const std::optional<DatabaseType>& type) {
  return detail::runOperation(
      detail::op::kGetFolderDatabase, Access::read, [&](Transaction& tx) -> Result<std::optional<DatabaseObject>> {
        // insertDatabase allows several task databases in a folder, so ordering by rowid keeps the
        // choice repeatable: the lowest one wins.
        Statement st(tx.db(), std::string("SELECT ") + detail::kDatabaseColumns +
                                  " FROM databases WHERE folder_id = ? AND type = ? ORDER BY rowid LIMIT 1");
        st.bind(1, folder.id).bind(2, type.value_or(DatabaseType::file()).name);
        int rc = st.step();
        if (rc == SQLITE_DONE) return std::optional<DatabaseObject>();
        if (rc != SQLITE_ROW) return detail::storeError();
        return std::optional(detail::readDatabase(st));
      });
}

namespace detail {

// A new database of a registered folder, with its active view.
Result<DatabaseObject> insertDatabase(Transaction& tx, const DatabaseType& type, const BaseObject& folder,
                                      const std::optional<std::string>& location, const std::string& name,
                                      const std::optional<std::string>& projectId,
                                      const std::optional<DatabaseViewType>& viewType) {
  if (name.empty() || type.name.empty()) return make_error_code(SyncError::invalid_argument);
  // One row gives the folder's workspace, project, project path and own path as columns 0 to 3,
  // which are read by number below. An object without a matching project row ends in not_found.
  Statement known(tx.db(),
                  "SELECT p.workspace_id, o.project_id, p.path, o.path FROM objects AS o "
                  "JOIN projects AS p ON p.id = o.project_id WHERE o.id = ? AND o.kind = 1");
  known.bind(1, folder.id);
  int rc = known.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  DatabaseObject d;
  d.id = newId();
  d.workspaceId = known.text(0);
  d.parentId = folder.id;
  d.projectId = projectId.value_or(known.text(1));
  d.type = type;
  d.name = name;
  // An explicit location wins. Otherwise the folder's stored path is used as it stands when the
  // project has no path, and is resolved against the project path when it has one.
  d.location = location.value_or(known.isNull(2) ? known.text(3) : absoluteIn(known.text(2), known.text(3)).string());
  d.createdAt = nowSeconds();
  d.kind = 3;
  // Except for task databases, a folder gets at most one database of a type. A row found here
  // means already_exists, while a result other than a row or the end is a store error.
  if (type != DatabaseType::task()) {
    Statement dup(tx.db(), "SELECT 1 FROM databases WHERE folder_id = ? AND type = ?");
    dup.bind(1, folder.id).bind(2, type.name);
    if (int r = dup.step(); r != SQLITE_DONE)
      return r == SQLITE_ROW ? make_error_code(SyncError::already_exists) : storeError();
  }
  Statement st(
      tx.db(),
      "INSERT INTO databases (id, workspace_id, folder_id, project_id, type, name, location, view_id, view_type, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The indexes follow the column list of the INSERT, so both have to change together. The view
  // gets its own new id at 8, and its type falls back to table at 9.
  st.bind(1, d.id).bind(2, d.workspaceId).bind(3, d.parentId).bindOptional(4, d.projectId).bind(5, type.name);
  st.bind(6, name).bind(7, d.location).bind(8, newId()).bind(9, viewType.value_or(DatabaseViewType::table()).name);
  st.bind(10, d.createdAt);
  TOLMARE_RETURN_IF_ERROR(st.run());
  return d;
}

}  // namespace detail

Result<DatabaseObject> DatabaseApi::createDatabase(const DatabaseType& type, const BaseObject& folder,
                                                   const std::optional<std::string>& location, const std::string& name,
                                                   bool withView, const std::optional<DatabaseViewType>& viewType) {
  (void)withView;  // every database has its one active view
  return detail::runOperation(detail::op::kCreateDatabase, Access::write, [&](Transaction& tx) {
    // With no project passed, the new database takes the one its folder is registered under.
    return detail::insertDatabase(tx, type, folder, location, name, std::nullopt, viewType);
  });
}

// Only the name is written; differences in other members of the passed object are not stored.
Status DatabaseApi::updateDatabase(const DatabaseObject& database) {
  return detail::runOperation(detail::op::kUpdateDatabase, Access::write, [&](Transaction& tx) -> Status {
    if (database.name.empty()) return make_error_code(SyncError::invalid_argument);
    Statement st(tx.db(), "UPDATE databases SET name = ? WHERE id = ? AND workspace_id = ?");
    st.bind(1, database.name).bind(2, database.id).bind(3, database.workspaceId);
    TOLMARE_RETURN_IF_ERROR(st.run());
    // An UPDATE that matches no row still succeeds in SQLite, so the change count reveals a wrong
    // id or workspace. Setting the same name again counts as a change and is not reported as
    // not_found.
    if (sqlite3_changes(tx.db()) == 0) return make_error_code(SyncError::not_found);
    return outcome::success();
  });
}

// Assembles a new view object from two queries: id and type sit on the database row, while the
// fields are rows of view_fields, taken in position order.
Result<std::shared_ptr<DatabaseBaseView>> DatabaseApi::getActiveDatabaseView(const DatabaseObject& database) {
  return detail::runOperation(
      detail::op::kGetActiveDatabaseView, Access::read,
      [&](Transaction& tx) -> Result<std::shared_ptr<DatabaseBaseView>> {
        Statement st(tx.db(), "SELECT view_id, view_type FROM databases WHERE id = ?");
        st.bind(1, database.id);
        int rc = st.step();
        if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
        if (rc != SQLITE_ROW) return detail::storeError();
        auto view = std::make_shared<DatabaseBaseView>();
        view->id = st.text(0);
        view->databaseId = database.id;
        view->type = DatabaseViewType{st.text(1)};
        Statement fields(tx.db(), "SELECT attribute_id FROM view_fields WHERE database_id = ? ORDER BY position");
        fields.bind(1, database.id);
        while ((rc = fields.step()) == SQLITE_ROW) view->fieldIds.push_back(fields.text(0));
        // The loop also stops on an error; without this test a partly read list would pass as
        // complete.
        if (rc != SQLITE_DONE) return detail::storeError();
        return view;
      });
}

Result<std::vector<AttributeField>> DatabaseApi::getFields(const std::string& workspaceId,
                                                           const std::optional<std::string>& projectId) {
  return detail::runOperation(detail::op::kGetFields, Access::read,
                              [&](Transaction& tx) { return detail::loadFields(tx, workspaceId, projectId); });
}

Result<AttributeField> DatabaseApi::getField(const std::string& workspaceId, const std::string& id) {
  return detail::runOperation(detail::op::kGetField, Access::read, [&](Transaction& tx) -> Result<AttributeField> {
    // The lookup goes by id alone, so the workspace is compared afterwards. A field of another
    // workspace looks the same to the caller as one that does not exist.
    auto field = detail::loadField(tx, id);
    if (field && field.value().workspaceId != workspaceId) return make_error_code(SyncError::not_found);
    return field;
  });
}

Result<AttributeField> DatabaseApi::createField(const std::string& workspaceId,
                                                const std::optional<std::string>& projectId,
                                                const AttributeFieldProps& props) {
  return detail::runOperation(detail::op::kCreateField, Access::write,
                              [&](Transaction& tx) { return detail::insertField(tx, workspaceId, projectId, props); });
}

Status DatabaseApi::updateField(const AttributeField& field) {
  return detail::runOperation(detail::op::kUpdateField, Access::write,
                              [&](Transaction& tx) { return detail::storeField(tx, field); });
}

// Returns the stored field when its id is already known in the same workspace, ignoring the props
// passed in. Otherwise a field is inserted from those props, so callers should go on with the
// returned field rather than their argument.
Result<AttributeField> DatabaseApi::copyField(const AttributeField& field) {
  return detail::runOperation(detail::op::kCopyField, Access::write, [&](Transaction& tx) -> Result<AttributeField> {
    if (auto known = detail::loadField(tx, field.id); known && known.value().workspaceId == field.workspaceId)
      return known;
    return detail::insertField(tx, field.workspaceId, field.props.projectId, field.props);
  });
}

// Adds the field to the view's database and then replaces the caller's fieldIds. The assignment
// happens only when the operation succeeds, so after an error the view keeps its old list.
Status DatabaseApi::addFieldToDatabase(std::shared_ptr<DatabaseBaseView>& view, const AttributeField& field,
                                       const std::optional<int>& position) {
  if (!view) return make_error_code(SyncError::invalid_argument);
  TOLMARE_ASSIGN_OR_RETURN(
      view->fieldIds, detail::runOperation(detail::op::kAddFieldToDatabase, Access::write,
                                           [&](Transaction& tx) -> Result<std::vector<std::string>> {
                                             if (auto r = detail::addToView(tx, view->databaseId, field.id, position);
                                                 !r)
                                               return r.error();
                                             // Reading the list back in the same transaction gives
                                             // the order as stored, with no need to work out the
                                             // effect of position here.
                                             Statement st(tx.db(),
                                                          "SELECT attribute_id FROM view_fields WHERE database_id = ? "
                                                          "ORDER BY position");
                                             st.bind(1, view->databaseId);
                                             std::vector<std::string> ids;
                                             int rc;
                                             while ((rc = st.step()) == SQLITE_ROW) ids.push_back(st.text(0));
                                             if (rc != SQLITE_DONE) return detail::storeError();
                                             return ids;
                                           }));
  return outcome::success();
}

Result<AttributeCell> DatabaseApi::identifyCell(const BaseObject& object, const std::string& databaseId,
                                                const std::string& attributeId) {
  return detail::runOperation(detail::op::kIdentifyCell, Access::write,
                              [&](Transaction& tx) { return detail::ensureCell(tx, object, databaseId, attributeId); });
}

Result<std::optional<AttributeCell>> DatabaseApi::getCell(const BaseObject& object, const std::string& databaseId,
                                                          const std::string& attributeId) {
  return detail::runOperation(detail::op::kGetCell, Access::read, [&](Transaction& tx) {
    return detail::loadCell(tx, object.id, databaseId, attributeId);
  });
}

Status DatabaseApi::updateCell(const AttributeCell& cell) {
  return detail::runOperation(detail::op::kUpdateCell, Access::write,
                              [&](Transaction& tx) { return detail::storeCell(tx, cell); });
}

// Stores the cell and its history entry within one operation. The cell goes first, so a failure
// there returns before an entry is recorded for a change that did not happen.
Status DatabaseApi::updateCellAndTimeline(const std::optional<ProjectObject>& project, const std::string& location,
                                          const std::string& attributeType, const AttributeCell& cell) {
  return detail::runOperation(detail::op::kUpdateCellAndTimeline, Access::write, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(detail::storeCell(tx, cell));
    return detail::recordHistory(tx, project ? std::optional(project->id) : std::nullopt, location, attributeType,
                                 cell);
  });
}

}  // namespace qvsync
