/*
 * Writes what the store knows about a project as JSON text, and builds a new project from such
 * text. Export reads the project, objects, members and channel in one read operation; file
 * contents are not included. Import checks the document's main structure, creates the project
 * through ProjectsApi, then fills it in one write transaction. Creation lies outside that
 * transaction, so a failed fill is followed by deleting the project. Both directions share the
 * format name, the version and the JSON keys, so a key renamed on one side must be renamed on the
 * other.
 */
#include "tolmare/exchange_service.h"

#include "object_registry.h"
#include "operation_names.h"
#include "paths.h"
#include "store.h"
#include "store_records.h"
#include "tolmare/projects_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Statement;
using detail::Transaction;
using json = nlohmann::json;

namespace {

constexpr const char* kFormat = "tolmare-project-export";
// Import compares this for equality, so raising it makes import refuse documents written with the
// earlier number.
constexpr int kVersion = 1;

// A registry path from outside: "." or '/'-separated names that stay in
// the project.
bool isRegistryPath(const std::string& path) {
  if (path == ".") return true;
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t at = path.find('/', start);
    // Cuts out the name between two slashes. "a/b" gives "a", then "b", and passes; "/a", "a//b"
    // and "a/" each give an empty part and fail, so absolute paths are refused too.
    std::string part = path.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (at == std::string::npos) return true;
    start = at + 1;
  }
}

// Declared ahead because exportObjects uses it before its definition.
json orNull(const std::optional<std::string>& text);

json metadataOf(const std::string& text) {
  // With exceptions off, unparsable text gives a discarded value, which is not an object. Damaged
  // or empty metadata thus becomes {} and does not stop the export.
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

Result<json> exportObjects(Transaction& tx, const std::string& projectId, const fs::path& root) {
  json objects = json::array();
  // The IS NOT NULL columns tell an icon row whose path and color are both NULL from having no
  // icon row. Ordering by path puts "a" before "a/b", and import registers objects in that same
  // order.
  Statement st(tx.db(),
               "SELECT o.id, o.path, o.kind, o.metadata, i.object_id IS NOT NULL, i.path, i.color, "
               "v.object_id IS NOT NULL FROM objects o LEFT JOIN folder_icons i ON i.object_id = o.id "
               "LEFT JOIN versioned_folders v ON v.object_id = o.id WHERE o.project_id = ? ORDER BY o.path");
  st.bind(1, projectId);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    std::string relative = st.text(1);
    auto kind = static_cast<ObjectType>(st.integer(2));
    std::error_code ec;
    // Looks at the entry itself without following links. An object that is gone from disk, has
    // changed its kind or is now a symbolic link is left out of the export; an error reading the
    // status has the same effect.
    auto status = fs::symlink_status(detail::absoluteIn(root, relative), ec);
    if (kind == ObjectType::File ? !fs::is_regular_file(status) : !fs::is_directory(status)) continue;
    json object = {{"path", relative},
                   {"kind", static_cast<int>(kind)},
                   {"metadata", metadataOf(st.text(3))},
                   {"versioned", st.integer(7) != 0},
                   {"icon", nullptr},
                   {"comments", json::array()}};
    if (st.integer(4)) object["icon"] = {{"path", orNull(st.optionalText(5))}, {"color", orNull(st.optionalText(6))}};
    // Row order keeps the comments in sequence, and import inserts them in array order.
    Statement comments(tx.db(), "SELECT user_id, text, created_at FROM comments WHERE object_id = ? ORDER BY rowid");
    comments.bind(1, st.text(0));
    int crc;
    while ((crc = comments.step()) == SQLITE_ROW)
      object["comments"].push_back({{"user_id", comments.text(0)},
                                    {"text", orNull(comments.optionalText(1))},
                                    {"created_at", comments.integer(2)}});
    // Leaving the loop with anything but SQLITE_DONE means the read failed, so a partial list is
    // not returned as a complete one.
    if (crc != SQLITE_DONE) return detail::storeError();
    objects.push_back(std::move(object));
  }
  if (rc != SQLITE_DONE) return detail::storeError();
  return objects;
}

json orNull(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::optional<std::string> optionalString(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  return std::nullopt;
}

}  // namespace

ExchangeService::ExchangeService(std::shared_ptr<Api> api) : api_(std::move(api)) {}

// userIds narrows the member list and nothing else: comments keep the ids of their authors whether
// or not those are listed. Without it the members are not filtered; an empty list exports none.
Result<std::string> ExchangeService::exportProject(const ProjectObject& project, const std::string& path,
                                                   const std::optional<std::vector<std::string>>& userIds) {
  TOLMARE_ASSIGN_OR_RETURN(auto root, detail::normalPath(path));
  return detail::runOperation(detail::op::kExportProject, Access::read, [&](Transaction& tx) -> Result<std::string> {
    TOLMARE_ASSIGN_OR_RETURN(auto stored, detail::loadProject(tx, project.id, project.workspaceId));
    const ProjectObject& p = stored;
    // The path must equal the stored one after normalising, so a project without a path, or one
    // recorded elsewhere, is refused before the disk is looked at.
    if (!p.path || *p.path != root.string()) return make_error_code(SyncError::invalid_argument);
    json doc = {{"format", kFormat},      {"version", kVersion},
                {"name", p.name},         {"description", orNull(p.description)},
                {"metadata", p.metadata}, {"members", json::array()},
                {"channel", nullptr}};
    TOLMARE_ASSIGN_OR_RETURN(auto objects, exportObjects(tx, p.id, root));
    doc["objects"] = std::move(objects);

    Statement members(tx.db(), "SELECT user_id, access_level FROM group_members WHERE group_id = ? ORDER BY rowid");
    members.bind(1, p.groupId);
    int rc;
    while ((rc = members.step()) == SQLITE_ROW) {
      std::string user = members.text(0);
      if (userIds && std::find(userIds->begin(), userIds->end(), user) == userIds->end()) continue;
      doc["members"].push_back({{"user_id", user}, {"access_level", members.integer(1)}});
    }
    if (rc != SQLITE_DONE) return detail::storeError();

    Statement channel(tx.db(),
                      "SELECT id, type, name, icon_path, icon_color, has_icon, metadata, features "
                      "FROM timeline_channels WHERE project_id = ?");
    channel.bind(1, p.id);
    // One step is enough because the document has room for a single channel. No row leaves the
    // null set above, which import reads as no channel.
    rc = channel.step();
    if (rc == SQLITE_ROW) {
      doc["channel"] = {{"id", channel.text(0)},
                        {"type", channel.text(1)},
                        {"name", channel.text(2)},
                        {"icon_path", orNull(channel.optionalText(3))},
                        {"icon_color", orNull(channel.optionalText(4))},
                        {"has_icon", channel.integer(5) != 0},
                        {"metadata", metadataOf(channel.text(6))},
                        {"features", metadataOf(channel.text(7))}};
    } else if (rc != SQLITE_DONE) {
      return detail::storeError();
    }
    try {
      return doc.dump(2);
    } catch (const json::type_error&) {
      return make_error_code(SyncError::invalid_argument);  // a stored text that is not UTF-8
    }
  });
}

Status ExchangeService::importProject(const std::string& data, const std::string& path,
                                      const std::string& workspaceId) {
  // Entered before parsing, so a failure here leaves nothing to undo.
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kImportProject));
  json doc = json::parse(data, nullptr, false);
  auto bad = [] { return make_error_code(SyncError::invalid_argument); };
  // The order of the tests matters: value() throws on anything but an object, and a key is looked
  // up with [] after contains() has confirmed it.
  if (!doc.is_object() || doc.value("format", "") != kFormat || doc.value("version", 0) != kVersion ||
      !doc.contains("name") || !doc["name"].is_string() || !doc.contains("objects") || !doc["objects"].is_array())
    return bad();
  for (const auto& object : doc["objects"]) {
    // The kind is later cast to ObjectType, so just 0 and 1 pass. The integer test is needed
    // besides the comparison, because a JSON 1.0 compares equal to 1. One bad object refuses the
    // whole document.
    if (!object.is_object() || !object.contains("path") || !object["path"].is_string() ||
        !isRegistryPath(object["path"].get<std::string>()) || !object.contains("kind") ||
        !object["kind"].is_number_integer() || (object["kind"] != 0 && object["kind"] != 1))
      return bad();
  }
  // Converted before the project is created: a value that is not a string throws here, while there
  // is still nothing to remove.
  std::unordered_map<std::string, std::string> metadata;
  try {
    if (doc.contains("metadata")) metadata = doc["metadata"].get<std::unordered_map<std::string, std::string>>();
  } catch (const json::exception&) {
    return bad();
  }

  ProjectsApi projects(api_);
  // This takes effect before the transaction below begins, so each later failure has to go through
  // the deletion at the end.
  TOLMARE_ASSIGN_OR_RETURN(
      auto created, projects.createProject(Url{path, 1}, doc["name"].get<std::string>(), workspaceId, std::nullopt));
  const ProjectObject& p = created;
  auto filled = detail::inTransaction(Access::write, [&](Transaction& tx) -> Status {
    // at(), get() and value() throw on missing keys or wrong types in the parts not checked above.
    // Catching inside the transaction's function turns that into an error result, which also leads
    // to the deletion.
    try {
      Statement st(tx.db(), "UPDATE projects SET description = ?, metadata = ? WHERE id = ?");
      // A missing description, or one that is not a string, is stored as NULL; missing metadata is
      // stored as {}.
      st.bindOptional(1, optionalString(doc.value("description", json()))).bind(2, json(metadata).dump()).bind(3, p.id);
      TOLMARE_RETURN_IF_ERROR(st.run());
      for (const auto& object : doc["objects"]) {
        std::string relative = object["path"].get<std::string>();
        // Object ids are not in the document. The id returned here ties the metadata, icon and
        // comments below to the object.
        TOLMARE_ASSIGN_OR_RETURN(
            auto id, detail::registerObject(tx, p.id, relative, static_cast<ObjectType>(object["kind"].get<int>())));
        Statement meta(tx.db(), "UPDATE objects SET metadata = ? WHERE id = ?");
        json objectMetadata = object.value("metadata", json::object());
        // Metadata of another type is replaced by {}, as metadataOf does on export.
        meta.bind(1, (objectMetadata.is_object() ? objectMetadata : json::object()).dump()).bind(2, id);
        TOLMARE_RETURN_IF_ERROR(meta.run());
        if (object.value("versioned", false)) {
          Statement v(tx.db(), "INSERT OR IGNORE INTO versioned_folders (object_id) VALUES (?)");
          v.bind(1, id);
          TOLMARE_RETURN_IF_ERROR(v.run());
        }
        // Export writes null for no icon, and null fails the object test. An icon object with null
        // members still makes a row, which keeps the distinction the export query draws.
        if (const auto& icon = object.value("icon", json()); icon.is_object()) {
          Statement i(tx.db(), "INSERT OR REPLACE INTO folder_icons (object_id, path, color) VALUES (?, ?, ?)");
          i.bind(1, id).bindOptional(2, optionalString(icon.value("path", json())));
          i.bindOptional(3, optionalString(icon.value("color", json())));
          TOLMARE_RETURN_IF_ERROR(i.run());
        }
        for (const auto& comment : object.value("comments", json::array())) {
          Statement c(tx.db(),
                      "INSERT INTO comments (id, object_id, user_id, text, created_at) VALUES (?, ?, ?, ?, ?)");
          // Comments get new ids but keep their author's id, which is required: a comment without
          // user_id fails the import. The text may be NULL, and a missing time becomes 0.
          c.bind(1, detail::newId()).bind(2, id).bind(3, comment.at("user_id").get<std::string>());
          c.bindOptional(4, optionalString(comment.value("text", json())));
          c.bind(5, comment.value("created_at", int64_t{0}));
          TOLMARE_RETURN_IF_ERROR(c.run());
        }
      }
      // Members join when they work in the target workspace; others are
      // not invited by an import.
      for (const auto& member : doc.value("members", json::array())) {
        // The numbered parameters are bound by number, not by where they stand in the text. For a
        // user outside the workspace the SELECT yields no row, so nothing is inserted and no error
        // arises. A user already in the group keeps the access level they have.
        Statement m(tx.db(),
                    "INSERT INTO group_members (group_id, user_id, access_level) SELECT ?1, user_id, ?3 "
                    "FROM workspace_members WHERE workspace_id = ?4 AND user_id = ?2 "
                    "ON CONFLICT (group_id, user_id) DO NOTHING");
        m.bind(1, p.groupId).bind(2, member.at("user_id").get<std::string>());
        m.bind(3, member.at("access_level").get<int64_t>()).bind(4, workspaceId);
        TOLMARE_RETURN_IF_ERROR(m.run());
      }
      if (const auto& c = doc.value("channel", json()); c.is_object()) {
        // Unlike comments, the channel keeps the id from the document, and a channel object
        // without one fails the import. Other missing fields become empty text, NULL, false or {}.
        Statement ch(tx.db(),
                     "INSERT INTO timeline_channels (project_id, id, type, name, icon_path, icon_color, "
                     "has_icon, metadata, features) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        ch.bind(1, p.id).bind(2, c.at("id").get<std::string>()).bind(3, c.value("type", ""));
        ch.bind(4, c.value("name", "")).bindOptional(5, optionalString(c.value("icon_path", json())));
        ch.bindOptional(6, optionalString(c.value("icon_color", json())));
        ch.bind(7, int64_t{c.value("has_icon", false) ? 1 : 0});
        ch.bind(8, c.value("metadata", json::object()).dump()).bind(9, c.value("features", json::object()).dump());
        TOLMARE_RETURN_IF_ERROR(ch.run());
      }
    } catch (const json::exception&) {
      return make_error_code(SyncError::invalid_argument);
    }
    return outcome::success();
  });
  // The result of the deletion is dropped so that the caller learns why the fill failed.
  if (!filled) {
    (void)projects.deleteProject(p.id, std::nullopt, p.workspaceId);  // the new project goes again
    return filled.error();
  }
  return outcome::success();
}

}  // namespace qvsync
