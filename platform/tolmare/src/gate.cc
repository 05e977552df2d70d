/*
 * Lets a test stop named operations at their start and count the calls that wait there. One mutex
 * and one condition variable serve the whole map of held names, so each change wakes every waiter,
 * which then tests its own condition.
 */
#include "gate.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace qvsync {
namespace detail {
namespace {

struct GateState {
  std::mutex mu;
  std::condition_variable changed;
  // A name is present while its gate is held, even with a count of 0.
  std::map<std::string, int, std::less<>> held;  // operation -> calls waiting
};

GateState& gates() {
  static auto* g = new GateState();  // leaked: waiters may outlive static destruction
  return *g;
}

}  // namespace

Status passGate(std::string_view operation, const Cancellation* cancel) {
  auto& g = gates();
  std::unique_lock lock(g.mu);
  auto it = g.held.find(operation);
  // A name that is not held passes at once, without a look at `cancel`.
  if (it == g.held.end()) return outcome::success();
  std::string name(operation);
  ++it->second;
  // Tells waitAtGate that the count has grown.
  g.changed.notify_all();
  g.changed.wait(lock, [&] { return !g.held.contains(name) || (cancel && cancel->cancelled()); });
  if (auto still = g.held.find(name); still != g.held.end()) --still->second;
  if (cancel && cancel->cancelled()) return make_error_code(SyncError::cancelled);
  return outcome::success();
}

void holdGate(const std::string& operation) {
  auto& g = gates();
  std::lock_guard lock(g.mu);
  // Holding a held gate again keeps its count of waiting calls.
  g.held.try_emplace(operation, 0);
}

void releaseGate(const std::string& operation) {
  auto& g = gates();
  std::lock_guard lock(g.mu);
  g.held.erase(operation);
  g.changed.notify_all();
}

bool waitAtGate(const std::string& operation, int count, std::chrono::milliseconds limit) {
  auto& g = gates();
  std::unique_lock lock(g.mu);
  return g.changed.wait_for(lock, limit, [&] {
    auto it = g.held.find(operation);
    return it != g.held.end() && it->second >= count;
  });
}

void wakeGates() {
  auto& g = gates();
  std::lock_guard lock(g.mu);
  g.changed.notify_all();
}

void resetGates() {
  auto& g = gates();
  std::lock_guard lock(g.mu);
  g.held.clear();
  g.changed.notify_all();
}

}  // namespace detail

void Cancellation::cancel() {
  // Set before wakeGates takes the mutex, so a waiter either sees the flag in its test or is
  // already waiting when the notification comes.
  cancelled_.store(true, std::memory_order_release);
  detail::wakeGates();
}

}  // namespace qvsync
