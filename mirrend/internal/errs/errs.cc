#include "mirr/errs/errs.h"

#include "mirr/info/info.h"
#include "mirr/logging/logging.h"

#include <curl/curl.h>

#include <cstring>
#include <utility>

namespace mirr::errs {
namespace {

srvc::base::Error Status(grpc::StatusCode code, std::string message) {
  return srvc::base::Error(code, std::move(message));
}

void MarkNotAuthenticated() {
  // The status matters to the caller; the file is best effort.
  (void)info::UpdateInfoFile(false);
}

}  // namespace

srvc::base::Error Unauthenticated(std::string message) {
  MarkNotAuthenticated();
  return Status(grpc::StatusCode::UNAUTHENTICATED, std::move(message));
}

srvc::base::Error TokenNotSet() {
  MarkNotAuthenticated();
  return Status(grpc::StatusCode::UNKNOWN, kTokenNotSet);
}

srvc::base::Error OfflineModeUnsupported() { return Status(grpc::StatusCode::UNKNOWN, kOfflineModeUnsupported); }

srvc::base::Error ClientAPIOutdated() { return Status(grpc::StatusCode::UNKNOWN, kClientAPIOutdated); }

srvc::base::Error InvalidInput(const std::optional<srvc::base::Error>& cause, std::string message) {
  if (cause)
    logging::Error("input validation failed", {logging::Err(*cause)});
  else
    logging::Error("input validation failed");
  return Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

srvc::base::Error Internal(const std::optional<srvc::base::Error>& cause, std::string message) {
  if (cause)
    logging::Error(message, {logging::Err(*cause)});
  else
    logging::Error(message);
  return Status(grpc::StatusCode::INTERNAL, std::move(message));
}

srvc::base::Error FailedPrecondition(std::string message) {
  return Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}
srvc::base::Error InvalidArgument(std::string message) {
  return Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}
srvc::base::Error NotFound(std::string message) { return Status(grpc::StatusCode::NOT_FOUND, std::move(message)); }
srvc::base::Error PermissionDenied(std::string message) {
  return Status(grpc::StatusCode::PERMISSION_DENIED, std::move(message));
}
srvc::base::Error Unavailable(std::string message) { return Status(grpc::StatusCode::UNAVAILABLE, std::move(message)); }
srvc::base::Error Unknown(std::string message) { return Status(grpc::StatusCode::UNKNOWN, std::move(message)); }

srvc::base::Status BackendError(const srvc::base::Status& result) {
  if (result.ok()) return {};
  const srvc::base::Error& error = result.error();
  if (error.HasCode()) {
    // ToStatus answers a status from the wire with its own message and any
    // other error with its whole text.
    grpc::Status status = error.ToStatus();
    if (status.ok()) return {};
    return Status(status.error_code(), kBackendPrefix + status.error_message());
  }
  if (IsNetworkError(error)) return Status(grpc::StatusCode::UNAVAILABLE, kBackendPrefix + error.Text());
  return Status(grpc::StatusCode::UNKNOWN, kBackendPrefix + error.Text());
}

bool IsTokenNotSet(const srvc::base::Error& error) {
  if (!error.HasCode()) return false;
  grpc::Status status = error.ToStatus();
  return status.error_code() == grpc::StatusCode::UNKNOWN && status.error_message() == kTokenNotSet;
}

bool IsNetworkError(const srvc::base::Error& error) {
  if (error.Is(srvc::base::kNetwork) || error.Is(srvc::base::kDeadline)) return true;
  const std::string text = error.Text();
  for (std::string_view pattern : kNetworkErrorPatterns) {
    if (text.find(pattern) != std::string::npos) return true;
  }
  return false;
}

bool IsNetworkError(const srvc::base::Status& error) { return !error.ok() && IsNetworkError(error.error()); }

bool IsNetworkCurlCode(int code) {
  // A transfer that fails is a failed request to its URL, whatever the
  // stage: resolving, connecting, the TLS handshake and certificate check,
  // the URL itself, redirects, sending or receiving. Only outcomes that are
  // not a failure of the request are left out: our own callbacks refusing
  // data or stopping the transfer, an HTTP error status that the transfer was
  // told to report as a failure (retries never follow a status), and faults
  // in setting the transfer up.
  switch (code) {
    case CURLE_OK:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SETOPT_OPTION_SYNTAX:
    case CURLE_RECURSIVE_API_CALL:
      return false;
    default:
      return true;
  }
}

srvc::base::Error CurlError(int code, std::string_view detail) {
  std::string text = curl_easy_strerror(static_cast<CURLcode>(code));
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  uint32_t kinds = srvc::base::kNoKind;
  if (IsNetworkCurlCode(code)) kinds |= srvc::base::kNetwork;
  if (code == CURLE_ABORTED_BY_CALLBACK) kinds |= srvc::base::kCanceled;
  return srvc::base::Error(std::move(text), kinds);
}

srvc::base::Error SocketError(std::string_view op, int errno_value) {
  return srvc::base::Error(std::string(op) + ": " + std::strerror(errno_value), srvc::base::kNetwork);
}

}  // namespace mirr::errs
