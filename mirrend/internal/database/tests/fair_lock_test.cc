/*
 * Checks who gets a FairSharedMutex next, how a wait ends when its caller's context does, and that
 * exclusive owners stay alone. Most tests hold the lock on the main thread, start others that must
 * queue, and release or cancel only once the lock's own counters show them waiting. That makes the
 * order of arrival certain, where a plain sleep would leave it to the scheduler. The last test
 * drops this staging and lets eight threads compete freely.
 */
#include "mirr/database/fair_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirr::database::FairSharedMutex;
using srvc::base::Context;
using namespace std::chrono_literals;

// Waits (a millisecond between looks, at most 60 s) until the lock's state
// meets `done`.
bool Until(const FairSharedMutex& mu, const std::function<bool(const FairSharedMutex::Counts&)>& done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  // The counts are a snapshot and could be out of date at once. Tests therefore wait for states
  // that last until they act themselves, such as a waiter queued behind a lock the test holds.
  while (!done(mu.CountsForTest())) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The order in which the threads of a test went in.
class Order {
 public:
  void Add(const std::string& who) {
    // Needs a mutex of its own, because several shared owners of the lock under test can call Add
    // at the same time.
    std::lock_guard lock(mu_);
    order_.push_back(who);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
};

TEST(FairSharedMutex, AWaitingExclusiveOwnerGoesBeforeNewSharedOnes) {
  FairSharedMutex mu;
  Order order;
  // Held shared, so the writer must wait while a second reader would be compatible with the
  // present owner. Only the rule of fairness keeps that reader out.
  mu.lock_shared();
  std::thread writer([&] {
    std::unique_lock lock(mu);
    // Recorded while the lock is held, so the list shows the order of entry and not the order in
    // which threads got to run afterwards.
    order.Add("writer");
  });
  ASSERT_TRUE(Until(mu, [](const auto& c) { return c.writers_waiting == 1; }));
  std::thread reader([&] {
    std::shared_lock lock(mu);
    order.Add("reader");
  });
  ASSERT_TRUE(Until(mu, [](const auto& c) { return c.readers_waiting == 1; }));
  // The one reader counted is the main thread.
  EXPECT_EQ(mu.CountsForTest().readers, 1) << "a new shared owner went in past the waiting exclusive one";
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"writer", "reader"}));
}

TEST(FairSharedMutex, SharedOwnersThatWaitedGoBeforeTheNextExclusiveOwner) {
  FairSharedMutex mu;
  Order order;
  mu.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::shared_lock lock(mu);
      order.Add("reader");
    });
  }
  // All three must be queued before the writer starts, or the expected order would not be settled.
  ASSERT_TRUE(Until(mu, [](const auto& c) { return c.readers_waiting == 3; }));
  threads.emplace_back([&] {
    std::unique_lock lock(mu);
    order.Add("writer");
  });
  ASSERT_TRUE(Until(mu, [](const auto& c) { return c.writers_waiting == 1; }));
  mu.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"reader", "reader", "reader", "writer"}));
}

TEST(FairSharedMutex, AWaitEndsWithItsCaller) {
  struct Case {
    const char* name;
    bool holder_exclusive;  // how the lock is held while the caller waits
    bool exclusive;         // how the caller asks for it
    bool deadline;          // the caller's deadline passes (else it is cancelled)
  };
  const Case cases[] = {
      {"shared behind exclusive, cancelled", true, false, false},
      {"shared behind exclusive, deadline", true, false, true},
      {"exclusive behind shared, cancelled", false, true, false},
      {"exclusive behind exclusive, deadline", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FairSharedMutex mu;
    if (c.holder_exclusive) {
      mu.lock();
    } else {
      mu.lock_shared();
    }
    // The deadline leaves the test ample time to see the caller wait first
    // (a thread checker or a loaded machine can take long to start it).
    auto caller =
        c.deadline ? Context::WithTimeout(Context::Background(), 2s) : Context::WithCancel(Context::Background());
    // Written by the waiter and read only after join, which orders the two accesses without a
    // lock.
    srvc::base::Status got;
    std::thread waiter([&] { got = c.exclusive ? mu.Lock(caller) : mu.LockShared(caller); });
    ASSERT_TRUE(Until(mu, [&](const auto& n) { return (c.exclusive ? n.writers_waiting : n.readers_waiting) == 1; }));
    // With a deadline there is nothing to do: the wait ends by itself after the 2 s.
    if (!c.deadline) caller->Cancel();
    waiter.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Code(), c.deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED);
    auto n = mu.CountsForTest();
    // A caller that gives up must also leave the queue, or later ones would wait behind somebody
    // who is gone. The holder's own claim, checked next, stays untouched.
    EXPECT_EQ(n.writers_waiting + n.readers_waiting, 0);
    EXPECT_EQ(n.readers, c.holder_exclusive ? 0 : 1);
    EXPECT_EQ(n.writer, c.holder_exclusive);
    // The lock works on as before.
    if (c.holder_exclusive) {
      mu.unlock();
    } else {
      mu.unlock_shared();
    }
    ASSERT_TRUE(mu.Lock(Context::WithCancel(Context::Background())).ok());
    mu.unlock();
  }
}

TEST(FairSharedMutex, AnExclusiveOwnerThatGivesUpLetsTheSharedOnesBehindItIn) {
  FairSharedMutex mu;
  mu.lock_shared();
  auto caller = Context::WithCancel(Context::Background());
  srvc::base::Status got;
  std::thread writer([&] { got = mu.Lock(caller); });
  ASSERT_TRUE(Until(mu, [](const auto& c) { return c.writers_waiting == 1; }));
  std::atomic<bool> in{false};
  std::thread reader([&] {
    std::shared_lock lock(mu);
    in = true;
  });
  ASSERT_TRUE(Until(mu, [](const auto& c) { return c.readers_waiting == 1; }));
  caller->Cancel();
  writer.join();
  // The main thread still holds its shared lock here. The join returns only if the reader was let
  // in beside it once the writer ahead had given up.
  reader.join();
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(in);
  mu.unlock_shared();
}

TEST(FairSharedMutex, ACallerGoneBeforehandGetsNothing) {
  FairSharedMutex mu;
  auto caller = Context::WithCancel(Context::Background());
  caller->Cancel();
  // The lock is free, so only the cancelled context can be the reason for the refusal.
  EXPECT_FALSE(mu.Lock(caller).ok());
  EXPECT_FALSE(mu.LockShared(caller).ok());
  auto n = mu.CountsForTest();
  EXPECT_EQ(n.readers, 0);
  EXPECT_FALSE(n.writer);
  // The background context never ends.
  ASSERT_TRUE(mu.LockShared(Context::Background()).ok());
  mu.unlock_shared();
}

// Many threads at once: an exclusive owner is always alone, and nobody
// waits for ever.
TEST(FairSharedMutex, ExclusiveOwnersAreAloneUnderLoad) {
  FairSharedMutex mu;
  std::atomic<int> readers{0}, writers{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto caller = Context::WithCancel(Context::Background());
      for (int i = 0; i < 2000; ++i) {
        // Every fourth turn is exclusive, shifted by thread: thread 0 at i = 0, 4, 8, thread 1 at
        // i = 3, 7, 11. Each thread thus makes 500 exclusive and 1500 shared requests.
        if ((i + t) % 4 == 0) {
          ASSERT_TRUE(mu.Lock(caller).ok());
          // These counters are separate from the lock's own. fetch_add returns the value before,
          // so anything but 0 means a second writer is inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++wrong;
          // Must come before the unlock, or the next owner could still see this one and count a
          // false error.
          writers.fetch_sub(1);
          mu.unlock();
        } else {
          ASSERT_TRUE(mu.LockShared(caller).ok());
          readers.fetch_add(1);
          if (writers.load() != 0) ++wrong;
          readers.fetch_sub(1);
          mu.unlock_shared();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto n = mu.CountsForTest();
  EXPECT_EQ(n.readers + n.readers_waiting + n.writers_waiting, 0);
  EXPECT_FALSE(n.writer);
}

}  // namespace
