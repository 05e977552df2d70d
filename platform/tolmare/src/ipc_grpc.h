#pragma once
// The message service's work with the daemon over gRPC, in this process.
//
// IpcApi uses it directly in a process that has not forked since it first
// used gRPC; the relay (ipc_relay.h) uses it on behalf of a forked child.
// The operations are those of IpcApi, without the test control's operation
// gate (the caller has passed it).

#include "tolmare/ipc_api.h"

#include <memory>
#include <optional>
#include <string>

namespace qvsync::detail {

class GrpcIpc {
 public:
  explicit GrpcIpc(std::shared_ptr<Api> api);
  ~GrpcIpc();  // ends every subscription and joins its reader

  GrpcIpc(const GrpcIpc&) = delete;
  GrpcIpc& operator=(const GrpcIpc&) = delete;

  Result<IpcSubscription> subscribe(const std::string& topic, const Interrupted& interrupted);
  Result<bool> hasMessages(const IpcSubscription& subscription);
  Result<std::optional<IpcMessage>> tryGetMessage(const IpcSubscription& subscription);
  Status publish(const IpcMessage& message, const Interrupted& interrupted);
  Status unsubscribe(const IpcSubscription& subscription);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the daemon may pass the message on to every subscriber: no more
// than kMaxIpcMessageBytes as they receive it (with the sender the daemon
// fills in, `clientName`, when the message names none).
Status checkIpcMessageSize(const IpcMessage& message, const std::string& clientName);

// A message in the form the daemon carries, and back.
std::string encodeIpcMessage(const IpcMessage& message);
std::optional<IpcMessage> decodeIpcMessage(const std::string& bytes);

}  // namespace qvsync::detail
