#pragma once
// The backend's REST gateway: every backend method, sent over HTTP under
// "/grpc-api/v1" with the binary protobuf request as body, when a gRPC call
// cannot be made.
//
// Routes come from the one route table (srvc::pb::GatewayRoutes: HTTP method
// and path template per backend method). A route key is "Service.Method",
// e.g. "ObjectService.Search".
//
// A request carries the session's token as is in "Authorization" (no
// "Bearer"), the client id in "Grpc-Metadata-Qv-Client-Id", and
// "application/protobuf" as Content-Type and Accept; GET and DELETE carry
// their body too. Replies pass CheckResponse (mirr/web_client/reply.h) and are
// decoded as binary protobuf when their content type says so
// (IsProtobufContentType), else as the plain JSON form of the reply.

#include "mirr/session/session.h"
#include "mirr/web_client/http_client.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/pb/gateway.h"

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mirr::web_client {

using PathParams = std::map<std::string, std::string>;

// The route of "Service.Method", or nullptr.
const srvc::pb::GatewayRoute* GetRoute(std::string_view route_key);

// The route's path with every placeholder that has a parameter replaced by
// the value, percent-encoded so that it stays exactly one path segment (a
// "/" in a value can never reach another route). A placeholder without a
// parameter stays as written, escaped like any text; parameters without a
// placeholder are ignored. A value that cannot be one segment (empty, "."
// or "..") fails with INVALID_ARGUMENT.
srvc::base::Result<std::string> BuildPath(const srvc::pb::GatewayRoute& route, const PathParams& params);

// True when the content type contains "application/protobuf" or
// "application/octet-stream" (case-sensitive; parameters do not matter).
bool IsProtobufContentType(std::string_view content_type);

// Decodes a gateway reply's body into a new `reply` (kept only on success):
// binary protobuf when the content type says so, else the plain JSON form.
// INTERNAL "empty response body" (JSON only), "failed to decode protobuf
// response: ... (body: <hex>)", "failed to decode response: ... (body:
// <text>)".
srvc::base::Status DecodeGatewayReply(std::string_view content_type, const std::string& body,
                                      google::protobuf::Message* reply);

// Added to a refusal that answered a request sent again after an attempt
// that broke off once the request had gone out.
inline constexpr const char* kEarlierAttemptNote =
    " (an earlier attempt, whose answer was lost, may have been applied)";

class RESTClient {
 public:
  explicit RESTClient(HttpClientOptions options = {});

  // Sends `request` (may be null: empty body) to the route of `route_key`
  // at the session's REST base (API; "https://" is put in front of a base
  // without "http://" or "https://"; a path in it is dropped, its query
  // kept). On success `reply` (may be null) holds the newly decoded reply.
  // Errors, in the order they are checked:
  //   NOT_FOUND "unknown route: <key>"; INVALID_ARGUMENT "invalid base URL:
  //   ..."; INVALID_ARGUMENT for path parameters (BuildPath) and
  //   "failed to marshal request to protobuf: ..."; "err_token_not_set" (or
  //   an unsendable token) before anything is sent; transport failures
  //   through errs::BackendError; CheckResponse's errors (followed by
  //   kEarlierAttemptNote when the client sent the request again after an
  //   attempt that broke off once the request had gone out); INTERNAL "empty
  //   response body", "failed to decode protobuf response: ... (body: <hex>)",
  //   "failed to decode response: ... (body: <text>)".
  srvc::base::Status DoRequest(const srvc::base::ContextPtr& ctx, const session::Session& session,
                               std::string_view route_key, const PathParams& params,
                               const google::protobuf::Message* request, google::protobuf::Message* reply) const;

 private:
  std::shared_ptr<HttpClient> http_;
};

// The process-wide gateway client (its own HTTP client with the default
// options), made on first use.
std::shared_ptr<RESTClient> GetRESTClient();
// Test only: replaces it with one of these options.
void ResetRESTClientForTesting(HttpClientOptions options = {});

}  // namespace mirr::web_client
