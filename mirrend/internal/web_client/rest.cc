/*
 * Sends protobuf requests to the backend's REST gateway and decodes the replies. DoRequest looks
 * up the route, fills its path from the parameters, sets that path on the session's base URL,
 * encodes the message and sends it through the HttpClient. The reply must pass CheckResponse
 * before DecodeGatewayReply reads its body as protobuf or plain JSON. Failures up to and including
 * the token check return before anything is sent. One process-wide client serves GetRESTClient,
 * and tests can replace it.
 */
#include "mirr/web_client/rest.h"

#include "mirr/errs/errs.h"
#include "mirr/web_client/reply.h"
#include "srvc/base/path.h"
#include "srvc/pb/json.h"

#include <curl/curl.h>

namespace mirr::web_client {
namespace {

constexpr std::string_view kGatewayPrefix = "/grpc-api/v1";

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Escapes literal text of a path (a placeholder left without a value):
// everything but the unreserved characters and "/".
std::string EscapeLiteral(std::string_view text) {
  std::string out;
  // The bound includes text.size() so that a text ending in "/" gets one more round with an empty
  // last part. Empty parts skip the escaper and stay empty; a part the escaper refuses goes in
  // unchanged.
  for (size_t start = 0; start <= text.size();) {
    size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto escaped = part.empty() ? srvc::base::Result<std::string>(std::string()) : srvc::pb::EscapePathSegment(part);
    out += escaped.ok() ? *escaped : std::string(part);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

// Splits at the first dot: "ObjectService.SearchStream" is looked up as
// "/core.ObjectService/SearchStream". A key without a dot gives null, as an unknown route does, so
// callers must test the pointer.
const srvc::pb::GatewayRoute* GetRoute(std::string_view route_key) {
  size_t dot = route_key.find('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string full = "/core." + std::string(route_key.substr(0, dot)) + "/" + std::string(route_key.substr(dot + 1));
  return srvc::pb::FindGatewayRoute(full);
}

// Each value fills exactly one segment, with its special characters escaped. A variable missing
// from the parameters is no error here: its placeholder goes into the path in escaped form, so
// {id} becomes %7Bid%7D. A value the escaper refuses fails the whole path and names the parameter.
srvc::base::Result<std::string> BuildPath(const srvc::pb::GatewayRoute& route, const PathParams& params) {
  std::string out;
  for (const auto& seg : route.path.segments()) {
    out += '/';
    if (!seg.variable) {
      out += seg.text;
      continue;
    }
    auto it = params.find(seg.text);
    if (it == params.end()) {
      out += EscapeLiteral("{" + seg.text + "}");
      continue;
    }
    auto escaped = srvc::pb::EscapePathSegment(it->second);
    if (!escaped.ok()) {
      return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT,
                               "invalid path parameter " + seg.text + ": " + escaped.error().Text());
    }
    out += *escaped;
  }
  return out;
}

// Searches for the type anywhere in the header, so parameters behind it, as in
// "application/protobuf; x=y", do no harm.
bool IsProtobufContentType(std::string_view content_type) {
  return content_type.find("application/protobuf") != std::string_view::npos ||
         content_type.find("application/octet-stream") != std::string_view::npos;
}

RESTClient::RESTClient(HttpClientOptions options) : http_(std::make_shared<HttpClient>(std::move(options))) {}

srvc::base::Status RESTClient::DoRequest(const srvc::base::ContextPtr& ctx, const session::Session& session,
                                         std::string_view route_key, const PathParams& params,
                                         const google::protobuf::Message* request,
                                         google::protobuf::Message* reply) const {
  const auto* route = GetRoute(route_key);
  if (route == nullptr) {
    return srvc::base::Error(grpc::StatusCode::NOT_FOUND, "unknown route: " + std::string(route_key));
  }

  std::string base = session.API;
  if (!StartsWithNoCase(base, "http://") && !StartsWithNoCase(base, "https://")) base = "https://" + base;
  QV_ASSIGN_OR_RETURN(auto path, BuildPath(*route, params));
  std::string full_path = path;
  // BuildPath's text begins with "/", so the join holds a double slash that CleanPath gets to
  // tidy. A route that already carries the prefix is left as it is.
  if (full_path.rfind(kGatewayPrefix, 0) != 0)
    full_path = srvc::base::CleanPath(std::string(kGatewayPrefix) + "/" + full_path);
  std::string url;
  {
    // Only scheme, host, port and query of the base are kept; the path is
    // ours, already escaped, and goes in as it is.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
    // libcurl allocates the text and it must go back through curl_free, which accepts null. On
    // failure the output string stays empty.
    auto part = [&](CURLUPart which, std::string* out) {
      char* text = nullptr;
      CURLUcode got = curl_url_get(u.get(), which, &text, 0);
      if (got == CURLUE_OK) *out = text;
      curl_free(text);
      return got;
    };
    std::string scheme, host, port, query;
    if (rc == CURLUE_OK) rc = part(CURLUPART_SCHEME, &scheme);
    if (rc == CURLUE_OK) rc = part(CURLUPART_HOST, &host);
    if (rc != CURLUE_OK) {
      return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT,
                               std::string("invalid base URL: ") + curl_url_strerror(rc));
    }
    part(CURLUPART_PORT, &port);
    part(CURLUPART_QUERY, &query);
    url = scheme + "://" + host + (port.empty() ? "" : ":" + port) + full_path + (query.empty() ? "" : "?" + query);
  }

  Request req;
  req.method = route->http_method;
  req.url = url;
  std::string body;
  // Without a request message the body stays empty but is still set on the request.
  if (request != nullptr && !request->SerializeToString(&body)) {
    return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT,
                             "failed to marshal request to protobuf: cannot encode " + request->GetTypeName());
  }
  req.body = Body::Bytes(std::move(body));

  QV_ASSIGN_OR_RETURN(auto token, SessionToken(session));
  req.headers = {
      {"Authorization", token},
      {"Grpc-Metadata-Qv-Client-Id", session::ClientID()},
      {"Content-Type", "application/protobuf"},
      {"Accept", "application/protobuf"},
  };

  auto res = http_->Do(ctx, req);
  if (!res.ok()) return errs::BackendError(srvc::base::Status(res.error()));
  if (auto checked = CheckResponse(*res); !checked.ok()) {
    if (!res->earlier_attempt_sent) return checked;
    // The refusal may answer the request sent again: the attempt whose
    // answer was lost may have done what was asked.
    const grpc::Status status = checked.error().ToStatus();
    // Keeps the status code and the kinds of the first error, so callers that branch on them see
    // no difference; only the message grows by the note.
    return srvc::base::Error(status.error_code(), status.error_message() + kEarlierAttemptNote,
                             checked.error().Kinds());
  }
  // A caller that passes no reply message still gets the version and status checks; only decoding
  // is skipped.
  if (reply == nullptr) return {};

  return DecodeGatewayReply(res->Header("Content-Type"), res->body, reply);
}

srvc::base::Status DecodeGatewayReply(std::string_view content_type, const std::string& body,
                                      google::protobuf::Message* reply) {
  const bool protobuf = IsProtobufContentType(content_type);
  // Zero bytes are a valid protobuf message with every field at its default, while JSON needs at
  // least "{}". So an empty body is an error only for the JSON case.
  if (body.empty() && !protobuf) return srvc::base::Error(grpc::StatusCode::INTERNAL, "empty response body");
  // Decodes into a new message of the same type and swaps it in at the end, so a failed decode
  // leaves the caller's message untouched.
  std::unique_ptr<google::protobuf::Message> fresh(reply->New());
  if (protobuf) {
    if (!fresh->ParseFromString(body)) {
      // The body may be binary, so it goes into the error text as hex: the bytes 0x0a 0xff read
      // "0aff".
      return srvc::base::Error(grpc::StatusCode::INTERNAL, "failed to decode protobuf response: cannot parse " +
                                                               fresh->GetTypeName() + " (body: " + Hex(body) + ")");
    }
  } else if (auto st = srvc::pb::DecodePlainJson(body, fresh.get()); !st.ok()) {
    return srvc::base::Error(grpc::StatusCode::INTERNAL,
                             "failed to decode response: " + st.error().Text() + " (body: " + body + ")");
  }
  reply->GetReflection()->Swap(reply, fresh.get());
  return {};
}

namespace {

internal::ProcessWide<RESTClient>& SharedRestClient() {
  static auto* slot = new internal::ProcessWide<RESTClient>();  // leaked: used until the process ends
  return *slot;
}

}  // namespace

// The shared pointer keeps a client alive for a caller that still holds it when a test resets the
// slot.
std::shared_ptr<RESTClient> GetRESTClient() { return SharedRestClient().Get(); }

void ResetRESTClientForTesting(HttpClientOptions options) {
  SharedRestClient().Reset(std::make_shared<RESTClient>(std::move(options)));
}

}  // namespace mirr::web_client
