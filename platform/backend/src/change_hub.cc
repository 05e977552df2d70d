/*
 * Hands change messages to the open listeners, each of which has a bounded queue of its own.
 * Subscribe adds a listener to a map guarded by one mutex, Publish offers a message to those
 * present at that moment, and Unsubscribe removes one. EndStreams only records an end and closes
 * the queue; the listener stays in the map until it is unsubscribed.
 */
#include "standin/backend/change_hub.h"

#include "standin/backend/ids.h"

namespace standin::backend {

std::shared_ptr<Subscriber> ChangeHub::Subscribe(const std::string& user_id, const std::string& client_id) {
  int64_t now = UnixNow();
  auto sub = std::make_shared<Subscriber>(NewUuid(), user_id, client_id, now, capacity_);
  sub->refreshed_at.store(now);
  {
    std::lock_guard lock(mu_);
    subs_[sub->id] = sub;
  }
  cv_.notify_all();
  return sub;
}

void ChangeHub::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  {
    std::lock_guard lock(mu_);
    subs_.erase(sub->id);
  }
  // Closed after the removal, so Publish, which sends under the same lock, no longer finds this
  // listener.
  sub->queue.Close();
  cv_.notify_all();
}

void ChangeHub::Publish(const core::ChangeNotificationMessage& message,
                        const std::function<bool(const std::string&)>& wanted) {
  std::lock_guard lock(mu_);
  for (auto& [id, sub] : subs_) {
    // An empty `wanted` means every listener.
    if (wanted && !wanted(sub->user_id)) continue;
    // TrySend does not wait for room, since waiting here would hold the lock and stall the other
    // listeners. A refused message is lost to this listener, and `overrun` records that.
    if (!sub->queue.TrySend(message)) sub->overrun.store(true);
  }
}

size_t ChangeHub::EndStreams(const std::string& user_id, const grpc::Status& status, bool drop) {
  // Collected under the hub's lock and ended without it, so the two locks are not held together
  // here.
  std::vector<std::shared_ptr<Subscriber>> ending;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, sub] : subs_) {
      if (user_id.empty() || sub->user_id == user_id) ending.push_back(sub);
    }
  }
  for (auto& sub : ending) {
    {
      std::lock_guard lock(sub->end_mu);
      // The first recorded end wins. It is set before the queue closes, so a reader woken by the
      // close finds the reason.
      if (!sub->ended) {
        sub->ended = status;
        sub->dropped = drop;
      }
    }
    sub->queue.Close();
  }
  // Counts the listeners matched, including any that had already been ended.
  return ending.size();
}

size_t ChangeHub::Count() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

bool ChangeHub::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns true at once when enough listeners are present, and false when the timeout passes
  // first.
  return cv_.wait_for(lock, timeout, [&] { return subs_.size() >= count; });
}

bool ChangeHub::WaitForCountAtMost(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return subs_.size() <= count; });
}

std::vector<core::ActiveSession> ChangeHub::Sessions(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  std::vector<core::ActiveSession> out;
  for (const auto& [id, sub] : subs_) {
    if (sub->user_id != user_id) continue;
    core::ActiveSession s;
    s.set_id(sub->id);
    s.set_user_id(sub->user_id);
    s.set_client_id(sub->client_id);
    s.set_started_at(sub->started_at);
    s.set_refreshed_at(sub->refreshed_at.load());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace standin::backend
