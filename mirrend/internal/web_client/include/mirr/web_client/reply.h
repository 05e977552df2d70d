#pragma once
// What every request to the backend's REST side carries, and how every reply
// of the account API and of the REST gateway is judged.
//
// A reply is checked in two steps, the API version first:
//  1. the header "vnd.quorvane.app-api-version" must hold a decimal integer
//     (optional sign, digits) of at most kMaxAPIVersion; missing or garbled:
//     FAILED_PRECONDITION "failed to parse api version header"; newer: UNKNOWN
//     "err_client_api_outdated". Either comes back as it is;
//  2. the status: 200 and 204 pass; 400, 409, 422 FAILED_PRECONDITION; 401
//     UNAUTHENTICATED (the info file is marked not authenticated); 403
//     PERMISSION_DENIED; 404 NOT_FOUND; 502, 503 UNAVAILABLE, each with the
//     "message" of the JSON body (empty when there is none); any other status
//     the plain error "http error <status>". Through CheckResponse this goes
//     through errs::BackendError: "err_backend:" + text, the code kept.
// A reply of any status without a valid version header therefore fails with
// the version error.

#include "mirr/session/session.h"
#include "mirr/web_client/http_client.h"
#include "srvc/base/error.h"
#include "srvc/records/records.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace mirr::web_client {

// The newest backend API this daemon understands.
inline constexpr int kMaxAPIVersion = 6;
inline constexpr const char* kAPIVersionHeader = "vnd.quorvane.app-api-version";

// Adds "Authorization: Bearer <token>" with the session's token from the
// session registry. No token: errs::TokenNotSet(). A token that could not be
// sent as a header value as it is (see CheckToken) is refused here, before
// anything is sent.
srvc::base::Status SetAuthHeader(Headers& headers, const session::Session& session);

// The session's token from the registry, checked by CheckToken; no token:
// errs::TokenNotSet().
srvc::base::Result<std::string> SessionToken(const session::Session& session);

// The longest token sent. A header value much longer than this is refused
// by common HTTP servers and proxies (often with a closed connection, which
// would read as a network failure and be retried), and beyond 64 KiB our
// WebSocket library cannot build the handshake at all.
inline constexpr size_t kMaxTokenSize = 16 * 1024;

// Fails with INVALID_ARGUMENT unless `token` is at most kMaxTokenSize bytes
// of printable ASCII (0x20..0x7e): a token with line breaks or other control
// bytes would end the header early and smuggle further headers in (or break
// the gRPC metadata); a longer one could not be sent at all. Both get the
// same status, before anything is sent.
srvc::base::Status CheckToken(std::string_view token);

// Adds "Qv-Client-Id: <session::ClientID()>".
void SetClientIDHeader(Headers& headers);

// checkAPIVersion of the reply's headers, then checkHTTPStatus of its status
// and body passed through errs::BackendError.
srvc::base::Status CheckResponse(const Response& reply);

// Step 1 of the header comment.
srvc::base::Status CheckAPIVersion(const Response& reply);

// Step 2 of the header comment, without the "err_backend:" prefix. The body
// is read only for the statuses that carry a message.
srvc::base::Status CheckHTTPStatus(int status, std::string_view body);

// The "message" member (any letter case) of a JSON object body; empty when
// the body is not a JSON object or has no such text member.
std::string TryParseMessage(std::string_view body);

// Decodes a JSON reply whose member names match the record's keys without
// regard to letter case ("First_Name" fills "first_name"); unknown members
// are ignored. Fails with the decoder's error.
srvc::base::Result<std::string> LowerCaseKeys(std::string_view body);

template <class T>
srvc::base::Result<T> DecodeReply(std::string_view body) {
  QV_ASSIGN_OR_RETURN(auto lowered, LowerCaseKeys(body));
  return srvc::records::DecodeJson<T>(lowered);
}

// `body` with the names of all object members in lower case, for the
// case-insensitive reading above (declared before DecodeReply). Only the
// first JSON value of `body` is read. When two names of one object differ
// only in case, the later one wins. Fails with the parser's error.

}  // namespace mirr::web_client
