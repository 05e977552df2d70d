/*
 * Keeps attribute definitions, their tags, the cells holding attribute values, view entries and
 * history in SQLite, and carries cells along when files and folders are copied or moved. Values go
 * through two forms: separate cell columns, read by readValue and written by storeCell, and one
 * JSON text for defaults, previous values and history. A cell must exist before it is stored, so
 * ensureCell comes before storeCell. After a copy or move, cells are first put into the target
 * folder's database and shown in its view, and adoptAttributes then replaces definitions not
 * visible there with counterparts that are. The functions take the caller's transaction and
 * neither commit nor roll back, so a caller that gets an error has to abandon the earlier writes
 * itself.
 */
#include "attribute_store.h"

#include "object_registry.h"
#include "store_records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace qvsync::detail {

using nlohmann::json;

namespace {

// An absent list stays absent and becomes NULL in the column, while an empty list becomes the text
// [], so the two remain distinct in the store.
std::optional<std::string> listJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  return json(*list).dump();
}

// A list as the store writes it (tag and user ids: printable ASCII, no
// escapes), read without the general parser; anything else gives nothing.
std::optional<std::vector<std::string>> plainList(std::string_view text) {
  std::vector<std::string> out;
  // The cursor passes over each accepted character, and a refusal at any point discards what was
  // gathered, so the caller never sees half a list.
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
        // Where char is signed, bytes of multibyte UTF-8 are negative and fail the first
        // comparison; where it is unsigned they fail the second. A backslash is refused because
        // the characters are copied as they stand, without decoding escapes.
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
      // After a comma the loop demands another opening quote, so a trailing comma, as in ["a",],
      // is refused here.
      if (text[i++] != ',') return std::nullopt;
      skipSpace();
    }
  }
  skipSpace();
  // Anything but white space after the closing bracket makes the whole text unacceptable.
  if (i != text.size()) return std::nullopt;
  return out;
}

// Only an absent text gives an absent list. Text that is malformed or not an array gives an empty
// list, and items that are not strings are dropped: ["a",3] fails plainList at the 3, goes through
// the general parser and gives just "a".
std::optional<std::vector<std::string>> listFromJson(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto plain = plainList(*text)) return plain;
  // With exceptions switched off, a syntax error yields a discarded value, for which is_array is
  // false, so it ends as an empty list.
  auto parsed = json::parse(*text, nullptr, false);
  std::vector<std::string> out;
  if (parsed.is_array())
    for (const auto& item : parsed)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The comment member is written even when there is none, as null, which timestampsFromJson reads
// back as absent.
json timestampsJson(const std::vector<AttributeTimestamp>& entries) {
  json out = json::array();
  for (const auto& e : entries) {
    json item = {{"user_id", e.userId}, {"seconds", e.seconds}, {"date", e.date}, {"edited", e.edited}};
    item["comment"] = e.comment ? json(*e.comment) : json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

// A value that is not an array, including the discarded result of a failed parse, gives an empty
// list. Entries that are not objects are skipped, but an object with unusable members is still
// kept, with those members at their defaults.
std::vector<AttributeTimestamp> timestampsFromJson(const json& list) {
  std::vector<AttributeTimestamp> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    // A member of another type reads as absent (json::value would throw).
    AttributeTimestamp e;
    if (auto it = item.find("user_id"); it != item.end() && it->is_string()) e.userId = it->get<std::string>();
    if (auto it = item.find("seconds"); it != item.end() && it->is_number_integer())
      e.seconds = it->get<decltype(e.seconds)>();
    // The parser marks integers without a minus sign as unsigned, so a negative date is left out
    // here instead of wrapping round to a huge one. Seconds, by contrast, accept either sign.
    if (auto it = item.find("date"); it != item.end() && it->is_number_unsigned()) e.date = it->get<uint64_t>();
    if (auto it = item.find("edited"); it != item.end() && it->is_boolean()) e.edited = it->get<bool>();
    if (item.contains("comment") && item["comment"].is_string()) e.comment = item["comment"].get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

// Unsigned seconds are kept in SQLite's signed integers bit for bit.
int64_t dateColumn(uint64_t date) { return static_cast<int64_t>(date); }
// The inverse of dateColumn: 18446744073709551615 is stored as -1 and comes back from here as
// 18446744073709551615.
uint64_t dateFromColumn(int64_t column) { return static_cast<uint64_t>(column); }

// readFields takes these columns by position, 0 to 9, so a change in their order or number has to
// be made there as well.
constexpr const char* kFieldColumns =
    "id, workspace_id, project_id, name, type, rating_max, has_tags, default_value, description, created_at";

// Works in two passes: the rows of st are read to the end first, then each definition that has a
// tag list gets its tags from a query of its own. Rows come out in the order of st, so the
// caller's ORDER BY decides it.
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
    // The has_tags column tells a definition with an empty tag list from one without a list, since
    // neither has rows in attribute_tags. The empty list made here is filled in the second pass.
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

// Replaces the whole tag list: the old rows go first, then the new ones are numbered from 0 in the
// order given. An absent list and an empty one both leave no rows, and the has_tags column written
// by storeField keeps them apart.
Status writeTags(Transaction& tx, const std::string& attributeId,
                 const std::optional<std::vector<AttributeFieldTag>>& tags) {
  Statement clear(tx.db(), "DELETE FROM attribute_tags WHERE attribute_id = ?");
  clear.bind(1, attributeId);
  TOLMARE_RETURN_IF_ERROR(clear.run());
  if (!tags) return outcome::success();
  std::set<std::string> seen;
  int64_t position = 0;
  for (const auto& tag : *tags) {
    // Tag ids must be non-empty and unique within the definition, as cells refer to tags by id.
    // The refusal comes after the old rows were deleted, so the old list survives only if the
    // caller rolls the transaction back.
    if (tag.id.empty() || !seen.insert(tag.id).second) return make_error_code(SyncError::invalid_argument);
    Statement st(tx.db(),
                 "INSERT INTO attribute_tags (attribute_id, position, id, name, color) VALUES (?, ?, ?, ?, ?)");
    st.bind(1, attributeId).bind(2, position++).bind(3, tag.id).bind(4, tag.name).bind(5, tag.color.name);
    TOLMARE_RETURN_IF_ERROR(st.run());
  }
  return outcome::success();
}

// Only an empty name or type is refused here. Both insertField and storeField call it before they
// write.
Status checkProps(const AttributeFieldProps& props) {
  if (props.name.empty() || props.type.name.empty()) return make_error_code(SyncError::invalid_argument);
  return outcome::success();
}

}  // namespace

// Members that are absent are left out, so a value with nothing set becomes {}, while an empty
// text or list is still written.
std::string valueToJson(const AttributeValue& v) {
  json out = json::object();
  if (v.tags) out["tags"] = *v.tags;
  if (v.text) out["text"] = *v.text;
  if (v.checked) out["checked"] = *v.checked;
  if (v.date) out["date"] = *v.date;
  if (v.rating) out["rating"] = *v.rating;
  if (v.users) out["users"] = *v.users;
  if (v.timestamps) out["timestamps"] = timestampsJson(*v.timestamps);
  // Invalid UTF-8 in a text is replaced by the replacement character; with the default handler
  // dump would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads leniently: text that is not a JSON object gives an empty value, and a scalar of the wrong
// type counts as absent. The lists differ: if the key is there but holds something other than an
// array, the result is an empty list, not an absent one.
AttributeValue valueFromJson(const std::string& text) {
  AttributeValue v;
  auto in = json::parse(text, nullptr, false);
  if (!in.is_object()) return v;
  auto strings = [&](const char* key) -> std::optional<std::vector<std::string>> {
    if (!in.contains(key)) return std::nullopt;
    // The member is turned back into text so that the same reader serves this JSON and the list
    // columns of cells.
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

// Reads the row st stands on, so the caller must have stepped to one, and the query must select
// kDatabaseColumns, whose order these positions follow.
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

// Without a workspace id the database is found wherever it is. With one, a database of another
// workspace gives not_found, just as an unknown id does.
Result<DatabaseObject> loadDatabase(Transaction& tx, const std::string& id,
                                    const std::optional<std::string>& workspaceId) {
  Statement st(tx.db(), std::string("SELECT ") + kDatabaseColumns +
                            " FROM databases WHERE id = ?1 AND (?2 IS NULL OR workspace_id = ?2)");
  st.bind(1, id).bindOptional(2, workspaceId);
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  return readDatabase(st);
}

// Looks by id alone, whatever the workspace or project. counterpartOf needs this, as it reads
// definitions that belong to another place.
Result<AttributeField> loadField(Transaction& tx, const std::string& id) {
  Statement st(tx.db(), std::string("SELECT ") + kFieldColumns + " FROM attributes WHERE id = ?");
  st.bind(1, id);
  TOLMARE_ASSIGN_OR_RETURN(auto fields, readFields(tx, st));
  if (fields.empty()) return make_error_code(SyncError::not_found);
  return std::move(fields.front());
}

// Gives the definitions visible in a project: those of the workspace at large and the project's
// own. Without a project id the comparison with NULL is never true, so only the workspace-wide
// ones remain. The rowid order makes the result stable, and counterpartOf takes the first match in
// it.
Result<std::vector<AttributeField>> loadFields(Transaction& tx, const std::string& workspaceId,
                                               const std::optional<std::string>& projectId) {
  Statement st(tx.db(), std::string("SELECT ") + kFieldColumns +
                            " FROM attributes WHERE workspace_id = ?1 AND (project_id IS NULL OR project_id = ?2)"
                            " ORDER BY rowid");
  st.bind(1, workspaceId).bindOptional(2, projectId);
  return readFields(tx, st);
}

// Writes in two steps: a bare row with the identity and creation time, then storeField for the
// rest, so the properties and tags are written by the same code as in an update.
Result<AttributeField> insertField(Transaction& tx, const std::string& workspaceId,
                                   const std::optional<std::string>& projectId, const AttributeFieldProps& props) {
  TOLMARE_RETURN_IF_ERROR(checkProps(props));
  {
    Statement ws(tx.db(), "SELECT 1 FROM workspaces WHERE id = ?");
    ws.bind(1, workspaceId);
    if (int rc = ws.step(); rc != SQLITE_ROW)
      return rc == SQLITE_DONE ? make_error_code(SyncError::not_found) : storeError();
  }
  if (projectId) TOLMARE_RETURN_IF_ERROR(loadProject(tx, *projectId, workspaceId));
  AttributeField field;
  field.id = newId();
  field.workspaceId = workspaceId;
  field.props = props;
  // The projectId argument decides where the definition belongs and overrides a project named in
  // props. This matters to counterpartOf, which passes the props of a definition from another
  // project.
  field.props.projectId = projectId;
  field.createdAt = nowSeconds();
  field.kind = 6;
  // The empty name and type only hold the place until storeField, which updates an existing row
  // and would answer not_found without this insert.
  Statement st(
      tx.db(),
      "INSERT INTO attributes (id, workspace_id, project_id, name, type, created_at) VALUES (?, ?, ?, '', '', ?)");
  st.bind(1, field.id).bind(2, workspaceId).bindOptional(3, projectId).bind(4, field.createdAt);
  TOLMARE_RETURN_IF_ERROR(st.run());
  TOLMARE_RETURN_IF_ERROR(storeField(tx, field));
  return field;
}

// Overwrites the properties as a whole, so an optional one that is absent is cleared in the store.
// The workspace, project and creation time of the row are not touched.
Status storeField(Transaction& tx, const AttributeField& field) {
  TOLMARE_RETURN_IF_ERROR(checkProps(field.props));
  Statement st(tx.db(),
               "UPDATE attributes SET name = ?, type = ?, rating_max = ?, has_tags = ?, default_value = ?, "
               "description = ? WHERE id = ?");
  st.bind(1, field.props.name).bind(2, field.props.type.name);
  if (field.props.ratingMax)
    st.bind(3, int64_t{*field.props.ratingMax});
  else
    st.bindNull(3);
  st.bind(4, int64_t{field.props.tags ? 1 : 0});
  st.bindOptional(5, field.props.defaultValue ? std::optional(valueToJson(*field.props.defaultValue)) : std::nullopt);
  st.bindOptional(6, field.props.description).bind(7, field.id);
  TOLMARE_RETURN_IF_ERROR(st.run());
  // SQLite counts a matched row even if its values stay the same, so zero means there is no such
  // definition. The count has to be read before writeTags, whose own statements would replace it.
  if (sqlite3_changes(tx.db()) == 0) return make_error_code(SyncError::not_found);
  return writeTags(tx, field.id, field.props.tags);
}

// Expects seven columns in a row from first: text, checked, date, rating, tags, users, timestamps.
// loadCell passes 1, so timestamps are at column 7 and the previous value at 8.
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

// A missing cell is not an error: the result is then a success holding an empty optional, and only
// a failing store gives an error.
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

// Returns the existing cell unchanged, or makes one without a value. The checks below run only on
// the way to a new cell.
Result<AttributeCell> ensureCell(Transaction& tx, const BaseObject& object, const std::string& databaseId,
                                 const std::string& attributeId) {
  TOLMARE_ASSIGN_OR_RETURN(auto found, loadCell(tx, object.id, databaseId, attributeId));
  if (found) return std::move(*found);
  if (object.id.empty()) return make_error_code(SyncError::invalid_argument);
  // Both ids must name existing rows, so a wrong one gives not_found here before the insert is
  // tried.
  TOLMARE_RETURN_IF_ERROR(loadDatabase(tx, databaseId, std::nullopt));
  TOLMARE_RETURN_IF_ERROR(loadField(tx, attributeId));
  // The change number is drawn only once a row is about to be written, and it serves as both
  // synced_at and revision through the shared placeholder ?5.
  TOLMARE_ASSIGN_OR_RETURN(auto change, tx.store().nextChange());
  Statement st(tx.db(),
               "INSERT INTO cells (database_id, attribute_id, object_id, object_kind, synced_at, revision) "
               "VALUES (?, ?, ?, ?, ?5, ?5)");
  st.bind(1, databaseId).bind(2, attributeId).bind(3, object.id).bind(4, int64_t{object.kind}).bind(5, change);
  TOLMARE_RETURN_IF_ERROR(st.run());
  AttributeCell cell;
  cell.databaseId = databaseId;
  cell.attributeId = attributeId;
  cell.objectId = object.id;
  cell.objectKind = object.kind;
  return cell;
}

// Writes the complete value and the previous one, so a member absent from the cell becomes NULL.
// The caller therefore starts from a loaded cell if other members are to stay. The object's kind
// is not updated.
Status storeCell(Transaction& tx, const AttributeCell& cell) {
  TOLMARE_ASSIGN_OR_RETURN(auto change, tx.store().nextChange());
  // The plain placeholders take numbers 1 to 8 in order, and ?9 puts the same change number into
  // synced_at and revision.
  Statement st(tx.db(),
               "UPDATE cells SET text = ?, checked = ?, date = ?, rating = ?, tags = ?, users = ?, timestamps = ?, "
               "previous = ?, synced_at = ?9, revision = ?9 WHERE database_id = ?10 AND attribute_id = ?11 "
               "AND object_id = ?12");
  const auto& v = cell.value;
  st.bindOptional(1, v.text);
  if (v.checked)
    st.bind(2, int64_t{*v.checked ? 1 : 0});
  else
    st.bindNull(2);
  if (v.date)
    st.bind(3, dateColumn(*v.date));
  else
    st.bindNull(3);
  if (v.rating)
    st.bind(4, int64_t{*v.rating});
  else
    st.bindNull(4);
  st.bindOptional(5, listJson(v.tags)).bindOptional(6, listJson(v.users));
  st.bindOptional(7, v.timestamps ? std::optional(timestampsJson(*v.timestamps).dump()) : std::nullopt);
  st.bind(8, valueToJson(cell.previous)).bind(9, change);
  st.bind(10, cell.databaseId).bind(11, cell.attributeId).bind(12, cell.objectId);
  TOLMARE_RETURN_IF_ERROR(st.run());
  // Nothing is inserted here: a cell that was not made beforehand gives not_found.
  if (sqlite3_changes(tx.db()) == 0) return make_error_code(SyncError::not_found);
  return outcome::success();
}

// An attribute already in the view keeps its place, and the position asked for is then ignored, so
// repeated calls change nothing.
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
  // Without a position the attribute goes to the end; otherwise the position is brought into
  // range. In a view of 3 entries, 7 becomes 3 and -1 becomes 0.
  int64_t at = position ? std::clamp<int64_t>(*position, 0, size) : size;
  // Makes room before the insert: with entries at 0, 1, 2 and a new one at 1, the last two move to
  // 2 and 3. Run after the insert, this would shift the new entry as well.
  Statement shift(tx.db(), "UPDATE view_fields SET position = position + 1 WHERE database_id = ? AND position >= ?");
  shift.bind(1, databaseId).bind(2, at);
  TOLMARE_RETURN_IF_ERROR(shift.run());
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

namespace {

// The folder's database of `type`, made (named `name`) when it has none.
Result<std::string> folderDatabase(Transaction& tx, const std::string& folderId, const std::string& type,
                                   const std::string& name) {
  // The name serves only when a database has to be made; one that exists is returned under the
  // name it has.
  Statement existing(tx.db(), "SELECT id FROM databases WHERE folder_id = ? AND type = ?");
  existing.bind(1, folderId).bind(2, type);
  int rc = existing.step();
  if (rc == SQLITE_ROW) return existing.text(0);
  if (rc != SQLITE_DONE) return storeError();
  BaseObject folder;
  folder.id = folderId;
  TOLMARE_ASSIGN_OR_RETURN(
      auto made, insertDatabase(tx, DatabaseType{type}, folder, std::nullopt, name, std::nullopt, std::nullopt));
  return made.id;
}

// The registered folder holding the object (its project's root holds none:
// nothing then), with the object's project.
struct ObjectPlace {
  std::string projectId;
  std::optional<std::string> folderId;
};

Result<ObjectPlace> placeOfObject(Transaction& tx, const std::string& objectId) {
  Statement st(tx.db(), "SELECT project_id, path FROM objects WHERE id = ?");
  st.bind(1, objectId);
  int rc = st.step();
  if (rc == SQLITE_DONE) return make_error_code(SyncError::not_found);
  if (rc != SQLITE_ROW) return storeError();
  ObjectPlace place{st.text(0), std::nullopt};
  const std::string path = st.text(1);
  // The path "." stands for the project's root, so folderId stays empty, and both callers leave
  // such an object's cells where they are.
  if (path == ".") return place;
  // The holding folder is the path up to its last slash: "a/b/c.txt" gives "a/b", while "c.txt",
  // having no slash, gives the root ".".
  auto slash = path.rfind('/');
  TOLMARE_ASSIGN_OR_RETURN(place.folderId,
                           registerObject(tx, place.projectId, slash == std::string::npos ? "." : path.substr(0, slash),
                                          ObjectType::Folder));
  return place;
}

// Adds every definition the database's cells use to its view.
Status viewCellAttributes(Transaction& tx, const std::string& databaseId, const std::string& objectId) {
  // Only the cells of the given object are looked at. The ids are collected before the first
  // addToView, so the query is finished when the view is written.
  Statement attributes(tx.db(), "SELECT attribute_id FROM cells WHERE database_id = ? AND object_id = ?");
  attributes.bind(1, databaseId).bind(2, objectId);
  std::vector<std::string> ids;
  int rc;
  while ((rc = attributes.step()) == SQLITE_ROW) ids.push_back(attributes.text(0));
  if (rc != SQLITE_DONE) return storeError();
  for (const auto& id : ids) TOLMARE_RETURN_IF_ERROR(addToView(tx, databaseId, id, std::nullopt));
  return outcome::success();
}

// The file and folder databases holding cells of the object, other than
// `except`.
struct CellDatabase {
  std::string id, type, name;
};
Result<std::vector<CellDatabase>> cellDatabases(Transaction& tx, const std::string& objectId,
                                                const std::optional<std::string>& exceptFolder) {
  // DISTINCT is needed because the join gives one row per cell, and an object may have several
  // cells in a database. Task databases are left out by the type condition. followMovedCells
  // excludes the new folder, so cells already there are not moved onto themselves.
  Statement st(tx.db(),
               "SELECT DISTINCT d.id, d.type, d.name FROM cells AS c JOIN databases AS d ON d.id = c.database_id "
               "WHERE c.object_id = ?1 AND d.type IN ('file', 'folder') AND (?2 IS NULL OR d.folder_id <> ?2) "
               "ORDER BY d.rowid");
  st.bind(1, objectId).bindOptional(2, exceptFolder);
  std::vector<CellDatabase> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.text(1), st.text(2)});
  if (rc != SQLITE_DONE) return storeError();
  return out;
}

// What a definition of another place becomes in one workspace and project:
// the visible definition's id and its tag id for each tag id of the other.
struct Counterpart {
  std::string id;
  // Empty when the tag ids of the cells can stay as they are.
  std::map<std::string, std::string> tagIds;
};

Result<Counterpart> counterpartOf(Transaction& tx, const std::string& attributeId, const std::string& workspaceId,
                                  const std::optional<std::string>& projectId) {
  TOLMARE_ASSIGN_OR_RETURN(auto foreign, loadField(tx, attributeId));
  TOLMARE_ASSIGN_OR_RETURN(auto visible, loadFields(tx, workspaceId, projectId));
  const auto& props = foreign.props;
  // Definitions correspond when name and type are both equal; of several, the first in loadFields'
  // order is taken.
  auto same = std::find_if(visible.begin(), visible.end(), [&](const AttributeField& f) {
    return f.props.name == props.name && f.props.type == props.type;
  });
  if (same == visible.end()) {
    // A copy with the same tags (tag ids belong to their definition).
    TOLMARE_ASSIGN_OR_RETURN(auto made, insertField(tx, workspaceId, projectId, props));
    return Counterpart{made.id, {}};
  }
  Counterpart out{same->id, {}};
  if (!props.tags) return out;
  AttributeField target = *same;
  if (!target.props.tags) target.props.tags.emplace();
  auto& tags = *target.props.tags;
  bool added = false;
  for (const auto& tag : *props.tags) {
    // Tags are matched by name. Those added earlier in this loop count too, so two foreign tags of
    // the same name end up as one.
    auto byName =
        std::find_if(tags.begin(), tags.end(), [&](const AttributeFieldTag& t) { return t.name == tag.name; });
    if (byName == tags.end()) {
      AttributeFieldTag copy = tag;
      // An id may already be taken by a tag of another name. If the target has t1 "Low" and the
      // foreign tag is t1 "High", the copy gets a new id and t1 is mapped to it; keeping t1 twice
      // would be refused by writeTags.
      if (std::any_of(tags.begin(), tags.end(), [&](const AttributeFieldTag& t) { return t.id == tag.id; }))
        copy.id = newId();
      tags.push_back(copy);
      // The push_back may have moved the vector's storage, so the iterator is taken anew.
      byName = std::prev(tags.end());
      added = true;
    }
    out.tagIds[tag.id] = byName->id;
  }
  if (added) TOLMARE_RETURN_IF_ERROR(storeField(tx, target));
  return out;
}

// Moves the database's cells and view entry of `from` to the definition
// `to`, rewriting tag ids by `tagIds`.
Status retargetCells(Transaction& tx, const std::string& databaseId, const std::string& from, const Counterpart& to) {
  // Tag ids are rewritten while the cells still carry the old attribute id. Once they carry the
  // new one, they could not be told from cells that were there before, whose tag ids are already
  // right.
  if (!to.tagIds.empty()) {
    Statement tagged(
        tx.db(), "SELECT object_id, tags FROM cells WHERE database_id = ? AND attribute_id = ? AND tags IS NOT NULL");
    tagged.bind(1, databaseId).bind(2, from);
    std::vector<std::pair<std::string, std::string>> rows;
    int rc;
    while ((rc = tagged.step()) == SQLITE_ROW) rows.emplace_back(tagged.text(0), tagged.text(1));
    if (rc != SQLITE_DONE) return storeError();
    for (const auto& [objectId, text] : rows) {
      // Each id is looked up once in its original form, so a replacement is not mapped a second
      // time. Ids without an entry are kept.
      auto ids = listFromJson(text).value_or(std::vector<std::string>{});
      for (auto& id : ids)
        if (auto mapped = to.tagIds.find(id); mapped != to.tagIds.end()) id = mapped->second;
      Statement update(tx.db(),
                       "UPDATE cells SET tags = ? WHERE database_id = ? AND attribute_id = ? AND object_id = ?");
      update.bind(1, json(ids).dump()).bind(2, databaseId).bind(3, from).bind(4, objectId);
      TOLMARE_RETURN_IF_ERROR(update.run());
    }
  }
  // If an object already has a cell of the target definition in this database and the table's key
  // admits only one, OR REPLACE removes that cell and the moved one takes its place.
  Statement cells(tx.db(), "UPDATE OR REPLACE cells SET attribute_id = ? WHERE database_id = ? AND attribute_id = ?");
  cells.bind(1, to.id).bind(2, databaseId).bind(3, from);
  TOLMARE_RETURN_IF_ERROR(cells.run());
  // The view follows only if it showed the old definition. The new one is then appended, unless it
  // is already shown, and the old entry is removed.
  Statement viewed(tx.db(), "SELECT 1 FROM view_fields WHERE database_id = ? AND attribute_id = ?");
  viewed.bind(1, databaseId).bind(2, from);
  int rc = viewed.step();
  if (rc == SQLITE_DONE) return outcome::success();
  if (rc != SQLITE_ROW) return storeError();
  TOLMARE_RETURN_IF_ERROR(addToView(tx, databaseId, to.id, std::nullopt));
  Statement drop(tx.db(), "DELETE FROM view_fields WHERE database_id = ? AND attribute_id = ?");
  drop.bind(1, databaseId).bind(2, from);
  return drop.run();
}

}  // namespace

// Gives the object to the cells of from, in the databases of the folder that holds to. The target
// must be registered already, as its place is looked up by id.
Status copyCells(Transaction& tx, const std::string& from, const std::string& to) {
  TOLMARE_ASSIGN_OR_RETURN(auto place, placeOfObject(tx, to));
  if (!place.folderId) return outcome::success();  // a project's root has no folder above it in the project
  TOLMARE_ASSIGN_OR_RETURN(auto found, cellDatabases(tx, from, std::nullopt));
  if (found.empty()) return outcome::success();
  // Drawn once, after it is known that there is something to copy, so the copied cells share one
  // change number.
  TOLMARE_ASSIGN_OR_RETURN(auto change, tx.store().nextChange());
  std::vector<std::string> targets;
  for (const auto& source : found) {
    TOLMARE_ASSIGN_OR_RETURN(auto databaseId, folderDatabase(tx, *place.folderId, source.type, source.name));
    // The target's earlier cells in this database are removed first, so none of them lingers for
    // an attribute the source lacks. If both objects share the folder, the source's cells are in
    // the same database but have another object id and stay.
    Statement clear(tx.db(), "DELETE FROM cells WHERE database_id = ? AND object_id = ?");
    clear.bind(1, databaseId).bind(2, to);
    TOLMARE_RETURN_IF_ERROR(clear.run());
    Statement copy(tx.db(),
                   "INSERT INTO cells (database_id, attribute_id, object_id, object_kind, text, checked, date, rating, "
                   "tags, users, timestamps, previous, synced_at, revision) SELECT ?1, attribute_id, ?2, object_kind, "
                   "text, checked, date, rating, tags, users, timestamps, previous, ?3, ?3 FROM cells "
                   "WHERE database_id = ?4 AND object_id = ?5");
    copy.bind(1, databaseId).bind(2, to).bind(3, change).bind(4, source.id).bind(5, from);
    TOLMARE_RETURN_IF_ERROR(copy.run());
    TOLMARE_RETURN_IF_ERROR(viewCellAttributes(tx, databaseId, to));
    targets.push_back(databaseId);
  }
  // The copied cells still name the source's definitions, which may not be visible in the target's
  // project, so this has to follow the copying.
  return adoptAttributes(tx, targets);
}

// Expects the objects to be registered at their new paths already, since their project and folder
// are read from there.
Status followMovedCells(Transaction& tx, const std::vector<std::string>& objectIds) {
  std::set<std::string> touched;
  for (const auto& id : objectIds) {
    TOLMARE_ASSIGN_OR_RETURN(auto place, placeOfObject(tx, id));
    // The databases of a moved folder belong to the folder's project.
    Statement follow(tx.db(),
                     "UPDATE databases SET project_id = ?1, workspace_id = (SELECT workspace_id FROM projects WHERE "
                     "id = ?1) WHERE folder_id = ?2 AND project_id IS NOT ?1 RETURNING id");
    // RETURNING yields just the databases whose project changed. IS NOT, unlike a plain
    // inequality, also catches those without a project.
    follow.bind(1, place.projectId).bind(2, id);
    int rc;
    while ((rc = follow.step()) == SQLITE_ROW) touched.insert(follow.text(0));
    if (rc != SQLITE_DONE) return storeError();
    // Placed after the update above, so that databases belonging to a project's root folder are
    // still brought along.
    if (!place.folderId) continue;
    // The object's own cells: into its new folder's database.
    TOLMARE_ASSIGN_OR_RETURN(auto found, cellDatabases(tx, id, place.folderId));
    for (const auto& source : found) {
      TOLMARE_ASSIGN_OR_RETURN(auto databaseId, folderDatabase(tx, *place.folderId, source.type, source.name));
      // The row itself is moved, so its value and change number stay. Where the new database
      // already holds a cell for the same attribute and object, the moved one replaces it.
      Statement move(tx.db(), "UPDATE OR REPLACE cells SET database_id = ? WHERE database_id = ? AND object_id = ?");
      move.bind(1, databaseId).bind(2, source.id).bind(3, id);
      TOLMARE_RETURN_IF_ERROR(move.run());
      TOLMARE_RETURN_IF_ERROR(viewCellAttributes(tx, databaseId, id));
      // The set keeps a database once, however many of the objects went into it.
      touched.insert(databaseId);
    }
  }
  return adoptAttributes(tx, std::vector<std::string>(touched.begin(), touched.end()));
}

Status adoptAttributes(Transaction& tx, const std::vector<std::string>& databaseIds) {
  // Remembers the counterpart found for a definition in one workspace and project, so further
  // databases of the same place reuse it along with its tag mapping.
  std::map<std::tuple<std::string, std::optional<std::string>, std::string>, Counterpart> made;
  for (const auto& databaseId : databaseIds) {
    // Read at this point because followMovedCells may just have changed the database's workspace
    // and project, and these decide which definitions are foreign.
    TOLMARE_ASSIGN_OR_RETURN(auto database, loadDatabase(tx, databaseId, std::nullopt));
    const auto& d = database;
    // Cells and view are both searched, as a view may show a definition without cells. Foreign are
    // definitions of another workspace and those bound to another project; for a database without
    // a project, that means any definition bound to one. Workspace-wide definitions of the same
    // workspace are kept.
    Statement foreign(tx.db(),
                      "SELECT DISTINCT a.id FROM (SELECT attribute_id FROM cells WHERE database_id = ?1 UNION "
                      "SELECT attribute_id FROM view_fields WHERE database_id = ?1) AS u "
                      "JOIN attributes AS a ON a.id = u.attribute_id "
                      "WHERE a.workspace_id <> ?2 OR (a.project_id IS NOT NULL AND a.project_id IS NOT ?3)");
    foreign.bind(1, databaseId).bind(2, d.workspaceId).bindOptional(3, d.projectId);
    // Collected in full first, because retargetCells changes the very tables this query reads.
    std::vector<std::string> ids;
    int rc;
    while ((rc = foreign.step()) == SQLITE_ROW) ids.push_back(foreign.text(0));
    if (rc != SQLITE_DONE) return storeError();
    for (const auto& id : ids) {
      auto key = std::make_tuple(d.workspaceId, d.projectId, id);
      auto known = made.find(key);
      if (known == made.end()) {
        TOLMARE_ASSIGN_OR_RETURN(auto counterpart, counterpartOf(tx, id, d.workspaceId, d.projectId));
        known = made.emplace(key, std::move(counterpart)).first;
      }
      TOLMARE_RETURN_IF_ERROR(retargetCells(tx, databaseId, id, known->second));
    }
  }
  return outcome::success();
}

}  // namespace qvsync::detail
