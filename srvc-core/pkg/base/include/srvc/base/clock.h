#pragma once
// Clock: the time source of every timeout, back-off and cache lifetime.
//
// Code that waits or remembers for a while takes a Clock instead of reading
// std::chrono directly, so that a test can put a ManualClock in its place and
// run a 12-hour rule in milliseconds:
//
//   srvc::base::ManualClock clock;
//   Memory memory(&clock);            // or a process-wide ResetForTesting(&clock)
//   clock.Advance(std::chrono::hours(12));
//
// Sleeps wait on events (the time moving on, or the context ending), never by
// polling. Time points are monotonic; they say nothing about the wall clock.

#include "srvc/base/context.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace srvc::base {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point Now() const = 0;

  // Blocks until Now() reaches `deadline` or `ctx` (when given) ends. True
  // when the time came, false when the context ended first.
  virtual bool SleepUntil(time_point deadline, const ContextPtr& ctx = nullptr) = 0;

  bool SleepFor(duration d, const ContextPtr& ctx = nullptr) { return SleepUntil(Now() + d, ctx); }
};

// The real monotonic clock of the process.
Clock& SystemClock();

// A clock that stands still until a test moves it. It starts at an arbitrary
// fixed point, and Advance wakes every sleeper whose deadline it passes.
class ManualClock : public Clock {
 public:
  ManualClock();

  time_point Now() const override;
  bool SleepUntil(time_point deadline, const ContextPtr& ctx = nullptr) override;

  void Advance(duration d);

  // Threads blocked in SleepUntil right now.
  size_t Sleepers() const;
  // Blocks until at least `count` threads sleep on this clock, so a test can
  // move the time exactly when the code under test waits for it. False when
  // `timeout` (real time) passed first.
  bool WaitForSleepers(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Blocks until at least `count` sleeps have begun on this clock since it
  // was made (ended ones included): tells the n-th wait of a retry loop from
  // the one before it. False when `timeout` (real time) passed first.
  bool WaitForSleeps(uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  // Shared with the cancellation callbacks of sleepers, which may still run
  // after their sleep returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    time_point now;
    size_t sleepers = 0;
    uint64_t sleeps = 0;
  };
  std::shared_ptr<State> s_;
};

// The wall clock: the time that users and peers read (the moment an event
// was made, say), as opposed to Clock, which measures waits and lifetimes.
// Tests set it with a ManualWallClock.
class WallClock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~WallClock() = default;
  virtual time_point Now() const = 0;

  // Now() in whole seconds since the Unix epoch.
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The system's wall clock.
WallClock& SystemWallClock();

// A wall clock that shows what the test set.
class ManualWallClock : public WallClock {
 public:
  explicit ManualWallClock(time_point now) : now_(now) {}

  time_point Now() const override;
  void Set(time_point now);
  void Advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mu_;
  time_point now_;
};

}  // namespace srvc::base
