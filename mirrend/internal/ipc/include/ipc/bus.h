#pragma once
// The topic bus that carries messages between local clients.
//
// A subscriber gets a queue of 64 messages for one topic; a publish hands the
// same message to every current subscriber of its topic, one publish at a
// time across all topics, so each subscriber sees a topic's messages in
// publish order. Nothing is stored: a message without subscribers is gone.

#include "base/channel.h"
#include "base/context.h"
#include "mirrend/ipc.pb.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace mirr::ipc {

using MessagePtr = std::shared_ptr<const mirrend::IPCMessage>;
using IPCQueue = qv::Channel<MessagePtr>;
using IPCQueuePtr = std::shared_ptr<IPCQueue>;

inline constexpr size_t kQueueSize = 64;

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
  struct TopicSub {
    IPCQueuePtr queue;
    qv::ContextPtr done;  // cancelled once when the subscriber leaves
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<TopicSub>> topic_map_;
  std::timed_mutex publish_mu_;
};

// The process-wide bus of the daemon.
IPCBus& GlobalIPCBus();

}  // namespace mirr::ipc
