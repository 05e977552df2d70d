#pragma once
// The caller's session, read from the request metadata.

#include "mirr/session/session.h"
#include "srvc/base/error.h"

#include <grpcpp/server_context.h>

namespace mirr::server {

// Metadata keys of the session, in the order they are checked.
inline constexpr const char* kClientKey = "qv-session-client";
inline constexpr const char* kApiKey = "qv-session-api";
inline constexpr const char* kGrpcApiKey = "qv-session-grpc-api";
inline constexpr const char* kAccountKey = "qv-session-account";

// Builds the Session from the four metadata keys; every handler that works
// for a session calls it first and returns its error unchanged.
//  - no metadata of the client at all (transport headers such as user-agent
//    do not count): FAILED_PRECONDITION "missing metadata", logged as an
//    input validation failure;
//  - the first key without any value, in the order above: UNAUTHENTICATED
//    "missing required metadata: '<key>'".
// A key present with an empty value passes; of several values the first
// counts. Nothing else is checked.
srvc::base::Result<session::Session> GetSessionFromContext(const grpc::ServerContextBase& context);

}  // namespace mirr::server
