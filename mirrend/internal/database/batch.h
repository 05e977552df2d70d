#pragma once
// The batch machine that the record kinds share: a local batch of packed
// commands applied in one transaction, an online answer stored with the
// pending offline changes it does not supersede, the push of the pending
// rows, and the removal of rows. A kind plugs in through its record trait
// (record.h): the push and the removal need a PushedRecord, the rest a
// StoreRecord.

#include "mirr/database/database.h"
#include "mirr/errs/errs.h"
#include "mirr/logging/logging.h"
#include "record.h"
#include "srvc/pb/any.h"
#include "srvc/records/uuid.h"
#include "store_internal.h"

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace mirr::database {

// The ids a local batch touched, each once, in the order first touched.
class TouchedSet {
 public:
  void Add(const std::string& id) {
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::vector<std::string> ids_;
  std::set<std::string> seen_;
};

// Adds `mark` to the marks of the row `id`.
inline srvc::base::Status AddMark(Sql& sql, PushTable table, const std::string& id, int64_t mark,
                                  const std::string& message) {
  return Guard(message, [&]() -> srvc::base::Status {
    auto& q =
        sql.Prepare(std::string("UPDATE ") + TableName(table) + " SET offline_flags = offline_flags | ? WHERE id = ?");
    q.bind(1, mark);
    q.bind(2, id);
    q.exec();
    return srvc::base::Status::Ok();
  });
}

// The ids of every row of the table with marks.
inline srvc::base::Result<std::vector<std::string>> ReadPendingIDs(Conn& conn, PushTable table) {
  std::vector<std::string> ids;
  QV_RETURN_IF_ERROR(conn.Run([&](Sql& sql) {
    return Guard("", [&]() -> srvc::base::Status {
      auto& q =
          sql.Prepare(std::string("SELECT id FROM ") + TableName(table) + " WHERE offline_flags != 0 ORDER BY rowid");
      while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
      return srvc::base::Status::Ok();
    });
  }));
  return ids;
}

// The row `id` whatever its marks, as a record with its marks; NOT_FOUND
// with an empty message when absent.
template <StoreRecord Record>
srvc::base::Result<std::pair<typename Record::Proto, int64_t>> LoadLocal(Sql& sql, const std::string& id) {
  QV_ASSIGN_OR_RETURN(auto row, ReadRowByID(sql, Record::kTable, Record::Columns(), &Record::Read, id, false, ""));
  if (!row.has_value()) return CheckDbError(RecordNotFound(), "");
  QV_ASSIGN_OR_RETURN(auto proto, Record::ToProto(*row));
  return std::make_pair(std::move(proto), row->offline_flags);
}

// Applies the commands of one local batch inside its transaction. With
// `marking` (offline, and for documents the local-only store too) every
// change carries its mark for the push and a delete only marks the row;
// without, a delete removes it.
template <StoreRecord Record>
class LocalBatch {
 public:
  using Proto = typename Record::Proto;

  LocalBatch(Sql& sql, const Record& record, bool marking) : sql_(sql), record_(record), marking_(marking) {}

  srvc::base::Status Apply(const google::protobuf::Any& any) {
    if (auto handled = Record::Dispatch(any, *this)) return *handled;
    // Only messages this process knows are worth a word; the rest are skipped.
    if (srvc::pb::UnpackNew(any).ok()) logging::Info("unhandled command type\n");
    return srvc::base::Status::Ok();
  }

  // The ids the batch touched, each once, in the order first touched.
  const std::vector<std::string>& Touched() const { return touched_.ids(); }

  // A new record (an id and a creation time given when missing). A marking
  // batch refuses one that `needs_online`.
  srvc::base::Status Create(Proto proto, bool needs_online) {
    if (proto.id().empty()) proto.set_id(srvc::records::UUID::New().String());
    if (proto.created_at() == 0) proto.set_created_at(UnixNow());
    QV_ASSIGN_OR_RETURN(auto row, record_.ToRow(proto));
    if (marking_) {
      if (needs_online) return errs::OfflineModeUnsupported();
      row.offline_flags = Record::kCreateMark;
    }
    row.synced_at = 0;
    QV_RETURN_IF_ERROR(Guard("", [&]() -> srvc::base::Status {
      Record::Insert(sql_, row);
      return srvc::base::Status::Ok();
    }));
    touched_.Add(row.id);
    return srvc::base::Status::Ok();
  }

  // One field of the stored record `raw_id`, changed by `change`.
  template <class Change>
  srvc::base::Status Set(const std::string& raw_id, int64_t mark, Change&& change) {
    QV_ASSIGN_OR_RETURN(auto id, CanonicalID(raw_id));
    QV_ASSIGN_OR_RETURN(auto loaded, LoadLocal<Record>(sql_, id));
    auto& [proto, marks] = loaded;
    change(proto);
    QV_RETURN_IF_ERROR(record_.Save(sql_, proto, marks | (marking_ ? mark : 0), false));
    touched_.Add(id);
    return srvc::base::Status::Ok();
  }

  // The record `raw_id`; a marking batch refuses one that `needs_online`.
  srvc::base::Status Delete(const std::string& raw_id, bool needs_online) {
    QV_ASSIGN_OR_RETURN(auto id, CanonicalID(raw_id));
    if (marking_) {
      if (needs_online) return errs::OfflineModeUnsupported();
      QV_RETURN_IF_ERROR(AddMark(sql_, Record::kTable, id, Record::kDeleteMark, ""));
    } else {
      QV_RETURN_IF_ERROR(Record::Remove(sql_, id));
    }
    touched_.Add(id);
    return srvc::base::Status::Ok();
  }

 private:
  Sql& sql_;
  const Record& record_;
  const bool marking_;
  TouchedSet touched_;
};

// Applies `commands` as one local batch in one transaction, all or nothing;
// then answers each touched record as `get` reads it back.
template <StoreRecord Record, class Get>
auto ApplyLocalBatch(Conn& conn, const Record& record, bool marking, const Commands& commands, Get&& get)
    -> srvc::base::Result<std::vector<typename Record::Proto>> {
  std::vector<std::string> touched;
  QV_RETURN_IF_ERROR(conn.Transaction([&](Sql& sql) -> srvc::base::Status {
    LocalBatch<Record> batch(sql, record, marking);
    for (const auto& any : commands) {
      QV_RETURN_IF_ERROR(batch.Apply(any));
    }
    touched = batch.Touched();
    return srvc::base::Status::Ok();
  }));
  std::vector<typename Record::Proto> out;
  for (const auto& id : touched) {
    QV_ASSIGN_OR_RETURN(auto proto, get(id));
    out.push_back(std::move(proto));
  }
  return out;
}

// The marks of a pending row of the answered record that an online answer
// does not supersede (never the create mark); the local values of those
// fields are laid over `answered`.
template <StoreRecord Record>
srvc::base::Result<int64_t> KeepPendingChanges(Sql& sql, typename Record::Proto& answered, int64_t superseded,
                                               const std::string& message) {
  QV_ASSIGN_OR_RETURN(auto id, CanonicalID(answered.id()));
  QV_ASSIGN_OR_RETURN(auto row, ReadRowByID(sql, Record::kTable, Record::Columns(), &Record::Read, id, true, message));
  if (!row.has_value()) return int64_t{0};
  const int64_t kept = row->offline_flags & ~Record::kCreateMark & ~superseded;
  if (kept != 0) {
    QV_ASSIGN_OR_RETURN(auto local, Record::ToProto(*row));
    Record::KeepFields(answered, local, kept);
  }
  return kept;
}

// Stores the backend's answer to an online batch in one transaction: a
// deleted record removes its row, any other is saved over it with the
// pending changes that the batch's set commands (`superseded`: canonical id
// -> field marks) do not replace. Each record is noted in the file's write
// log, for a pull under way.
template <StoreRecord Record>
srvc::base::Status StoreOnlineAnswer(const Store& store, const Record& record,
                                     std::vector<typename Record::Proto>& answered,
                                     const std::map<std::string, int64_t>& superseded, const std::string& message) {
  return store.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
    for (auto& proto : answered) {
      QV_ASSIGN_OR_RETURN(auto id, CanonicalID(proto.id()));
      store.locks().written.Note(TableName(Record::kTable), id);
      if (proto.deleted()) {
        QV_RETURN_IF_ERROR(Record::Remove(sql, proto.id()));
        continue;
      }
      auto it = superseded.find(id);
      QV_ASSIGN_OR_RETURN(auto kept,
                          KeepPendingChanges<Record>(sql, proto, it == superseded.end() ? 0 : it->second, message));
      QV_RETURN_IF_ERROR(record.Save(sql, proto, kept, false));
    }
    return srvc::base::Status::Ok();
  });
}

// Replays the rows of `ids` one at a time with `replay`. Each row is read
// again just before its replay, and the file's replay lock is held alone
// from that read until the answer is stored, so the replay sends what the
// row holds now: a local write answered since the list was read has either
// taken the change's place (and cleared its mark) or changed the value to
// send. A row no longer pending is skipped. (An offline write during the
// replay is kept by the replay's store step.) A failed replay is classified
// by HandleOfflinePushError and the next row follows, except when the store
// itself failed: that ends the push with the failure, since no answer could
// be recorded, and when the push's caller has gone (the row's wait for the
// lock, or its call, ends with it).
template <PushedRecord Record, class Replay>
srvc::base::Status ReplayPending(const Store& store, const std::vector<std::string>& ids, Replay&& replay) {
  using Row = typename Record::Row;
  for (const auto& id : ids) {
    QV_ASSIGN_OR_RETURN(auto lock, HoldAlone(store.locks().replay, store.caller()));
    std::optional<Row> row;
    QV_RETURN_IF_ERROR(store.conn()->Run([&](Sql& sql) -> srvc::base::Status {
      QV_ASSIGN_OR_RETURN(auto found, ReadRowByID(sql, Record::kTable, Record::Columns(), &Record::Read, id, true, ""));
      row = std::move(found);
      return srvc::base::Status::Ok();
    }));
    if (!row) continue;
    srvc::base::Status replayed = replay(*row);
    if (replayed.ok()) continue;
    if (replayed.error().Is(srvc::base::kDatabase)) return replayed;
    // Nothing more is sent for a caller that has gone; what is left stays
    // pending.
    if (auto gone = store.caller()->Err()) return *gone;
    HandleOfflinePushError(*store.conn(), Record::kTable, replayed.error(), id);
  }
  return srvc::base::Status::Ok();
}

// The debug records of one kind's push.
struct PushTexts {
  const char* started;
  const char* count;  // followed by the number of pending rows
  const char* done;
};

// The push of one kind: refused on the local-only store; under the file's
// sync lock, every row with marks replayed (ReplayPending).
template <PushedRecord Record, class Replay>
srvc::base::Status PushPending(const Store& store, const PushTexts& texts, Replay&& replay) {
  if (store.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  QV_ASSIGN_OR_RETURN(auto sync, HoldAlone(store.locks().sync, store.caller()));
  logging::Debug(texts.started);
  QV_ASSIGN_OR_RETURN(auto pending, ReadPendingIDs(*store.conn(), Record::kTable));
  logging::Debugf("{}{}", texts.count, pending.size());
  QV_RETURN_IF_ERROR(ReplayPending<Record>(store, pending, replay));
  logging::Debug(texts.done);
  return srvc::base::Status::Ok();
}

// A pull's or a rescan's window on the file's write log (WriteLog), open
// from before its search until it has applied what it received.
class PullWindow {
 public:
  explicit PullWindow(const Store& store) : log_(store.locks().written), start_(log_.Open()) {}
  ~PullWindow() { log_.Close(); }
  PullWindow(const PullWindow&) = delete;
  PullWindow& operator=(const PullWindow&) = delete;
  // The canonical ids of `table` that online writes stored since the window
  // opened; asked inside the apply's transaction.
  std::unordered_set<std::string> Written(PushTable table) const { return log_.Since(TableName(table), start_); }

 private:
  WriteLog& log_;
  const uint64_t start_;
};

// Whether a pull leaves the received record `id` alone: an online write
// stored it after the pull's search began (`written`), and removed it (the
// search's copy would bring it back). A record written and still stored goes
// through the conflict rule, which keeps the newer of the two.
inline srvc::base::Result<bool> RemovedDuringPull(Sql& sql, PushTable table,
                                                  const std::unordered_set<std::string>& written,
                                                  const std::string& id) {
  if (written.empty()) return false;
  auto canonical = CanonicalID(id);
  if (!canonical.ok() || written.count(*canonical) == 0) return false;
  QV_ASSIGN_OR_RETURN(auto local, ReadLocalState(sql, table, *canonical, ""));
  return !local.has_value();
}

// The loop of a pull or a rescan inside its apply transaction: `apply` on
// each of `items`. A failure of the store ends the loop with that failure
// (the transaction then keeps nothing); any other leaves the item out,
// logged at error level with the text `failed(item)`.
template <std::ranges::input_range Items, class Apply, class Failed>
srvc::base::Status ApplyEach(Items&& items, Apply&& apply, Failed&& failed) {
  for (auto&& item : items) {
    srvc::base::Status applied = apply(item);
    if (applied.ok()) continue;
    if (applied.error().Is(srvc::base::kDatabase)) return applied;
    logging::Error(failed(item), {logging::Err(applied.error())});
  }
  return srvc::base::Status::Ok();
}

// Applies what an access rescan received and the store differs on: a
// deleted record that the store holds, or a live one that it lacks (`skip`
// leaves records out before that test, and so does an online write that
// stored the record since the rescan's `window` opened). Each goes through
// `sync` in one transaction (ApplyEach, with `failed(record)`). Answers the
// records it applied.
template <PushedRecord Record, class Proto, class Skip, class Sync, class Failed>
srvc::base::Result<std::vector<Proto>> ApplyRescan(Conn& conn, const PullWindow& window,
                                                   const std::vector<Proto>& received, Skip&& skip, Sync&& sync,
                                                   Failed&& failed) {
  std::unordered_set<std::string> ids;
  auto st = conn.Run([&](Sql& sql) {
    return Guard("", [&]() -> srvc::base::Status {
      auto& q = sql.Prepare(std::string("SELECT id FROM ") + TableName(Record::kTable));
      while (q.executeStep()) ids.insert(q.getColumn(0).getString());
      return srvc::base::Status::Ok();
    });
  });
  if (!st.ok()) return st.error();
  std::vector<Proto> changed;
  st = conn.Transaction([&](Sql& sql) -> srvc::base::Status {
    // What online writes stored since the search began is newer than its copy.
    const auto written = window.Written(Record::kTable);
    for (const auto& proto : received) {
      if (skip(proto)) continue;
      auto id = CanonicalID(proto.id());
      if (written.count(id.ok() ? *id : proto.id())) continue;
      const bool local = ids.count(id.ok() ? *id : proto.id()) > 0;
      if (proto.deleted() != local) continue;
      changed.push_back(proto);
    }
    return ApplyEach(
        changed, [&](const Proto& proto) { return sync(sql, proto); }, failed);
  });
  if (!st.ok()) return st.error();
  return changed;
}

// Removes the rows that `statement` (a DELETE binding `args` in order)
// names; a failure in the CheckDbError form with `message`.
inline srvc::base::Status DeleteRows(Sql& sql, const std::string& statement, const std::string& message,
                                     const std::vector<std::string>& args = {}) {
  return Guard(message, [&]() -> srvc::base::Status {
    auto& q = sql.Prepare(statement);
    for (size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
    q.exec();
    return srvc::base::Status::Ok();
  });
}

// The same, for a clean pull's removal of the synced rows: the rows of
// `kept` (canonical ids of the records online writes stored during the
// pull) stay.
inline srvc::base::Status DeleteSyncedRows(Sql& sql, std::string statement, const std::string& message,
                                           std::vector<std::string> args, const std::unordered_set<std::string>& kept) {
  if (!kept.empty()) {
    // Canonical ids are hex digits and dashes: nothing in them needs escaping.
    std::string ids = "[";
    for (const auto& id : kept) ids += (ids.size() > 1 ? ",\"" : "\"") + id + "\"";
    ids += "]";
    statement += " AND id NOT IN (SELECT value FROM json_each(?))";
    args.push_back(std::move(ids));
  }
  return DeleteRows(sql, statement, message, args);
}

}  // namespace mirr::database
