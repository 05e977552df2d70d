#include "attribute_store.h"

#include "object_registry.h"
#include "store_records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace qvsync::detail {

using nlohmann::json;

namespace {

std::optional<std::string> listJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  return json(*list).dump();
}

// A list as the store writes it (tag and user ids: printable ASCII, no
// escapes), read without the general parser; anything else gives nothing.
std::optional<std::vector<std::string>> plainList(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  };
  skipSpace();
  if (i == text.size() || text[i++] != '[') return std::nullopt;
  skipSpace();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i == text.size() || text[i++] != '"') return std::nullopt;
      const size_t start = i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] < 0x20 || text[i] > 0x7e || text[i] == '\\') return std::nullopt;
        ++i;
      }
      if (i == text.size()) return std::nullopt;
      out.emplace_back(text.substr(start, i - start));
      ++i;
      skipSpace();
      if (i == text.size()) return std::nullopt;
      if (text[i] == ']') {
        ++i;
        break;
      }
      if (text[i++] != ',') return std::nullopt;
      skipSpace();
    }
  }
  skipSpace();
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> listFromJson(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto plain = plainList(*text)) return plain;
  auto parsed = json::parse(*text, nullptr, false);
  std::vector<std::string> out;
  if (parsed.is_array())
    for (const auto& item : parsed)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

json timestampsJson(const std::vector<AttributeTimestamp>& entries) {
  json out = json::array();
  for (const auto& e : entries) {
    json item = {{"user_id", e.userId}, {"seconds", e.seconds}, {"date", e.date}, {"edited", e.edited}};
    item["comment"] = e.comment ? json(*e.comment) : json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<AttributeTimestamp> timestampsFromJson(const json& list) {
  std::vector<AttributeTimestamp> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    // A member of another type reads as absent (json::value would throw).
    AttributeTimestamp e;
    if (auto it = item.find("user_id"); it != item.end() && it->is_string()) e.userId = it->get<std::string>();
    if (auto it = item.find("seconds"); it != item.end() && it->is_number_integer()) e.seconds = it->get<decltype(e.seconds)>();
    if (auto it = item.find("date"); it != item.end() && it->is_number_unsigned()) e.date = it->get<uint64_t>();
    if (auto it = item.find("edited"); it != item.end() && it->is_boolean()) e.edited = it->get<bool>();
    if (item.contains("comment") && item["comment"].is_string()) e.comment = item["comment"].get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

// Unsigned seconds are kept in SQLite's signed integers bit for bit.
int64_t dateColumn(uint64_t date) { return static_cast<int64_t>(date); }
uint64_t dateFromColumn(int64_t column) { return static_cast<uint64_t>(column); }

constexpr const char* kFieldColumns =
    "id, workspace_id, project_id, name, type, rating_max, has_tags, default_value, description, created_at";

Result<std::vector<AttributeField>> readFields(Transaction& tx, Statement& st) {
  std::vector<AttributeField> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    AttributeField f;
    f.id = st.text(0);
    f.workspaceId = st.text(1);
    f.props.projectId = st.optionalText(2);
    f.props.name = st.text(3);
    f.props.type = AttributeType{st.text(4)};
    if (!st.isNull(5)) f.props.ratingMax = static_cast<int32_t>(st.integer(5));
    if (st.integer(6)) f.props.tags.emplace();
    if (auto d = st.optionalText(7)) f.props.defaultValue = valueFromJson(*d);
    f.props.description = st.optionalText(8);
    f.createdAt = st.integer(9);
    f.kind = 6;
    out.push_back(std::move(f));
  }
  if (rc != SQLITE_DONE) return storeError();
  for (auto& f : out) {
    if (!f.props.tags) continue;
    Statement tags(tx.db(), "SELECT id, name, color FROM attribute_tags WHERE attribute_id = ? ORDER BY position");
    tags.bind(1, f.id);
    while ((rc = tags.step()) == SQLITE_ROW) f.props.tags->push_back({tags.text(0), tags.text(1), {tags.text(2)}});
    if (rc != SQLITE_DONE) return storeError();
  }
  return out;
}

Status writeTags(Transaction& tx, const std::string& attributeId, const std::optional<std::vector<AttributeFieldTag>>& tags) {
  Statement clear(tx.db(), "DELETE FROM attribute_tags WHERE attribute_id = ?");
  clear.bind(1, attributeId);
  if (auto r = clear.run(); !r) return r;
  if (!tags) return outcome::success();
  std::set<std::string> seen;
  int64_t position = 0;
  for (const auto& tag : *tags) {
    if (tag.id.empty() || !seen.insert(tag.id).second) return make_error_code(SyncError::invalid_argument);
    Statement st(tx.db(), "INSERT INTO attribute_tags (attribute_id, position, id, name, color) VALUES (?, ?, ?, ?, ?)");
    st.bind(1, attributeId).bind(2, position++).bind(3, tag.id).bind(4, tag.name).bind(5, tag.color.name);
    if (auto r = st.run(); !r) return r;
  }
  return outcome::success();
}

Status checkProps(const AttributeFieldProps& props) {
  if (props.name.empty() || props.type.name.empty()) return make_error_code(SyncError::invalid_argument);
  return outcome::success();
}

}  // namespace

std::string valueToJson(const AttributeValue& v) {
  json out = json::object();
  if (v.tags) out["tags"] = *v.tags;
  if (v.text) out["text"] = *v.text;
  if (v.checked) out["checked"] = *v.checked;
  if (v.date) out["date"] = *v.date;
  if (v.rating) out["rating"] = *v.rating;
  if (v.users) out["users"] = *v.users;
  if (v.timestamps) out["timestamps"] = timestampsJson(*v.timestamps);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

AttributeValue valueFromJson(const std::string& text) {
  AttributeValue v;
  auto in = json::parse(text, nullptr, false);
  if (!in.is_object()) return v;
  auto strings = [&](const char* key) -> std::optional<std::vector<std::string>> {
    if (!in.contains(key)) return std::nullopt;
    return listFromJson(in[key].dump());
  };
  v.tags = strings("tags");
  v.users = strings("users");
  if (in.contains("text") && in["text"].is_string()) v.text = in["text"].get<std::string>();
  if (in.contains("checked") && in["checked"].is_boolean()) v.checked = in["checked"].get<bool>();
  if (in.contains("date") && in["date"].is_number_unsigned()) v.date = in["date"].get<uint64_t>();
  if (in.contains("rating") && in["rating"].is_number_integer()) v.rating = in["rating"].get<int32_t>();
  if (in.contains("timestamps")) v.timestamps = timestampsFromJson(in["timestamps"]);
  return v;
}

DatabaseObject readDatabase(const Statement& st) {
  DatabaseObject d;
  d.id = st.text(0);
  d.workspaceId = st.text(1);
  d.parentId = st.text(2);
  d.projectId = st.optionalText(3);
  d.type = DatabaseType{st.text(4)};
  d.name = st.text(5);
  d.location = st.text(6);
  d.createdAt = st.integer(7);
  d.kind = 3;
  return d;
}

Result<DatabaseObject> loadDatabase(Transaction& tx, const std::string& id, const std::optional<std::string>& workspaceId) {
  Statement st(tx.db(), std::string("SELECT ") + kDatabaseColumns +
                            " FROM databases WHERE id = ?1 AND (?2 IS NULL OR workspace_id = ?2)");
  st.bind(1, id).bindOptional(2, workspaceId);
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  return readDatabase(st);
}

Result<AttributeField> loadField(Transaction& tx, const std::string& id) {
  Statement st(tx.db(), std::string("SELECT ") + kFieldColumns + " FROM attributes WHERE id = ?");
  st.bind(1, id);
  auto fields = readFields(tx, st);
  if (!fields) return fields.error();
  if (fields.value().empty()) return make_error_code(SyncError::not_found);
  return std::move(fields.value().front());
}

Result<std::vector<AttributeField>> loadFields(Transaction& tx, const std::string& workspaceId,
                                               const std::optional<std::string>& projectId) {
  Statement st(tx.db(), std::string("SELECT ") + kFieldColumns +
                            " FROM attributes WHERE workspace_id = ?1 AND (project_id IS NULL OR project_id = ?2)"
                            " ORDER BY rowid");
  st.bind(1, workspaceId).bindOptional(2, projectId);
  return readFields(tx, st);
}

Result<AttributeField> insertField(Transaction& tx, const std::string& workspaceId,
                                   const std::optional<std::string>& projectId, const AttributeFieldProps& props) {
  if (auto ok = checkProps(props); !ok) return ok.error();
  {
    Statement ws(tx.db(), "SELECT 1 FROM workspaces WHERE id = ?");
    ws.bind(1, workspaceId);
    if (int rc = ws.step(); rc != SQLITE_ROW) return rc == SQLITE_DONE ? make_error_code(SyncError::not_found) : storeError();
  }
  if (projectId)
    if (auto project = loadProject(tx, *projectId, workspaceId); !project) return project.error();
  AttributeField field;
  field.id = newId();
  field.workspaceId = workspaceId;
  field.props = props;
  field.props.projectId = projectId;
  field.createdAt = nowSeconds();
  field.kind = 6;
  Statement st(tx.db(),
               "INSERT INTO attributes (id, workspace_id, project_id, name, type, created_at) VALUES (?, ?, ?, '', '', ?)");
  st.bind(1, field.id).bind(2, workspaceId).bindOptional(3, projectId).bind(4, field.createdAt);
  if (auto r = st.run(); !r) return r.error();
  if (auto r = storeField(tx, field); !r) return r.error();
  return field;
}

Status storeField(Transaction& tx, const AttributeField& field) {
  if (auto ok = checkProps(field.props); !ok) return ok;
  Statement st(tx.db(),
               "UPDATE attributes SET name = ?, type = ?, rating_max = ?, has_tags = ?, default_value = ?, "
               "description = ? WHERE id = ?");
  st.bind(1, field.props.name).bind(2, field.props.type.name);
  if (field.props.ratingMax) st.bind(3, int64_t{*field.props.ratingMax}); else st.bindNull(3);
  st.bind(4, int64_t{field.props.tags ? 1 : 0});
  st.bindOptional(5, field.props.defaultValue ? std::optional(valueToJson(*field.props.defaultValue)) : std::nullopt);
  st.bindOptional(6, field.props.description).bind(7, field.id);
  if (auto r = st.run(); !r) return r;
  if (sqlite3_changes(tx.db()) == 0) return make_error_code(SyncError::not_found);
  return writeTags(tx, field.id, field.props.tags);
}

AttributeValue readValue(const Statement& st, int first) {
  AttributeValue value;
  value.text = st.optionalText(first);
  if (!st.isNull(first + 1)) value.checked = st.integer(first + 1) != 0;
  if (!st.isNull(first + 2)) value.date = dateFromColumn(st.integer(first + 2));
  if (!st.isNull(first + 3)) value.rating = static_cast<int32_t>(st.integer(first + 3));
  value.tags = listFromJson(st.optionalText(first + 4));
  value.users = listFromJson(st.optionalText(first + 5));
  if (auto t = st.optionalText(first + 6)) value.timestamps = timestampsFromJson(json::parse(*t, nullptr, false));
  return value;
}

Result<std::optional<AttributeCell>> loadCell(Transaction& tx, const std::string& objectId,
                                              const std::string& databaseId, const std::string& attributeId) {
  Statement st(tx.db(),
               "SELECT object_kind, text, checked, date, rating, tags, users, timestamps, previous FROM cells "
               "WHERE database_id = ? AND attribute_id = ? AND object_id = ?");
  st.bind(1, databaseId).bind(2, attributeId).bind(3, objectId);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<AttributeCell>();
  if (rc != SQLITE_ROW) return storeError();
  AttributeCell cell;
  cell.databaseId = databaseId;
  cell.attributeId = attributeId;
  cell.objectId = objectId;
  cell.objectKind = static_cast<int32_t>(st.integer(0));
  cell.value = readValue(st, 1);
  if (auto p = st.optionalText(8)) cell.previous = valueFromJson(*p);
  return std::optional<AttributeCell>(std::move(cell));
}

Result<AttributeCell> ensureCell(Transaction& tx, const BaseObject& object, const std::string& databaseId,
                                 const std::string& attributeId) {
  auto found = loadCell(tx, object.id, databaseId, attributeId);
  if (!found) return found.error();
  if (found.value()) return std::move(*found.value());
  if (object.id.empty()) return make_error_code(SyncError::invalid_argument);
  auto database = loadDatabase(tx, databaseId, std::nullopt);
  if (!database) return database.error();
  auto field = loadField(tx, attributeId);
  if (!field) return field.error();
  auto change = tx.store().nextChange();
  if (!change) return change.error();
  Statement st(tx.db(),
               "INSERT INTO cells (database_id, attribute_id, object_id, object_kind, synced_at, revision) "
               "VALUES (?, ?, ?, ?, ?5, ?5)");
  st.bind(1, databaseId).bind(2, attributeId).bind(3, object.id).bind(4, int64_t{object.kind}).bind(5, change.value());
  if (auto r = st.run(); !r) return r.error();
  AttributeCell cell;
  cell.databaseId = databaseId;
  cell.attributeId = attributeId;
  cell.objectId = object.id;
  cell.objectKind = object.kind;
  return cell;
}

Status storeCell(Transaction& tx, const AttributeCell& cell) {
  auto change = tx.store().nextChange();
  if (!change) return change.error();
  Statement st(tx.db(),
               "UPDATE cells SET text = ?, checked = ?, date = ?, rating = ?, tags = ?, users = ?, timestamps = ?, "
               "previous = ?, synced_at = ?9, revision = ?9 WHERE database_id = ?10 AND attribute_id = ?11 "
               "AND object_id = ?12");
  const auto& v = cell.value;
  st.bindOptional(1, v.text);
  if (v.checked) st.bind(2, int64_t{*v.checked ? 1 : 0}); else st.bindNull(2);
  if (v.date) st.bind(3, dateColumn(*v.date)); else st.bindNull(3);
  if (v.rating) st.bind(4, int64_t{*v.rating}); else st.bindNull(4);
  st.bindOptional(5, listJson(v.tags)).bindOptional(6, listJson(v.users));
  st.bindOptional(7, v.timestamps ? std::optional(timestampsJson(*v.timestamps).dump()) : std::nullopt);
  st.bind(8, valueToJson(cell.previous)).bind(9, change.value());
  st.bind(10, cell.databaseId).bind(11, cell.attributeId).bind(12, cell.objectId);
  if (auto r = st.run(); !r) return r;
  if (sqlite3_changes(tx.db()) == 0) return make_error_code(SyncError::not_found);
  return outcome::success();
}

Status addToView(Transaction& tx, const std::string& databaseId, const std::string& attributeId,
                 const std::optional<int>& position) {
  Statement known(tx.db(), "SELECT 1 FROM view_fields WHERE database_id = ? AND attribute_id = ?");
  known.bind(1, databaseId).bind(2, attributeId);
  int rc = known.step();
  if (rc == SQLITE_ROW) return outcome::success();
  if (rc != SQLITE_DONE) return storeError();
  Statement count(tx.db(), "SELECT count(*) FROM view_fields WHERE database_id = ?");
  count.bind(1, databaseId);
  if (count.step() != SQLITE_ROW) return storeError();
  int64_t size = count.integer(0);
  int64_t at = position ? std::clamp<int64_t>(*position, 0, size) : size;
  Statement shift(tx.db(), "UPDATE view_fields SET position = position + 1 WHERE database_id = ? AND position >= ?");
  shift.bind(1, databaseId).bind(2, at);
  if (auto r = shift.run(); !r) return r;
  Statement st(tx.db(), "INSERT INTO view_fields (database_id, attribute_id, position) VALUES (?, ?, ?)");
  st.bind(1, databaseId).bind(2, attributeId).bind(3, at);
  return st.run();
}

Status recordHistory(Transaction& tx, const std::optional<std::string>& projectId, const std::string& location,
                     const std::string& attributeType, const AttributeCell& cell) {
  Statement st(tx.db(),
               "INSERT INTO attribute_history (project_id, database_id, location, attribute_id, attribute_type, "
               "object_id, value, previous, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bindOptional(1, projectId).bind(2, cell.databaseId).bind(3, location).bind(4, cell.attributeId);
  st.bind(5, attributeType).bind(6, cell.objectId).bind(7, valueToJson(cell.value)).bind(8, valueToJson(cell.previous));
  st.bind(9, nowSeconds());
  return st.run();
}

Status copyCells(Transaction& tx, const std::string& from, const std::string& to) {
  Statement target(tx.db(), "SELECT project_id, path FROM objects WHERE id = ?");
  target.bind(1, to);
  int rc = target.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  std::string projectId = target.text(0), path = target.text(1);
  if (path == ".") return outcome::success();  // a project's root has no folder above it in the project
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);

  Statement sources(tx.db(),
                    "SELECT DISTINCT d.id, d.type, d.name FROM cells AS c JOIN databases AS d ON d.id = c.database_id "
                    "WHERE c.object_id = ? AND d.type IN ('file', 'folder') ORDER BY d.rowid");
  sources.bind(1, from);
  struct Source {
    std::string id, type, name;
  };
  std::vector<Source> found;
  while ((rc = sources.step()) == SQLITE_ROW) found.push_back({sources.text(0), sources.text(1), sources.text(2)});
  if (rc != SQLITE_DONE) return storeError();
  if (found.empty()) return outcome::success();
  auto folderId = registerObject(tx, projectId, parent, ObjectType::Folder);
  if (!folderId) return folderId.error();
  auto change = tx.store().nextChange();
  if (!change) return change.error();
  for (const auto& source : found) {
    Statement existing(tx.db(), "SELECT id FROM databases WHERE folder_id = ? AND type = ?");
    existing.bind(1, folderId.value()).bind(2, source.type);
    std::string databaseId;
    if ((rc = existing.step()) == SQLITE_ROW) {
      databaseId = existing.text(0);
    } else if (rc == SQLITE_DONE) {
      BaseObject folder;
      folder.id = folderId.value();
      auto made = insertDatabase(tx, DatabaseType{source.type}, folder, std::nullopt, source.name, std::nullopt, std::nullopt);
      if (!made) return made.error();
      databaseId = made.value().id;
    } else {
      return storeError();
    }
    Statement clear(tx.db(), "DELETE FROM cells WHERE database_id = ? AND object_id = ?");
    clear.bind(1, databaseId).bind(2, to);
    if (auto r = clear.run(); !r) return r;
    Statement copy(tx.db(),
                   "INSERT INTO cells (database_id, attribute_id, object_id, object_kind, text, checked, date, rating, "
                   "tags, users, timestamps, previous, synced_at, revision) SELECT ?1, attribute_id, ?2, object_kind, "
                   "text, checked, date, rating, tags, users, timestamps, previous, ?3, ?3 FROM cells "
                   "WHERE database_id = ?4 AND object_id = ?5");
    copy.bind(1, databaseId).bind(2, to).bind(3, change.value()).bind(4, source.id).bind(5, from);
    if (auto r = copy.run(); !r) return r;
    Statement attributes(tx.db(), "SELECT attribute_id FROM cells WHERE database_id = ? AND object_id = ?");
    attributes.bind(1, databaseId).bind(2, to);
    std::vector<std::string> ids;
    while ((rc = attributes.step()) == SQLITE_ROW) ids.push_back(attributes.text(0));
    if (rc != SQLITE_DONE) return storeError();
    for (const auto& id : ids)
      if (auto r = addToView(tx, databaseId, id, std::nullopt); !r) return r;
  }
  return outcome::success();
}

}  // namespace qvsync::detail
