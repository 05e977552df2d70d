#include "ipc/bus.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(IPCBusTest, FullQueueHoldsPublisherUntilSubscriberLeaves) {
  IPCBus bus;
  auto q = bus.Subscribe("t");
  for (size_t i = 0; i < kQueueSize; ++i) ASSERT_TRUE(bus.Publish(Msg("t", "x")));
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    EXPECT_TRUE(bus.Publish(Msg("t", "late")));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  bus.Unsubscribe("t", q);
  publisher.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(bus.Subscribers("t"), 0u);
}

TEST(IPCBusTest, BlockedPublisherGivesUpWhenItsCallIsCancelled) {
  IPCBus bus;
  auto q = bus.Subscribe("t");
  for (size_t i = 0; i < kQueueSize; ++i) ASSERT_TRUE(bus.Publish(Msg("t", "x")));
  std::atomic<bool> gone{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    gone = true;
  });
  EXPECT_FALSE(bus.Publish(Msg("t", "late"), [&] { return gone.load(); }));
  canceller.join();
  // The bus is free again for other publishers once the queue drains a slot.
  ASSERT_TRUE(q->TryRecv());
  EXPECT_TRUE(bus.Publish(Msg("t", "next")));
}

}  // namespace
}  // namespace mirr::ipc
