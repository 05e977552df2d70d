/*
 * Keeps a local table of events in step with a remote backend. An event made online goes to the
 * backend first and is then stored unmarked; one made offline is stored with a create mark, which
 * a later push sends and clears. Pulls go the other way: they ask the backend from a watermark and
 * write the answer into the table. Unmarked rows count as synced and may be replaced by a full
 * pull, while marked rows still wait to be sent. Ids are compared in canonical form, and a create
 * whose answer was lost is recognised by looking its id up on the backend.
 */
#include "mirr/database/events.h"

#include "mirr/database/database.h"
#include "mirr/database/nfc.h"
#include "mirr/database/objects.h"
#include "mirr/database/remote.h"
#include "mirr/database/sync.h"
#include "mirr/errs/errs.h"
#include "mirr/logging/logging.h"
#include "record_kinds.h"
#include "srvc/records/uuid.h"
#include "store_internal.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace mirr::database {
namespace {

using Json = nlohmann::json;

srvc::base::Status SaveEventRow(Sql& sql, const LocalEvent& row, const std::string& message) {
  return Guard(message, [&]() -> srvc::base::Status {
    SaveEvent(sql, row);
    return srvc::base::Status::Ok();
  });
}

// Maps and saves one event with the given marks and synced_at.
srvc::base::Status StoreEvent(Sql& sql, const core::Event& event, int64_t marks, int64_t synced_at,
                              const std::string& message) {
  // Mapping comes first, so an event with a malformed id fails before the table is touched. The
  // event's own synced_at is then overridden: creates pass 0, which keeps them from raising the
  // maximum that the next pull starts from.
  QV_ASSIGN_OR_RETURN(auto row, MapEventToLocal(event));
  row.offline_flags = marks;
  row.synced_at = synced_at;
  return SaveEventRow(sql, row, message);
}

// The backend's copies of those of `events` it holds under their ids
// (looked for among the events of their subjects), by canonical id.
srvc::base::Result<std::map<std::string, core::Event>> HeldByBackend(const Store& store,
                                                                     const std::vector<core::Event>& events) {
  // Sets, so that ten events of one subject cost one search. An id with no canonical form is left
  // out and can therefore not be reported as held.
  std::set<std::string> subjects, ids;
  for (const auto& event : events) {
    subjects.insert(event.subject_id());
    auto id = CanonicalID(event.id());
    if (id.ok()) ids.insert(*id);
  }
  std::map<std::string, core::Event> held;
  for (const auto& subject : subjects) {
    core::SearchEventsRequest request;
    request.set_workspace_id(store.workspace_id());
    request.set_subject_id(subject);
    // One failed search ends the whole lookup; a partial map would make events look absent that
    // were merely not looked for.
    QV_ASSIGN_OR_RETURN(auto found, remote::SearchEvents(store.caller(), store.session(), request));
    for (auto& e : *found.mutable_events()) {
      auto id = CanonicalID(e.id());
      if (id.ok() && ids.count(*id)) held[*id] = std::move(e);
    }
  }
  return held;
}

// Whether an event the backend holds is the one that was sent: every field
// that the backend keeps as sent (all but its sync mark) is equal.
bool SameEvent(const core::Event& held, const core::Event& sent) {
  // Compared as local rows rather than as messages: ids are then canonical and tags are JSON text
  // with sorted keys, so neither spelling nor map order makes a difference. An event that cannot
  // be mapped equals nothing.
  auto a = MapEventToLocal(held);
  auto b = MapEventToLocal(sent);
  if (!a.ok() || !b.ok()) return false;
  a->synced_at = b->synced_at = 0;
  return *a == *b;
}

// The events of an online create that failed with `failure`, when the
// backend holds each of them as sent (an attempt made them, and its answer
// was lost): their copies. Nothing otherwise.
std::optional<std::vector<core::Event>> EventsAlreadyMade(const Store& store, const std::vector<core::Event>& events) {
  // Without this check an empty list would pass the loop below and turn a failed create into a
  // success.
  if (events.empty()) return std::nullopt;
  auto held = HeldByBackend(store, events);
  // A failed lookup counts as "not found", which leaves the caller to report the error of the
  // create itself.
  if (!held.ok()) return std::nullopt;
  std::vector<core::Event> out;
  for (const auto& event : events) {
    auto id = CanonicalID(event.id());
    auto it = id.ok() ? held->find(*id) : held->end();
    // All or nothing: if two of three sent events are held, the result is still nothing. Copies
    // come out in the order sent, and are copied rather than moved so that an id listed twice is
    // found both times.
    if (it == held->end() || !SameEvent(it->second, event)) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

srvc::base::Status PushEventCreate(const Store& store, const core::Event& event) {
  logging::Debugf("{}: syncing OfflineEventCreate", event.id());
  core::CreateEventsRequest request;
  request.set_workspace_id(store.workspace_id());
  *request.add_events() = event;
  auto answer = remote::CreateEvents(store.caller(), store.session(), request);
  // The search is made only for errors that hint at an earlier create; other failures go straight
  // back, and the row keeps its mark for the next push.
  if (!answer.ok() && MaybeCreatedBefore(answer.error())) {
    QV_ASSIGN_OR_RETURN(auto held, HeldByBackend(store, {event}));
    if (!held.empty()) {
      // An earlier push of it reached the backend and its answer was lost;
      // events do not change once made, so the stored one is the backend's.
      logging::Info("offline event create is on the backend already", {{"id", event.id()}});
      return store.conn()->Run(
          [&](Sql& sql) { return ClearMarks(sql, PushTable::kEvents, event.id(), "failed to save local event"); });
    }
  }
  if (!answer.ok()) return answer.error();
  // Returned before the marks are cleared, so the event stays pending and is sent again by a later
  // push.
  if (answer->events().empty()) return srvc::base::Error("backend returned no event for offline event create");
  return store.conn()->Run([&](Sql& sql) -> srvc::base::Status {
    // The local row is done with even when the backend answers another id,
    // or the next push would create the event again.
    QV_RETURN_IF_ERROR(ClearMarks(sql, PushTable::kEvents, event.id(), "failed to save local event"));
    return StoreEvent(sql, answer->events(0), 0, 0, "");
  });
}

}  // namespace

srvc::base::Result<LocalEvent> MapEventToLocal(const core::Event& event) {
  LocalEvent row;
  // Each pair ties a source field to its place in the row, and the first id without a canonical
  // form ends the mapping.
  for (auto [in, out] : {std::pair{&event.id(), &row.id}, std::pair{&event.subject_id(), &row.subject_id},
                         std::pair{&event.source_id(), &row.source_id}}) {
    QV_ASSIGN_OR_RETURN(auto id, CanonicalID(*in));
    *out = std::move(id);
  }
  row.kind = event.kind();
  row.action = event.action();
  // No tags leaves the column text empty rather than "{}"; the mapping back reads empty text as no
  // tags.
  if (!event.tags().empty()) {
    try {
      Json tags = Json::object();
      for (const auto& [k, v] : event.tags()) tags[k] = v;
      // Keys come out sorted, so tags b=2 and a=1 give {"a":"1","b":"2"} whatever the map order.
      // The dump is also the step that throws when a tag is not valid UTF-8.
      row.tags = tags.dump();
    } catch (const Json::exception& e) {
      return errs::Internal(srvc::base::Error(e.what()), "failed to marshal property: 'tags'");
    }
  }
  QV_ASSIGN_OR_RETURN(auto access, MarshalAccessSparse(event.access()));
  row.access = std::move(access);
  row.data = event.data();
  row.created_at = event.created_at();
  row.synced_at = event.synced_at();
  return row;
}

// Reverses MapEventToLocal, except that offline_flags has no place in the event; code that needs
// the marks must read them from the row.
srvc::base::Result<core::Event> MapLocalToEvent(const LocalEvent& row) {
  core::Event event;
  auto id = CanonicalID(row.id);
  auto subject = CanonicalID(row.subject_id);
  auto source = CanonicalID(row.source_id);
  for (const auto* r : {&id, &subject, &source}) {
    if (!r->ok()) return r->error();
  }
  event.set_id(*id);
  event.set_subject_id(*subject);
  event.set_source_id(*source);
  event.set_kind(row.kind);
  event.set_action(row.action);
  if (!row.tags.empty()) {
    try {
      Json j = Json::parse(row.tags);
      // A stored JSON null is accepted as no tags.
      if (!j.is_null()) {
        // Needed because items() also walks arrays, with indexes as keys: ["x"] would otherwise
        // become the tag 0=x. Throwing here shares the handler for malformed text.
        if (!j.is_object()) throw Json::type_error::create(302, "tags are not an object", nullptr);
        // A value that is not a string throws, so {"n":1} fails the whole event instead of losing
        // one tag.
        for (auto& [k, v] : j.items()) (*event.mutable_tags())[k] = v.get<std::string>();
      }
    } catch (const Json::exception&) {
      return errs::Internal(std::nullopt, "failed to unmarshal property: 'tags'");
    }
  }
  if (!row.access.empty()) {
    QV_RETURN_IF_ERROR(UnmarshalAccessRules(row.access, event.mutable_access()));
  }
  event.set_data(row.data);
  event.set_created_at(row.created_at);
  event.set_synced_at(row.synced_at);
  return event;
}

srvc::base::Result<int64_t> GetEventSyncTime(Sql& sql) {
  return Guard("", [&]() -> srvc::base::Result<int64_t> {
    // MAX without GROUP BY yields one row even for an empty table, with NULL in it, so that case
    // reaches ReadQueryResult and not the early return. Rows stored with synced_at 0 do not raise
    // the result.
    auto& q = sql.Prepare("SELECT MAX(synced_at) as max_synced_at FROM local_events");
    if (!q.executeStep()) return int64_t{0};
    return ReadQueryResult(q).MaxSyncedAt;
  });
}

srvc::base::Status SyncRemoteEvent(Sql& sql, const core::Event& event) {
  logging::Debugf("{}: updated", event.id());
  // The backend's synced_at is kept here, unlike for creates: these values are what
  // GetEventSyncTime later takes the maximum of.
  return StoreEvent(sql, event, 0, event.synced_at(), "failed to save local event");
}

srvc::base::Result<std::vector<core::Event>> Events::Create(const std::vector<core::Event>& events) {
  std::vector<core::Event> stored = events;
  const bool online = store_.mode() == StoreMode::kOnline;
  if (online) {
    core::CreateEventsRequest request;
    request.set_workspace_id(store_.workspace_id());
    for (const auto& e : events) *request.add_events() = e;
    auto answer = remote::CreateEvents(store_.caller(), store_.session(), request);
    if (answer.ok()) {
      // From here on the backend's copies stand in for the caller's, both in the table and in the
      // returned list.
      stored.assign(answer->events().begin(), answer->events().end());
    } else {
      // Events carry their ids from the start, so an attempt that the
      // backend applied shows: the create sent again is refused, or the
      // events are found.
      const bool maybe_applied = MayHaveBeenApplied(answer.error());
      // The condition covers both tests joined by ||; an error that passes neither is a plain
      // refusal and costs no search.
      auto made =
          maybe_applied || MaybeCreatedBefore(answer.error()) ? EventsAlreadyMade(store_, events) : std::nullopt;
      if (!made) return maybe_applied ? MayHaveApplied(answer.error()) : answer.error();
      logging::Info(
          "created events are on the backend already (the answer to an attempt was lost); their copies "
          "are taken",
          {{"count", made->size()}, logging::Err(answer.error())});
      stored = std::move(*made);
    }
  }
  // Events are stored one at a time, and the first failure ends the loop.
  for (const auto& event : stored) {
    QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) {
      if (online) {
        auto id = CanonicalID(event.id());
        // Noted before the row is written, so a full pull running at the same time can spare it
        // when it deletes the unmarked rows.
        if (id.ok()) store_.locks().written.Note(TableName(PushTable::kEvents), *id);
      }
      // Mark 0 makes the row a synced one; kOfflineEventCreate is the bit that Push looks for.
      return StoreEvent(sql, event, online ? 0 : kOfflineEventCreate, 0, "");
    }));
  }
  return stored;
}

// Subject, kind and action are filtered in SQL; tags are matched afterwards on the mapped events,
// since the table holds them as one JSON text.
srvc::base::Result<std::vector<core::Event>> ReadOnlyEvents::Query(
    const srvc::records::UUID& subject, const std::vector<std::string>& kinds, const std::vector<std::string>& actions,
    const std::map<std::string, std::string>& tags) const {
  // Always true, so that each condition can start with AND. Two kinds and no actions give "1 = 1
  // AND kind IN (?, ?)".
  std::string where = "1 = 1";
  std::vector<std::string> args;
  auto in = [&](const char* column, const std::vector<std::string>& values) {
    // An empty list means no restriction, not "match none".
    if (values.empty()) return;
    where += std::string(" AND ") + column + " IN (";
    for (size_t i = 0; i < values.size(); ++i) where += i ? ", ?" : "?";
    where += ")";
    // Values must be appended in the order their placeholders appear: kinds, actions, then
    // subject. Only column names, which are literals below, go into the SQL text itself.
    args.insert(args.end(), values.begin(), values.end());
  };
  in("kind", kinds);
  in("action", actions);
  // The zero UUID stands for every subject. Otherwise the match is on text, so String() has to
  // agree with the canonical form the rows are stored in.
  if (!subject.IsZero()) {
    where += " AND subject_id = ?";
    args.push_back(subject.String());
  }
  std::vector<LocalEvent> rows;
  QV_RETURN_IF_ERROR(store_.conn()->Run([&](Sql& sql) {
    return Guard("", [&]() -> srvc::base::Status {
      // There is no ORDER BY, so callers cannot count on any order.
      auto q = sql.Statement("SELECT " + EventColumns() + " FROM local_events WHERE " + where);
      // SQLite numbers its parameters from 1, hence i + 1.
      for (size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
      while (q.executeStep()) rows.push_back(ReadEvent(q));
      return srvc::base::Status::Ok();
    });
  }));
  google::protobuf::Map<std::string, std::string> filter(tags.begin(), tags.end());
  std::vector<core::Event> out;
  for (const auto& row : rows) {
    // One row that cannot be mapped fails the whole query.
    QV_ASSIGN_OR_RETURN(auto event, MapLocalToEvent(row));
    if (MatchesTags(event.tags(), filter)) out.push_back(std::move(event));
  }
  return out;
}

srvc::base::Result<std::vector<core::Event>> Events::Pull(bool sync_all) {
  if (store_.mode() == StoreMode::kLocalOnly) return LocalOnlyRefused();
  // Held until the function returns, so reading the watermark, searching and storing belong to one
  // pull.
  QV_ASSIGN_OR_RETURN(auto sync, HoldAlone(store_.locks().sync, store_.caller()));
  logging::Debug("PullRemoteEvents started");
  // A clean pull replaces the synced rows only once the backend has answered;
  // its watermark is the one the pending rows leave.
  int64_t mark = 0;
  auto st = store_.conn()->Run([&](Sql& sql) -> srvc::base::Status {
    if (sync_all) {
      return PendingSyncTime(sql, PushTable::kEvents, std::nullopt, &mark);
    }
    QV_ASSIGN_OR_RETURN(auto w, GetEventSyncTime(sql));
    // An ordinary pull resumes from the newest synced_at in the table: with rows at 300 and 500 it
    // asks from 500.
    mark = w;
    return srvc::base::Status::Ok();
  });
  if (!st.ok()) return st.error();
  logging::Debugf("Fetching changes from server, sync time: {}", mark);

  // Has to be opened before the search. An event created online in between may be missing from the
  // answer, and without its id in the window the delete below would remove it.
  const PullWindow window(store_);
  core::SearchEventsRequest request;
  request.set_workspace_id(store_.workspace_id());
  request.set_sync_at(mark);
  QV_ASSIGN_OR_RETURN(auto answer, remote::SearchEvents(store_.caller(), store_.session(), request));
  std::vector<core::Event> received(answer.events().begin(), answer.events().end());
  logging::Debugf("Server changed event count: {}", received.size());

  // Delete and inserts share one transaction, so a failure between them does not leave the table
  // emptied. Rows with marks are outside the delete, as they have yet to be pushed.
  st = store_.conn()->Transaction([&](Sql& sql) -> srvc::base::Status {
    if (sync_all) {
      // Events created online since the search began stay.
      QV_RETURN_IF_ERROR(DeleteSyncedRows(sql, "DELETE FROM local_events WHERE offline_flags = 0",
                                          "failed to delete synced local events", {},
                                          window.Written(PushTable::kEvents)));
    }
    // The store failing ends the pull with nothing of it kept.
    return ApplyEach(
        received, [&](const core::Event& event) { return SyncRemoteEvent(sql, event); },
        [](const core::Event& event) { return fmt::format("{}: remote sync failed", event.id()); });
  });
  if (!st.ok()) return st.error();
  logging::Debug("PullRemoteEvents done");
  return received;
}

srvc::base::Status Events::Push() {
  static constexpr PushTexts kTexts{"PushOfflineEvents started",
                                    "offline changed event count: ", "PushOfflineEvents done"};
  return PushPending<EventRecord>(store_, kTexts, [&](const LocalEvent& row) -> srvc::base::Status {
    logging::Debugf("{}: changed, flags: {}", row.id, row.offline_flags);
    QV_ASSIGN_OR_RETURN(auto event, MapLocalToEvent(row));
    // A row without the create bit has nothing to send. The mapping above has already run, so a
    // malformed row reports its error either way.
    if (!(row.offline_flags & kOfflineEventCreate)) return srvc::base::Status::Ok();
    return PushEventCreate(store_, event);
  });
}

// Takes pending rows too: events created offline and not yet pushed are lost with the rest.
srvc::base::Status Events::Drop() {
  return store_.conn()->Run(
      [&](Sql& sql) { return DeleteRows(sql, "DELETE FROM local_events", "failed to delete all local events"); });
}

}  // namespace mirr::database
