/*
 * Answers the account calls of the gRPC service: tokens, user data, invites, newsletter, system
 * messages and settings. Online finds the session, checks the request and then runs the work;
 * methods that just pass a request on to the backend use Relay. SetAuthToken, GetUser and
 * GetAuthenticatedUsers call Handle directly, as they do not ask for an online session. Replies
 * are built from web_client or grpc_client calls, from the session store or from cache_, whose
 * entries are dropped when a call changes what they hold.
 */
#include "mirr/server/account.h"

#include "backend_handler.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/info/info.h"
#include "mirr/server/client_path.h"
#include "mirr/server/session.h"
#include "mirr/session/session.h"
#include "mirr/web_client/account.h"
#include "srvc/pbconv/pbconv.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace mirr::server {

namespace {

using detail::OnlineSession;
using detail::Relay;

srvc::base::Error MissingParameter(std::string_view name) {
  return srvc::base::Error(grpc::StatusCode::FAILED_PRECONDITION, "missing parameter: " + std::string(name));
}

// Runs `call(session)` for an online session after `check` (an error or
// nothing) passed; `call` fills the reply and returns its status.
template <class Check, class Call>
grpc::Status Online(std::string_view method, grpc::ServerContext* context, Check&& check, Call&& call) {
  return Handle(method, [&]() -> srvc::base::Status {
    // The session comes before the check, so a caller without an online session gets that error
    // even if its parameters are bad as well. In both cases `call` does not run and the reply
    // stays untouched.
    QV_ASSIGN_OR_RETURN(auto session, OnlineSession(*context));
    if (std::optional<srvc::base::Error> bad = check(); bad) return *bad;
    return call(session);
  });
}

// Accepts whatever the request holds. AcceptInvite and RejectInvite use it too, so an empty
// workspace_id goes on to web_client.
constexpr auto kNoCheck = []() -> std::optional<srvc::base::Error> { return std::nullopt; };

bool IsLoopbackV4(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

}  // namespace

// Decides whether a gRPC peer string names this machine by decoding the escapes, cutting off the
// port and parsing the rest as a literal address. Text that does not parse, or has another scheme
// such as unix:, counts as not loopback, so GetAuthenticatedUsers refuses it.
bool IsLoopbackPeer(std::string_view peer_text) {
  // The runtime writes the peer as a URI: IPv6 brackets come percent-encoded
  // ("ipv6:%5B::1%5D:5000").
  std::string decoded;
  // One pass decodes just the escapes for the two brackets and the percent sign, and its output is
  // not decoded again: %255B gives the text %5B, not a bracket. Other escapes are copied
  // unchanged.
  for (size_t i = 0; i < peer_text.size(); ++i) {
    // The bound guarantees two characters after the percent sign; an escape cut off at the end is
    // copied as it is.
    if (peer_text[i] == '%' && i + 2 < peer_text.size()) {
      const std::string hex(peer_text.substr(i + 1, 2));
      if (hex == "5B" || hex == "5b") {
        decoded += '[';
        i += 2;
        continue;
      }
      if (hex == "5D" || hex == "5d") {
        decoded += ']';
        i += 2;
        continue;
      }
      if (hex == "25") {
        decoded += '%';
        i += 2;
        continue;
      }
    }
    decoded += peer_text[i];
  }
  std::string_view peer = decoded;
  std::string host;
  if (peer.starts_with("ipv4:")) {
    peer.remove_prefix(5);
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(peer.substr(0, colon));
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && IsLoopbackV4(v4);
  }
  if (peer.starts_with("ipv6:[")) {
    peer.remove_prefix(6);
    // The bracket ends the host, since an IPv6 address has colons of its own. Of ipv6:[::1]:5000
    // the text ::1]:5000 is left here, and the host is ::1.
    const auto close = peer.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(peer.substr(0, close));
    // A zone ("%lo") names an interface, not an address.
    if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    in6_addr v6{};
    // inet_pton takes no zone suffix, so ::1%lo would fail here if the zone were still attached.
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 client on a dual-stack socket shows up as ::ffff:127.0.0.1. Bytes 12 to 15 are the
    // IPv4 address in network order, which is the order IsLoopbackV4 expects.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr v4{};
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      return IsLoopbackV4(v4);
    }
  }
  return false;
}

void AccountServer::SetServerAddress(std::string address) {
  std::lock_guard lock(mu_);
  server_address_ = std::move(address);
}

std::string AccountServer::ServerAddress() const {
  // Returns a copy made under the lock, since SetServerAddress may replace the string at the same
  // time.
  std::lock_guard lock(mu_);
  return server_address_;
}

grpc::Status AccountServer::SetAuthToken(grpc::ServerContext* context, const mirrend::SetAuthTokenRequest* request,
                                         mirrend::SetAuthTokenResponse* response) {
  return Handle(kSetAuthToken, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    // Stores the new token under the caller's session, next to the API, GrpcAPI and Account that
    // the session itself carries. GetAuthenticatedUsers reports these fields from the same store.
    session::Sessions().Update(session, [&](session::SessionData& data) {
      data.Token = request->token();
      data.API = session.API;
      data.GrpcAPI = session.GrpcAPI;
      data.Account = session.Account;
    });
    // The token is in memory only; the info file just says that one is set.
    (void)info::WriteInfoFile(true, session.API, ServerAddress());
    // Reached even when the info file could not be written: that status is discarded, and the
    // token is in the store by then.
    response->set_result(true);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::GetAccess(grpc::ServerContext* context, const mirrend::GetAccountAccessRequest*,
                                      mirrend::GetAccountAccessResponse* response) {
  return Online(kGetAccess, context, kNoCheck, [&](const session::Session& session) -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto pass, web_client::GetAccountAccess(session));
    *response->mutable_pass() = srvc::pbconv::FromAccessPass(pass);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::GetUser(grpc::ServerContext* context, const mirrend::GetAccountUserRequest*,
                                    mirrend::GetAccountUserResponse* response) {
  return Handle(kGetUser, [&]() -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, GetSessionFromContext(*context));
    const session::SessionData data = session::Sessions().Get(session);
    // An offline session with a stored user is answered from the session store alone. If one of
    // the two is absent, the lookup goes through cache_.
    if (data.Offline && data.OfflineUser) {
      *response->mutable_user() = srvc::pbconv::FromUser(*data.OfflineUser);
      return srvc::base::Status::Ok();
    }
    detail::CallScope scope(*context);
    QV_ASSIGN_OR_RETURN(auto user, cache_.GetAccountUser(scope.ctx(), session));
    *response->mutable_user() = srvc::pbconv::FromUser(*user);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::GetAuthenticatedUsers(grpc::ServerContext* context,
                                                  const mirrend::GetAuthenticatedUsersRequest*,
                                                  mirrend::GetAuthenticatedUsersResponse* response) {
  return Handle(kGetAuthenticatedUsers, [&]() -> srvc::base::Status {
    // The reply carries the token of every session that the store returns, so the peer is checked
    // before any of them is read.
    if (!IsLoopbackPeer(context->peer())) {
      return srvc::base::Error(grpc::StatusCode::PERMISSION_DENIED,
                               "authenticated users are served to local callers only");
    }
    for (const auto& [key, data] : session::Sessions().GetAll()) {
      auto* user = response->add_users();
      user->set_email(data.Account);
      user->set_token(data.Token);
      user->set_api(data.API);
      user->set_grpcapi(data.GrpcAPI);
    }
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::UpdateUserProfile(grpc::ServerContext* context,
                                              const mirrend::UpdateUserProfileRequest* request,
                                              mirrend::UpdateUserProfileResponse* response) {
  return Online(
      kUpdateUserProfile, context,
      [&]() -> std::optional<srvc::base::Error> {
        // has_profile tells an absent profile from one with empty fields; the latter passes, and
        // its empty strings are sent on.
        if (!request->has_profile()) return MissingParameter("profile");
        return std::nullopt;
      },
      [&](const session::Session& session) -> srvc::base::Status {
        QV_RETURN_IF_ERROR(cache_.InvalidateAccountUser(session));
        const auto& p = request->profile();
        // Filled by position, so the order must follow the fields of UserProfile. Swapping two of
        // these strings would still compile.
        srvc::records::UserProfile profile{p.first_name(), p.last_name(), p.nickname(), p.picture()};
        QV_RETURN_IF_ERROR(web_client::SetAccountUserProfile(session, profile));
        response->set_result(true);
        return srvc::base::Status::Ok();
      });
}

grpc::Status AccountServer::UpdateUserAvatar(grpc::ServerContext* context,
                                             const mirrend::UpdateUserAvatarRequest* request,
                                             mirrend::UpdateUserAvatarResponse* response) {
  return Online(
      kUpdateUserAvatar, context,
      [&]() -> std::optional<srvc::base::Error> {
        // Comes first, so an empty path is reported as missing and CheckClientPath sees only paths
        // with text.
        if (request->path().empty()) return MissingParameter("path");
        QV_RETURN_IF_ERROR(CheckClientPath("path", request->path()));
        return std::nullopt;
      },
      [&](const session::Session& session) -> srvc::base::Status {
        QV_RETURN_IF_ERROR(cache_.InvalidateAccountUser(session));
        QV_ASSIGN_OR_RETURN(auto url, web_client::SetAccountUserAvatar(session, request->path()));
        response->set_url(std::move(url));
        return srvc::base::Status::Ok();
      });
}

grpc::Status AccountServer::DeleteAccount(grpc::ServerContext* context, const mirrend::DeleteAccountRequest*,
                                          mirrend::DeleteAccountResponse* response) {
  return Online(kDeleteAccount, context, kNoCheck, [&](const session::Session& session) -> srvc::base::Status {
    QV_RETURN_IF_ERROR(web_client::DeleteAccount(session));
    response->set_result(true);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::ListInvites(grpc::ServerContext* context, const mirrend::ListAccountInvitesRequest*,
                                        mirrend::ListAccountInvitesResponse* response) {
  return Online(kListInvites, context, kNoCheck, [&](const session::Session& session) -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto invites, web_client::ListAccountInvites(session));
    *response->mutable_invites() = srvc::pbconv::FromInvites(invites);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::AcceptInvite(grpc::ServerContext* context, const mirrend::AcceptInviteRequest* request,
                                         mirrend::AcceptInviteResponse* response) {
  return Online(kAcceptInvite, context, kNoCheck, [&](const session::Session& session) -> srvc::base::Status {
    // The caches are dropped only after the remote side accepted. An error from one of the two
    // invalidations fails the call although the invite is already accepted by then.
    QV_RETURN_IF_ERROR(web_client::AcceptInvite(session, request->workspace_id()));
    // The new membership changes the workspaces and groups the user sees.
    QV_RETURN_IF_ERROR(cache_.InvalidateWorkspaces(session));
    QV_RETURN_IF_ERROR(cache_.InvalidateGroups(session));
    response->set_result(true);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::RejectInvite(grpc::ServerContext* context, const mirrend::RejectInviteRequest* request,
                                         mirrend::RejectInviteResponse* response) {
  return Online(kRejectInvite, context, kNoCheck, [&](const session::Session& session) -> srvc::base::Status {
    // A rejected invite leaves the user's memberships as they were, so no cache is dropped here,
    // unlike in AcceptInvite.
    QV_RETURN_IF_ERROR(web_client::RejectInvite(session, request->workspace_id()));
    response->set_result(true);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::SubscribeNewsletter(grpc::ServerContext* context,
                                                const mirrend::SubscribeNewsletterRequest*,
                                                mirrend::SubscribeNewsletterResponse* response) {
  return Online(kSubscribeNewsletter, context, kNoCheck, [&](const session::Session& session) -> srvc::base::Status {
    QV_RETURN_IF_ERROR(web_client::SubscribeEmailNewsletter(session));
    response->set_result(true);
    return srvc::base::Status::Ok();
  });
}

grpc::Status AccountServer::ListSystemMessages(grpc::ServerContext* context,
                                               const core::ListAccountSystemMessagesRequest* request,
                                               core::ListAccountSystemMessagesResponse* response) {
  return Relay(kListSystemMessages, context, response,
               [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
                 return grpc_client::ListAccountSystemMessages(ctx, s, *request);
               });
}

grpc::Status AccountServer::MarkSystemMessage(grpc::ServerContext* context,
                                              const core::MarkSystemMessageRequest* request,
                                              core::MarkSystemMessageResponse* response) {
  // Uses Online instead of Relay because msg_id must be checked before anything is sent, so it
  // opens its own CallScope and moves the reply over itself.
  return Online(
      kMarkSystemMessage, context,
      [&]() -> std::optional<srvc::base::Error> {
        if (request->msg_id().empty()) return MissingParameter("msg_id");
        return std::nullopt;
      },
      [&](const session::Session& session) -> srvc::base::Status {
        detail::CallScope scope(*context);
        QV_ASSIGN_OR_RETURN(auto reply, grpc_client::MarkSystemMessage(scope.ctx(), session, *request));
        *response = std::move(reply);
        return srvc::base::Status::Ok();
      });
}

grpc::Status AccountServer::GetSettings(grpc::ServerContext* context, const core::GetAccountSettingsRequest* request,
                                        core::GetAccountSettingsResponse* response) {
  return Relay(kGetSettings, context, response, [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
    return grpc_client::GetSettings(ctx, s, *request);
  });
}

grpc::Status AccountServer::UpdateSettings(grpc::ServerContext* context,
                                           const core::UpdateAccountSettingsRequest* request,
                                           core::UpdateAccountSettingsResponse* response) {
  return Relay(kUpdateSettings, context, response, [&](const srvc::base::ContextPtr& ctx, const session::Session& s) {
    return grpc_client::UpdateSettings(ctx, s, *request);
  });
}

}  // namespace mirr::server
