#include "standin/fault_plan.h"

namespace standin {

void FaultPlan::FailNext(const std::string& method, grpc::Status status, int times) {
  if (times <= 0) return;
  std::lock_guard lock(mu_);
  failures_[method].push_back(Failure{std::move(status), times});
}

void FaultPlan::SetLatency(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (delay.count() <= 0) {
    latency_.erase(method);
  } else {
    latency_[method] = delay;
  }
}

void FaultPlan::EndStreamAfter(const std::string& method, int messages, int times, grpc::Status end) {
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

void FaultPlan::Clear() {
  std::lock_guard lock(mu_);
  failures_.clear();
  latency_.clear();
  stream_limits_.clear();
  fired_.clear();
}

int FaultPlan::Fired(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = fired_.find(method);
  return it == fired_.end() ? 0 : it->second;
}

int FaultPlan::Pending(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(method);
  if (it == failures_.end()) return 0;
  int n = 0;
  for (const auto& f : it->second) n += f.remaining;
  return n;
}

std::optional<grpc::Status> FaultPlan::Take(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(method);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  Failure& front = it->second.front();
  grpc::Status status = front.status;
  if (--front.remaining == 0) it->second.pop_front();
  if (it->second.empty()) failures_.erase(it);
  ++fired_[method];
  return status;
}

std::chrono::milliseconds FaultPlan::Latency(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = latency_.find(method);
  return it == latency_.end() ? std::chrono::milliseconds(0) : it->second;
}

std::optional<FaultPlan::StreamEnd> FaultPlan::TakeStreamLimit(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = stream_limits_.find(method);
  if (it == stream_limits_.end() || it->second.empty()) return std::nullopt;
  StreamLimit& front = it->second.front();
  StreamEnd planned{front.messages, front.end};
  if (--front.remaining == 0) it->second.pop_front();
  if (it->second.empty()) stream_limits_.erase(it);
  return planned;
}

}  // namespace standin
