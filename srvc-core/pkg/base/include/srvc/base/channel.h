#pragma once
// Channel<T>: a bounded, closable queue between threads.
//
// Send blocks while the queue is full, Recv while it is empty. Close wakes
// every waiter: senders fail from then on, receivers drain what is left and
// then see the end. A context given to Send or Recv stops the wait when the
// context ends.

#include "srvc/base/context.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace srvc::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room. False when the channel is closed or `ctx`
  // ended first; the value is then dropped.
  bool Send(T value, const ContextPtr& ctx = nullptr) {
    uint64_t cb = 0;
    if (ctx) cb = ctx->OnCancel([s = s_] { s->Wake(); });
    bool sent = false;
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return closed_ || items_.size() < capacity_ || (ctx && ctx->Done()); });
      if (!closed_ && items_.size() < capacity_ && !(ctx && ctx->Done())) {
        items_.push_back(std::move(value));
        sent = true;
      }
    }
    if (ctx && cb) ctx->RemoveOnCancel(cb);
    if (sent) s_->cv.notify_all();
    return sent;
  }

  // Adds the value when there is room now; false otherwise.
  bool TrySend(T value) {
    {
      std::lock_guard lock(s_->mu);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    s_->cv.notify_all();
    return true;
  }

  // Blocks until a value arrives. Empty when the channel is closed and
  // drained, or `ctx` ended first.
  std::optional<T> Recv(const ContextPtr& ctx = nullptr) {
    uint64_t cb = 0;
    if (ctx) cb = ctx->OnCancel([s = s_] { s->Wake(); });
    std::optional<T> out;
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return closed_ || !items_.empty() || (ctx && ctx->Done()); });
      if (!items_.empty() && !(ctx && ctx->Done())) {
        out = std::move(items_.front());
        items_.pop_front();
      }
    }
    if (ctx && cb) ctx->RemoveOnCancel(cb);
    if (out) s_->cv.notify_all();
    return out;
  }

  // Like Recv, waiting at most `timeout`.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> out;
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
      }
    }
    if (out) s_->cv.notify_all();
    return out;
  }

  std::optional<T> TryRecv() { return RecvFor(std::chrono::seconds(0)); }

  void Close() {
    {
      std::lock_guard lock(s_->mu);
      closed_ = true;
    }
    s_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return closed_;
  }
  // True once closed and every value has been received.
  bool Drained() const {
    std::lock_guard lock(s_->mu);
    return closed_ && items_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(s_->mu);
    return items_.size();
  }

 private:
  const size_t capacity_;
  // Shared with cancel callbacks, which may run after the channel is gone.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    void Wake() {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    }
  };
  std::shared_ptr<Sync> s_ = std::make_shared<Sync>();
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace srvc::base
