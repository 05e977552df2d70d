#pragma once
// The running daemon's gRPC server: what `serve` runs once it holds the lock.

#include "srvc/base/error.h"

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

// Listens on params::ServerAddress, publishes the listen address (a literal
// IP and the real port) on the info socket and in the info file, registers
// the 13 services and reflection, starts auto-shutdown and serves until
// stopped. Returns nothing after a stop; the listen failure (before anything
// else was started); or the failure to listen on the info socket, after
// which the server is stopped at once.
srvc::base::Status Run(const Options& options = {});

// The server settings of the daemon: no port sharing and no practical message
// size limit.
void ConfigureBuilder(grpc::ServerBuilder& builder);

// Process-wide settings of the runtime under the server, made once before it
// starts: the lock-order (deadlock) tracking of the system's abseil build is
// turned off. That build keeps the tracking on, and it takes one global lock
// inside every mutex lock of gRPC's threads, which serialises all streams
// of the daemon (the change fan-out to many listeners above all).
void PrepareRuntime();

// The stop sequence: a graceful stop in which every accepted call runs to its
// end, cut by the runtime for whatever still runs after 5 s. Blocks until the
// server has stopped; never call it from a handler thread (a graceful stop
// waits for the handlers). Safe to call more than once; the daemon stops
// through ServerSlot::RequestStop (mirr/server/system.h), which runs it once.
void StopServer(grpc::Server* server);

}  // namespace mirr::server
