#pragma once
// What the pushes of objects, documents and events share: which failures
// drop an offline change for good and what happens to its row.

#include "mirr/database/conn.h"
#include "srvc/base/error.h"

#include <string>

namespace mirr::database {

// The tables whose rows carry offline marks.
enum class PushTable { kObjects = 0, kDocuments = 1, kEvents = 2 };

// True when the backend refused the change for good, so retrying it can
// never succeed: INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS,
// PERMISSION_DENIED or FAILED_PRECONDITION answered by the backend itself,
// and over the REST side ("err_backend:" messages) only PERMISSION_DENIED.
// A missing token, a failure without status, a "limit exceeded" and every
// failure of the daemon's own transports are kept for the next push.
bool IsPermanentPushError(const srvc::base::Error& failure);

// Logs a failed replay of the row `id`. A permanent failure also clears the
// row's marks (its local values stay); any other leaves them for a retry.
void HandleOfflinePushError(Conn& conn, PushTable table, const srvc::base::Error& failure, const std::string& id);

}  // namespace mirr::database
