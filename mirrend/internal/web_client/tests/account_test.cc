#include "mirr/web_client/account.h"

#include "fixture.h"
#include "mirr/web_client/trust.h"
#include "raw_server.h"

#include <algorithm>

namespace mirr::web_client {
namespace {

// Calls are logged under the route's pattern, not the path that was sent, so one name counts the
// calls for every workspace id.
constexpr const char* kDeleteUser = "DELETE /api/v1/account/user";
constexpr const char* kRejectInvite = "DELETE /api/v1/account/invites/{workspace_id}";

// GoogleTest builds a new fixture object for each test, so the backend and its logs start fresh
// and tests can compare exact counts.
class AccountTest : public testing::WebClientTest {
 protected:
  void SetUp() override {
    WebClientTest::SetUp();
    ASSERT_TRUE(backend_.Start().ok());
    session_ = SessionWithToken(backend_);
  }

  // A workspace of the other user with an invite for our user; its id.
  std::string InviteFromOtherUser(const std::string& name) {
    core::CreateWorkspaceRequest create;
    create.set_name(name);
    core::CreateWorkspaceResponse created;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(
        backend_.As(backend_.OtherUser()).Call(&standin::backend::State::CreateWorkspace, create, &created).ok());
    core::AddWorkspaceInviteRequest invite;
    invite.set_workspace_id(created.workspace().id());
    invite.set_email(backend_.User().email);
    invite.set_level(64);
    invite.set_message("join " + name);
    core::AddWorkspaceInviteResponse added;
    EXPECT_TRUE(
        backend_.As(backend_.OtherUser()).Call(&standin::backend::State::AddWorkspaceInvite, invite, &added).ok());
    return created.workspace().id();
  }

  standin::backend::Backend backend_;
  session::Session session_;
};

// Walks through the account calls in one fixed order, because the list of recorded methods is
// compared as a whole further down. Adding, removing or moving a call here means changing that
// list too. DeleteAccount comes last, since the token is of no use after it.
TEST_F(AccountTest, EveryCallAgainstTheAccountApi) {
  auto user = GetAccountUser(session_);
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(user->ID.String(), backend_.User().user_id);
  EXPECT_EQ(user->Email, backend_.User().email);

  auto access = GetAccountAccess(session_);
  ASSERT_TRUE(access.ok()) << access.error().Text();
  ASSERT_TRUE(access->UserPass.has_value());
  EXPECT_EQ(access->UserPass->User.ID, user->ID);

  srvc::records::UserProfile profile{"Ada", "Lovelace", "ada", ""};
  ASSERT_TRUE(SetAccountUserProfile(session_, profile).ok());
  auto changed = GetAccountUser(session_);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->Profile.FirstName, "Ada");
  EXPECT_EQ(changed->Profile.Nickname, "ada");

  // 8 header bytes and 5000 filler bytes make 5008. The header holds CR, LF and a byte above 0x7f,
  // so a transfer that treated the image as text would show up as a difference.
  const std::string avatar_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x7f');
  testing::WriteFile(root_ / "avatar.png", avatar_bytes);
  auto url = SetAccountUserAvatar(session_, (root_ / "avatar.png").string());
  ASSERT_TRUE(url.ok()) << url.error().Text();
  // Fetches the returned URL with a plain GET that sets no headers, and so no token.
  auto fetched = GetHTTPClient()->Do(nullptr, Request{"GET", *url});
  ASSERT_TRUE(fetched.ok());
  EXPECT_TRUE(fetched->body == avatar_bytes);

  const std::string accepted = InviteFromOtherUser("Accepted");
  const std::string rejected = InviteFromOtherUser("Rejected");
  auto invites = ListAccountInvites(session_);
  ASSERT_TRUE(invites.ok()) << invites.error().Text();
  // Three layers are unpacked here: the call's result, a list that may be absent, and entries that
  // may each be absent.
  ASSERT_TRUE(invites->has_value());
  std::vector<std::string> ids;
  for (const auto& i : **invites) {
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(i->UserID, user->ID);
    ids.push_back(i->WorkspaceID.String());
  }
  // Both sides are sorted because the test does not depend on the order in which the backend lists
  // invites.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{accepted, rejected};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  ASSERT_TRUE(AcceptInvite(session_, accepted).ok());
  ASSERT_TRUE(RejectInvite(session_, rejected).ok());
  auto none = ListAccountInvites(session_);
  ASSERT_TRUE(none.ok());
  // An absent list and an empty one both count as no invites left.
  EXPECT_TRUE(!none->has_value() || (*none)->empty());

  ASSERT_TRUE(SubscribeEmailNewsletter(session_).ok());

  // What the backend received: the bearer token and the client id on every
  // call, in this order.
  auto calls = backend_.Calls().Calls();
  std::vector<std::string> methods;
  for (const auto& c : calls) {
    // Leaves out calls that came in another way, such as those InviteFromOtherUser makes on the
    // backend directly; they would upset the expected order.
    if (c.transport != "account") continue;
    methods.push_back(c.method);
    EXPECT_EQ(c.Metadata("authorization"), "Bearer " + backend_.User().token) << c.method;
    EXPECT_EQ(c.Metadata("qv-client-id"), session::ClientID()) << c.method;
    EXPECT_EQ(c.code, grpc::StatusCode::OK) << c.method;
  }
  // The user is read twice, before and after the profile change, and the invites twice, before and
  // after they are answered. The calls were copied out before DeleteAccount, so it is not in the
  // list.
  EXPECT_EQ(methods, (std::vector<std::string>{"GET /api/v1/account/user", "GET /api/v1/account/access",
                                               "POST /api/v1/account/user/profile", "GET /api/v1/account/user",
                                               "POST /api/v1/account/user/avatar", "GET /api/v1/account/invites",
                                               "POST /api/v1/account/invites/{workspace_id}", kRejectInvite,
                                               "GET /api/v1/account/invites", "POST /api/v1/account/newsletter"}));
  auto requests = backend_.HttpRequests();
  for (const auto& r : requests) {
    if (r.target == "/api/v1/account/user/avatar") {
      EXPECT_EQ(r.body_size, avatar_bytes.size());
      // The avatar goes out as bare bytes without a content type, unlike the profile, which is
      // sent as JSON.
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    if (r.target == "/api/v1/account/user/profile") {
      EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=UTF-8");
    }
  }

  // Deleting the account ends its token: the next call is refused as
  // unauthenticated and the info file says so.
  ASSERT_TRUE(DeleteAccount(session_).ok());
  auto gone = GetAccountUser(session_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().ToStatus().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // rfind with position 0 matches only at the start, so this tests for the prefix.
  EXPECT_EQ(gone.error().ToStatus().error_message().rfind("err_backend:", 0), 0u);
  EXPECT_FALSE(InfoAuthenticated());
}

// If the slashes of "x/../../user" went out unescaped, the path
// /api/v1/account/invites/x/../../user would resolve to /api/v1/account/user, and a DELETE there
// removes the account. Escaped as x%2F..%2F..%2Fuser the id stays a single segment, and the
// backend merely finds no such invite.
TEST_F(AccountTest, ACraftedInviteIdStaysOneSegmentOfTheInviteRoute) {
  for (const std::string id : {"x/../../user", "../user", "a?b#c", "%2e%2e", "x/..\\..%2Fuser"}) {
    auto r = RejectInvite(session_, id);
    ASSERT_FALSE(r.ok()) << id;  // no such invite
    EXPECT_NE(r.error().ToStatus().error_code(), grpc::StatusCode::OK);
  }
  EXPECT_EQ(backend_.Calls().Count(kDeleteUser), 0u);
  // One call per id in the list above, each matched to the invite route; the request log is in the
  // same order, which the indexes below rely on.
  EXPECT_EQ(backend_.Calls().Count(kRejectInvite), 5u);
  auto requests = backend_.HttpRequests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/api/v1/account/invites/x%2F..%2F..%2Fuser");
  EXPECT_EQ(requests[2].target, "/api/v1/account/invites/a%3Fb%23c");

  // Names that a URL reader takes as steps are refused before anything is sent.
  for (const std::string id : {"..", ".", ""}) {
    auto r = AcceptInvite(session_, id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().ToStatus().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  // Still the five requests from before, so the three refused ids never reached the backend.
  EXPECT_EQ(backend_.HttpRequests().size(), 5u);
  EXPECT_TRUE(GetAccountUser(session_).ok());  // the account is still there
}

// The stranger's session points at the running backend, so an empty request log proves that the
// client itself stopped the calls.
TEST_F(AccountTest, NoTokenOrAnUnsendableTokenSendsNothing) {
  session::Session stranger{"test-client", backend_.HttpUrl(), backend_.GrpcUrl(), "stranger@example.com"};
  auto none = GetAccountUser(stranger);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().ToStatus().error_code(), grpc::StatusCode::UNKNOWN);
  // The error comes from the client and not from the backend, so it has no "err_backend:" prefix.
  EXPECT_EQ(none.error().ToStatus().error_message(), "err_token_not_set");
  EXPECT_FALSE(InfoAuthenticated());

  // CR and LF lie below 0x20, so CheckToken refuses the token. Sent as it is, the text after the
  // line break would read as a header of its own.
  session::Sessions().Update(stranger,
                             [&](session::SessionData& d) { d.Token = backend_.User().token + "\r\nX-Injected: yes"; });
  auto bad = DeleteAccount(stranger);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToStatus().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Must come before the next call, which does reach the backend and is logged.
  EXPECT_TRUE(backend_.HttpRequests().empty());
  EXPECT_TRUE(GetAccountUser(session_).ok());
}

TEST_F(AccountTest, RepliesAreCheckedVersionFirstAndStatusesAreNotRetried) {
  standin::backend::Fault missing;
  missing.version = standin::backend::Fault::Version::kMissing;
  backend_.Faults().Plan(standin::backend::Transport::kAccount, "GET /api/v1/account/user", missing);
  auto r = GetAccountUser(session_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToStatus().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // The version error stands without the "err_backend:" prefix, while the status error further
  // down carries it.
  EXPECT_EQ(r.error().ToStatus().error_message(), "failed to parse api version header");

  backend_.Faults().FailNext(standin::backend::Transport::kAccount, "POST /api/v1/account/newsletter",
                             grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
  auto down = SubscribeEmailNewsletter(session_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().ToStatus().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(down.error().ToStatus().error_message(), "err_backend:maintenance");
  // A count of 1 shows that an answered UNAVAILABLE is handed to the caller and not tried again.
  EXPECT_EQ(backend_.Calls().Count("POST /api/v1/account/newsletter"), 1u);
}

TEST_F(AccountTest, TransportAndLocalFailures) {
  session::Session nowhere = session_;
  nowhere.API = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  // Any sendable token will do: without one the call would end with err_token_not_set and never
  // try to connect.
  session::Sessions().Update(nowhere, [&](session::SessionData& d) { d.Token = "t"; });
  // Waits of 1 ms keep the repeated connection attempts from slowing the test.
  ResetHTTPClientForTesting(HttpClientOptions{.retry_wait_min = std::chrono::milliseconds(1),
                                              .retry_wait_max = std::chrono::milliseconds(1)});
  auto r = GetAccountAccess(nowhere);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToStatus().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(r.error().ToStatus().error_message().rfind("err_backend:", 0), 0u);

  auto avatar = SetAccountUserAvatar(session_, (root_ / "missing.png").string());
  ASSERT_FALSE(avatar.ok());
  // The file cannot be opened, so the error is a local one that names the path and has no backend
  // prefix.
  EXPECT_EQ(avatar.error().Text(), "open " + (root_ / "missing.png").string() + ": no such file or directory");

  session::Session no_scheme = session_;
  // The account calls need a scheme in the base URL, whereas RESTClient::DoRequest puts https in
  // front when it is missing.
  no_scheme.API = backend_.HttpUrl().substr(std::string("http://").size());
  session::Sessions().Update(no_scheme, [&](session::SessionData& d) { d.Token = backend_.User().token; });
  auto scheme = GetAccountUser(no_scheme);
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().ToStatus().error_message(), "err_backend:unsupported protocol scheme \"\"");
  EXPECT_TRUE(backend_.HttpRequests().empty());
}

TEST(AccountTlsTest, ASelfSignedBackendIsRefusedUnlessItsRootIsTrusted) {
  // The test root holds for the whole process. The destructor clears it even when an ASSERT leaves
  // the test early, so later tests do not inherit it.
  struct Guard {
    ~Guard() { SetTestRootCertificate(""); }
  } guard;
  standin::backend::Backend backend(standin::backend::BackendOptions{.tls = true});
  ASSERT_TRUE(backend.Start().ok());
  session::Session s{"test-client", backend.HttpUrl(), backend.GrpcUrl(), "tls@example.com"};
  // Over plain http no certificate would be checked and the refusal below would prove nothing.
  ASSERT_EQ(s.API.rfind("https://", 0), 0u);
  session::Sessions().Update(s, [&](session::SessionData& d) { d.Token = backend.User().token; });
  // With no retries the refused handshake is reported after a single attempt.
  ResetHTTPClientForTesting(HttpClientOptions{.max_retries = 0});

  auto refused = GetAccountUser(s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToStatus().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();
  // The handshake failed before any HTTP was sent, so neither the request nor its token reached
  // the backend.
  EXPECT_EQ(backend.Calls().Count("GET /api/v1/account/user"), 0u);

  // Takes effect for connections opened from now on. The refused attempt left no usable connection
  // behind, so the next call dials again and sees the new root.
  SetTestRootCertificate(backend.Tls()->cert_pem);
  auto served = GetAccountUser(s);
  ASSERT_TRUE(served.ok()) << served.error().Text();
  EXPECT_EQ(served->Email, backend.User().email);
  ResetHTTPClientForTesting();
}

}  // namespace
}  // namespace mirr::web_client
