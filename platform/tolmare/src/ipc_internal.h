#pragma once
// Limits of the message service, shared by its parts and the test control.

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

namespace qvsync::detail {

// The largest message publish() sends, encoded as the daemon passes it on:
// what a subscriber with gRPC's default receive limit still takes.
inline constexpr size_t kMaxIpcMessageBytes = 4 * 1024 * 1024;

// How often a waiting call asks its caller whether to stop.
inline constexpr auto kAskEvery = std::chrono::milliseconds(100);

// How long a call of the message service waits for the daemon before it
// gives up: 10 s unless a test set another time (for this process).
std::chrono::milliseconds ipcTimeout();
void setIpcTimeoutForTesting(std::chrono::milliseconds timeout);

// Under a second in whole milliseconds ("250ms"), else in seconds with up to
// six significant digits and no trailing zeros ("10s", "1.5s").
std::string durationText(std::chrono::milliseconds d);
// The failure of a call that waited ipcTimeout() in vain.
std::error_code ipcTimedOut();

}  // namespace qvsync::detail
