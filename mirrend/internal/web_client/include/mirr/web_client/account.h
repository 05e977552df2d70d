#pragma once
// The backend's account REST API: JSON over HTTP(S) under "/api/v1/account/"
// of the session's REST base (Session::API, which must carry its scheme).
//
// Every call reads the session's token from the session registry and sends it
// as "Authorization: Bearer <token>" with the client id; without a token it
// fails with "err_token_not_set" before anything is sent. Replies are judged
// by CheckResponse (mirr/web_client/reply.h); transport failures come back through
// errs::BackendError ("err_backend:..."; UNAVAILABLE for network failures)
// after the shared client's retries. Calls run on a context of their own that
// nobody cancels, except the user read that takes the caller's; each attempt
// is bounded by the client's attempt timeout.
//
// Ids that go into the URL path are percent-encoded as one path segment, so a
// crafted id can never reach another route.

#include "mirr/session/session.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/records/records.h"

#include <optional>
#include <string>

namespace mirr::web_client {

// GET /api/v1/account/access
srvc::base::Result<srvc::records::AccessPass> GetAccountAccess(const session::Session& session);
// GET /api/v1/account/user; the second form ends when `ctx` does.
srvc::base::Result<srvc::records::User> GetAccountUser(const session::Session& session);
srvc::base::Result<srvc::records::User> GetAccountUser(const srvc::base::ContextPtr& ctx,
                                                       const session::Session& session);
// POST /api/v1/account/user/profile with the profile's JSON
// (Content-Type "application/json; charset=UTF-8").
srvc::base::Status SetAccountUserProfile(const session::Session& session, const srvc::records::UserProfile& profile);
// POST /api/v1/account/user/avatar with the raw bytes of the local file (its
// size as Content-Length, no content type); the reply's "url".
srvc::base::Result<std::string> SetAccountUserAvatar(const session::Session& session, const std::string& path);
// DELETE /api/v1/account/user
srvc::base::Status DeleteAccount(const session::Session& session);
// GET /api/v1/account/invites; the reply's "entries" (absent when null, an
// element absent where the backend sent null).
srvc::base::Result<srvc::records::List<std::optional<srvc::records::Invite>>> ListAccountInvites(
    const session::Session& session);
// POST /api/v1/account/invites/<workspace id>
srvc::base::Status AcceptInvite(const session::Session& session, const std::string& workspace_id);
// DELETE /api/v1/account/invites/<workspace id>
srvc::base::Status RejectInvite(const session::Session& session, const std::string& workspace_id);
// POST /api/v1/account/newsletter; the reply must be one JSON object.
srvc::base::Status SubscribeEmailNewsletter(const session::Session& session);

}  // namespace mirr::web_client
