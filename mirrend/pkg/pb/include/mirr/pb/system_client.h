#pragma once
// The command line's client of the daemon's SystemService.
//
// Each call opens a plain (no TLS) connection of its own to `address`, waits
// for it to be ready within the call's limit, makes the call with the same
// limit and no metadata, and closes the connection again, whatever the
// outcome. Proxy variables in the environment are ignored: the daemon is
// always reached directly.

#include "srvc/base/error.h"
#include "mirrend/system.grpc.pb.h"

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

namespace mirr::pb {

// Limits of the two calls, each used for the connection and again for the call.
inline constexpr std::chrono::seconds kGetVersionLimit{5};
inline constexpr std::chrono::seconds kShutdownLimit{1};

// Opens a plain connection to `address` ("127.0.0.1:4711") and waits until it
// is ready. Fails with DEADLINE_EXCEEDED "context deadline exceeded" (marked
// kNetwork and kDeadline) when it is not ready within `limit`.
srvc::base::Result<std::shared_ptr<grpc::Channel>> DialLocal(const std::string& address,
                                                     std::chrono::milliseconds limit);

// The running daemon's version, process id and executable digest. A failed
// call is the call's status as an error ("rpc error: code = ... desc = ...").
srvc::base::Result<mirrend::GetVersionResponse> GetVersion(const std::string& address);

// Asks the daemon to stop; it answers before it stops.
srvc::base::Result<mirrend::ShutdownResponse> Shutdown(const std::string& address);

}  // namespace mirr::pb
