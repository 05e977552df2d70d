#pragma once
// Objects kept in the store: the row mapping, the offline marks and the row
// helpers that the write path, the sync and the change fan-out share.

#include "base/error.h"
#include "core/objects.pb.h"
#include "database/conn.h"
#include "database/rows.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirr::database {

// Bits of local_objects.offline_flags: what the push still has to replay.
inline constexpr int64_t kOfflineObjectCreate = 1;       // not on the backend yet
inline constexpr int64_t kOfflineObjectDelete = 2;       // deleted locally; hidden from search and get
inline constexpr int64_t kOfflineObjectSetResource = 4;
inline constexpr int64_t kOfflineObjectSetAccess = 8;
inline constexpr int64_t kOfflineObjectSetProps = 16;
inline constexpr int64_t kOfflineObjectSetTags = 32;

// An Object as a row: canonical id (it must parse as a UUID), NFC resource,
// tags as a JSON object with sorted keys (then NFC), access rules as a JSON
// array of {"principal","class","level","negate","permissions"} (every
// principal must be a UUID), props through NFC; empty values as NULL. Marks 0.
qv::Result<LocalObject> MapProtoToLocalObject(const core::Object& object);
// A row as an Object; a NULL props column reads as "null".
qv::Result<core::Object> MapLocalObjectToProto(const LocalObject& row);

// An object holding only `id` and `deleted`.
core::Object NewDefaultDeletedObject(const std::string& id);

// The highest synced_at of all object rows, pending ones included; 0 when
// there are none.
qv::Result<int64_t> GetObjectSyncTime(Sql& sql);

// The row of `id` whatever its marks, with its marks; NOT_FOUND with an
// empty message when absent.
qv::Result<std::pair<core::Object, int64_t>> LoadLocalObject(Sql& sql, const std::string& id);
// Writes the object whole with `marks`; synced_at is kept only with
// `full_sync` (the sync paths), otherwise stored as 0.
qv::Status SaveLocalObject(Sql& sql, const core::Object& object, int64_t marks, bool full_sync);
// Removes the row of `id` and the documents of that object; answers whether
// a row existed. `id` must be a UUID; the all-zero id removes nothing.
qv::Result<bool> DeleteLocalObject(Sql& sql, const std::string& id);
// The marks of a pending row of the answered object that an online answer
// does not supersede (never the create mark); the local values of those
// fields are laid over `answered`.
qv::Result<int64_t> KeepPendingOfflineObjectChanges(Sql& sql, core::Object& answered, int64_t superseded);
// Copies into `answered` the fields of `local` whose marks are in `marks`.
void KeepPendingObjectFields(core::Object& answered, const core::Object& local, int64_t marks);
// Canonical object id -> the field marks that the set commands of a batch
// replace.
std::map<std::string, int64_t> SupersededOfflineObjectFlags(
    const google::protobuf::RepeatedPtrField<google::protobuf::Any>& commands);

// In-memory filters of the search.
bool MatchesTags(const google::protobuf::Map<std::string, std::string>& tags,
                 const google::protobuf::Map<std::string, std::string>& filter);
// `props` is the object's props_data; fails when it is not a JSON object
// (null and empty give no keys).
qv::Result<bool> MatchesObjectProps(const std::string& props,
                                    const google::protobuf::Map<std::string, std::string>& filter);
bool MatchesAccess(const core::Object& object, const google::protobuf::RepeatedPtrField<std::string>& ids);

// A WHERE fragment and the values it binds, in order.
struct SqlCondition {
  std::string sql;
  std::vector<std::string> args;
};
// The filter expressions over `column` (a fixed identifier of ours): any
// expression holds; within one, every ":&&:" part holds; a part starting
// with ":!:" is NOT LIKE its rest, any other part LIKE itself.
SqlCondition MakeTextConditions(const std::string& column, const std::vector<std::string>& expressions);
// True when the text ends in "/%" or holds ":&&:" or ":!:".
bool ContainsTextCondition(const std::string& text);

// Access rules in the sparse JSON form of documents and events: keys whose
// value is empty, zero or false are left out; no rules give "".
qv::Result<std::string> MarshalAccessSparse(const google::protobuf::RepeatedPtrField<core::AccessRule>& rules);
// Either JSON form of access rules read back; "null" gives none.
qv::Status UnmarshalAccessRules(const std::string& text, google::protobuf::RepeatedPtrField<core::AccessRule>* out);

// The canonical form of an id when it parses as a UUID, else the parser's
// failure.
qv::Result<std::string> CanonicalID(const std::string& id);

}  // namespace mirr::database
