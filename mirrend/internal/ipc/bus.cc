#include "ipc/bus.h"

namespace mirr::ipc {

namespace {
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
}  // namespace

IPCQueuePtr IPCBus::Subscribe(const std::string& topic) {
  TopicSub sub{std::make_shared<IPCQueue>(kQueueSize), qv::Context::WithCancel(nullptr)};
  std::unique_lock lock(mu_);
  topic_map_[topic].push_back(sub);
  return sub.queue;
}

void IPCBus::Unsubscribe(const std::string& topic, const IPCQueuePtr& queue) {
  qv::ContextPtr done;
  {
    std::unique_lock lock(mu_);
    auto it = topic_map_.find(topic);
    if (it == topic_map_.end()) return;
    auto& subs = it->second;
    for (auto s = subs.begin(); s != subs.end(); ++s) {
      if (s->queue == queue) {
        done = s->done;
        subs.erase(s);
        break;
      }
    }
  }
  if (done) done->Cancel();
}

bool IPCBus::Publish(MessagePtr message, const std::function<bool()>& cancelled) {
  std::vector<TopicSub> subs;
  {
    std::shared_lock lock(mu_);
    auto it = topic_map_.find(message->topic());
    if (it != topic_map_.end()) subs = it->second;
  }
  // Another publish may be held by a stalled subscriber: wait for our turn in
  // slices, so that a caller who gave up meanwhile does not wait on forever.
  std::unique_lock publish(publish_mu_, std::defer_lock);
  while (!publish.try_lock_for(kCancelPoll)) {
    if (cancelled && cancelled()) return false;
  }
  for (const auto& sub : subs) {
    if (sub.done->Done()) continue;
    if (sub.queue->TrySend(message)) continue;
    // Full queue: wait until the subscriber reads or leaves, looking now and
    // then whether our own caller gave up.
    for (;;) {
      auto slice = qv::Context::WithTimeout(sub.done, kCancelPoll);
      if (sub.queue->Send(message, slice) || sub.done->Done()) break;
      if (cancelled && cancelled()) return false;
    }
  }
  return true;
}

size_t IPCBus::Subscribers(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = topic_map_.find(topic);
  return it == topic_map_.end() ? 0 : it->second.size();
}

IPCBus& GlobalIPCBus() {
  static auto* bus = new IPCBus();
  return *bus;
}

}  // namespace mirr::ipc
