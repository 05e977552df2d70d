#pragma once
// Pieces shared by the backend's HTTP routes: the status mapping, the
// API-version header and the planned faults of an HTTP answer.

#include "standin/backend/fault_plan.h"
#include "standin/backend/http_server.h"

#include <grpcpp/support/status.h>

#include <optional>
#include <string>

namespace standin::backend {

inline constexpr const char* kApiVersionHeader = "vnd.quorvane.app-api-version";

// The HTTP status a gRPC code is answered with.
int HttpStatusOf(grpc::StatusCode code);
// The mapped status with a {"message"} body.
HttpResponse StatusReply(const grpc::Status& status);
// Applies a planned fault to an answer without the API-version header (the
// storage URLs): its status, exact page, headers, stall, reset or close.
void ApplyFault(HttpResponse* res, const std::optional<Fault>& fault);
// Sets the API-version header, then applies the planned fault's HTTP parts
// (exact status and body, header overrides, stall, reset, close).
void FinishReply(HttpResponse* res, int api_version, const std::optional<Fault>& fault);

}  // namespace standin::backend
