#pragma once
// Events kept in the store: their rows and the writes the sync shares.

#include "core/events.pb.h"
#include "mirr/database/conn.h"
#include "mirr/database/rows.h"
#include "srvc/base/error.h"
#include "srvc/records/uuid.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mirr::database {

class Store;

// The only mark of events: created locally, not on the backend yet.
inline constexpr int64_t kOfflineEventCreate = 1;

// An Event as a row: the three ids parsed as UUIDs and stored canonical (a
// parser failure, no status), tags as a JSON object and access as a JSON
// array (zero-valued keys left out) only when present, data byte for byte.
// Marks 0.
srvc::base::Result<LocalEvent> MapEventToLocal(const core::Event& event);
srvc::base::Result<core::Event> MapLocalToEvent(const LocalEvent& row);

// The highest synced_at of all event rows; 0 when there are none.
srvc::base::Result<int64_t> GetEventSyncTime(Sql& sql);

// Stores a remote event as it came (its synced_at kept, mark 0), over any
// local row of the same id, pending or not.
srvc::base::Status SyncRemoteEvent(Sql& sql, const core::Event& event);

// Reads of the events of one store: what a const store gives
// (Store::events).
class ReadOnlyEvents {
 public:
  explicit ReadOnlyEvents(const Store& store) : store_(store) {}

  // Stored events of `subject` (all-zero: any), of one of `kinds` and one of
  // `actions` (empty: any), carrying every tag of `tags` (values compared
  // after NFC). No particular order.
  srvc::base::Result<std::vector<core::Event>> Query(const srvc::records::UUID& subject,
                                                     const std::vector<std::string>& kinds,
                                                     const std::vector<std::string>& actions,
                                                     const std::map<std::string, std::string>& tags) const;

 protected:
  const Store& store_;
};

// The events of one store, reads and writes: only a mutable store gives
// them.
class Events : public ReadOnlyEvents {
 public:
  explicit Events(Store& store) : ReadOnlyEvents(store) {}

  // Online: the backend creates them and its answer is stored (mark 0,
  // synced_at 0) and returned as it came. Offline and on the local-only
  // store: stored with the pending mark and returned as given. Rows saved
  // before a failing one stay.
  srvc::base::Result<std::vector<core::Event>> Create(const std::vector<core::Event>& events);
  // Fetches the events newer than the watermark (`sync_all`: every event,
  // replacing the synced rows inside the apply transaction once the backend
  // has answered) and stores them; answers what arrived.
  srvc::base::Result<std::vector<core::Event>> Pull(bool sync_all);
  // Sends each pending event with one backend call; failures are classified
  // like those of objects and never fail the push.
  srvc::base::Status Push();
  // Removes every stored event, pending ones included.
  srvc::base::Status Drop();
};

}  // namespace mirr::database
