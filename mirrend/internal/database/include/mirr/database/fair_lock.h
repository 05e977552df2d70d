#pragma once
// A shared lock that takes turns, and whose waits end with the caller.
//
// std::shared_mutex (a reader-preferring lock here) lets new shared owners
// in while an exclusive owner waits, so a steady flow of overlapping shared
// owners keeps the exclusive one out for as long as the flow lasts. This lock
// takes turns instead:
//  - while an exclusive owner waits, new shared owners wait behind it;
//  - when an exclusive owner lets go, every shared owner that was waiting
//    then goes in before the next exclusive owner, so a stream of exclusive
//    owners cannot keep shared ones out either.
// Exclusive owners among themselves take no particular order.
//
// It meets the SharedMutex requirements (std::unique_lock, std::shared_lock),
// and its Lock and LockShared give up when the caller's context ends
// (cancelled, or its deadline passed) before the lock is had.

#include "srvc/base/context.h"
#include "srvc/base/error.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace mirr::database {

class FairSharedMutex {
 public:
  FairSharedMutex();
  FairSharedMutex(const FairSharedMutex&) = delete;
  FairSharedMutex& operator=(const FairSharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // The lock, alone or shared, unless `caller` ends first: then its error
  // (CANCELLED or DEADLINE_EXCEEDED), and nothing is held.
  srvc::base::Status Lock(const srvc::base::ContextPtr& caller);
  srvc::base::Status LockShared(const srvc::base::ContextPtr& caller);

  // What the lock holds and who waits, for tests that wait for a state.
  struct Counts {
    int readers = 0;
    bool writer = false;
    int readers_waiting = 0;
    int writers_waiting = 0;
  };
  Counts CountsForTest() const;

 private:
  struct State;
  // Shared with the wake-up a waiting caller's context may run after the
  // wait is over.
  std::shared_ptr<State> state_;
};

// `mu` held alone, or shared, for `caller` until the guard goes; the
// caller's error when it ends first.
inline srvc::base::Result<std::unique_lock<FairSharedMutex>> HoldAlone(FairSharedMutex& mu,
                                                                       const srvc::base::ContextPtr& caller) {
  QV_RETURN_IF_ERROR(mu.Lock(caller));
  return std::unique_lock<FairSharedMutex>(mu, std::adopt_lock);
}
inline srvc::base::Result<std::shared_lock<FairSharedMutex>> HoldShared(FairSharedMutex& mu,
                                                                        const srvc::base::ContextPtr& caller) {
  QV_RETURN_IF_ERROR(mu.LockShared(caller));
  return std::shared_lock<FairSharedMutex>(mu, std::adopt_lock);
}

}  // namespace mirr::database
