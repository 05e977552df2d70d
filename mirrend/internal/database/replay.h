#pragma once
// The replay of offline changes that objects and documents share, over
// their record traits (record.h, record_kinds.h): one pending row sent to
// the backend step by step, each answer stored against the row as it stands
// then, and a create that the backend already holds taken over. Also the
// online half of a batch, with its check for creates an earlier attempt
// made.

#include "mirr/database/sync.h"
#include "mirr/logging/logging.h"
#include "record_kinds.h"
#include "store_internal.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirr::database {

// The field marks of the values that differ between two rows of a record.
template <StoreRecord Record>
int64_t ChangedFields(const typename Record::Row& a, const typename Record::Row& b) {
  int64_t changed = 0;
  for (const auto& field : Record::kFields) {
    if (a.*field.column != b.*field.column) changed |= field.mark;
  }
  return changed;
}

// A row as the store gives it back: an empty JSON value reads as "null".
template <StoreRecord Record>
typename Record::Row AsStored(typename Record::Row row) {
  for (auto column : Record::kJsonColumns) {
    if ((row.*column).empty()) row.*column = "null";
  }
  return row;
}

// What the commands of a batch are, as Dispatch hands them over: the
// records created, the field marks that set commands replace (canonical id
// -> marks), and whether any command is not a create.
template <class Proto>
struct CommandNotes {
  std::vector<Proto> creates;
  std::map<std::string, int64_t> superseded;
  bool others = false;

  srvc::base::Status Create(Proto proto, bool) {
    creates.push_back(std::move(proto));
    return srvc::base::Status::Ok();
  }
  template <class Change>
  srvc::base::Status Set(const std::string& id, int64_t mark, Change&&) {
    others = true;
    auto canonical = CanonicalID(id);
    superseded[canonical.ok() ? *canonical : id] |= mark;
    return srvc::base::Status::Ok();
  }
  srvc::base::Status Delete(const std::string&, bool) {
    others = true;
    return srvc::base::Status::Ok();
  }
};

// Canonical id -> the field marks that the set commands of a batch replace.
template <StoreRecord Record>
std::map<std::string, int64_t> SupersededFlags(const Commands& commands) {
  CommandNotes<typename Record::Proto> notes;
  for (const auto& any : commands) Record::Dispatch(any, notes);
  return std::move(notes.superseded);
}

// An online batch of creates refused as records the backend holds
// (MaybeCreatedBefore). The REST client sends a request again when its
// connection broke before the answer came, so the first attempt may have
// created the records. The batch counts as done when every command is a
// create naming its id and the backend holds a live record under each id
// that matches the create (every field the row keeps): the answer is those
// records. Nothing otherwise, and the refusal stands.
template <StoreRecord Record>
std::optional<std::vector<typename Record::Proto>> CreatesAlreadyDone(const Store& store, const Record& record,
                                                                      const Commands& commands) {
  using Proto = typename Record::Proto;
  std::vector<typename Record::Row> wanted;
  std::vector<std::string> ids;
  for (const auto& any : commands) {
    CommandNotes<Proto> notes;
    auto handled = Record::Dispatch(any, notes);
    if (!handled || !handled->ok() || notes.others) return std::nullopt;
    auto row = record.ToRow(notes.creates.front());
    if (!row.ok()) return std::nullopt;
    ids.push_back(row->id);
    wanted.push_back(std::move(*row));
  }
  if (wanted.empty()) return std::nullopt;
  auto found = record.Fetch(store, ids);
  if (!found.ok()) return std::nullopt;
  std::vector<Proto> out;
  for (const auto& want : wanted) {
    const Proto* match = nullptr;
    for (const auto& proto : *found) {
      auto held = record.ToRow(proto);
      if (!proto.deleted() && held.ok() && held->id == want.id && Record::SameKind(*held, want) &&
          ChangedFields<Record>(*held, want) == 0) {
        match = &proto;
      }
    }
    if (match == nullptr) return std::nullopt;
    out.push_back(*match);
  }
  return out;
}

// The batch as it is sent: every create that names no record id gets one
// of its own first, so that the create sent again (the REST client's retry
// after a broken connection, the REST road after a failed gRPC call) names
// the record the first attempt may have made, and is refused as a record the
// backend holds instead of making a second one.
template <StoreRecord Record>
Commands WithCreateIDs(const Commands& commands) {
  Commands sent = commands;
  for (auto& any : sent) Record::NameCreate(any);
  return sent;
}

// What an online batch `sent` that failed with `failure` comes to. When the
// backend may hold what the batch made (a refusal as records it holds, or a
// failure after which it may have applied the batch), a batch of creates
// whose records the backend holds as sent is done: the answer is those
// records. Otherwise the failure stands, and says so when the batch may have
// been applied.
template <StoreRecord Record>
srvc::base::Result<std::vector<typename Record::Proto>> SettleFailedBatch(const Store& store, const Record& record,
                                                                          const Commands& sent,
                                                                          const srvc::base::Error& failure) {
  const bool maybe_applied = MayHaveBeenApplied(failure);
  if (maybe_applied || MaybeCreatedBefore(failure)) {
    if (auto done = CreatesAlreadyDone(store, record, sent)) {
      logging::Info(std::string("created ") + Record::kPlural +
                        " are on the backend already (the answer to an attempt was lost); their copies are taken",
                    {{"count", done->size()}, logging::Err(failure)});
      return std::move(*done);
    }
  }
  if (maybe_applied) return MayHaveApplied(failure);
  return failure;
}

// The online half of a view's Update: the batch goes to the backend first
// (its creates named, WithCreateIDs), a failure is settled
// (SettleFailedBatch), `answered` may rework the answer, and the answer is
// then stored in one transaction with the pending changes the batch does
// not supersede (StoreOnlineAnswer). The file's replay lock is held shared
// throughout: a push replays a row only between online writes (an offline
// write needs no wait, the replay keeps what it changed).
template <StoreRecord Record, class Answered>
srvc::base::Result<std::vector<typename Record::Proto>> UpdateOnline(const Store& store, const Record& record,
                                                                     const Commands& commands, Answered&& answered) {
  QV_ASSIGN_OR_RETURN(auto replay, HoldShared(store.locks().replay, store.caller()));
  const Commands sent = WithCreateIDs<Record>(commands);
  auto answer = record.SendBatch(store, sent);
  if (!answer.ok()) {
    QV_ASSIGN_OR_RETURN(auto done, SettleFailedBatch(store, record, sent, answer.error()));
    answer = std::move(done);
  }
  answered(*answer);
  QV_RETURN_IF_ERROR(StoreOnlineAnswer(store, record, *answer, SupersededFlags<Record>(commands), Record::kLoadFailed));
  return answer;
}

// The one command that `add` puts into a fresh builder, sent as a batch of
// its own; the records of the answer.
template <StoreRecord Record, class Add>
srvc::base::Result<std::vector<typename Record::Proto>> SendOne(const Store& store, const Record& record, Add&& add) {
  typename Record::Builder builder;
  QV_RETURN_IF_ERROR(add(builder));
  return record.SendBatch(store, remote::Commands(builder.Build()));
}

// Stores the backend's copy `answered` of the record of the replayed row
// `sent` (the row as read before the backend call), with the marks that are
// left. Offline writes do not wait for a replay, so the row is read again
// here: `done`, the marks the replay took care of, are cleared only where
// the row still holds the value that was sent; every other mark stays, its
// local value laid over the copy. The copy goes where the row is now.
// Answers the row as stored (nothing when nothing is left pending).
template <StoreRecord Record>
srvc::base::Result<std::optional<typename Record::Row>> StoreReplayed(Sql& sql, const typename Record::Row& sent,
                                                                      int64_t done, typename Record::Proto answered) {
  using Row = typename Record::Row;
  QV_ASSIGN_OR_RETURN(auto current, ReadRowByID(sql, Record::kTable, Record::Columns(), &Record::Read, sent.id, false,
                                                Record::kLoadFailed));
  int64_t kept = 0;
  const Row* where = &sent;
  if (current.has_value()) {
    const Row& now = *current;
    where = &now;
    kept = now.offline_flags & ~(done & ~ChangedFields<Record>(now, sent));
    if (kept != 0) {
      QV_ASSIGN_OR_RETURN(auto local, Record::ToProto(now));
      Record::KeepFields(answered, local, kept);
    }
  }
  QV_ASSIGN_OR_RETURN(auto row, Record::ForRow(*where).ToRow(answered));
  row.offline_flags = kept;
  row.synced_at = 0;
  QV_RETURN_IF_ERROR(Guard(Record::kSaveFailed, [&]() -> srvc::base::Status {
    Record::SaveRow(sql, row);
    return srvc::base::Status::Ok();
  }));
  if (kept == 0) return std::optional<Row>();
  return std::optional<Row>(AsStored<Record>(std::move(row)));
}

// The marks of the replayed row `sent` that the backend's copy `theirs` of
// its record takes care of: the create, and each marked field whose value
// the copy has. The other marked fields are left for their replays.
template <StoreRecord Record>
int64_t DoneByCopy(const typename Record::Row& sent, const typename Record::Row& theirs) {
  return Record::kCreateMark |
         (sent.offline_flags & ~ChangedFields<Record>(AsStored<Record>(theirs), sent) & ~Record::kDeleteMark);
}

// A create refused as one of a record the backend holds already
// (MaybeCreatedBefore): an earlier push sent it and the backend applied it,
// but its answer never came back (a lost reply, a retried request, a daemon
// stopped in between). When the backend holds a live record under the id,
// the create is done: its copy is stored, with the local values of the
// marked fields it lacks laid over it, and those fields stay marked for the
// replays that follow. Otherwise `refusal` stands.
template <StoreRecord Record>
srvc::base::Result<std::optional<typename Record::Row>> AdoptExisting(const Store& store,
                                                                      const typename Record::Row& sent,
                                                                      const srvc::base::Error& refusal) {
  using Row = typename Record::Row;
  using Proto = typename Record::Proto;
  const auto record = Record::ForRow(sent);
  QV_ASSIGN_OR_RETURN(auto found, record.Fetch(store, {sent.id}));
  const Proto* held = nullptr;
  for (const auto& proto : found) {
    auto id = CanonicalID(proto.id());
    if (id.ok() && *id == sent.id && !proto.deleted()) held = &proto;
  }
  if (held == nullptr) return refusal;
  QV_ASSIGN_OR_RETURN(auto theirs, record.ToRow(*held));
  const int64_t done = DoneByCopy<Record>(sent, theirs);
  srvc::base::Result<std::optional<Row>> left = std::optional<Row>();
  QV_RETURN_IF_ERROR(store.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
    left = StoreReplayed<Record>(sql, sent, done, *held);
    if (!left.ok()) return left.error();
    return ForgetCreateSent(sql, Record::kTable, sent.id);
  }));
  Record::LogAdopted(sent, left->has_value() ? (*left)->offline_flags : 0);
  return left;
}

// Replays one pending row. Each step that the backend accepts is stored at
// once, so a later failing step leaves only its own and later marks; each
// step sends the row as it stands after the one before.
template <StoreRecord Record>
srvc::base::Status ReplayRow(const Store& store, typename Record::Row row) {
  using Row = typename Record::Row;
  using Builder = typename Record::Builder;
  // The record the row belongs to; a step may move the row (a document set
  // offline into another repository meanwhile), and the record follows it.
  Record record = Record::ForRow(row);
  QV_ASSIGN_OR_RETURN(auto mapped, Record::ToProto(row));
  auto local = std::move(mapped);

  const bool created_offline = (row.offline_flags & Record::kCreateMark) != 0;
  if (row.offline_flags & Record::kDeleteMark) {
    logging::Debugf("{}: syncing Offline{}Delete", local.id(), Record::kName);
    // A record created offline reached the backend only if a push sent its
    // create; then it may exist there although no answer said so.
    bool may_exist = !created_offline;
    if (created_offline) {
      QV_RETURN_IF_ERROR(store.conn()->Run([&](Sql& sql) -> srvc::base::Status {
        QV_ASSIGN_OR_RETURN(may_exist, CreateSent(sql, Record::kTable, row.id));
        return srvc::base::Status::Ok();
      }));
    }
    if (may_exist) {
      auto deleted = SendOne(store, record, [&](Builder& b) { return b.Delete(local.id()); });
      // A create that never took effect leaves nothing to delete.
      if (!deleted.ok() && !(created_offline && deleted.error().Code() == grpc::StatusCode::NOT_FOUND)) {
        return deleted.error();
      }
    }
    return store.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
      QV_RETURN_IF_ERROR(Record::Remove(sql, local.id()));
      return ForgetCreateSent(sql, Record::kTable, row.id);
    });
  }

  // After a step: what is left of the row, or the end of its replay.
  auto next = [&](std::optional<Row> left) -> bool {
    if (!left || (left->offline_flags & Record::kDeleteMark)) return false;  // a delete waits for the next push
    auto again = Record::ToProto(*left);
    if (!again.ok()) return false;
    row = std::move(*left);
    record = Record::ForRow(row);
    local = std::move(*again);
    return true;
  };

  if (created_offline) {
    logging::Debugf("{}: syncing Offline{}Create", local.id(), Record::kName);
    // Noted before the create goes out: from then on the record may exist on
    // the backend, whatever becomes of the answer (lost, or the daemon
    // stopped before it came).
    QV_RETURN_IF_ERROR(NoteCreateSent(*store.conn(), Record::kTable, row.id));
    auto answer = SendOne(store, record, [&](Builder& b) { return b.Create(local); });
    if (!answer.ok()) {
      if (!MaybeCreatedBefore(answer.error())) return answer.error();
      QV_ASSIGN_OR_RETURN(auto left, AdoptExisting<Record>(store, row, answer.error()));
      // The fields still marked go out as the replays below.
      if (!next(std::move(left))) return srvc::base::Status::Ok();
    } else {
      std::optional<Row> left;
      QV_RETURN_IF_ERROR(store.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
        // Every change made before the create was sent rode along with it,
        // unless the answer is a copy the backend held already (an earlier
        // attempt made the record and its answer was lost, and a file's
        // create answers the copy it holds): that copy is held against the
        // row's marks, and the fields it lacks stay marked for the replays
        // below. The row is cleared even when the backend answers under
        // another id, or with nothing, so the next push does not create the
        // record again.
        bool same = false;
        for (const auto& answered : *answer) {
          if (Record::kRemovesDeletedAnswers && answered.deleted()) {
            QV_RETURN_IF_ERROR(Record::Remove(sql, answered.id()));
            continue;
          }
          auto id = CanonicalID(answered.id());
          if (id.ok() && *id == local.id()) {
            QV_ASSIGN_OR_RETURN(auto theirs, record.ToRow(answered));
            QV_ASSIGN_OR_RETURN(left, StoreReplayed<Record>(sql, row, DoneByCopy<Record>(row, theirs), answered));
            same = true;
            continue;
          }
          QV_RETURN_IF_ERROR(record.StoreOtherCreateAnswer(sql, local, answered));
        }
        if (!same) QV_RETURN_IF_ERROR(ClearMarks(sql, Record::kTable, local.id(), Record::kSaveFailed));
        return ForgetCreateSent(sql, Record::kTable, row.id);
      }));
      if (!next(std::move(left))) return srvc::base::Status::Ok();
    }
  }

  for (const auto& step : Record::kSteps) {
    if (!(row.offline_flags & step.mark)) continue;
    logging::Debugf("{}: syncing {}", local.id(), step.name);
    QV_ASSIGN_OR_RETURN(auto answer, SendOne(store, record, [&](Builder& b) { return step.add(b, local); }));
    std::optional<Row> left;
    QV_RETURN_IF_ERROR(store.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
      for (const auto& answered : answer) {
        auto id = CanonicalID(answered.id());
        if (id.ok() && *id == local.id()) {
          QV_ASSIGN_OR_RETURN(auto stored, StoreReplayed<Record>(sql, row, step.mark, answered));
          left = std::move(stored);
          continue;
        }
        QV_RETURN_IF_ERROR(record.Save(sql, answered, 0, false));
      }
      return srvc::base::Status::Ok();
    }));
    if (!next(std::move(left))) return srvc::base::Status::Ok();
  }
  return srvc::base::Status::Ok();
}

}  // namespace mirr::database
