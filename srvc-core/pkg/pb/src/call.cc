#include "srvc/pb/call.h"

#include <chrono>

namespace srvc::pb::internal {

CallScope::CallScope(const srvc::base::ContextPtr& ctx, const CallOptions& options)
    : ctx_(ctx ? ctx : srvc::base::Context::Background()),
      client_(std::make_unique<grpc::ClientContext>()),
      bridge_(std::make_shared<Bridge>()) {
  if (auto deadline = ctx_->Deadline()) {
    auto left = *deadline - srvc::base::Context::Clock::now();
    client_->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  for (const auto& [key, value] : options.metadata) client_->AddMetadata(key, value);
  if (options.prepare) options.prepare(*client_);
  bridge_->client = client_.get();
  // The callback may run on another thread after this scope is gone, so it
  // reaches the client context only through the bridge, which the destructor
  // empties first.
  callback_ = ctx_->OnCancel([bridge = bridge_] {
    std::lock_guard lock(bridge->mu);
    if (bridge->client != nullptr) bridge->client->TryCancel();
  });
}

CallScope::~CallScope() {
  if (callback_ != 0) ctx_->RemoveOnCancel(callback_);
  std::lock_guard lock(bridge_->mu);
  bridge_->client = nullptr;
}

void CallScope::Cancel() {
  std::lock_guard lock(bridge_->mu);
  if (bridge_->client != nullptr) bridge_->client->TryCancel();
}

std::optional<srvc::base::Error> CallScope::Ended() const {
  auto why = ctx_->Err();
  if (!why) return std::nullopt;
  return srvc::base::Error::FromStatus(grpc::Status(why->Code(), why->Message()));
}

srvc::base::Error CallScope::ErrorOf(const grpc::Status& status) const {
  const auto code = status.error_code();
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto ended = Ended()) return *ended;
  }
  // gRPC's timer works on the system clock and may fire a moment before the
  // context's steady-clock deadline; its deadline is the context's, so a
  // local expiry that close to it is the context's deadline.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto deadline = ctx_->Deadline();
        deadline && srvc::base::Context::Clock::now() + std::chrono::milliseconds(20) >= *deadline) {
      return srvc::base::Error::FromStatus(
          grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"));
    }
  }
  return srvc::base::Error::FromStatus(status);
}

}  // namespace srvc::pb::internal
