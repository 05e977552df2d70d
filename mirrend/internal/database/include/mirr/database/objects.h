#pragma once
// Objects kept in the store: the row mapping, the offline marks and the row
// helpers that the write path, the sync and the change fan-out share.

#include "core/objects.pb.h"
#include "mirr/database/conn.h"
#include "mirr/database/rows.h"
#include "mirrend/objects.pb.h"
#include "srvc/base/error.h"
#include "srvc/pb/encoded.h"
#include "srvc/records/uuid.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirr::database {

class Store;

// Bits of local_objects.offline_flags: what the push still has to replay.
inline constexpr int64_t kOfflineObjectCreate = 1;  // not on the backend yet
inline constexpr int64_t kOfflineObjectDelete = 2;  // deleted locally; hidden from search and get
inline constexpr int64_t kOfflineObjectSetResource = 4;
inline constexpr int64_t kOfflineObjectSetAccess = 8;
inline constexpr int64_t kOfflineObjectSetProps = 16;
inline constexpr int64_t kOfflineObjectSetTags = 32;

// An Object as a row: canonical id (it must parse as a UUID), NFC resource,
// tags as a JSON object with sorted keys (then NFC), access rules as a JSON
// array of {"principal","class","level","negate","permissions"} (every
// principal must be a UUID), props through NFC; empty values as NULL. Marks 0.
srvc::base::Result<LocalObject> MapProtoToLocalObject(const core::Object& object);
// A row as an Object; a NULL props column reads as "null".
srvc::base::Result<core::Object> MapLocalObjectToProto(const LocalObject& row);

// An object holding only `id` and `deleted`.
core::Object NewDefaultDeletedObject(const std::string& id);

// The highest synced_at of all object rows, pending ones included; 0 when
// there are none.
srvc::base::Result<int64_t> GetObjectSyncTime(Sql& sql);

// Writes the object whole with `marks`; synced_at is kept only with
// `full_sync` (the sync paths), otherwise stored as 0.
srvc::base::Status SaveLocalObject(Sql& sql, const core::Object& object, int64_t marks, bool full_sync);
// Removes the row of `id` and the documents of that object; answers whether
// a row existed. `id` must be a UUID; the all-zero id removes nothing.
srvc::base::Result<bool> DeleteLocalObject(Sql& sql, const std::string& id);

// In-memory filters of the search.
bool MatchesTags(const google::protobuf::Map<std::string, std::string>& tags,
                 const google::protobuf::Map<std::string, std::string>& filter);
// `props` is the object's props_data; fails when it is not a JSON object
// (null and empty give no keys).
srvc::base::Result<bool> MatchesObjectProps(const std::string& props,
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
srvc::base::Result<std::string> MarshalAccessSparse(const google::protobuf::RepeatedPtrField<core::AccessRule>& rules);
// Either JSON form of access rules read back; "null" gives none.
srvc::base::Status UnmarshalAccessRules(const std::string& text,
                                        google::protobuf::RepeatedPtrField<core::AccessRule>* out);

// The canonical form of an id when it parses as a UUID, else the parser's
// failure.
srvc::base::Result<std::string> CanonicalID(const std::string& id);

// Reads of the objects of one store: what a const store gives
// (Store::objects).
class ReadOnlyObjects {
 public:
  explicit ReadOnlyObjects(const Store& store) : store_(store) {}

  // The objects that match every set filter, in no particular order; rows
  // deleted offline are never found. Kinds (and a single resource that ends
  // in "/%" or holds ":&&:" or ":!:") are LIKE expressions: parts joined by
  // ":&&:", a part starting with ":!:" negated; other resources compare
  // exactly after NFC. Tags, props and access ids are tested in memory.
  srvc::base::Result<std::vector<core::Object>> Search(const mirrend::SearchObjectsRequest::Filters& filters) const;
  // The stored object, or for an id that is absent, deleted offline or not a
  // UUID, an object holding only the asked id and `deleted` (never NOT_FOUND).
  srvc::base::Result<core::Object> Get(const std::string& id) const;

 protected:
  const Store& store_;
};

// The objects of one store, reads and writes: only a mutable store gives
// them, so no copy of a view of a const store can write.
class Objects : public ReadOnlyObjects {
 public:
  explicit Objects(Store& store) : ReadOnlyObjects(store) {}

  // Applies a batch of packed object commands. Online: the backend first,
  // then its answer stored in one local transaction. Offline and on the
  // local-only store: applied here in one transaction (offline with marks for
  // the push), all or nothing; a serializable batch, and offline an exclusive
  // create or a delete that needs the backend, fail with UNKNOWN
  // "err_offline_mode_unsupported". Answers the objects the batch touched.
  srvc::base::Result<std::vector<core::Object>> Update(
      const google::protobuf::RepeatedPtrField<google::protobuf::Any>& commands, bool serializable);
  // One create (respectively delete) per object, as one batch.
  srvc::base::Result<std::vector<core::Object>> Create(const std::vector<core::Object>& objects);
  srvc::base::Result<std::vector<core::Object>> Delete(const std::vector<std::string>& ids);

  // ---- Sync (object_sync.cc). None of these runs on the local-only store,
  // whose data never goes to the backend: FAILED_PRECONDITION.

  // Replays every offline change to the backend, one call per change. Only a
  // failure to list the pending rows fails the push; a change the backend
  // refuses for good is dropped (marks cleared, local value kept), any other
  // failure stays pending for the next push.
  srvc::base::Status Push();
  // Fetches the objects changed since the watermark (incremental) or all of
  // them, and applies them under the conflict rule in one transaction. With
  // `clean`, the rows without pending changes are removed in that same
  // transaction first, once the backend has answered. Answers what arrived,
  // in its encoded form.
  srvc::base::Result<srvc::pb::EncodedList<core::Object>> Pull(bool incremental, bool clean);
  // Applies what the backend lists for `access_id` up to the watermark and
  // the store lacks, and removes what it reports deleted and the store holds.
  srvc::base::Result<std::vector<core::Object>> Rescan(const srvc::records::UUID& access_id);
  // Removes every local object, pending changes included; documents stay.
  srvc::base::Status Drop();
  // The conflict rule for one remote object, inside the caller's transaction
  // on this store: a remote deletion removes the row and its documents
  // whatever it carries; otherwise a row with pending changes (other than
  // its create) or a newer row (higher revision, or equal revision and later
  // synced_at) is kept, and anything else is overwritten with the remote
  // object and its synced_at.
  srvc::base::Status SyncRemote(Sql& tx, const core::Object& object);
};

}  // namespace mirr::database
