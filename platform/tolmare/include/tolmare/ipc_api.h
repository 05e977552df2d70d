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
//
// Waiting: subscribe() and publish() wait for the daemon at most 10 s, then
// fail with a text saying so; a daemon that was stopped (SIGSTOP) cannot
// hold a caller longer. While they wait they ask the caller's `interrupted`
// about every 100 ms. Messages larger than 4 MiB (encoded) are refused by
// publish(), naming the limit: every subscriber takes a message of that
// size, and this library's readers take larger ones too.
//
// fork(): the service and its readers belong to the process that made them.
// In a child every call of an inherited service fails and its destructor
// leaves it alone. A new service made in a child works: a process that
// forked after it used the service cannot use gRPC itself any more, so the
// child's service does its work through a relay program
// (`tolmare-ipc-relay`) that it starts. The parent is not affected.

#include "tolmare/api.h"
#include "tolmare/result.h"

#include <functional>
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

// Asked from the calling thread, with no lock of the library held, while a
// call waits; true ends the call with SyncError::cancelled.
using Interrupted = std::function<bool()>;

class IpcApi {
 public:
  explicit IpcApi(std::shared_ptr<Api> api);
  ~IpcApi();

  IpcApi(const IpcApi&) = delete;
  IpcApi& operator=(const IpcApi&) = delete;

  // Subscribes to `topic` (exact, case-sensitive) and returns once the daemon
  // has the subscription: a message published after that reaches it.
  // server_unavailable when the daemon cannot be reached.
  Result<IpcSubscription> subscribe(const std::string& topic, const Interrupted& interrupted = {});
  // not_found for a handle this service does not hold (also after
  // unsubscribe).
  Result<bool> hasMessages(const IpcSubscription& subscription);
  // The oldest waiting message, or none; never waits.
  Result<std::optional<IpcMessage>> tryGetMessage(const IpcSubscription& subscription);
  // Starts the daemon again through the launcher when it is not running.
  Status publish(const IpcMessage& message, const Interrupted& interrupted = {});
  // Ends the subscription and drops what waits in its queue, without
  // waiting for its reader; not_found for an unknown handle.
  Status unsubscribe(const IpcSubscription& subscription);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvsync
