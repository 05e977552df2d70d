/*
 * Keeps a bounded list of calls, oldest first, under one mutex. Begin adds an entry and hands back
 * a shared pointer to it, and Finish later fills in the result through that pointer; both wake the
 * threads in WaitFor. Readers get copies.
 */
#include "standin/backend/call_log.h"

namespace standin::backend {

std::string RecordedCall::Metadata(const std::string& key) const {
  auto it = metadata.find(key);
  // An absent key gives the same empty text as a key sent with an empty value.
  return it == metadata.end() ? std::string() : it->second;
}

std::shared_ptr<RecordedCall> CallLog::Begin(RecordedCall call) {
  auto entry = std::make_shared<RecordedCall>(std::move(call));
  {
    std::lock_guard lock(mu_);
    entry->seq = next_seq_++;
    calls_.push_back(entry);
    // A dropped entry stays alive through the pointer its call holds, so Finish can still write to
    // it.
    while (calls_.size() > capacity_) {
      calls_.pop_front();
      ++dropped_;
    }
  }
  cv_.notify_all();
  return entry;
}

void CallLog::Finish(const std::shared_ptr<RecordedCall>& call, const grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    call->finished = true;
    call->code = status.error_code();
    call->message = status.error_message();
  }
  cv_.notify_all();
}

std::vector<RecordedCall> CallLog::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    // Copied under the lock, because Finish may still change the entry.
    if (method.empty() || c->method == method) out.push_back(*c);
  }
  return out;
}

size_t CallLog::Count(const std::string& method) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_) {
    if (method.empty() || c->method == method) ++n;
  }
  return n;
}

bool CallLog::WaitFor(const std::string& method, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts calls that have begun, finished or not. Entries dropped or cleared no longer count.
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& c : calls_) {
      if (method.empty() || c->method == method) ++n;
    }
    return n >= count;
  });
}

void CallLog::SetCapacity(size_t n) {
  std::lock_guard lock(mu_);
  // At least one entry is kept, so a capacity of 0 acts as 1.
  capacity_ = n == 0 ? 1 : n;
  while (calls_.size() > capacity_) {
    calls_.pop_front();
    ++dropped_;
  }
}

uint64_t CallLog::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  // Numbering and the dropped count carry on, so sequence numbers are not reused after a clear.
  calls_.clear();
}

}  // namespace standin::backend
