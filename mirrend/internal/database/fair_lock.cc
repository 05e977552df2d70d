#include "mirr/database/fair_lock.h"

#include <functional>

namespace mirr::database {

struct FairSharedMutex::State {
  std::mutex mu;
  std::condition_variable cv;
  int readers = 0;  // shared owners
  bool writer = false;
  int writers_waiting = 0;
  int readers_waiting = 0;
  // Counts the times an exclusive owner let go while shared ones waited:
  // those waiting then (`admitted` of them, until each has gone in or given
  // up) go before the next exclusive owner.
  uint64_t turn = 0;
  int admitted = 0;

  // Waits under `lock` until `can` holds or `caller` (may be null) ends.
  // True when `can` holds.
  bool Wait(std::unique_lock<std::mutex>& lock, const srvc::base::ContextPtr& caller,
            const std::function<bool()>& can) {
    if (!caller) {
      cv.wait(lock, can);
      return true;
    }
    cv.wait(lock, [&] { return can() || caller->Done(); });
    return can();
  }

  srvc::base::Status Exclusive(const srvc::base::ContextPtr& caller) {
    std::unique_lock lock(mu);
    ++writers_waiting;
    const bool had = Wait(lock, caller, [&] { return !writer && readers == 0 && admitted == 0; });
    --writers_waiting;
    if (!had) {
      // Shared owners that queued behind this one may go in now.
      cv.notify_all();
      return *caller->Err();
    }
    writer = true;
    return srvc::base::Status::Ok();
  }

  srvc::base::Status Shared(const srvc::base::ContextPtr& caller) {
    std::unique_lock lock(mu);
    if (!writer && writers_waiting == 0) {
      ++readers;
      return srvc::base::Status::Ok();
    }
    const uint64_t mine = turn;
    ++readers_waiting;
    auto can = [&] { return !writer && (writers_waiting == 0 || turn != mine); };
    const bool had = Wait(lock, caller, can);
    --readers_waiting;
    if (turn != mine) --admitted;  // one of a turn: gone in, or given up
    if (!had) {
      cv.notify_all();
      return *caller->Err();
    }
    ++readers;
    return srvc::base::Status::Ok();
  }
};

FairSharedMutex::FairSharedMutex() : state_(std::make_shared<State>()) {}

void FairSharedMutex::lock() { (void)state_->Exclusive(nullptr); }

void FairSharedMutex::unlock() {
  std::lock_guard lock(state_->mu);
  state_->writer = false;
  if (state_->readers_waiting > 0) {
    ++state_->turn;
    state_->admitted = state_->readers_waiting;
  }
  state_->cv.notify_all();
}

void FairSharedMutex::lock_shared() { (void)state_->Shared(nullptr); }

void FairSharedMutex::unlock_shared() {
  std::lock_guard lock(state_->mu);
  if (--state_->readers == 0) state_->cv.notify_all();
}

FairSharedMutex::Counts FairSharedMutex::CountsForTest() const {
  std::lock_guard lock(state_->mu);
  return Counts{state_->readers, state_->writer, state_->readers_waiting, state_->writers_waiting};
}

namespace {

// Runs `take` for a caller whose context may end while it waits: the end
// wakes the wait. A context that never ends (the background one) needs no
// wake-up.
template <class Take>
srvc::base::Status WithCaller(const srvc::base::ContextPtr& caller, const std::shared_ptr<void>& keep, std::mutex& mu,
                              std::condition_variable& cv, Take&& take) {
  if (!caller || caller == srvc::base::Context::Background()) return take(nullptr);
  if (auto gone = caller->Err()) return *gone;
  // Registered before the lock's mutex is taken: a context that ends at this
  // moment runs the wake-up at once, on this thread.
  const uint64_t id = caller->OnCancel([keep, &mu, &cv] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
  srvc::base::Status st = take(caller);
  caller->RemoveOnCancel(id);
  return st;
}

}  // namespace

srvc::base::Status FairSharedMutex::Lock(const srvc::base::ContextPtr& caller) {
  return WithCaller(caller, state_, state_->mu, state_->cv,
                    [&](const srvc::base::ContextPtr& c) { return state_->Exclusive(c); });
}

srvc::base::Status FairSharedMutex::LockShared(const srvc::base::ContextPtr& caller) {
  return WithCaller(caller, state_, state_->mu, state_->cv,
                    [&](const srvc::base::ContextPtr& c) { return state_->Shared(c); });
}

}  // namespace mirr::database
