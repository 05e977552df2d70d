#pragma once
// The running daemon's gRPC server: what `serve` runs once it holds the lock.

#include "base/error.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>

namespace mirr::server {

struct Options {
  // Auto-shutdown: the loop looks every `tick` and stops the daemon once more
  // than `idle` passed since the last activity.
  std::chrono::milliseconds tick{std::chrono::seconds(60)};
  std::chrono::seconds idle{300};
};

// Listens on params::ServerAddress, publishes the listen address on the info
// socket and in the info file, registers the 13 services and reflection,
// starts auto-shutdown and serves until stopped. Returns nothing after a
// stop, or the listen failure (before anything else was started).
qv::Status Run(const Options& options = {});

// The server settings of the daemon: no port sharing, no practical message
// size limit, and the count of open calls that the stop sequence reads.
void ConfigureBuilder(grpc::ServerBuilder& builder);

// The stop sequence: a graceful stop that cuts whatever still runs after 5 s;
// connections without an open call are closed as soon as no call is open.
// Needs a server configured with ConfigureBuilder. Blocks until the server
// has stopped; never call it from a handler thread (a graceful stop waits for
// the handlers). Safe to call more than once.
void StopServer(grpc::Server* server);

// The listen address published for a configured address and the port the
// system chose: the host as configured (an empty host means every interface,
// "[::]"), with the real port.
std::string ListenAddress(const std::string& configured, int port);

}  // namespace mirr::server
