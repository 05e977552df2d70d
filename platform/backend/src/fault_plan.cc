/*
 * Keeps planned failures, delays and stream cut-offs, keyed by call name and mostly by transport
 * too, and hands them out as calls come in. Planning appends to a queue per key; TakeFault and
 * TakeStreamLimit use up one turn from the front of a queue, while Latency reads its delay without
 * using it up. The overloads that take no transport mean gRPC. HoldAnswer parks its calling thread
 * until Release or Clear advances a shared counter. One mutex guards all the state, so plans can
 * be added while other threads are taking them.
 */
#include "standin/backend/fault_plan.h"

#include <google/protobuf/util/json_util.h>

namespace standin::backend {

namespace {

// The longest HoldAnswer sleeps before it asks again whether the client has gone, so a departure
// is noticed about 20 ms late at worst.
constexpr auto kPoll = std::chrono::milliseconds(20);

constexpr std::pair<Transport, const char*> kTransportNames[] = {
    {Transport::kGrpc, "grpc"},       {Transport::kRest, "rest"},       {Transport::kWs, "ws"},
    {Transport::kAccount, "account"}, {Transport::kStorage, "storage"}, {Transport::kAny, "any"},
};

}  // namespace

const char* TransportName(Transport t) {
  for (const auto& [value, name] : kTransportNames) {
    if (value == t) return name;
  }
  return "?";
}

std::optional<Transport> ParseTransport(std::string_view name) {
  for (const auto& [value, text] : kTransportNames) {
    if (name == text) return value;
  }
  return std::nullopt;
}

void FaultPlan::FailNext(const std::string& method, grpc::Status status, int times) {
  FailNext(Transport::kGrpc, method, std::move(status), times);
}

void FaultPlan::FailNext(Transport transport, const std::string& name, grpc::Status status, int times) {
  Fault f;
  f.status = std::move(status);
  Plan(transport, name, std::move(f), times);
}

// Queued plans run in order: a plan for two turns followed by one for a single turn yields first,
// first, second. Dropping counts below one keeps every queued remaining at 1 or more, which the
// decrement to zero in TakeFault relies on.
void FaultPlan::Plan(Transport transport, const std::string& name, Fault fault, int times) {
  if (times <= 0) return;
  std::lock_guard lock(mu_);
  faults_[{transport, name}].push_back(Planned{std::move(fault), times});
}

void FaultPlan::SetLatency(const std::string& method, std::chrono::milliseconds delay) {
  SetLatency(Transport::kGrpc, method, delay);
}

void FaultPlan::SetLatency(Transport transport, const std::string& name, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // A key has one delay, and a later call replaces it. Zero or less removes the entry instead of
  // storing it, so Latency falls through to a wildcard delay if there is one.
  if (delay.count() <= 0) {
    latency_.erase({transport, name});
  } else {
    latency_[{transport, name}] = delay;
  }
}

void FaultPlan::EndStreamAfter(const std::string& method, int messages, int times, grpc::Status end) {
  // Zero messages is a valid plan: the stream ends before its first message. Only a negative count
  // is ignored.
  if (times <= 0 || messages < 0) return;
  std::lock_guard lock(mu_);
  stream_limits_[method].push_back(StreamLimit{messages, times, std::move(end)});
}

void FaultPlan::RefuseListenTokenExpired(int times) {
  FailNext(kListenMethod, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token is expired"), times);
}

void FaultPlan::RefuseListenPermissionDenied(int times) {
  FailNext(kListenMethod, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied"), times);
}

void FaultPlan::RefuseListenRateLimited(int times, int wait_seconds) {
  FailNext(kListenMethod,
           grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many connection attempts, wait for " + std::to_string(wait_seconds) + "s"),
           times);
}

// Also lets go of every thread parked in HoldAnswer. held_ is left alone because each of those
// threads still takes its own count back; clearing it here would send those counts below zero.
void FaultPlan::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  latency_.clear();
  stream_limits_.clear();
  fired_.clear();
  ++releases_;
  released_.notify_all();
}

void FaultPlan::Release() {
  std::lock_guard lock(mu_);
  ++releases_;
  released_.notify_all();
}

int FaultPlan::Held(Transport transport, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = held_.find({transport, name});
  return it == held_.end() ? 0 : it->second;
}

void FaultPlan::HoldAnswer(Transport transport, const std::string& name, const std::function<bool()>& gone) {
  std::unique_lock lock(mu_);
  const Key key{transport, name};
  // Waiting for the counter to differ from this snapshot, and not for a flag, lets one Release
  // free all the present holders, while a Release made earlier has no effect on a new one.
  const uint64_t since = releases_;
  ++held_[key];
  while (releases_ == since) {
    // The client's going away shows in no event of ours: look now and then.
    lock.unlock();
    // The callback runs without the mutex, so a slow one doesn't block other calls and one that
    // uses this plan doesn't deadlock.
    const bool ended = gone && gone();
    lock.lock();
    if (ended) break;
    // The predicate is checked before sleeping, so a Release that came while the lock was down is
    // seen at once.
    released_.wait_for(lock, kPoll, [&] { return releases_ != since; });
  }
  if (--held_[key] == 0) held_.erase(key);
}

int FaultPlan::Fired(const std::string& method) const { return Fired(Transport::kGrpc, method); }

// Counts by the key of the plan that matched, not by the call: a fault planned for "*" is counted
// under "*", and asking for the concrete name then gives 0.
int FaultPlan::Fired(Transport transport, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = fired_.find({transport, name});
  return it == fired_.end() ? 0 : it->second;
}

int FaultPlan::Pending(const std::string& method) const { return Pending(Transport::kGrpc, method); }

// Sums the turns left under this exact key, so plans of two turns and one turn give 3. Wildcard
// plans that could also hit the call are not included.
int FaultPlan::Pending(Transport transport, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = faults_.find({transport, name});
  if (it == faults_.end()) return 0;
  int n = 0;
  for (const auto& f : it->second) n += f.remaining;
  return n;
}

// Tries four keys from exact to fully wild and uses up one turn of the first plan that fits. Only
// the front of each queue is looked at: if its match text is not in the request, the plans behind
// it wait and the search moves on to the next key.
std::optional<Fault> FaultPlan::TakeFault(Transport transport, const std::string& name,
                                          const google::protobuf::Message* request) {
  std::lock_guard lock(mu_);
  std::optional<std::string> text;  // the request as JSON, made once when a plan looks into it
  auto matches = [&](const std::string& match) {
    if (match.empty()) return true;
    if (request == nullptr) return false;
    // emplace marks the text as made, so the conversion is tried once at most. After a failure the
    // text is empty, and no non-empty match can be found in it.
    if (!text && !google::protobuf::util::MessageToJsonString(*request, &text.emplace()).ok()) text->clear();
    return text->find(match) != std::string::npos;
  };
  // The most specific plan first.
  const Key keys[] = {{transport, name}, {transport, "*"}, {Transport::kAny, name}, {Transport::kAny, "*"}};
  for (const Key& key : keys) {
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) continue;
    Planned& front = it->second.front();
    if (!matches(front.fault.match)) continue;
    // Copied out because front refers into the queue and dangles once pop_front runs.
    Fault fault = front.fault;
    if (--front.remaining == 0) it->second.pop_front();
    if (it->second.empty()) faults_.erase(it);
    ++fired_[key];
    return fault;
  }
  return std::nullopt;
}

std::optional<grpc::Status> FaultPlan::Take(const std::string& method) {
  auto fault = TakeFault(Transport::kGrpc, method);
  if (!fault) return std::nullopt;
  if (fault->status) return fault->status;
  // A fault made for HTTP fails a gRPC call as a lost connection would.
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "planned transport fault");
}

std::chrono::milliseconds FaultPlan::Latency(const std::string& method) const {
  return Latency(Transport::kGrpc, method);
}

// Uses the same key order as TakeFault. The first entry found wins; an exact delay and a wildcard
// delay are not added up.
std::chrono::milliseconds FaultPlan::Latency(Transport transport, const std::string& name) const {
  std::lock_guard lock(mu_);
  const Key keys[] = {{transport, name}, {transport, "*"}, {Transport::kAny, name}, {Transport::kAny, "*"}};
  for (const Key& key : keys) {
    auto it = latency_.find(key);
    if (it != latency_.end()) return it->second;
  }
  return std::chrono::milliseconds(0);
}

std::optional<FaultPlan::StreamEnd> FaultPlan::TakeStreamLimit(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = stream_limits_.find(method);
  if (it == stream_limits_.end() || it->second.empty()) return std::nullopt;
  StreamLimit& front = it->second.front();
  // Copied before the pop below, which would destroy the entry front refers to.
  StreamEnd planned{front.messages, front.end};
  if (--front.remaining == 0) it->second.pop_front();
  if (it->second.empty()) stream_limits_.erase(it);
  return planned;
}

}  // namespace standin::backend
