#pragma once
// The topic bus that carries messages between local clients.
//
// A subscriber gets a queue of 64 messages for one topic; a publish hands the
// same message to every current subscriber of its topic, one publish at a
// time across all topics, so each subscriber sees a topic's messages in
// publish order. Nothing is stored: a message without subscribers is gone.
//
// The reading side never blocks: a subscriber takes messages with TryRecv and
// learns of new ones through the queue's waker, so a stream that waits for
// messages holds no thread.

#include "mirrend/ipc.pb.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace mirr::ipc {

using MessagePtr = std::shared_ptr<const mirrend::IPCMessage>;

inline constexpr size_t kQueueSize = 64;

// One subscriber's queue.
class IPCQueue {
 public:
  explicit IPCQueue(size_t capacity) : capacity_(capacity) {}
  IPCQueue(const IPCQueue&) = delete;
  IPCQueue& operator=(const IPCQueue&) = delete;

  // The next message, or nothing when none waits. Makes room for a publisher
  // held by the full queue.
  std::optional<MessagePtr> TryRecv();

  // `waker` is called after every message that enters the queue, on the
  // publisher's thread and without the queue's lock; it must not block.
  void SetWaker(std::function<void()> waker);

  size_t Size() const;

 private:
  friend class IPCBus;
  // Publisher side: waits while the queue is full until there is room or the
  // subscriber left (true: delivered or skipped), or `cancelled` answers true
  // (false). `cancelled` is asked at most every 50 ms while waiting.
  bool Put(const MessagePtr& message, const std::function<bool()>& cancelled);
  // The subscriber leaves: publishers waiting on it go on, the waker is
  // dropped, and later messages are skipped.
  void Leave();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<MessagePtr> items_;
  std::function<void()> waker_;
  bool left_ = false;
};

using IPCQueuePtr = std::shared_ptr<IPCQueue>;

class IPCBus {
 public:
  IPCBus() = default;
  IPCBus(const IPCBus&) = delete;
  IPCBus& operator=(const IPCBus&) = delete;

  // Opens a subscription to `topic` (exact, case-sensitive text).
  IPCQueuePtr Subscribe(const std::string& topic);
  // Ends the subscription of `queue`; a publisher waiting on its full queue is
  // released. Unknown topics or queues change nothing.
  void Unsubscribe(const std::string& topic, const IPCQueuePtr& queue);

  // Hands `message` to every current subscriber of its topic, waiting while a
  // subscriber's queue is full until it reads or leaves. `cancelled` is asked
  // while waiting, for a full queue or for an earlier publish to finish; once
  // it answers true the publish gives up and returns false: a subscriber that
  // stopped reading must not hold a publisher whose client has gone.
  bool Publish(MessagePtr message, const std::function<bool()>& cancelled = {});

  // Number of open subscriptions of `topic`.
  size_t Subscribers(const std::string& topic) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<IPCQueuePtr>> topic_map_;
  std::timed_mutex publish_mu_;
};

// The process-wide bus of the daemon.
IPCBus& GlobalIPCBus();

}  // namespace mirr::ipc
