#include "mirr/ipc/bus.h"

#include <chrono>

namespace mirr::ipc {

namespace {
// How often a publisher held by a full queue or by an earlier publish asks
// whether its own call is still wanted: a synchronous call has no
// cancellation event to wait on.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
}  // namespace

std::optional<MessagePtr> IPCQueue::TryRecv() {
  std::optional<MessagePtr> out;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
  }
  room_.notify_all();
  return out;
}

void IPCQueue::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  if (!left_) waker_ = std::move(waker);
}

size_t IPCQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool IPCQueue::Put(const MessagePtr& message, const std::function<bool()>& cancelled) {
  std::function<void()> waker;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (left_) return true;
      if (items_.size() < capacity_) break;
      if (room_.wait_for(lock, kCancelPoll, [&] { return left_ || items_.size() < capacity_; })) continue;
      if (cancelled) {
        lock.unlock();
        const bool gone = cancelled();
        lock.lock();
        if (gone) return false;
      }
    }
    items_.push_back(message);
    waker = waker_;
  }
  if (waker) waker();
  return true;
}

void IPCQueue::Leave() {
  {
    std::lock_guard lock(mu_);
    left_ = true;
    waker_ = nullptr;
    items_.clear();
  }
  room_.notify_all();
}

IPCQueuePtr IPCBus::Subscribe(const std::string& topic) {
  auto queue = std::make_shared<IPCQueue>(kQueueSize);
  std::unique_lock lock(mu_);
  topic_map_[topic].push_back(queue);
  return queue;
}

void IPCBus::Unsubscribe(const std::string& topic, const IPCQueuePtr& queue) {
  IPCQueuePtr left;
  {
    std::unique_lock lock(mu_);
    auto it = topic_map_.find(topic);
    if (it == topic_map_.end()) return;
    auto& subs = it->second;
    for (auto s = subs.begin(); s != subs.end(); ++s) {
      if (*s == queue) {
        left = *s;
        subs.erase(s);
        break;
      }
    }
  }
  if (left) left->Leave();
}

bool IPCBus::Publish(MessagePtr message, const std::function<bool()>& cancelled) {
  std::vector<IPCQueuePtr> subs;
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
    if (!sub->Put(message, cancelled)) return false;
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
