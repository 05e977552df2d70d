/*
 * Offers topic messaging through one of two transports, chosen in the constructor by the process
 * generation: gRPC directly, or a relay in a forked child. Each call first refuses a service
 * carried over a fork, then enters its operation, then hands over to the transport that was made.
 * The relay answers with a list of strings, which is turned back into typed results here.
 */
#include "tolmare/ipc_api.h"

#include "ipc_grpc.h"
#include "ipc_relay.h"
#include "operation_names.h"
#include "store.h"

namespace qvsync {

namespace {

std::error_code inherited() {
  return make_message_error("this message service was made before fork(): make a new one in this process");
}

}  // namespace

// In the process that first used the service (or one that has not forked
// since), the work is done here over gRPC; in a forked child, through a
// relay (ipc_relay.h).
struct IpcApi::Impl {
  // Kept beside the transport's own reference because publish needs the client name for its size
  // check.
  std::shared_ptr<Api> api;
  // Fixed when the service is made; a different current value later means that a fork lies
  // between.
  uint64_t generation = detail::processGeneration();
  std::unique_ptr<detail::GrpcIpc> local;
  std::unique_ptr<detail::RelayClient> relay;

  bool belongsHere() const { return generation == detail::processGeneration(); }
};

IpcApi::IpcApi(std::shared_ptr<Api> api) : impl_(std::make_unique<Impl>()) {
  impl_->api = api;
  if (impl_->generation == 0) {
    impl_->local = std::make_unique<detail::GrpcIpc>(std::move(api));
  } else {
    impl_->relay = std::make_unique<detail::RelayClient>(std::move(api));
  }
}

IpcApi::~IpcApi() {
  // A service of the parent's: its threads are not in this process, and
  // its gRPC state and sockets are the parent's. Left as it is.
  if (!impl_->belongsHere()) (void)impl_.release();
}

Result<IpcSubscription> IpcApi::subscribe(const std::string& topic, const Interrupted& interrupted) {
  // Comes first, so that an inherited service touches neither a gate nor its transport.
  if (!impl_->belongsHere()) return inherited();
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kIpcSubscribe));
  if (impl_->local) return impl_->local->subscribe(topic, interrupted);
  TOLMARE_ASSIGN_OR_RETURN(auto reply, impl_->relay->call(detail::kRelaySubscribe, {topic}, interrupted));
  // The first string is the subscription id, so a reply without one is unusable.
  if (reply.empty()) return make_error_code(SyncError::internal);
  return IpcSubscription{topic, reply[0]};
}

Result<bool> IpcApi::hasMessages(const IpcSubscription& subscription) {
  if (!impl_->belongsHere()) return inherited();
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kIpcHasMessages));
  if (impl_->local) return impl_->local->hasMessages(subscription);
  TOLMARE_ASSIGN_OR_RETURN(auto reply,
                           impl_->relay->call(detail::kRelayHasMessages, {subscription.topic, subscription.id}, {}));
  // Just "1" means yes; an empty reply counts as no messages.
  return !reply.empty() && reply[0] == "1";
}

Result<std::optional<IpcMessage>> IpcApi::tryGetMessage(const IpcSubscription& subscription) {
  if (!impl_->belongsHere()) return inherited();
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kIpcTryGetMessage));
  if (impl_->local) return impl_->local->tryGetMessage(subscription);
  TOLMARE_ASSIGN_OR_RETURN(auto reply,
                           impl_->relay->call(detail::kRelayTryGetMessage, {subscription.topic, subscription.id}, {}));
  // An empty reply means that the queue had nothing, which is no error. Bytes that do not decode
  // are one.
  if (reply.empty()) return std::optional<IpcMessage>();
  auto message = detail::decodeIpcMessage(reply[0]);
  if (!message) return make_error_code(SyncError::internal);
  return message;
}

Status IpcApi::publish(const IpcMessage& message, const Interrupted& interrupted) {
  if (!impl_->belongsHere()) return inherited();
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kIpcPublish));
  if (impl_->local) return impl_->local->publish(message, interrupted);
  // The local transport makes this check itself; here it spares the relay a message that is too
  // large. The client name counts towards the size when the sender is empty.
  TOLMARE_RETURN_IF_ERROR(detail::checkIpcMessageSize(message, impl_->api->getClientName()));
  TOLMARE_RETURN_IF_ERROR(impl_->relay->call(detail::kRelayPublish, {detail::encodeIpcMessage(message)}, interrupted));
  return outcome::success();
}

Status IpcApi::unsubscribe(const IpcSubscription& subscription) {
  if (!impl_->belongsHere()) return inherited();
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kIpcUnsubscribe));
  if (impl_->local) return impl_->local->unsubscribe(subscription);
  TOLMARE_RETURN_IF_ERROR(impl_->relay->call(detail::kRelayUnsubscribe, {subscription.topic, subscription.id}, {}));
  return outcome::success();
}

}  // namespace qvsync
