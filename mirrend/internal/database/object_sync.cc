#include "mirr/database/database.h"
#include "mirr/database/objects.h"
#include "mirr/database/remote.h"
#include "mirr/database/sync.h"
#include "mirr/errs/errs.h"
#include "mirr/logging/logging.h"
#include "record_kinds.h"
#include "replay.h"
#include "srvc/records/uuid.h"
#include "store_internal.h"

#include <SQLiteCpp/Exception.h>

#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mirr::database {
namespace {

// Texts of failures made by the daemon's own transports rather than answered
// by the backend. The last one is the wording of the gRPC runtime this
// daemon is built on for a reply that came with an HTTP status instead of a
// gRPC one (a proxy's error page, say), beside the wording other runtimes use.
constexpr std::array<std::string_view, 8> kNonBackendPushErrors = {
    "unknown route:",
    "invalid base URL:",
    "failed to marshal request",
    "is not a valid protobuf message",
    "failed to create request:",
    "failed to parse api version header",
    "unexpected HTTP status code received from server",
    "Received http2 header with status:",
};

// The conflict rule over a stored row (local_objects) and a remote one
// (excluded) in SQL, for the upsert of the common case: the stored row
// gives way unless it has pending changes other than its create, or is
// newer. A NULL reads as 0, as it does for the rule in code.
const std::string& RemoteWinsSql() {
  static const std::string s = fmt::format(
      "(coalesce(local_objects.offline_flags, 0) & ~{}) = 0 AND NOT ("
      "coalesce(local_objects.revision, 0) > excluded.revision OR "
      "(coalesce(local_objects.revision, 0) = excluded.revision AND "
      "coalesce(local_objects.synced_at, 0) > excluded.synced_at))",
      kOfflineObjectCreate);
  return s;
}

// Applies remote objects under the conflict rule inside one transaction of
// the store, the statement of the common case prepared once.
class RemoteApplier {
 public:
  RemoteApplier(const Store& store, Sql& tx);
  srvc::base::Status Apply(const core::Object& object);

 private:
  srvc::base::Result<std::optional<LocalState>> Look(const std::string& id);
  // Whether the stored row stays; logs why it does.
  bool Kept(const LocalState& row, const core::Object& object) const;
  srvc::base::Status Write(const core::Object& object, const LocalObject& row);
  // The fields of the rule's records, made for each record (most objects
  // get one) and handed over whole.
  std::vector<logging::Field> Fields(const core::Object& object) const {
    return {{"obj", object.id()}, {"workspace", store_.workspace_id()}, {"syncedAt", object.synced_at()}};
  }
  // A debug record of the rule about `object`, built only when written.
  void Note(const char* message, const core::Object& object) const {
    if (logging::Enabled(logging::Level::kDebug)) logging::Log(logging::Level::kDebug, message, Fields(object));
  }

  const Store& store_;
  Sql& tx_;
  SQLite::Statement* upsert_ = nullptr;
};

}  // namespace

RemoteApplier::RemoteApplier(const Store& store, Sql& tx) : store_(store), tx_(tx) {}

srvc::base::Result<std::optional<LocalState>> RemoteApplier::Look(const std::string& id) {
  return ReadLocalState(tx_, PushTable::kObjects, id, "failed to check local object for offline changes");
}

srvc::base::Status RemoteApplier::Apply(const core::Object& object) {
  if (!object.deleted()) {
    // An object that does not map fails only where the rule would write it.
    auto row = MapProtoToLocalObject(object);
    if (row.ok()) return Write(object, *row);
  }

  QV_ASSIGN_OR_RETURN(auto id, CanonicalID(object.id()));
  QV_ASSIGN_OR_RETURN(auto local, Look(id));

  if (object.deleted()) {
    if (local.has_value() && local->marks != 0) {
      std::vector<logging::Field> warn = Fields(object);
      warn.push_back({"flags", local->marks});
      logging::Log(logging::Level::kWarn, "SyncRemoteObject: remote delete drops pending offline changes", warn);
    }
    QV_ASSIGN_OR_RETURN(auto existed, DeleteLocalObject(tx_, id));
    Note(existed ? "SyncRemoteObject: deleted" : "SyncRemoteObject: already deleted", object);
    return srvc::base::Status::Ok();
  }
  if (local.has_value() && Kept(*local, object)) return srvc::base::Status::Ok();
  Note("SyncRemoteObject: updated", object);
  return SaveLocalObject(tx_, object, 0, true);
}

bool RemoteApplier::Kept(const LocalState& row, const core::Object& object) const {
  switch (KeptLocal(row, kOfflineObjectCreate, object.revision(), object.synced_at())) {
    case LocalKept::kPendingChanges:
      Note("SyncRemoteObject: skipped, offline changes pending", object);
      return true;
    case LocalKept::kNewer:
      Note("SyncRemoteObject: skipped, local object is newer", object);
      return true;
    case LocalKept::kRemoteWins:
      break;
  }
  return false;
}

srvc::base::Status RemoteApplier::Write(const core::Object& object, const LocalObject& row) {
  // One statement writes the row unless the rule keeps the stored one; only
  // a kept row is looked at again, to log why.
  QV_ASSIGN_OR_RETURN(auto written, Guard("failed to save local object", [&]() -> srvc::base::Result<bool> {
                        if (upsert_ == nullptr) {
                          static const std::string kUpsert = ObjectUpsert(RemoteWinsSql());
                          upsert_ = &tx_.Prepare(kUpsert);
                        } else {
                          upsert_->reset();
                        }
                        BindObject(*upsert_, row);
                        upsert_->exec();
                        return tx_.Changes() > 0;
                      }));
  if (written) {
    Note("SyncRemoteObject: updated", object);
    return srvc::base::Status::Ok();
  }
  QV_ASSIGN_OR_RETURN(auto local, Look(row.id));
  if (local.has_value()) (void)Kept(*local, object);
  return srvc::base::Status::Ok();
}

bool IsPermanentPushError(const srvc::base::Error& failure) {
  if (errs::IsTokenNotSet(failure)) return false;
  if (!failure.HasCode()) return false;
  switch (failure.Code()) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::FAILED_PRECONDITION:
      break;
    default:
      return false;
  }
  const std::string message = failure.ToStatus().error_message();
  if (message.find("limit exceeded") != std::string::npos) return false;
  if (message.rfind(errs::kBackendPrefix, 0) == 0) return failure.Code() == grpc::StatusCode::PERMISSION_DENIED;
  for (auto fragment : kNonBackendPushErrors) {
    if (message.find(fragment) != std::string::npos) return false;
  }
  return true;
}

void HandleOfflinePushError(Conn& conn, PushTable table, const srvc::base::Error& failure, const std::string& id) {
  if (!IsPermanentPushError(failure)) {
    logging::Error(fmt::format("{}: offline sync failed", id), {logging::Err(failure)});
    return;
  }
  auto canonical = CanonicalID(id);
  const std::string key = canonical.ok() ? *canonical : id;
  logging::Warn("offline change rejected by the server, dropping it",
                {logging::Err(failure), {"id", key}, {"code", srvc::base::CodeName(failure.Code())}});
  auto st = conn.Run([&](Sql& sql) { return ClearMarks(sql, table, key, ""); });
  if (!st.ok()) logging::Error(fmt::format("{}: failed to drop offline changes", id), {logging::Err(st.error())});
}

srvc::base::Status Objects::Push() {
  static constexpr PushTexts kTexts{"PushOfflineObjects: started",
                                    "offline changed object count: ", "PushOfflineObjects: done"};
  QV_RETURN_IF_ERROR(ForgetSettledCreates(*store_.conn(), PushTable::kObjects, kOfflineObjectCreate));
  return PushPending<ObjectRecord>(store_, kTexts, [&](const LocalObject& row) {
    logging::Debugf("{}: changed, flags: {}", row.id, row.offline_flags);
    return ReplayRow<ObjectRecord>(store_, row);
  });
}

srvc::base::Result<srvc::pb::EncodedList<core::Object>> Objects::Pull(bool incremental, bool clean) {
  if (store_.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  QV_ASSIGN_OR_RETURN(auto sync, HoldAlone(store_.locks().sync, store_.caller()));
  logging::Debug("PullRemoteObjects: started", {{"inremental", incremental}, {"clean", clean}});

  // A clean pull removes the synced rows only once the backend has answered
  // (below), so its watermark is the one those rows leave behind: that of the
  // pending rows.
  int64_t mark = 0;
  if (incremental) {
    QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) -> srvc::base::Status {
      if (!clean) {
        QV_ASSIGN_OR_RETURN(auto w, GetObjectSyncTime(sql));
        mark = w;
        return srvc::base::Status::Ok();
      }
      return PendingSyncTime(sql, PushTable::kObjects, std::nullopt, &mark);
    }));
  }
  logging::Debugf("PullRemoteObjects: syncing at {}", mark);

  const PullWindow window(store_);
  core::SearchStreamObjectsRequest request;
  request.set_workspace_id(store_.workspace_id());
  request.set_sync_at(mark);
  // What arrived stays encoded until the apply decodes each object in turn:
  // decoded, a large pull would take several times the memory.
  QV_ASSIGN_OR_RETURN(auto received, remote::SearchEncodedObjects(store_.caller(), store_.session(), request));
  logging::Debugf("PullRemoteObjects: changed object count: {}", received.size());

  QV_RETURN_IF_ERROR(store_.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
    // Online writes answered since the search began hold newer values than
    // its copies: their rows stay, and the conflict rule decides.
    const auto written = window.Written(PushTable::kObjects);
    if (clean) {
      QV_RETURN_IF_ERROR(DeleteSyncedRows(sql, "DELETE FROM local_objects WHERE offline_flags = 0",
                                          "failed to delete synced local objects", {}, written));
    }
    RemoteApplier applier(store_, sql);
    // The store failing ends the pull with nothing of it kept; only an
    // object that cannot be stored as a row is left out.
    return ApplyEach(
        received,
        [&](const core::Object& object) -> srvc::base::Status {
          QV_ASSIGN_OR_RETURN(auto removed, RemovedDuringPull(sql, PushTable::kObjects, written, object.id()));
          if (removed) return srvc::base::Status::Ok();
          return applier.Apply(object);
        },
        [](const core::Object& object) { return fmt::format("PullRemoteObjects: sync failed for {}", object.id()); });
  }));
  logging::Debug("PullRemoteObjects: done");
  return received;
}

srvc::base::Status Objects::SyncRemote(Sql& tx, const core::Object& object) {
  return RemoteApplier(store_, tx).Apply(object);
}

srvc::base::Result<std::vector<core::Object>> Objects::Rescan(const srvc::records::UUID& access_id) {
  if (store_.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  QV_ASSIGN_OR_RETURN(auto sync, HoldAlone(store_.locks().sync, store_.caller()));
  logging::Debug("RescanObjectAccess: started", {{"accessId", access_id.String()}});

  int64_t mark = 0;
  QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto w, GetObjectSyncTime(sql));
    mark = w;
    return srvc::base::Status::Ok();
  }));
  logging::Debugf("RescanObjectAccess: syncing interval [0, {}]", mark);

  const PullWindow window(store_);
  core::SearchStreamObjectsRequest request;
  request.set_workspace_id(store_.workspace_id());
  request.set_access_id(access_id.String());
  request.set_sync_at(0);
  request.set_max_sync_at(mark);
  QV_ASSIGN_OR_RETURN(auto received, remote::SearchObjects(store_.caller(), store_.session(), request));
  logging::Debugf("RescanObjectAccess: affected object count: {}", received.size());

  auto changed = ApplyRescan<ObjectRecord>(
      *store_.conn(), window, received, [](const core::Object&) { return false; },
      [&](Sql& sql, const core::Object& object) { return SyncRemote(sql, object); },
      [](const core::Object& object) { return fmt::format("{}: remote sync failed", object.id()); });
  if (!changed.ok()) return changed.error();
  logging::Debug("RescanObjectAccess: done");
  return changed;
}

srvc::base::Status Objects::Drop() {
  return store_.conn()->Run(
      [&](Sql& sql) { return DeleteRows(sql, "DELETE FROM local_objects", "failed to delete all local objects"); });
}

}  // namespace mirr::database
