/*
 * Wraps the backend's REST calls for the caller's own account: access, user data, avatar, invites
 * and newsletter. Each function builds a path below kAccountPath and goes through Call, which adds
 * the headers, sends the request with the shared client and turns transport failures and rejected
 * replies into errors. What is left for the function is to decode the body, or to ignore it where
 * only success matters.
 */
#include "mirr/web_client/account.h"

#include "mirr/errs/errs.h"
#include "mirr/web_client/http_client.h"
#include "mirr/web_client/reply.h"
#include "srvc/pb/gateway.h"

#include <nlohmann/json.hpp>

namespace mirr::web_client {
namespace {

constexpr const char* kAccountPath = "/api/v1/account";

// One call of the account API: the request with its headers, the shared
// client, CheckResponse. Transport failures come back through BackendError.
srvc::base::Result<Response> Call(const session::Session& session, const std::string& method, const std::string& path,
                                  std::optional<Body> body = std::nullopt, const char* content_type = nullptr,
                                  const srvc::base::ContextPtr& ctx = srvc::base::Context::Background()) {
  Request request;
  request.method = method;
  request.url = session.API + kAccountPath + path;
  request.body = std::move(body);
  // If the authorization header cannot be set, the call ends here and nothing is sent.
  QV_RETURN_IF_ERROR(SetAuthHeader(request.headers, session));
  SetClientIDHeader(request.headers);
  // When no type is given the header is left out altogether, because the HTTP client suppresses
  // the default that curl would add.
  if (content_type != nullptr) request.headers.emplace_back("Content-Type", content_type);
  auto reply = GetHTTPClient()->Do(ctx, request);
  if (!reply.ok()) return errs::BackendError(srvc::base::Status(reply.error())).error();
  // Callers only get to decode a body whose reply has passed this check.
  QV_RETURN_IF_ERROR(CheckResponse(*reply));
  return reply;
}

// Escaping keeps the id within one path segment, so a slash in it cannot address another resource.
// An id that cannot be escaped is reported as INVALID_ARGUMENT before any request is made.
srvc::base::Result<std::string> InvitePath(const std::string& workspace_id) {
  auto segment = srvc::pb::EscapePathSegment(workspace_id);
  if (!segment.ok()) {
    return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, "invalid workspace id: " + segment.error().Text());
  }
  return "/invites/" + *segment;
}

// The reply as one JSON object with its member names in lower case.
srvc::base::Result<nlohmann::json> ReplyObject(const Response& reply) {
  // Lowering the names first lets callers look up "url" however the server capitalises it.
  QV_ASSIGN_OR_RETURN(auto lowered, LowerCaseKeys(reply.body));
  auto v = nlohmann::json::parse(lowered);
  // Arrays, numbers and null are valid JSON as well, but the lookups by name that follow need an
  // object.
  if (!v.is_object())
    return srvc::base::Error("cannot decode JSON: the reply is " + std::string(v.type_name()) + ", not an object");
  return v;
}

}  // namespace

srvc::base::Result<srvc::records::AccessPass> GetAccountAccess(const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "GET", "/access"));
  return DecodeReply<srvc::records::AccessPass>(reply.body);
}

// Runs under the background context, so it cannot be cancelled; use the overload with a context
// where that matters.
srvc::base::Result<srvc::records::User> GetAccountUser(const session::Session& session) {
  return GetAccountUser(srvc::base::Context::Background(), session);
}

srvc::base::Result<srvc::records::User> GetAccountUser(const srvc::base::ContextPtr& ctx,
                                                       const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "GET", "/user", std::nullopt, nullptr, ctx));
  return DecodeReply<srvc::records::User>(reply.body);
}

srvc::base::Status SetAccountUserProfile(const session::Session& session, const srvc::records::UserProfile& profile) {
  QV_RETURN_IF_ERROR(Call(session, "POST", "/user/profile", Body::Bytes(srvc::records::EncodeJson(profile)),
                          "application/json; charset=UTF-8"));
  return {};
}

srvc::base::Result<std::string> SetAccountUserAvatar(const session::Session& session, const std::string& path) {
  // The file is opened before anything is sent, so an unreadable path fails without contacting the
  // server.
  QV_ASSIGN_OR_RETURN(auto body, Body::File(path));
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "POST", "/user/avatar", std::move(body)));
  QV_ASSIGN_OR_RETURN(auto object, ReplyObject(reply));
  auto url = object.find("url");
  // A missing or null url is a success with an empty string, while a url of another type is an
  // error.
  if (url == object.end() || url->is_null()) return std::string();
  if (!url->is_string())
    return srvc::base::Error("cannot decode JSON at \"url\": expected a string, got " + std::string(url->type_name()));
  return url->get<std::string>();
}

srvc::base::Status DeleteAccount(const session::Session& session) {
  QV_RETURN_IF_ERROR(Call(session, "DELETE", "/user"));
  return {};
}

srvc::base::Result<srvc::records::List<std::optional<srvc::records::Invite>>> ListAccountInvites(
    const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "GET", "/invites"));
  // The entries are optional values, so callers must check each one before using it.
  QV_ASSIGN_OR_RETURN(auto invites, DecodeReply<srvc::records::InviteArray>(reply.body));
  return std::move(invites.Entries);
}

// Accepting and rejecting use the same path and differ only in the HTTP method.
srvc::base::Status AcceptInvite(const session::Session& session, const std::string& workspace_id) {
  QV_ASSIGN_OR_RETURN(auto path, InvitePath(workspace_id));
  QV_RETURN_IF_ERROR(Call(session, "POST", path));
  return {};
}

srvc::base::Status RejectInvite(const session::Session& session, const std::string& workspace_id) {
  QV_ASSIGN_OR_RETURN(auto path, InvitePath(workspace_id));
  QV_RETURN_IF_ERROR(Call(session, "DELETE", path));
  return {};
}

srvc::base::Status SubscribeEmailNewsletter(const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "POST", "/newsletter"));
  // The object's content is dropped, but its shape still counts: a reply that is not an object
  // makes the call fail even though the server has already answered the POST.
  QV_RETURN_IF_ERROR(ReplyObject(reply));
  return {};
}

}  // namespace mirr::web_client
