#pragma once
// Inside the package: pieces that the object, document and event code share.

#include "mirr/database/conn.h"
#include "mirr/database/database.h"
#include "mirr/database/rows.h"
#include "mirr/database/sync.h"
#include "mirr/errs/errs.h"
#include "schema.h"

#include <SQLiteCpp/Exception.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirr::database {

// Database work that may throw, with its failure given the checkDbError form.
template <class Fn>
auto Guard(const std::string& message, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    return CheckDbError(DbError(e), message);
  }
}

// Push, pull and rescan of the local-only store, whose data never goes to
// the backend (and whose rows a clean pull must not wipe).
inline srvc::base::Error LocalOnlyRefused() {
  return errs::FailedPrecondition("the local-only store is never synchronised with the backend");
}

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline const char* TableName(PushTable table) {
  static const char* kNames[] = {"local_objects", "local_documents", "local_events"};
  return kNames[static_cast<int>(table)];
}

// Sets the marks of the row `id` to 0.
inline srvc::base::Status ClearMarks(Sql& sql, PushTable table, const std::string& id, const std::string& message) {
  return Guard(message, [&]() -> srvc::base::Status {
    auto& q = sql.Prepare(std::string("UPDATE ") + TableName(table) + " SET offline_flags = 0 WHERE id = ?");
    q.bind(1, id);
    q.exec();
    return srvc::base::Status::Ok();
  });
}

// The row `id` of the table (only when it has marks, with `marked_only`),
// read with `read` from `columns`; nothing when there is no such row.
template <class Row>
srvc::base::Result<std::optional<Row>> ReadRowByID(Sql& sql, PushTable table, const std::string& columns,
                                                   Row (*read)(const SQLite::Statement&), const std::string& id,
                                                   bool marked_only, const std::string& message) {
  return Guard(message, [&]() -> srvc::base::Result<std::optional<Row>> {
    auto& q = sql.Prepare("SELECT " + columns + " FROM " + TableName(table) + " WHERE id = ?" +
                          (marked_only ? " AND offline_flags != 0" : "") + " LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return std::optional<Row>();
    return std::optional<Row>(read(q));
  });
}

// The record of the creates a push has sent (local_sent_creates, see
// schema.h). A file without the table (one that could not be written when it
// was opened) has sent none; the first create sent makes the table.

// Whether the create of the row `id` of `table` went out at least once.
inline srvc::base::Result<bool> CreateSent(Sql& sql, PushTable table, const std::string& id) {
  return Guard("", [&]() -> srvc::base::Result<bool> {
    if (!HasTable(sql, SentCreatesTable().name)) return false;
    auto& q = sql.Prepare("SELECT count(*) FROM local_sent_creates WHERE record = ? AND id = ?");
    q.bind(1, TableName(table));
    q.bind(2, id);
    return q.executeStep() && q.getColumn(0).getInt64() > 0;
  });
}
// Notes, before it goes out, that the create of the row is sent.
inline srvc::base::Status NoteCreateSent(Conn& conn, PushTable table, const std::string& id) {
  QV_RETURN_IF_ERROR(EnsureTable(conn, SentCreatesTable()));
  return conn.Run([&](Sql& sql) {
    return Guard("", [&]() -> srvc::base::Status {
      auto& q = sql.Prepare("INSERT OR IGNORE INTO local_sent_creates (record, id) VALUES (?, ?)");
      q.bind(1, TableName(table));
      q.bind(2, id);
      q.exec();
      return srvc::base::Status::Ok();
    });
  });
}
// Forgets it, once the row's create is done with.
inline srvc::base::Status ForgetCreateSent(Sql& sql, PushTable table, const std::string& id) {
  return Guard("", [&]() -> srvc::base::Status {
    if (!HasTable(sql, SentCreatesTable().name)) return srvc::base::Status::Ok();
    auto& q = sql.Prepare("DELETE FROM local_sent_creates WHERE record = ? AND id = ?");
    q.bind(1, TableName(table));
    q.bind(2, id);
    q.exec();
    return srvc::base::Status::Ok();
  });
}
// Forgets the sent creates of `table` whose rows no longer carry the
// create mark (a pull, an online write or a drop took them over). Writes
// only when there is something to forget.
inline srvc::base::Status ForgetSettledCreates(Conn& conn, PushTable table, int64_t create_mark) {
  const std::string settled = std::string(" FROM local_sent_creates WHERE record = ? AND id NOT IN (SELECT id FROM ") +
                              TableName(table) + " WHERE (offline_flags & ?) != 0)";
  return conn.Run([&](Sql& sql) {
    return Guard("", [&]() -> srvc::base::Status {
      if (!HasTable(sql, SentCreatesTable().name)) return srvc::base::Status::Ok();
      auto& any = sql.Prepare("SELECT EXISTS (SELECT 1" + settled + ")");
      any.bind(1, TableName(table));
      any.bind(2, create_mark);
      if (!any.executeStep() || any.getColumn(0).getInt64() == 0) return srvc::base::Status::Ok();
      auto& q = sql.Prepare("DELETE" + settled);
      q.bind(1, TableName(table));
      q.bind(2, create_mark);
      q.exec();
      return srvc::base::Status::Ok();
    });
  });
}

// A create that the backend refused the way it refuses a record it holds
// already: ALREADY_EXISTS over gRPC, and over the REST side a 409, which
// arrives as FAILED_PRECONDITION. An earlier attempt may have created it (its
// answer lost, or the request sent again after a broken connection); only
// whether the backend holds the record under the id tells.
inline bool MaybeCreatedBefore(const srvc::base::Error& refusal) {
  return refusal.Code() == grpc::StatusCode::ALREADY_EXISTS || refusal.Code() == grpc::StatusCode::FAILED_PRECONDITION;
}

// A failure after which the backend may have applied the request anyway:
// the transport broke or timed out, or the answer was a failure of the
// server side rather than a refusal of the request (UNAVAILABLE, among them
// a gateway's 503 page; DEADLINE_EXCEEDED, INTERNAL, UNKNOWN, ABORTED,
// CANCELLED, DATA_LOSS; or no status at all). A request the daemon did not
// send (its caller gone, no token) and a refusal by the backend were not
// applied.
inline bool MayHaveBeenApplied(const srvc::base::Error& failure) {
  if (failure.Is(srvc::base::kCanceled) || failure.Is(srvc::base::kDeadline) || errs::IsTokenNotSet(failure)) {
    return false;
  }
  if (!failure.HasCode()) return true;
  switch (failure.Code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

// The failure of a write that the backend may have applied
// (MayHaveBeenApplied), saying so: its code and text, and the note.
inline srvc::base::Error MayHaveApplied(const srvc::base::Error& failure) {
  const grpc::Status status = failure.ToStatus();
  return srvc::base::Error(status.error_code(), status.error_message() + " (the backend may have applied the change)",
                           failure.Kinds());
}

// What the conflict rule needs of a stored row.
struct LocalState {
  int64_t marks = 0;
  int64_t revision = 0;
  int64_t synced_at = 0;
};

// The state of the row `id` of the table; nothing when there is no such row.
inline srvc::base::Result<std::optional<LocalState>> ReadLocalState(Sql& sql, PushTable table, const std::string& id,
                                                                    const std::string& message) {
  static const std::string kSql[] = {std::string("SELECT offline_flags, revision, synced_at FROM ") +
                                         TableName(PushTable::kObjects) + " WHERE id = ? LIMIT 1",
                                     std::string("SELECT offline_flags, revision, synced_at FROM ") +
                                         TableName(PushTable::kDocuments) + " WHERE id = ? LIMIT 1",
                                     std::string("SELECT offline_flags, revision, synced_at FROM ") +
                                         TableName(PushTable::kEvents) + " WHERE id = ? LIMIT 1"};
  return Guard(message, [&]() -> srvc::base::Result<std::optional<LocalState>> {
    auto& q = sql.Prepare(kSql[static_cast<int>(table)]);
    q.bind(1, id);
    if (!q.executeStep()) return std::optional<LocalState>();
    return std::optional<LocalState>(
        LocalState{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()});
  });
}

// The conflict rule in code: why the stored row stays over a remote one of
// `revision` and `synced_at` — pending changes other than its create
// (`create_mark`), or it is newer — or kRemoteWins.
enum class LocalKept { kRemoteWins, kPendingChanges, kNewer };
inline LocalKept KeptLocal(const LocalState& row, int64_t create_mark, int64_t revision, int64_t synced_at) {
  if ((row.marks & ~create_mark) != 0) return LocalKept::kPendingChanges;
  if (row.revision > revision || (row.revision == revision && row.synced_at > synced_at)) return LocalKept::kNewer;
  return LocalKept::kRemoteWins;
}

// The watermark a clean pull starts from: the highest synced_at of the rows
// it keeps, those with marks (of `repo` when given).
inline srvc::base::Status PendingSyncTime(Sql& sql, PushTable table, const std::optional<std::string>& repo,
                                          int64_t* mark) {
  return Guard("", [&]() -> srvc::base::Status {
    auto& q = sql.Prepare(std::string("SELECT MAX(synced_at) FROM ") + TableName(table) + " WHERE offline_flags != 0" +
                          (repo ? " AND repo = ?" : ""));
    if (repo) q.bind(1, *repo);
    if (q.executeStep()) *mark = ReadQueryResult(q).MaxSyncedAt;
    return srvc::base::Status::Ok();
  });
}

}  // namespace mirr::database
