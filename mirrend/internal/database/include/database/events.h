#pragma once
// Events kept in the store: their rows and the writes the sync shares.

#include "base/error.h"
#include "core/events.pb.h"
#include "database/conn.h"
#include "database/rows.h"

#include <cstdint>

namespace mirr::database {

// The only mark of events: created locally, not on the backend yet.
inline constexpr int64_t kOfflineEventCreate = 1;

// An Event as a row: the three ids parsed as UUIDs and stored canonical (a
// parser failure, no status), tags as a JSON object and access as a JSON
// array (zero-valued keys left out) only when present, data byte for byte.
// Marks 0.
qv::Result<LocalEvent> MapEventToLocal(const core::Event& event);
qv::Result<core::Event> MapLocalToEvent(const LocalEvent& row);

// The highest synced_at of all event rows; 0 when there are none.
qv::Result<int64_t> GetEventSyncTime(Sql& sql);

// Stores a remote event as it came (its synced_at kept, mark 0), over any
// local row of the same id, pending or not.
qv::Status SyncRemoteEvent(Sql& sql, const core::Event& event);

}  // namespace mirr::database
