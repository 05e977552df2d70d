#pragma once
// ChangeHub: the open Listen streams and the changes queued for each.
//
// Publishing never waits: each stream has a bounded queue, and a stream that
// falls that far behind is marked overrun and ended by its handler, as a
// backend would drop a client that does not read.

#include "core/changes.pb.h"
#include "srvc/base/channel.h"

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace standin::backend {

struct Subscriber {
  Subscriber(std::string id_, std::string user_id_, std::string client_id_, int64_t started_at_, size_t capacity)
      : id(std::move(id_)),
        user_id(std::move(user_id_)),
        client_id(std::move(client_id_)),
        started_at(started_at_),
        queue(capacity) {}

  const std::string id;
  const std::string user_id;
  const std::string client_id;
  const int64_t started_at;
  std::atomic<int64_t> refreshed_at{0};
  srvc::base::Channel<core::ChangeNotificationMessage> queue;
  std::atomic<bool> overrun{false};
  // Set (before the queue is closed) when the backend ends this stream: the
  // stream then ends with this status.
  std::mutex end_mu;
  std::optional<grpc::Status> ended;
  // With `ended`: a WebSocket stream ends without a close frame (the TCP
  // connection dropped), as a lost connection would; gRPC streams end with
  // the status all the same.
  bool dropped = false;
};

class ChangeHub {
 public:
  explicit ChangeHub(size_t queue_capacity = 10000) : capacity_(queue_capacity) {}

  std::shared_ptr<Subscriber> Subscribe(const std::string& user_id, const std::string& client_id);
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);

  // Queues `message` for every stream whose user passes `wanted` (all streams
  // when `wanted` is empty).
  void Publish(const core::ChangeNotificationMessage& message,
               const std::function<bool(const std::string& user_id)>& wanted = {});

  // Ends the open streams of one user (every stream when `user_id` is empty)
  // with `status`, WebSocket streams without a close frame when `drop`;
  // returns how many.
  size_t EndStreams(const std::string& user_id, const grpc::Status& status, bool drop = false);

  size_t Count() const;
  // Waits until at least `count` streams are open.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until at most `count` streams are open (ended ones leave a moment
  // after their client saw the end).
  bool WaitForCountAtMost(size_t count, std::chrono::milliseconds timeout) const;
  std::vector<core::ActiveSession> Sessions(const std::string& user_id) const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Subscriber>> subs_;
};

}  // namespace standin::backend
