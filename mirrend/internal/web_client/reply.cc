/*
 * Builds the identity headers of backend requests and turns HTTP replies into statuses.
 * CheckResponse is the full check: the API version header comes first, then the HTTP status, whose
 * error text TryParseMessage takes from the JSON body. On the request side SessionToken reads the
 * stored token and hands it out only after CheckToken has passed it. No state is kept here, so a
 * token changed in the session store counts from the next call on.
 */
#include "mirr/web_client/reply.h"

#include "mirr/errs/errs.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <sstream>

namespace mirr::web_client {
namespace {

using Json = nlohmann::ordered_json;

// Keys that differ only in case fall together and the last value wins: {"Id":1,"ID":2} becomes
// {"id":2}. String values keep their case.
Json Lowered(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : v.items()) {
      std::string k = key;
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out[k] = Lowered(value);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Lowered(e));
    return out;
  }
  return v;
}

// The first JSON value of `text`, or the parser's error.
srvc::base::Result<Json> ParseFirst(std::string_view text) {
  try {
    // The stream operator stops after one value, so {"a":1} followed by other text still gives the
    // object; an empty text is a parse error.
    std::istringstream in{std::string(text)};
    Json v;
    in >> v;
    return v;
  } catch (const Json::exception& e) {
    return srvc::base::Error(e.what());
  }
}

}  // namespace

srvc::base::Status CheckToken(std::string_view token) {
  const auto unsendable = [] {
    return errs::InvalidArgument("the session's token holds characters that cannot be sent in a header");
  };
  if (token.size() > kMaxTokenSize) return unsendable();
  // Blank (0x20) through "~" (0x7e) pass; CR, LF, DEL and bytes from 0x80 up do not. An empty
  // token passes too, which is why SessionToken tests for that first.
  for (unsigned char c : token) {
    if (c < 0x20 || c > 0x7e) {
      return unsendable();
    }
  }
  return {};
}

srvc::base::Result<std::string> SessionToken(const session::Session& session) {
  std::string token = session::Sessions().Get(session).Token;
  if (token.empty()) return errs::TokenNotSet();
  QV_RETURN_IF_ERROR(CheckToken(token));
  return token;
}

srvc::base::Status SetAuthHeader(Headers& headers, const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto token, SessionToken(session));
  headers.emplace_back("Authorization", "Bearer " + token);
  return {};
}

void SetClientIDHeader(Headers& headers) { headers.emplace_back("Qv-Client-Id", session::ClientID()); }

srvc::base::Status CheckAPIVersion(const Response& reply) {
  const srvc::base::Error unparsable(grpc::StatusCode::FAILED_PRECONDITION, "failed to parse api version header");
  if (!reply.HasHeader(kAPIVersionHeader)) return unparsable;
  std::string text = reply.Header(kAPIVersionHeader);
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // from_chars reads a minus but no plus, so a single plus is dropped by hand above; without this
  // test "+-5" would then pass as -5.
  if (digits.empty() || (digits[0] == '-' && text[0] == '+')) return unparsable;
  int64_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc() || end != digits.data() + digits.size()) return unparsable;
  if (version > kMaxAPIVersion) return errs::ClientAPIOutdated();
  return {};
}

std::string TryParseMessage(std::string_view body) {
  auto v = ParseFirst(body);
  if (!v.ok() || !v->is_object()) return {};
  std::string message;
  for (const auto& [key, value] : v->items()) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With several spellings of the key the last one counts, and a value that is no string resets
    // the text to empty.
    if (k == "message") message = value.is_string() ? value.get<std::string>() : std::string();
  }
  return message;
}

srvc::base::Status CheckHTTPStatus(int status, std::string_view body) {
  switch (status) {
    case 200:
    case 204:
      return {};
    case 400:
    case 409:
    case 422:
      return srvc::base::Error(grpc::StatusCode::FAILED_PRECONDITION, TryParseMessage(body));
    case 401:
      return errs::Unauthenticated(TryParseMessage(body));
    case 403:
      return srvc::base::Error(grpc::StatusCode::PERMISSION_DENIED, TryParseMessage(body));
    case 404:
      return srvc::base::Error(grpc::StatusCode::NOT_FOUND, TryParseMessage(body));
    case 502:
    case 503:
      return srvc::base::Error(grpc::StatusCode::UNAVAILABLE, TryParseMessage(body));
    // Other codes, 201 among them, are errors, and their body is not read.
    default:
      return srvc::base::Error("http error " + std::to_string(status));
  }
}

srvc::base::Status CheckResponse(const Response& reply) {
  // A version error returns as it is, without going through BackendError, and hides whatever the
  // HTTP status says.
  QV_RETURN_IF_ERROR(CheckAPIVersion(reply));
  return errs::BackendError(CheckHTTPStatus(reply.status, reply.body));
}

srvc::base::Result<std::string> LowerCaseKeys(std::string_view body) {
  QV_ASSIGN_OR_RETURN(auto v, ParseFirst(body));
  return Lowered(v).dump();
}

}  // namespace mirr::web_client
