#include "web_client/account.h"

#include "errs/errs.h"
#include "pb/gateway.h"
#include "web_client/http_client.h"
#include "web_client/reply.h"

#include <nlohmann/json.hpp>

namespace mirr::web_client {
namespace {

constexpr const char* kAccountPath = "/api/v1/account";

// One call of the account API: the request with its headers, the shared
// client, CheckResponse. Transport failures come back through BackendError.
qv::Result<Response> Call(const session::Session& session, const std::string& method, const std::string& path,
                          std::optional<Body> body = std::nullopt, const char* content_type = nullptr,
                          const qv::ContextPtr& ctx = qv::Context::Background()) {
  Request request;
  request.method = method;
  request.url = session.API + kAccountPath + path;
  request.body = std::move(body);
  QV_RETURN_IF_ERROR(SetAuthHeader(request.headers, session));
  SetClientIDHeader(request.headers);
  if (content_type != nullptr) request.headers.emplace_back("Content-Type", content_type);
  auto reply = GetHTTPClient()->Do(ctx, request);
  if (!reply.ok()) return errs::BackendError(qv::Status(reply.error())).error();
  QV_RETURN_IF_ERROR(CheckResponse(*reply));
  return reply;
}

qv::Result<std::string> InvitePath(const std::string& workspace_id) {
  auto segment = srvc::pb::EscapePathSegment(workspace_id);
  if (!segment.ok()) {
    return qv::Error(grpc::StatusCode::INVALID_ARGUMENT, "invalid workspace id: " + segment.error().Text());
  }
  return "/invites/" + *segment;
}

// The reply as one JSON object with its member names in lower case.
qv::Result<nlohmann::json> ReplyObject(const Response& reply) {
  QV_ASSIGN_OR_RETURN(auto lowered, LowerCaseKeys(reply.body));
  auto v = nlohmann::json::parse(lowered);
  if (!v.is_object()) return qv::Error("cannot decode JSON: the reply is " + std::string(v.type_name()) + ", not an object");
  return v;
}

}  // namespace

qv::Result<srvc::AccessPass> GetAccountAccess(const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "GET", "/access"));
  return DecodeReply<srvc::AccessPass>(reply.body);
}

qv::Result<srvc::User> GetAccountUser(const session::Session& session) {
  return GetAccountUser(qv::Context::Background(), session);
}

qv::Result<srvc::User> GetAccountUser(const qv::ContextPtr& ctx, const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "GET", "/user", std::nullopt, nullptr, ctx));
  return DecodeReply<srvc::User>(reply.body);
}

qv::Status SetAccountUserProfile(const session::Session& session, const srvc::UserProfile& profile) {
  QV_RETURN_IF_ERROR(Call(session, "POST", "/user/profile", Body::Bytes(srvc::EncodeJson(profile)),
                          "application/json; charset=UTF-8"));
  return {};
}

qv::Result<std::string> SetAccountUserAvatar(const session::Session& session, const std::string& path) {
  QV_ASSIGN_OR_RETURN(auto body, Body::File(path));
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "POST", "/user/avatar", std::move(body)));
  QV_ASSIGN_OR_RETURN(auto object, ReplyObject(reply));
  auto url = object.find("url");
  if (url == object.end() || url->is_null()) return std::string();
  if (!url->is_string()) return qv::Error("cannot decode JSON at \"url\": expected a string, got " + std::string(url->type_name()));
  return url->get<std::string>();
}

qv::Status DeleteAccount(const session::Session& session) {
  QV_RETURN_IF_ERROR(Call(session, "DELETE", "/user"));
  return {};
}

qv::Result<srvc::List<std::optional<srvc::Invite>>> ListAccountInvites(const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "GET", "/invites"));
  QV_ASSIGN_OR_RETURN(auto invites, DecodeReply<srvc::InviteArray>(reply.body));
  return std::move(invites.Entries);
}

qv::Status AcceptInvite(const session::Session& session, const std::string& workspace_id) {
  QV_ASSIGN_OR_RETURN(auto path, InvitePath(workspace_id));
  QV_RETURN_IF_ERROR(Call(session, "POST", path));
  return {};
}

qv::Status RejectInvite(const session::Session& session, const std::string& workspace_id) {
  QV_ASSIGN_OR_RETURN(auto path, InvitePath(workspace_id));
  QV_RETURN_IF_ERROR(Call(session, "DELETE", path));
  return {};
}

qv::Status SubscribeEmailNewsletter(const session::Session& session) {
  QV_ASSIGN_OR_RETURN(auto reply, Call(session, "POST", "/newsletter"));
  QV_RETURN_IF_ERROR(ReplyObject(reply));
  return {};
}

}  // namespace mirr::web_client
