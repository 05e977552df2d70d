#pragma once
// Turns failures that reach a local client into gRPC statuses with fixed
// codes and texts. Local clients read some of these texts as keys
// ("err_token_not_set", "err_offline_mode_unsupported",
// "err_client_api_outdated", the prefix "err_backend:"), so codes and texts
// are part of the daemon's interface.
//
// Every helper returns a srvc::base::Error carrying the code and exactly the message;
// its ToStatus() is what the client receives.

#include "srvc/base/error.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mirr::errs {

inline constexpr const char* kTokenNotSet = "err_token_not_set";
inline constexpr const char* kOfflineModeUnsupported = "err_offline_mode_unsupported";
inline constexpr const char* kClientAPIOutdated = "err_client_api_outdated";
inline constexpr const char* kBackendPrefix = "err_backend:";

// UNAUTHENTICATED `message`. First marks the info file not authenticated
// (whatever happens to the file). Must not be called while the info file's
// lock is held.
srvc::base::Error Unauthenticated(std::string message);
// UNKNOWN "err_token_not_set"; marks the info file not authenticated first.
srvc::base::Error TokenNotSet();
// UNKNOWN "err_offline_mode_unsupported".
srvc::base::Error OfflineModeUnsupported();
// UNKNOWN "err_client_api_outdated".
srvc::base::Error ClientAPIOutdated();
// FAILED_PRECONDITION `message`; logs "input validation failed" at error
// level, with the cause in the field "error" when there is one.
srvc::base::Error InvalidInput(const std::optional<srvc::base::Error>& cause, std::string message);
// INTERNAL `message`; logs `message` at error level with the cause in "error".
srvc::base::Error Internal(const std::optional<srvc::base::Error>& cause, std::string message);
srvc::base::Error FailedPrecondition(std::string message);
srvc::base::Error InvalidArgument(std::string message);
srvc::base::Error NotFound(std::string message);
srvc::base::Error PermissionDenied(std::string message);
srvc::base::Error Unavailable(std::string message);
srvc::base::Error Unknown(std::string message);

// The status a local client sees for a failed backend call made over REST:
//  - an error with a gRPC code keeps the code, with "err_backend:" and the
//    status's own message (for an error that wraps a status: the whole text);
//  - otherwise a network error (IsNetworkError) becomes UNAVAILABLE and
//    anything else UNKNOWN, each "err_backend:" and the error's text.
// Success, and a status of code OK, give success.
srvc::base::Status BackendError(const srvc::base::Status& error);

// True only for a status UNKNOWN with exactly the message "err_token_not_set".
bool IsTokenNotSet(const srvc::base::Error& error);

// The text fragments that mark a network failure in an error's text, in the
// order they are tried.
inline constexpr std::array<std::string_view, 12> kNetworkErrorPatterns = {
    "dial tcp",
    "lookup",
    "no such host",
    "connectex:",
    "connection refused",
    "access permissions",
    "i/o timeout",
    "no route to host",
    "network is unreachable",
    "connection reset",
    "TLS handshake timeout",
    "EOF",
};

// True when the error, or an error it wraps, is a transport failure (kind
// srvc::base::kNetwork, as CurlError and SocketError mark them) or a passed deadline
// (srvc::base::kDeadline); otherwise when its text contains one of
// kNetworkErrorPatterns (case-sensitive). Success is no network error.
bool IsNetworkError(const srvc::base::Error& error);
bool IsNetworkError(const srvc::base::Status& error);

// The error of a failed curl transfer: curl's text for `code`, then the
// transfer's own detail (its error buffer) when there is one. A failed
// request is marked srvc::base::kNetwork whatever went wrong on its way (name
// resolution, connection, TLS handshake or certificate, the URL, redirects,
// sending, receiving, timeouts). Not marked: our write callback refusing data,
// an HTTP error status reported as a failure, and set-up faults; an abort by
// our progress callback is srvc::base::kCanceled instead.
srvc::base::Error CurlError(int code, std::string_view detail = {});
// Whether a curl result code is a failed request in the sense above.
bool IsNetworkCurlCode(int code);

// The error of a failed socket operation ("<op>: <system text>"), marked
// srvc::base::kNetwork: like any failed network operation, whatever the errno.
srvc::base::Error SocketError(std::string_view op, int errno_value);

}  // namespace mirr::errs
