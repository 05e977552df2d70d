#pragma once
// Gates of the test control: an operation whose name is held waits at its
// start (see enterOperation) until the test releases it. Process-local: a
// test holds an operation of the process it runs in.

#include "tolmare/cancellation.h"
#include "tolmare/result.h"

#include <chrono>
#include <string>
#include <string_view>

namespace qvsync::detail {

// Waits while `operation` is held. SyncError::cancelled when `cancel` is
// cancelled first.
Status passGate(std::string_view operation, const Cancellation* cancel);

// Calls of `operation` wait from now on, until releaseGate.
void holdGate(const std::string& operation);
// Lets every waiting and later call of `operation` pass.
void releaseGate(const std::string& operation);
// Waits until `count` calls of `operation` wait at its gate; false when
// `limit` passed first.
bool waitAtGate(const std::string& operation, int count, std::chrono::milliseconds limit);
// Wakes every waiter, so that it looks at its cancellation again.
void wakeGates();
// Releases every gate (between tests).
void resetGates();

}  // namespace qvsync::detail
