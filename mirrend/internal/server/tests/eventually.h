#pragma once
// Waiting in the service tests for a state that another thread reaches.

#include <chrono>
#include <functional>
#include <thread>

namespace mirr::server {

// Waits until `done` holds (looking again every millisecond) or 60 s passed.
// The cap only ends a test that would hang; under the thread sanitizer a
// put of thousands of paths takes most of 20 s to be taken in. Between looks
// the waiter sleeps: a loop of yields kept a core from the very threads it
// waited for.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace mirr::server
