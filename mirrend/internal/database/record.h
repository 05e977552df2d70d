#pragma once
// The record trait: what a record kind (record_kinds.h) gives the batch
// machine (batch.h) and the replay (replay.h), written as concepts so that a
// kind that lacks a member is refused where a template names it, with the
// member it lacks.
//
// Two levels. A kind whose rows are pushed (events among them) is a
// `PushedRecord`: its table, its rows and how they are read. A kind that
// also takes part in local and online batches and in the replay of its
// pending rows is a `StoreRecord`.
//
// A record is an instance of its kind: the members that depend on where its
// rows go (for documents, the repository) are instance members, the rest are
// static. A view makes the instance for a batch it applies; for a stored row
// `ForRow` makes the one the row belongs to. Nothing else makes one.

#include "mirr/database/database.h"
#include "mirr/database/remote.h"
#include "mirr/database/rows.h"
#include "mirr/database/sync.h"
#include "srvc/pb/any.h"

#include <SQLiteCpp/Statement.h>
#include <google/protobuf/any.pb.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

namespace mirr::database {

using Commands = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

// A column of a row and the mark of a change to it.
template <class Row>
struct FieldColumn {
  std::string Row::*column;
  int64_t mark;
};

// One step of a replay: the set command of a marked field.
template <class Builder, class Proto>
struct ReplayStep {
  int64_t mark;
  const char* name;
  srvc::base::Status (*add)(Builder&, const Proto&);
};

// The command packed in `any` when it is a `Command` whose value decodes;
// nothing for any other. The one way the store recognises a command.
template <class Command>
std::optional<Command> CommandOf(const google::protobuf::Any& any) {
  Command command;
  if (!srvc::pb::UnpackTo(any, &command).ok()) return std::nullopt;
  return command;
}

// What `Dispatch` hands a command to: the local batch (LocalBatch), or a
// reader that only notes what the commands are (CommandNotes). Declared
// only, to state the contract.
template <class Proto>
struct CommandSinkShape {
  // A new record; `needs_online`: one that only the backend can create.
  srvc::base::Status Create(Proto proto, bool needs_online);
  // One field of the stored record `id`, marked `mark`, changed by `change`
  // (called with the record as stored).
  template <class Change>
  srvc::base::Status Set(const std::string& id, int64_t mark, Change&& change);
  // The record `id`; `needs_online` as for Create.
  srvc::base::Status Delete(const std::string& id, bool needs_online);
};

// Rows that a push reads back and replays.
template <class R>
concept PushedRecord = requires(const SQLite::Statement& statement) {
  typename R::Row;
  // The row's table.
  { R::kTable } -> std::convertible_to<PushTable>;
  // The row's columns, in the order Read takes them.
  { R::Columns() } -> std::same_as<const std::string&>;
  // One row from a statement that selected Columns().
  { R::Read(statement) } -> std::same_as<typename R::Row>;
}
&&requires(const typename R::Row& row) {
  { row.id } -> std::convertible_to<std::string>;
  { row.offline_flags } -> std::convertible_to<int64_t>;
};

// A kind of the local and online batches and of the replay.
template <class R>
concept StoreRecord = PushedRecord<R> && std::copyable<R> &&
    requires(const R& record, typename R::Row& row, typename R::Proto& proto, Sql& sql, const Store& store,
             const google::protobuf::Any& any, google::protobuf::Any& packed, const std::string& id,
             const std::vector<std::string>& ids, const Commands& commands, CommandSinkShape<typename R::Proto>& sink,
             typename R::Builder& builder) {
  // The record's message (with id(), created_at(), deleted()) and the
  // builder of the backend's update commands for it.
  typename R::Proto;
  typename R::Builder;
  { proto.id() } -> std::convertible_to<std::string>;
  { proto.deleted() } -> std::same_as<bool>;
  { remote::Commands(builder.Build()) } -> std::same_as<Commands>;

  // ---- Marks and texts.
  // The marks of a row created, and deleted, while offline.
  { R::kCreateMark } -> std::convertible_to<int64_t>;
  { R::kDeleteMark } -> std::convertible_to<int64_t>;
  // "Object": log texts name the replay's steps "Offline<kName>Create".
  { R::kName } -> std::convertible_to<const char*>;
  // "objects": in the log text of a batch settled by the backend's copies.
  { R::kPlural } -> std::convertible_to<const char*>;
  // The messages of a failure to read, and to write, a row.
  { R::kLoadFailed } -> std::convertible_to<const char*>;
  { R::kSaveFailed } -> std::convertible_to<const char*>;
  // Every field a set command changes: its column and its mark.
  requires std::ranges::range<decltype(R::kFields)>;
  { *std::ranges::begin(R::kFields) } -> std::convertible_to<FieldColumn<typename R::Row>>;
  // The JSON columns: empty in a row made here, "null" as stored.
  requires std::ranges::range<decltype(R::kJsonColumns)>;
  { *std::ranges::begin(R::kJsonColumns) } -> std::convertible_to<std::string R::Row::*>;
  // The replay's field steps, in the order they are sent.
  requires std::ranges::range<decltype(R::kSteps)>;
  { *std::ranges::begin(R::kSteps) } -> std::convertible_to<ReplayStep<typename R::Builder, typename R::Proto>>;
  // Whether a deleted record among the answers to a replayed create
  // removes its row (otherwise it is stored as any other).
  { R::kRemovesDeletedAnswers } -> std::convertible_to<bool>;

  // ---- Rows (static: the row says where it belongs).
  // The record a stored row belongs to.
  { R::ForRow(row) } -> std::same_as<R>;
  // Two rows of the same thing (kind, or object of a document).
  { R::SameKind(row, row) } -> std::same_as<bool>;
  // The row as a message.
  { R::ToProto(row) } -> std::same_as<srvc::base::Result<typename R::Proto>>;
  // Writes the row whole: Insert fails on an existing key, SaveRow
  // replaces it. Both throw SQLite::Exception (run them under Guard).
  R::Insert(sql, row);
  R::SaveRow(sql, row);
  // Removes the row of `id`; answers whether there was one.
  { R::Remove(sql, id) } -> std::same_as<srvc::base::Result<bool>>;
  // Copies into the first record the fields of the second whose marks
  // are given.
  R::KeepFields(proto, proto, int64_t{});

  // ---- Commands (static).
  // Hands one packed command of the kind to the sink's Create, Set or
  // Delete and answers what it answered; nothing for a command of
  // another kind or one whose value does not decode.
  { R::Dispatch(any, sink) } -> std::same_as<std::optional<srvc::base::Status>>;
  // A create command whose record names no id is given a new one.
  R::NameCreate(packed);
  // The log record of a create taken over from the backend's copy, with
  // the marks left pending.
  R::LogAdopted(row, int64_t{});

  // ---- Where the rows go (instance members).
  // The message as a row of the record (canonical ids, marks 0).
  { record.ToRow(proto) } -> std::same_as<srvc::base::Result<typename R::Row>>;
  // Writes the message with `marks`; synced_at kept with `full_sync`.
  { record.Save(sql, proto, int64_t{}, bool{}) } -> std::same_as<srvc::base::Status>;
  // Sends the commands as one update call; the records answered.
  { record.SendBatch(store, commands) } -> std::same_as<srvc::base::Result<std::vector<typename R::Proto>>>;
  // The backend's copies of the records of `ids` that it holds.
  { record.Fetch(store, ids) } -> std::same_as<srvc::base::Result<std::vector<typename R::Proto>>>;
  // Stores an answer to a replayed create (the first record) under
  // another id than the one sent.
  { record.StoreOtherCreateAnswer(sql, proto, proto) } -> std::same_as<srvc::base::Status>;
};

}  // namespace mirr::database
