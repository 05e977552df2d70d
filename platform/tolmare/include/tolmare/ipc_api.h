#pragma once
// IpcApi: small messages on named topics between local clients, carried by
// the daemon's message bus.
//
// Each subscription has a reader thread of its own and a queue: the thread
// holds the daemon's message stream open and appends what arrives; the
// caller takes messages from the queue without waiting. When the daemon goes
// away (it ends after a while without activity, and an open subscription does
// not count as activity) the reader starts it again through the launcher (or
// finds the one another client started) and subscribes again; messages
// published while it was away reach nobody.
//
// The destructor ends every subscription and joins its reader. Ending a
// reader cancels its call; only a daemon start already under way is waited
// for.

#include "tolmare/api.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qvsync {

struct IpcMessage {
  std::string sender;  // filled by the daemon with the publisher's client name when empty
  std::string topic;
  std::string kind;
  std::unordered_map<std::string, std::string> header;
  std::string body;
};

// A subscription's handle, handed back to the service that made it.
struct IpcSubscription {
  std::string topic;
  std::string id;
};

class IpcApi {
 public:
  explicit IpcApi(std::shared_ptr<Api> api);
  ~IpcApi();

  IpcApi(const IpcApi&) = delete;
  IpcApi& operator=(const IpcApi&) = delete;

  // Subscribes to `topic` (exact, case-sensitive) and returns once the daemon
  // has the subscription: a message published after that reaches it.
  // server_unavailable when the daemon cannot be reached.
  Result<IpcSubscription> subscribe(const std::string& topic);
  // not_found for a handle this service does not hold (also after
  // unsubscribe).
  Result<bool> hasMessages(const IpcSubscription& subscription);
  // The oldest waiting message, or none; never waits.
  Result<std::optional<IpcMessage>> tryGetMessage(const IpcSubscription& subscription);
  // Starts the daemon again through the launcher when it is not running.
  Status publish(const IpcMessage& message);
  // Ends the subscription and drops what waits in its queue; not_found for
  // an unknown handle.
  Status unsubscribe(const IpcSubscription& subscription);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvsync
