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
  if (auto st = SetAuthHeader(request.headers, session); !st.ok()) return st.error();
  SetClientIDHeader(request.headers);
  if (content_type != nullptr) request.headers.emplace_back("Content-Type", content_type);
  auto reply = GetHTTPClient()->Do(ctx, request);
  if (!reply.ok()) return errs::BackendError(qv::Status(reply.error())).error();
  if (auto st = CheckResponse(*reply); !st.ok()) return st.error();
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
  auto lowered = LowerCaseKeys(reply.body);
  if (!lowered.ok()) return lowered.error();
  auto v = nlohmann::json::parse(*lowered);
  if (!v.is_object()) return qv::Error("cannot decode JSON: the reply is " + std::string(v.type_name()) + ", not an object");
  return v;
}

}  // namespace

qv::Result<srvc::AccessPass> GetAccountAccess(const session::Session& session) {
  auto reply = Call(session, "GET", "/access");
  if (!reply.ok()) return reply.error();
  return DecodeReply<srvc::AccessPass>(reply->body);
}

qv::Result<srvc::User> GetAccountUser(const session::Session& session) {
  return GetAccountUser(qv::Context::Background(), session);
}

qv::Result<srvc::User> GetAccountUser(const qv::ContextPtr& ctx, const session::Session& session) {
  auto reply = Call(session, "GET", "/user", std::nullopt, nullptr, ctx);
  if (!reply.ok()) return reply.error();
  return DecodeReply<srvc::User>(reply->body);
}

qv::Status SetAccountUserProfile(const session::Session& session, const srvc::UserProfile& profile) {
  auto reply = Call(session, "POST", "/user/profile", Body::Bytes(srvc::EncodeJson(profile)),
                    "application/json; charset=UTF-8");
  if (!reply.ok()) return reply.error();
  return {};
}

qv::Result<std::string> SetAccountUserAvatar(const session::Session& session, const std::string& path) {
  auto body = Body::File(path);
  if (!body.ok()) return body.error();
  auto reply = Call(session, "POST", "/user/avatar", std::move(*body));
  if (!reply.ok()) return reply.error();
  auto object = ReplyObject(*reply);
  if (!object.ok()) return object.error();
  auto url = object->find("url");
  if (url == object->end() || url->is_null()) return std::string();
  if (!url->is_string()) return qv::Error("cannot decode JSON at \"url\": expected a string, got " + std::string(url->type_name()));
  return url->get<std::string>();
}

qv::Status DeleteAccount(const session::Session& session) {
  auto reply = Call(session, "DELETE", "/user");
  if (!reply.ok()) return reply.error();
  return {};
}

qv::Result<srvc::List<std::optional<srvc::Invite>>> ListAccountInvites(const session::Session& session) {
  auto reply = Call(session, "GET", "/invites");
  if (!reply.ok()) return reply.error();
  auto invites = DecodeReply<srvc::InviteArray>(reply->body);
  if (!invites.ok()) return invites.error();
  return std::move(invites->Entries);
}

qv::Status AcceptInvite(const session::Session& session, const std::string& workspace_id) {
  auto path = InvitePath(workspace_id);
  if (!path.ok()) return path.error();
  auto reply = Call(session, "POST", *path);
  if (!reply.ok()) return reply.error();
  return {};
}

qv::Status RejectInvite(const session::Session& session, const std::string& workspace_id) {
  auto path = InvitePath(workspace_id);
  if (!path.ok()) return path.error();
  auto reply = Call(session, "DELETE", *path);
  if (!reply.ok()) return reply.error();
  return {};
}

qv::Status SubscribeEmailNewsletter(const session::Session& session) {
  auto reply = Call(session, "POST", "/newsletter");
  if (!reply.ok()) return reply.error();
  auto object = ReplyObject(*reply);
  if (!object.ok()) return object.error();
  return {};
}

}  // namespace mirr::web_client
