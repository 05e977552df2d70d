#pragma once
// The command line's client of the daemon's SystemService.
//
// Each call opens a plain (no TLS) connection of its own to `address`, waits
// for it to be ready within the call's limit, makes the call with the same
// limit and no metadata, and closes the connection again, whatever the
// outcome. Proxy variables in the environment are ignored: the daemon is
// always reached directly. Nothing is sent to a listener of another user:
// the kernel's owner of the listening end is checked before the call.

#include "mirrend/system.grpc.pb.h"
#include "srvc/base/error.h"

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

namespace mirr::pb {

// Limits of the two calls, each used for the connection and again for the call.
inline constexpr std::chrono::seconds kGetVersionLimit{5};
inline constexpr std::chrono::seconds kShutdownLimit{1};

// Opens a plain connection to `address` ("127.0.0.1:4711"), trying again
// until something listens there, and checks that the listener belongs to
// this process's user. Fails with DEADLINE_EXCEEDED "context deadline
// exceeded" (marked kNetwork and kDeadline) when nothing listens within
// `limit`, with PERMISSION_DENIED naming the address and the owner found for
// another user's listener, and with INVALID_ARGUMENT for an address that is
// not host:port. The channel never reconnects: once the connection ends, its
// calls fail.
srvc::base::Result<std::shared_ptr<grpc::Channel>> DialLocal(const std::string& address,
                                                             std::chrono::milliseconds limit);

// The running daemon's version, process id and executable digest. A failed
// call is the call's status as an error ("rpc error: code = ... desc = ...").
srvc::base::Result<mirrend::GetVersionResponse> GetVersion(const std::string& address);

// Asks the daemon to stop; it answers before it stops.
srvc::base::Result<mirrend::ShutdownResponse> Shutdown(const std::string& address);

}  // namespace mirr::pb
