/*
 * Supplies real and manually moved time sources, with sleeps that a context can cut short. A
 * sleeper waits on a condition variable, and a callback registered with the context wakes it to
 * look again. The manual clock keeps its time, counters and condition variable in one shared
 * state, through which sleepers, Advance and waiting tests signal each other. The wall clocks only
 * report time and have no sleep.
 */
#include "srvc/base/clock.h"

#include <thread>

namespace srvc::base {
namespace {

struct WakePair {
  std::mutex mu;
  std::condition_variable cv;
};

// Wakes a sleeper's condition variable when its context ends. The pair is
// shared: a context runs its callbacks outside its lock, so one may still be
// running after RemoveOnCancel returned.
template <class Pair>
class CancelWake {
 public:
  CancelWake(const ContextPtr& ctx, const std::shared_ptr<Pair>& pair) : ctx_(ctx) {
    if (ctx_) {
      id_ = ctx_->OnCancel([pair] {
        // Taking the mutex first closes the gap between a sleeper's check of Done() and its wait;
        // without it the notification could fall there and be lost.
        std::lock_guard lock(pair->mu);
        pair->cv.notify_all();
      });
    }
  }
  ~CancelWake() {
    // An id of 0 means the context had already ended and the callback ran during registration, so
    // there is nothing to remove.
    if (ctx_ && id_ != 0) ctx_->RemoveOnCancel(id_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_ = 0;
};

class RealClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(time_point deadline, const ContextPtr& ctx) override {
    if (!ctx) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    auto pair = std::make_shared<WakePair>();
    // Must come before the lock: on an ended context OnCancel runs the callback on this thread,
    // which would deadlock on a mutex already held.
    CancelWake wake(ctx, pair);
    std::unique_lock lock(pair->mu);
    while (!ctx->Done()) {
      // A wake-up before the deadline, spurious or not, goes round the loop and checks the context
      // again.
      if (pair->cv.wait_until(lock, deadline) == std::cv_status::timeout) return !ctx->Done();
    }
    return false;
  }
};

}  // namespace

Clock& SystemClock() {
  static auto* clock = new RealClock();  // leaked: used by threads that outlive statics
  return *clock;
}

ManualClock::ManualClock() : s_(std::make_shared<State>()) { s_->now = time_point() + std::chrono::hours(24 * 365); }

Clock::time_point ManualClock::Now() const {
  std::lock_guard lock(s_->mu);
  return s_->now;
}

bool ManualClock::SleepUntil(time_point deadline, const ContextPtr& ctx) {
  CancelWake wake(ctx, s_);
  std::unique_lock lock(s_->mu);
  // Both counters change under the lock before the notification, so WaitForSleepers and
  // WaitForSleeps, which share this condition variable, see the new values. A sleep whose deadline
  // has already passed still counts in sleeps.
  ++s_->sleepers;
  ++s_->sleeps;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->now >= deadline || (ctx && ctx->Done()); });
  --s_->sleepers;
  // The time decides the result: if the deadline was reached and the context ended too, this is
  // true.
  return s_->now >= deadline;
}

void ManualClock::Advance(duration d) {
  std::lock_guard lock(s_->mu);
  s_->now += d;
  s_->cv.notify_all();
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lock(s_->mu);
  return s_->sleepers;
}

bool ManualClock::WaitForSleepers(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->sleepers >= count; });
}

bool ManualClock::WaitForSleeps(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  // The sleeps counter is never lowered, so a count of 2 waits for the second sleep to begin even
  // if the first has returned.
  return s_->cv.wait_for(lock, timeout, [&] { return s_->sleeps >= count; });
}

WallClock& SystemWallClock() {
  class System : public WallClock {
   public:
    time_point Now() const override { return std::chrono::system_clock::now(); }
  };
  static auto* clock = new System;  // leaked: used until the process ends
  return *clock;
}

WallClock::time_point ManualWallClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualWallClock::Set(time_point now) {
  std::lock_guard lock(mu_);
  now_ = now;
}

void ManualWallClock::Advance(std::chrono::system_clock::duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

}  // namespace srvc::base
