/*
 * Implements a tree of cancellable contexts with optional deadlines. Cancel, an ended parent and
 * the deadline timer all lead to Finish, which records the first reason, wakes blocked threads and
 * runs the registered callbacks. A child learns of its parent's end through such a callback.
 * Children own their parents, while parents and the timer hold children weakly, so neither keeps
 * an abandoned child alive. Callbacks run without the context's mutex held and may call back into
 * it.
 */
#include "srvc/base/context.h"

#include <thread>
#include <vector>

namespace srvc::base {
namespace {

Error CanceledError() { return Error(grpc::StatusCode::CANCELLED, "context canceled", kCanceled); }
Error DeadlineError() { return Error(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded", kDeadline); }

// One process-wide thread that ends contexts whose deadline passed. It is
// leaked on purpose: it may outlive main's statics.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  // Starts the thread on first use. The notification makes a waiting thread look at the front of
  // the queue again, since the new deadline may be earlier than the one it waits for.
  void Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, Entry{std::move(ctx), std::move(fire)});
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      Entry e = std::move(it->second);
      queue_.erase(it);
      // Unlocked while firing, because a callback may create another context with a deadline and
      // so call Add, which takes this mutex.
      lock.unlock();
      if (auto c = e.ctx.lock()) e.fire(*c);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> queue_;
  bool running_ = false;
};

}  // namespace

ContextPtr Context::Background() {
  static ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  if (!parent) return ctx;
  ctx->deadline_ = parent->deadline_;
  ctx->parent_ = parent;
  std::weak_ptr<Context> weak = ctx;
  std::weak_ptr<Context> weak_parent = parent;
  // If the parent has already ended, this runs at once, the child is returned finished and
  // parent_cb_ is 0.
  ctx->parent_cb_ = parent->OnCancel([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child) return;
    auto why = p ? p->Err() : std::nullopt;
    child->Finish(why ? *why : CanceledError());
  });
  return ctx;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr ctx = WithCancel(parent);
  // A deadline no earlier than the inherited one needs no timer entry: with a parent due in 5 s
  // and a request for 10 s, the child keeps 5 s and ends through its parent.
  if (!ctx->deadline_ || deadline < *ctx->deadline_) {
    ctx->deadline_ = deadline;
    DeadlineTimer::Instance().Add(deadline, ctx, [](Context& c) { c.Finish(DeadlineError()); });
  }
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_ && parent_cb_ != 0) parent_->RemoveOnCancel(parent_cb_);
}

void Context::Cancel() { Finish(CanceledError()); }

void Context::Finish(Error why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first reason stays; a later Cancel or timer call changes nothing and runs no callbacks.
    if (err_) return;
    err_ = std::move(why);
    // Moving the callbacks out under the lock ensures that each runs at most once, and lets them
    // call Err() or RemoveOnCancel() without deadlock. They run in order of registration.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  // Compares the time itself rather than relying on the timer thread, so Done() can be true
  // shortly before the callbacks run.
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineError();
  return std::nullopt;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Reached when the context has already finished. The callback runs on the caller's thread, so
  // the caller must not hold a lock that it takes.
  fn();
  return 0;
}

// Does not wait for a callback that Finish has already taken out, so what it captures must stay
// valid beyond this call.
void Context::RemoveOnCancel(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(mu_);
  while (!err_) {
    // Waits for whichever comes first. With d of 10 s and a deadline 3 s away, the wait times out
    // at 3 s and returns false; if both fall together, the full sleep wins and the result is true.
    auto limit = until;
    if (deadline_ && *deadline_ < limit) limit = *deadline_;
    if (cv_.wait_until(lock, limit) == std::cv_status::timeout) {
      if (Clock::now() >= until) return true;
      if (deadline_ && Clock::now() >= *deadline_) return false;
    }
  }
  return false;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  while (!err_) {
    if (deadline_) {
      if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout && Clock::now() >= *deadline_) return;
    } else {
      cv_.wait(lock);
    }
  }
}

}  // namespace srvc::base
