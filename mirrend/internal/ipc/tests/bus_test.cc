#include "mirr/ipc/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace mirr::ipc {
namespace {

MessagePtr Msg(const std::string& topic, const std::string& body) {
  auto m = std::make_shared<mirrend::IPCMessage>();
  m->set_topic(topic);
  m->set_body(body);
  return m;
}

TEST(IPCBusTest, DeliversByExactTopicInPublishOrderToEverySubscriber) {
  IPCBus bus;
  auto a = bus.Subscribe("t");
  auto b = bus.Subscribe("t");
  auto upper = bus.Subscribe("T");
  auto nested = bus.Subscribe("t/x");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus.Publish(Msg("t", std::to_string(i))));
  for (const auto& q : {a, b}) {
    for (int i = 0; i < 5; ++i) {
      auto m = q->TryRecv();
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)->body(), std::to_string(i));
    }
    EXPECT_FALSE(q->TryRecv());
  }
  EXPECT_FALSE(upper->TryRecv());
  EXPECT_FALSE(nested->TryRecv());
  // Nobody listens: dropped, still a success.
  EXPECT_TRUE(bus.Publish(Msg("empty", "x")));
}

// What a publisher's `cancelled` callback saw: it is asked only while the
// publish waits, so its first call tells that the publish is held.
struct WaitWatch {
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  // The callback; never cancels.
  std::function<bool()> Callback() {
    return [this] {
      std::lock_guard lock(mu);
      ++asked;
      cv.notify_all();
      return false;
    };
  }
  // Waits until the publish has been seen waiting; the cap only ends a test
  // that would hang.
  bool WaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return asked > 0; });
  }
};

TEST(IPCBusTest, FullQueueHoldsPublisherUntilSubscriberLeaves) {
  IPCBus bus;
  auto q = bus.Subscribe("t");
  for (size_t i = 0; i < kQueueSize; ++i) ASSERT_TRUE(bus.Publish(Msg("t", "x")));
  std::atomic<bool> done{false};
  WaitWatch watch;
  std::thread publisher([&] {
    EXPECT_TRUE(bus.Publish(Msg("t", "late"), watch.Callback()));
    done = true;
  });
  const bool held = watch.WaitHeld();
  EXPECT_FALSE(done);
  bus.Unsubscribe("t", q);
  publisher.join();
  ASSERT_TRUE(held) << "the publish never waited for the full queue";
  EXPECT_TRUE(done);
  EXPECT_EQ(bus.Subscribers("t"), 0u);
}

TEST(IPCBusTest, BlockedPublisherGivesUpWhenItsCallIsCancelled) {
  IPCBus bus;
  auto q = bus.Subscribe("t");
  for (size_t i = 0; i < kQueueSize; ++i) ASSERT_TRUE(bus.Publish(Msg("t", "x")));
  // The caller gives up once the publish is known to wait: the second time
  // it is asked.
  int asked = 0;
  EXPECT_FALSE(bus.Publish(Msg("t", "late"), [&] { return ++asked > 1; }));
  EXPECT_EQ(asked, 2);
  // The bus is free again for other publishers once the queue drains a slot.
  ASSERT_TRUE(q->TryRecv());
  EXPECT_TRUE(bus.Publish(Msg("t", "next")));
}

// A publisher held by a stalled subscriber keeps the publish lock; a second
// publisher whose caller gives up while waiting for that lock must return
// too, not wait as long as the first one does.
TEST(IPCBusTest, PublisherWaitingForTheLockGivesUpWhenItsCallIsCancelled) {
  IPCBus bus;
  auto q = bus.Subscribe("stalled");
  for (size_t i = 0; i < kQueueSize; ++i) ASSERT_TRUE(bus.Publish(Msg("stalled", "x")));
  std::atomic<bool> first_waiting{false}, first_gone{false};
  std::thread first([&] {
    EXPECT_FALSE(bus.Publish(Msg("stalled", "held"), [&] {
      first_waiting = true;  // the lock was free: asked only once it is held
      return first_gone.load();
    }));
  });
  while (!first_waiting) std::this_thread::sleep_for(5ms);

  auto second = std::async(std::launch::async, [&] { return bus.Publish(Msg("other", "y"), [] { return true; }); });
  const bool returned = second.wait_for(10s) == std::future_status::ready;
  first_gone = true;
  first.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(second.get());
}

// The reading side waits for no message: the waker tells it, once per message
// that entered the queue, and stops once the subscriber left.
TEST(IPCBusTest, WakerHearsEveryQueuedMessageUntilTheSubscriberLeaves) {
  IPCBus bus;
  auto q = bus.Subscribe("t");
  std::atomic<int> woken{0};
  q->SetWaker([&] { ++woken; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus.Publish(Msg("t", std::to_string(i))));
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(q->Size(), 3u);
  bus.Unsubscribe("t", q);
  ASSERT_TRUE(bus.Publish(Msg("t", "after")));
  EXPECT_EQ(woken.load(), 3);
  EXPECT_FALSE(q->TryRecv());
}

}  // namespace
}  // namespace mirr::ipc
