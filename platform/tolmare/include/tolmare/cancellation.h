#pragma once
// Cancellation: asks a running operation of the library to stop.
//
// An operation that takes one checks it between steps of its work and at
// every point where it waits; it then ends with SyncError::cancelled and
// leaves the store as it was before the operation. cancel() may be called
// from any thread, before or during the operation, and more than once.

#include <atomic>

namespace qvsync {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel();
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace qvsync
