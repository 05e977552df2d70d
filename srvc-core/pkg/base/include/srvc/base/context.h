#pragma once
// Context: cancellation and deadline handed down a call chain.
//
// A context is cancelled explicitly, by its parent, or when its deadline
// passes. Work that blocks checks Done() or sleeps through SleepFor(), and
// resources that can be interrupted (a gRPC client call, a socket, a curl
// transfer) register an OnCancel callback.

#include "srvc/base/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace srvc::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static ContextPtr Background();
  // A child of `parent` that the caller can cancel.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child cancelled at `deadline` (or earlier, with its parent).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; "context canceled".
  void Cancel();
  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: "context canceled" (kCanceled) or
  // "context deadline exceeded" (kDeadline); empty while not done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs `fn` once when the context is done (at once if it already is).
  // The returned id removes the callback with RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

  // Sleeps for `d` unless the context ends first. True when the whole time
  // passed, false when the context ended.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context is done.
  void Wait() const;

 private:
  Context() = default;
  void Finish(Error why);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Error> err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::shared_ptr<Context> parent_;
  uint64_t parent_cb_ = 0;
};

}  // namespace srvc::base
