/*
 * Maps objects between their protobuf form and the rows of `local_objects`, and reads, searches
 * and changes them on top of that mapping. A message becomes a row in MapProtoToLocalObject, which
 * brings the id into one spelling and the texts into NFC; a row becomes a message again in
 * MapLocalObjectToProto. Search lets SQL narrow the rows and then filters them again in memory,
 * and both reads leave out rows marked as deleted offline. Create and Delete only build commands
 * and pass them to Update, which sends them to the backend in online mode and otherwise applies
 * them to the local store.
 */
#include "mirr/database/objects.h"

#include "mirr/database/database.h"
#include "mirr/database/nfc.h"
#include "mirr/database/remote.h"
#include "mirr/errs/errs.h"
#include "mirr/logging/logging.h"
#include "record_kinds.h"
#include "replay.h"
#include "srvc/pb/any.h"
#include "srvc/pbconv/pbconv.h"
#include "srvc/records/uuid.h"
#include "store_internal.h"

#include <SQLiteCpp/Exception.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string_view>
#include <unordered_set>

namespace mirr::database {
namespace {

using Json = nlohmann::json;

// Used both for text that is not JSON and for JSON of the wrong shape, so the two look alike to a
// caller.
srvc::base::Error UnmarshalError(const char* property) {
  return errs::Internal(std::nullopt, std::string("failed to unmarshal property: '") + property + "'");
}

// Tags are added as they are read, so after a failure the object may hold some of them and has to
// be dropped, as MapLocalObjectToProto does. The text `null` means no tags; an empty text does not
// parse and is an error.
srvc::base::Status UnmarshalTags(const std::string& text, core::Object& object) {
  try {
    Json j = Json::parse(text);
    if (j.is_null()) return srvc::base::Status::Ok();
    if (!j.is_object()) return UnmarshalError("tags");
    auto& tags = *object.mutable_tags();
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) return UnmarshalError("tags");
      tags[k] = v.get<std::string>();
    }
    return srvc::base::Status::Ok();
  } catch (const Json::exception&) {
    return UnmarshalError("tags");
  }
}

// Whether the tags column holds every wanted key with a value equal after
// NFC (`want` is normalised already). Fails like the tags' mapping would.
srvc::base::Result<bool> TagsMatch(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& want) {
  try {
    Json j = Json::parse(text);
    // Right only for a non-empty `want`, which Search makes sure of before it calls: with nothing
    // wanted, a row without tags would still answer false here.
    if (j.is_null()) return false;
    if (!j.is_object()) return UnmarshalError("tags");
    for (const auto& [k, v] : want) {
      auto it = j.find(k);
      // The loop stops at the first wanted key that is missing or differs, so later keys are not
      // type-checked. A row that passes is still checked whole by UnmarshalTags when it is mapped.
      if (it == j.end()) return false;
      if (!it->is_string()) return UnmarshalError("tags");
      if (Nfc(it->get_ref<const std::string&>()) != v) return false;
    }
    return true;
  } catch (const Json::exception&) {
    return UnmarshalError("tags");
  }
}

// Values bound to a statement built per call.
void BindAll(SQLite::Statement& st, const std::vector<std::string>& texts, size_t first = 1) {
  // SQLite counts parameters from 1. Search passes 2 because its first parameter is the flag mask:
  // three texts then take parameters 2, 3 and 4.
  for (size_t i = 0; i < texts.size(); ++i) st.bind(static_cast<int>(first + i), texts[i]);
}

}  // namespace

// Appends to `out` without clearing it, and leaves the rules read so far there on failure. Absent
// fields take their defaults, so this reads both the sparse text of MarshalAccessSparse and the
// full one of MapProtoToLocalObject.
srvc::base::Status UnmarshalAccessRules(const std::string& text,
                                        google::protobuf::RepeatedPtrField<core::AccessRule>* out) {
  try {
    Json j = Json::parse(text);
    if (j.is_null()) return srvc::base::Status::Ok();
    if (!j.is_array()) return UnmarshalError("access");
    for (const auto& r : j) {
      if (!r.is_object()) return UnmarshalError("access");
      auto* rule = out->Add();
      // `value` falls back to the default only for an absent key; a present one of the wrong type,
      // such as "class":"x", throws and ends in the catch below.
      rule->set_principal(r.value("principal", std::string()));
      rule->set_class_(r.value("class", 0u));
      rule->set_level(r.value("level", 0u));
      rule->set_negate(r.value("negate", false));
      rule->set_permissions(r.value("permissions", 0u));
    }
    return srvc::base::Status::Ok();
  } catch (const Json::exception&) {
    return UnmarshalError("access");
  }
}

// Leaves out each field that holds its default, so a rule with principal "p" and level 2 becomes
// {"principal":"p","level":2} and a rule of defaults becomes {}. No rules at all give an empty
// string, not "[]".
srvc::base::Result<std::string> MarshalAccessSparse(const google::protobuf::RepeatedPtrField<core::AccessRule>& rules) {
  if (rules.empty()) return std::string();
  try {
    // The ordered type keeps the order of insertion. The plain one would sort the keys and put
    // "principal" last.
    nlohmann::ordered_json access = nlohmann::ordered_json::array();
    for (const auto& r : rules) {
      nlohmann::ordered_json rule = nlohmann::ordered_json::object();
      if (!r.principal().empty()) rule["principal"] = r.principal();
      if (r.class_() != 0) rule["class"] = r.class_();
      if (r.level() != 0) rule["level"] = r.level();
      if (r.negate()) rule["negate"] = true;
      if (r.permissions() != 0) rule["permissions"] = r.permissions();
      access.push_back(std::move(rule));
    }
    // `dump` throws on text that is not valid UTF-8, which is what the catch is for.
    return access.dump();
  } catch (const Json::exception& e) {
    return errs::Internal(srvc::base::Error(e.what()), "failed to marshal property: 'access'");
  }
}

namespace {

// The digits sit in a buffer inside `text`, so no temporary string is made for each number.
void AppendNumber(std::string& out, unsigned value) {
  fmt::format_int text(value);
  out.append(text.data(), text.size());
}

// Whether `text` is written into JSON as it is and is in NFC already:
// printable ASCII without quote or backslash.
bool PlainText(std::string_view text) {
  // Read as unsigned, the bytes of a multi-byte UTF-8 character are 0x80 and above, so non-ASCII
  // text is turned away here and takes the path through Nfc. An empty text passes.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// The tags as the JSON library writes them (keys in ascending byte order,
// no spaces) when every key and value is plain text; false, with `out`
// untouched, otherwise.
bool PlainTagsJson(const google::protobuf::Map<std::string, std::string>& tags, std::string* out) {
  // Pointers into the map, not copies; they hold because the map does not change while the text is
  // built.
  std::vector<const google::protobuf::MapPair<std::string, std::string>*> entries;
  entries.reserve(tags.size());
  // Two bytes for the braces and six per entry for four quotes, a colon and a comma. {"a":"b"} is
  // 9 bytes and reserves 2 + 1 + 1 + 6 = 10, the spare one being the comma that the first entry
  // does not need.
  size_t size = 2;
  for (const auto& entry : tags) {
    if (!PlainText(entry.first) || !PlainText(entry.second)) return false;
    entries.push_back(&entry);
    size += entry.first.size() + entry.second.size() + 6;
  }
  // A protobuf map has no defined order of iteration. Sorting gives equal tags equal text, and the
  // same text as the sorted map of the JSON library.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string json;
  json.reserve(size);
  json += '{';
  for (const auto* entry : entries) {
    // More than the opening brace means that an entry came before.
    if (json.size() > 1) json += ',';
    json += '"';
    json += entry->first;
    json += "\":\"";
    json += entry->second;
    json += '"';
  }
  json += '}';
  *out = std::move(json);
  return true;
}

}  // namespace

srvc::base::Result<std::string> CanonicalID(const std::string& id) {
  QV_ASSIGN_OR_RETURN(auto parsed, srvc::records::UUID::Parse(id));
  return parsed.String();
}

// The row carries neither the message's `deleted` flag nor any marks; SaveLocalObject sets the
// marks afterwards. Empty tags, access or props leave their column as a new row has it.
srvc::base::Result<LocalObject> MapProtoToLocalObject(const core::Object& object) {
  LocalObject row;
  QV_ASSIGN_OR_RETURN(auto id, CanonicalID(object.id()));
  row.id = std::move(id);
  row.kind = object.kind();
  row.resource = Nfc(object.resource());
  // The emptiness test has to come first, since PlainTagsJson would write "{}" for an empty map.
  // The JSON library is needed only when PlainTagsJson answers false, for text that needs escaping
  // or may need normalising.
  if (!object.tags().empty() && !PlainTagsJson(object.tags(), &row.tags)) {
    try {
      Json tags = Json::object();  // a sorted map: keys in ascending byte order
      for (const auto& [k, v] : object.tags()) tags[k] = v;
      // `dump` leaves non-ASCII characters unescaped, so a single pass over the finished text
      // normalises keys and values together.
      row.tags = Nfc(tags.dump());
    } catch (const Json::exception& e) {
      return errs::Internal(srvc::base::Error(e.what()), "failed to marshal property: 'tags'");
    }
  }
  if (!object.access().empty()) {
    // One rule that does not convert fails the whole mapping, so no row is made with only part of
    // its access list.
    QV_ASSIGN_OR_RETURN(auto rules, srvc::pbconv::ToAccessRules(object.access()));
    // Principals are canonical UUIDs and the rest numbers, so nothing here
    // needs escaping.
    std::string access = "[";
    // Unlike in MarshalAccessSparse, zeros are written too: a rule with only a principal and level
    // 3 ends in "class":0,"level":3,"negate":false,"permissions":0.
    for (const auto& r : rules) {
      if (access.size() > 1) access += ',';
      access += R"({"principal":")";
      access += r.Principal.String();
      access += R"(","class":)";
      AppendNumber(access, r.Class);
      access += R"(,"level":)";
      AppendNumber(access, r.Level);
      access += r.Negate ? R"(,"negate":true,"permissions":)" : R"(,"negate":false,"permissions":)";
      AppendNumber(access, r.Permissions);
      access += '}';
    }
    access += ']';
    row.access = std::move(access);
  }
  // Normalised but not parsed; MatchesObjectProps is where props are read as JSON.
  if (!object.props_data().empty()) row.props = Nfc(object.props_data());
  row.created_at = object.created_at();
  row.synced_at = object.synced_at();
  row.revision = object.revision();
  return row;
}

// Tags and access must hold JSON, `null` included. An empty text fails, so a row fresh from
// MapProtoToLocalObject need not map back. One bad column fails the object, and the row's marks do
// not reach the message.
srvc::base::Result<core::Object> MapLocalObjectToProto(const LocalObject& row) {
  core::Object object;
  QV_ASSIGN_OR_RETURN(auto id, CanonicalID(row.id));
  object.set_id(std::move(id));
  object.set_kind(row.kind);
  object.set_resource(row.resource);
  QV_RETURN_IF_ERROR(UnmarshalTags(row.tags, object));
  QV_RETURN_IF_ERROR(UnmarshalAccessRules(row.access, object.mutable_access()));
  object.set_props_data(row.props);
  object.set_created_at(row.created_at);
  object.set_synced_at(row.synced_at);
  object.set_revision(row.revision);
  return object;
}

// Stands for an object that was not found: Get answers with it, so callers have to look at
// `deleted()` to tell a miss from a hit.
core::Object NewDefaultDeletedObject(const std::string& id) {
  core::Object object;
  object.set_id(id);
  object.set_deleted(true);
  return object;
}

srvc::base::Result<int64_t> GetObjectSyncTime(Sql& sql) {
  return Guard("", [&]() -> srvc::base::Result<int64_t> {
    // An aggregate without GROUP BY yields one row even for an empty table, its value then being
    // NULL. Rows saved with a synced_at of 0 do not raise the maximum.
    auto& q = sql.Prepare("SELECT MAX(synced_at) as max_synced_at FROM local_objects");
    if (!q.executeStep()) return int64_t{0};
    return ReadQueryResult(q).MaxSyncedAt;
  });
}

// Mapping runs outside Guard, so a bad id or rule is reported with its own error and only the
// write gets the save message.
srvc::base::Status SaveLocalObject(Sql& sql, const core::Object& object, int64_t marks, bool full_sync) {
  QV_ASSIGN_OR_RETURN(auto row, MapProtoToLocalObject(object));
  row.offline_flags = marks;
  // Only a full sync may move the time that GetObjectSyncTime reads. An object that arrives with
  // synced_at 50 is stored with 50 under `full_sync` and with 0 otherwise.
  if (!full_sync) row.synced_at = 0;
  return Guard("failed to save local object", [&]() -> srvc::base::Status {
    SaveObject(sql, row);
    return srvc::base::Status::Ok();
  });
}

// Answers whether the object row existed; the zero UUID answers false without touching the
// database. Object and documents go in two statements, which are atomic only within a transaction
// of the caller.
srvc::base::Result<bool> DeleteLocalObject(Sql& sql, const std::string& id) {
  QV_ASSIGN_OR_RETURN(auto parsed, srvc::records::UUID::Parse(id));
  if (parsed.IsZero()) return false;
  const std::string canonical = parsed.String();
  auto existed = Guard("failed to delete local object", [&]() -> srvc::base::Result<bool> {
    auto& q = sql.Prepare("DELETE FROM local_objects WHERE id = ?");
    q.bind(1, canonical);
    q.exec();
    // Read before the next delete runs, whose own count would replace this one.
    return sql.Changes() > 0;
  });
  if (!existed.ok()) return existed;
  // Runs even when there was no object row, so documents left under that id go as well.
  QV_RETURN_IF_ERROR(Guard("failed to delete documents of deleted local object", [&]() -> srvc::base::Status {
    auto& q = sql.Prepare("DELETE FROM local_documents WHERE object_id = ?");
    q.bind(1, canonical);
    q.exec();
    return srvc::base::Status::Ok();
  }));
  return existed;
}

// Each filter entry must be present with an equal value; further tags do not matter and an empty
// filter matches. "%" is no wildcard here, unlike in MatchesObjectProps.
bool MatchesTags(const google::protobuf::Map<std::string, std::string>& tags,
                 const google::protobuf::Map<std::string, std::string>& filter) {
  for (const auto& [key, value] : filter) {
    auto it = tags.find(key);
    if (it == tags.end() || Nfc(it->second) != Nfc(value)) return false;
  }
  return true;
}

// The value "%" asks only that the key is there and not null, whatever its type; other values need
// an equal string, so a filter of "5" does not match the number 5. Empty or `null` props match an
// empty filter only.
srvc::base::Result<bool> MatchesObjectProps(const std::string& props,
                                            const google::protobuf::Map<std::string, std::string>& filter) {
  Json j;
  if (!props.empty()) {
    try {
      j = Json::parse(props);
    } catch (const Json::exception& e) {
      return srvc::base::Error(e.what());
    }
  }
  if (!j.is_null() && !j.is_object()) return srvc::base::Error("props are not a JSON object");
  for (const auto& [key, value] : filter) {
    if (!j.is_object() || !j.contains(key)) return false;
    // `j` is not const, so indexing a missing key would insert it; the `contains` test above
    // prevents that.
    const Json& v = j[key];
    if (value == "%") {
      if (v.is_null()) return false;
      continue;
    }
    if (!v.is_string() || Nfc(v.get<std::string>()) != Nfc(value)) return false;
  }
  return true;
}

// Every id must be the principal of some rule, compared byte for byte. The other fields of the
// rule, `negate` included, play no part.
bool MatchesAccess(const core::Object& object, const google::protobuf::RepeatedPtrField<std::string>& ids) {
  for (const auto& id : ids) {
    bool found = false;
    for (const auto& rule : object.access()) {
      if (rule.principal() == id) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// A wildcard counts only as a closing "/%": "a/%" is a condition, while "a%b" is taken literally
// unless it also holds one of the two separators.
bool ContainsTextCondition(const std::string& text) {
  const bool folder = text.size() >= 2 && text.compare(text.size() - 2, 2, "/%") == 0;
  return folder || text.find(":&&:") != std::string::npos || text.find(":!:") != std::string::npos;
}

// Expressions are joined by OR, the parts of one by AND. "a/%:&&::!:a/b/%" on `resource` gives
// (resource LIKE ? AND resource NOT LIKE ?) with the arguments "a/%" and "a/b/%". `column` goes
// into the SQL as it is, so it must be a name fixed in code. No expressions give empty SQL, which
// callers must not wrap in parentheses.
SqlCondition MakeTextConditions(const std::string& column, const std::vector<std::string>& expressions) {
  static const std::string kAnd = ":&&:";
  static const std::string kNot = ":!:";
  SqlCondition out;
  for (const auto& expression : expressions) {
    std::string parts;
    size_t start = 0;
    for (;;) {
      const size_t end = expression.find(kAnd, start);
      std::string part = expression.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!parts.empty()) parts += " AND ";
      if (part.size() >= kNot.size() && part.compare(0, kNot.size(), kNot) == 0) {
        parts += column + " NOT LIKE ?";
        out.args.push_back(part.substr(kNot.size()));
      } else {
        parts += column + " LIKE ?";
        out.args.push_back(std::move(part));
      }
      // Tested after the part is added, so the text behind the last separator counts too, even
      // when it is empty.
      if (end == std::string::npos) break;
      start = end + kAnd.size();
    }
    if (!out.sql.empty()) out.sql += " OR ";
    out.sql += "(" + parts + ")";
  }
  return out;
}

srvc::base::Result<std::vector<core::Object>> ReadOnlyObjects::Search(
    const mirrend::SearchObjectsRequest::Filters& filters) const {
  // Arguments are bound by position: the mask first, then the texts, then the bounds. A new clause
  // must append its placeholder and its argument at the same point of that order.
  std::string where = "(offline_flags & ?) == 0";
  std::vector<std::string> args;
  if (!filters.kinds().empty()) {
    auto kinds = MakeTextConditions("kind", {filters.kinds().begin(), filters.kinds().end()});
    where += " AND (" + kinds.sql + ")";
    args.insert(args.end(), kinds.args.begin(), kinds.args.end());
  }
  if (!filters.resources().empty()) {
    std::vector<std::string> resources;
    for (const auto& r : filters.resources()) resources.push_back(Nfc(r));
    // Patterns work only for a single resource. With two or more, "a/%" is looked up by IN as
    // literal text.
    if (resources.size() == 1 && ContainsTextCondition(resources[0])) {
      auto cond = MakeTextConditions("resource", resources);
      where += " AND (" + cond.sql + ")";
      args.insert(args.end(), cond.args.begin(), cond.args.end());
    } else {
      where += " AND resource IN (";
      for (size_t i = 0; i < resources.size(); ++i) where += i ? ", ?" : "?";
      where += ")";
      args.insert(args.end(), resources.begin(), resources.end());
    }
  }
  // Stored tags are in NFC, so SQLite can narrow the rows down by each tag
  // first; the test in memory below stays the one that decides. A key with a
  // double quote cannot be named in a JSON path and is left to that test.
  for (const auto& [k, v] : filters.tags()) {
    if (k.find('"') != std::string::npos) continue;
    where += " AND json_extract(tags, ?) = ?";
    // The quotes make the key one name in the path, so the key a.b is not read as b inside a.
    args.push_back("$.\"" + k + "\"");
    args.push_back(Nfc(v));
  }
  // The bounds come last, so they bind after the texts.
  std::vector<int64_t> bounds;
  if (filters.synced_at() != 0) {
    where += " AND synced_at >= ?";
    bounds.push_back(filters.synced_at());
  }
  if (filters.max_synced_at() != 0) {
    where += " AND synced_at <= ?";
    bounds.push_back(filters.max_synced_at());
  }

  // Rows are only copied out while the connection is in use; parsing and filtering wait until Run
  // has returned.
  std::vector<LocalObject> rows;
  QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) {
    return Guard("", [&]() -> srvc::base::Status {
      auto q = sql.Statement("SELECT " + ObjectColumns() + " FROM local_objects WHERE " + where);
      q.bind(1, kOfflineObjectDelete);
      BindAll(q, args, 2);
      // With two texts the mask is parameter 1, the texts are 2 and 3, and the bounds start at 2 +
      // 2 = 4.
      for (size_t i = 0; i < bounds.size(); ++i) q.bind(static_cast<int>(2 + args.size() + i), bounds[i]);
      while (q.executeStep()) rows.push_back(ReadObject(q));
      return srvc::base::Status::Ok();
    });
  }));

  // Tags decide most searches, so they are read first and only the rows
  // they let through are mapped whole. A row that fails to map ends the
  // search, as long as the tag filter has not already left it out.
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [k, v] : filters.tags()) want.emplace_back(k, Nfc(v));
  std::vector<core::Object> out;
  for (const auto& row : rows) {
    if (!want.empty()) {
      QV_ASSIGN_OR_RETURN(auto match, TagsMatch(row.tags, want));
      if (!match) continue;
    }
    QV_ASSIGN_OR_RETURN(auto object, MapLocalObjectToProto(row));
    if (!filters.props().empty()) {
      // Props that are not a JSON object end the search with an error instead of just leaving the
      // row out.
      QV_ASSIGN_OR_RETURN(auto match, MatchesObjectProps(object.props_data(), filters.props()));
      if (!match) continue;
    }
    if (!filters.access_ids().empty() && !MatchesAccess(object, filters.access_ids())) continue;
    out.push_back(std::move(object));
  }
  return out;
}

// A missing row, or one marked as deleted offline, is answered with success and an object marked
// deleted; only a failed read or a row that does not map gives an error.
srvc::base::Result<core::Object> ReadOnlyObjects::Get(const std::string& id) const {
  // Rows hold canonical ids only, so any other spelling of one is looked up
  // in that form; a text that is no UUID finds nothing.
  auto canonical = CanonicalID(id);
  const std::string key = canonical.ok() ? *canonical : id;
  std::optional<LocalObject> row;
  auto read = store_.conn()->Run([&](Sql& sql) {
    auto& q = sql.Prepare("SELECT " + ObjectColumns() +
                          " FROM local_objects WHERE (offline_flags & ?) == 0 AND id = ? LIMIT 1");
    q.bind(1, kOfflineObjectDelete);
    q.bind(2, key);
    if (q.executeStep()) row = ReadObject(q);
    return srvc::base::Status::Ok();
  });
  if (!read.ok() || !row) {
    const srvc::base::Error failure = read.ok() ? RecordNotFound() : read.error();
    logging::Error("Failed to retrieve object from database", {logging::Err(failure), {"id", id}});
    if (!read.ok()) return errs::Internal(failure, "");
    // Carries the id as the caller spelled it, not the canonical form used for the lookup.
    return NewDefaultDeletedObject(id);
  }
  return MapLocalObjectToProto(*row);
}

srvc::base::Result<std::vector<core::Object>> Objects::Update(
    const google::protobuf::RepeatedPtrField<google::protobuf::Any>& commands, bool serializable) {
  const ObjectRecord record{serializable};
  if (store_.mode() == StoreMode::kOnline) {
    // A deleted object is answered as the store held it, marked deleted.
    return UpdateOnline(store_, record, commands, [&](std::vector<core::Object>& objects) {
      for (auto& object : objects) {
        if (!object.deleted()) continue;
        auto local = Get(object.id());
        // When the local read fails, the backend's answer stays as it is.
        if (!local.ok()) continue;
        // Copied first, because the assignment below replaces the whole object and its id with it.
        const std::string id = object.id();
        object = std::move(*local);
        object.set_deleted(true);
        object.set_id(id);
      }
    });
  }

  // Every mode but kOnline gets here, and none of them can give a serializable batch.
  if (serializable) return errs::OfflineModeUnsupported();
  return ApplyLocalBatch(*store_.conn(), record, store_.mode() == StoreMode::kOffline, commands,
                         [&](const std::string& id) { return Get(id); });
}

// All commands are built before Update is called, so one object the builder refuses means that
// nothing is changed. Delete works the same way.
srvc::base::Result<std::vector<core::Object>> Objects::Create(const std::vector<core::Object>& objects) {
  remote::UpdateObjectsBuilder builder;
  for (const auto& object : objects) {
    QV_RETURN_IF_ERROR(builder.Create(object));
  }
  return Update(remote::Commands(builder.Build()), false);
}

srvc::base::Result<std::vector<core::Object>> Objects::Delete(const std::vector<std::string>& ids) {
  remote::UpdateObjectsBuilder builder;
  for (const auto& id : ids) {
    QV_RETURN_IF_ERROR(builder.Delete(id));
  }
  return Update(remote::Commands(builder.Build()), false);
}

}  // namespace mirr::database
