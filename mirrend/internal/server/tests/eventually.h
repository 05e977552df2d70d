#pragma once
// Waiting in the service tests for a state that another thread reaches.

#include <chrono>
#include <functional>
#include <thread>

namespace mirr::server {

// Waits (without sleeping a fixed time) until `done` holds or 20 s passed.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace mirr::server
