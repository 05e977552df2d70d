#include "mirr/grpc_client/connection.h"

#include "core/account.grpc.pb.h"
#include "core/health.grpc.pb.h"
#include "mirr/web_client/trust.h"
#include "standin/backend/backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace std::chrono_literals;

namespace mirr::grpc_client {
namespace {

// The full gRPC method path is the key for both the planned faults and the call log, so one
// constant serves both.
constexpr const char* kGetUser = "/core.AccountService/GetUser";

// Reads the backend's URLs, so the tests call it only after Start() has succeeded.
session::Session SessionOf(const standin::backend::Backend& backend, const std::string& account = "user@example.com") {
  return session::Session{"test-client", backend.HttpUrl(), backend.GrpcUrl(), account};
}

// The token is not a field of Session. It goes into the shared session store under that session,
// and AuthContext looks it up there.
void SetToken(const session::Session& s, const std::string& token) {
  session::Sessions().Update(s, [&](session::SessionData& d) { d.Token = token; });
}

// A GetUser call through a pooled connection, as every backend call is made.
srvc::base::Result<core::GetAccountUserResponse> CallGetUser(const session::Session& s) {
  // The lease has to stay in scope until Unary returns, because its destructor gives the channel
  // back to the pool.
  auto conn = Connection::Dial(s);
  if (!conn.ok()) return conn.error();
  // A missing or refused token ends the call here, before anything is sent.
  auto call = AuthContext(s);
  if (!call.ok()) return call.error();
  auto stub = core::AccountService::NewStub(conn->channel());
  return srvc::pb::Unary(srvc::base::Context::WithTimeout(srvc::base::Context::Background(), 30s), *stub,
                         &core::AccountService::Stub::GetUser, core::GetAccountUserRequest(), *call);
}

// Gives each test an empty pool and a clock that moves only when the test advances it.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting(&clock_);
    web_client::SetTestRootCertificate("");
  }
  void TearDown() override {
    // Runs while clock_ still exists. The address handed over in SetUp would dangle if the client
    // went on using it after the fixture is gone.
    ResetForTesting();
    web_client::SetTestRootCertificate("");
  }
  srvc::base::ManualClock clock_;
};

// Without an explicit port the scheme decides: 443 for https, 80 for http and grpc. Any path is
// dropped, and an address without a scheme is taken as it stands, without TLS.
TEST(BackendAddressTest, SchemeHostPortAndTls) {
  struct Case {
    const char* grpc_api;
    BackendTarget want;
  } cases[] = {
      {"https://backend.example:8443/some/path", {"backend.example:8443", true}},
      {"https://backend.example", {"backend.example:443", true}},
      {"http://backend.example/grpc", {"backend.example:80", false}},
      {"grpc://backend.example", {"backend.example:80", false}},
      // The scheme in capitals still means TLS: the token never goes out in
      // the clear because of a letter case.
      {"HTTPS://backend.example", {"backend.example:443", true}},
      {"HtTpS://backend.example:9443", {"backend.example:9443", true}},
      {"backend.example:9000", {"backend.example:9000", false}},
      {"https://[::1]", {"[::1]", true}},
      {"https://[::1]:8443/x", {"[::1]:8443", true}},
      {"", {"", false}},
  };
  for (const auto& c : cases) {
    session::Session s{"c", "", c.grpc_api, ""};
    EXPECT_EQ(BackendAddress(s), c.want) << c.grpc_api;
  }
}

// The Listen entry works because gRPC prefers a service-and-method name to a service-only name.
// Listen therefore gets no retries, although its service is also listed in the first entry.
TEST(RetryConfigTest, TenServicesFourAttemptsOnUnavailable) {
  auto config = nlohmann::json::parse(RetryServiceConfig());
  ASSERT_EQ(config["methodConfig"].size(), 2u);
  // The change stream's Listen alone, without a retry policy.
  EXPECT_EQ(config["methodConfig"][1],
            nlohmann::json::parse(R"({"name":[{"service":"core.ChangeNotificationService","method":"Listen"}]})"));
  const auto& method = config["methodConfig"][0];
  std::vector<std::string> services;
  for (const auto& n : method["name"]) services.push_back(n["service"]);
  // The comparison is ordered, so moving a service within the list fails the test just as dropping
  // one does.
  EXPECT_EQ(services, (std::vector<std::string>{"core.AccountService", "core.AdminService",
                                                "core.ChangeNotificationService", "core.DocumentService",
                                                "core.EventService", "core.WorkspaceGroupService", "core.HealthService",
                                                "core.ObjectService", "core.VFSService", "core.WorkspaceService"}));
  // maxAttempts counts the first try, so 4 means one call and up to three retries. The nominal
  // backoff doubles from 0.1s to 0.2s and 0.4s, which stays below the 2s cap.
  EXPECT_EQ(method["retryPolicy"], nlohmann::json::parse(R"({"maxAttempts":4,"initialBackoff":"0.1s","maxBackoff":"2s",
                                      "backoffMultiplier":2.0,"retryableStatusCodes":["UNAVAILABLE"]})"));
}

TEST_F(PoolTest, ConcurrentOpensShareOneChannelAndOneVersionCheck) {
  standin::backend::Backend backend;
  ASSERT_TRUE(backend.Start().ok());
  // A slow version answer keeps the first Open inside the pool while the
  // second one arrives.
  backend.Faults().SetLatency(kGetVersionMethod, 200ms);
  const std::string addr = backend.GrpcAddress();

  // Each thread writes only its own preallocated slot, and both are joined before the slots are
  // read, so no lock is needed.
  std::vector<srvc::base::Result<Channel>> got(2, srvc::base::Error("not run"));
  std::thread a([&] { got[0] = Pool().Open(addr, false); });
  std::thread b([&] { got[1] = Pool().Open(addr, false); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0].ok()) << got[0].error().Text();
  ASSERT_TRUE(got[1].ok()) << got[1].error().Text();
  EXPECT_EQ(got[0]->get(), got[1]->get());
  EXPECT_EQ(backend.Calls().Count(kGetVersionMethod), 1u);
  // Sharing a channel still counts both openers, so each of them owes one Close.
  EXPECT_EQ(Pool().RefCount(addr), 2);

  EXPECT_TRUE(Pool().Close(addr).ok());
  EXPECT_EQ(Pool().RefCount(addr), 1);
  EXPECT_TRUE(Pool().Close(addr).ok());
  EXPECT_EQ(Pool().RefCount(addr), 0);
  // A Close beyond the last reference is an error and does not drive the count below zero.
  auto again = Pool().Close(addr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "tried to close non-existing connection");
}

TEST_F(PoolTest, ALeaseHoldsTheChannelUntilItEnds) {
  standin::backend::Backend backend;
  ASSERT_TRUE(backend.Start().ok());
  auto s = SessionOf(backend);
  const std::string addr = BackendAddress(s).address;
  {
    auto first = Connection::Dial(s);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    // Moving a lease must transfer its single reference. If the moved-from object still released
    // one, the block would end with three releases for two opens.
    auto moved = std::move(*first);
    EXPECT_EQ(Pool().RefCount(addr), 1);
    auto second = Connection::Dial(s);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(Pool().RefCount(addr), 2);
  }
  EXPECT_EQ(Pool().RefCount(addr), 0);
}

TEST_F(PoolTest, VersionSixIsAcceptedAndCachedForTenMinutesOfOneAddress) {
  standin::backend::Backend one;
  standin::backend::Backend two;
  ASSERT_TRUE(one.Start().ok());
  ASSERT_TRUE(two.Start().ok());
  // Dropping the only reference ends the channel, so the next call has to connect anew. A failed
  // ASSERT leaves only this lambda, not the test.
  auto open_close = [](const standin::backend::Backend& b) {
    auto ch = Connect(b.GrpcAddress(), false);
    ASSERT_TRUE(ch.ok()) << ch.error().Text();
    ASSERT_TRUE(Disconnect(b.GrpcAddress()).ok());
  };

  open_close(one);
  open_close(one);  // a new channel, but the cache vouches for the address
  EXPECT_EQ(one.Calls().Count(kGetVersionMethod), 1u);

  // The cached answer still holds one second before its lifetime ends and has expired exactly at
  // the end, so the next second brings the second check.
  clock_.Advance(kVersionCacheLifetime - 1s);
  open_close(one);
  EXPECT_EQ(one.Calls().Count(kGetVersionMethod), 1u);
  clock_.Advance(1s);
  open_close(one);
  EXPECT_EQ(one.Calls().Count(kGetVersionMethod), 2u);

  // The cache holds one address: two backends in turn are asked every time.
  open_close(two);
  open_close(one);
  open_close(two);
  // Asking two overwrites the entry for one, asking one overwrites it again, and so on: one goes
  // from 2 to 3 checks and two from 0 to 2.
  EXPECT_EQ(one.Calls().Count(kGetVersionMethod), 3u);
  EXPECT_EQ(two.Calls().Count(kGetVersionMethod), 2u);
}

TEST_F(PoolTest, VersionSevenIsRefusedOnEveryNewConnectionAndNothingIsPooled) {
  standin::backend::Backend backend(standin::backend::BackendOptions{.api_version = 7});
  ASSERT_TRUE(backend.Start().ok());
  const std::string addr = backend.GrpcAddress();
  // The second round shows that a refusal is not cached: both attempts ask the backend, giving two
  // checks.
  for (int i = 0; i < 2; ++i) {
    auto ch = Connect(addr, false);
    ASSERT_FALSE(ch.ok());
    EXPECT_EQ(ch.error().Code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(ch.error().Text(), "err_client_api_outdated");
    EXPECT_EQ(Pool().RefCount(addr), 0);
  }
  EXPECT_EQ(backend.Calls().Count(kGetVersionMethod), 2u);
  EXPECT_FALSE(Disconnect(addr).ok());
}

TEST_F(PoolTest, AnUnreachableBackendFailsTheVersionCheckAndPoolsNothing) {
  standin::backend::Backend backend;
  ASSERT_TRUE(backend.Start().ok());
  // The address is read while the listener is still up.
  const std::string addr = backend.GrpcAddress();
  backend.StopGrpc();
  auto ch = Connect(addr, false);
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().Code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Pool().RefCount(addr), 0);
}

TEST_F(PoolTest, TheBackendReceivesExactlyTheThreeMetadataPairs) {
  standin::backend::Backend backend;
  ASSERT_TRUE(backend.Start().ok());
  auto s = SessionOf(backend);
  SetToken(s, backend.User().token);
  auto reply = CallGetUser(s);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();

  auto calls = backend.Calls().Calls(kGetUser);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].user_id, backend.User().user_id);
  // Exactly one value is expected, so adding the token twice would fail here.
  EXPECT_EQ(calls[0].metadata.count("authorization"), 1u);
  EXPECT_EQ(calls[0].Metadata("authorization"), backend.User().token);  // no "Bearer"
  EXPECT_EQ(calls[0].Metadata("qv-client-id"), session::ClientID());
  EXPECT_EQ(calls[0].Metadata("qv-client-capabilities"), "document-search-stream");
  for (const auto& [key, value] : calls[0].metadata) {
    // Besides the three pairs only gRPC's own headers travel.
    if (key == "authorization" || key.rfind("qv-", 0) == 0) continue;
    // Keys that begin with a colon are HTTP/2 pseudo-headers.
    EXPECT_TRUE(key == "user-agent" || key.rfind("grpc-", 0) == 0 || key[0] == ':') << key;
  }
}

TEST_F(PoolTest, ATokenThatIsMissingNotPrintableOrTooLongIsNeverSent) {
  standin::backend::Backend backend;
  ASSERT_TRUE(backend.Start().ok());
  auto s = SessionOf(backend, "nobody@example.com");
  auto none = AuthContext(s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(none.error().Text(), "err_token_not_set");

  // A line break would end a header value early, and the explicit length of 6 keeps the NUL inside
  // the string instead of cutting it to "tok". The third value holds bytes outside ASCII, and the
  // last is refused for its length.
  for (const std::string& bad : {std::string("tok\r\nx-evil: 1"), std::string("tok\0en", 6), std::string("t\xc3\xa9"),
                                 std::string(70000, 't')}) {
    SetToken(s, bad);
    auto refused = AuthContext(s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
}

TEST_F(PoolTest, UnavailableIsRetriedUpToFourAttempts) {
  standin::backend::Backend backend;
  ASSERT_TRUE(backend.Start().ok());
  auto s = SessionOf(backend);
  SetToken(s, backend.User().token);

  // Three planned failures use up three attempts and the fourth is served, so the log shows 4
  // calls for one request.
  backend.Faults().FailNext(kGetUser, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 3);
  auto served = CallGetUser(s);
  ASSERT_TRUE(served.ok()) << served.error().Text();
  EXPECT_EQ(backend.Calls().Count(kGetUser), 4u);

  backend.Calls().Clear();
  backend.Faults().FailNext(kGetUser, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 5);
  auto failed = CallGetUser(s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(backend.Calls().Count(kGetUser), 4u);
  // Five planned failures less four attempts leave one. It has to be cleared, or it would still be
  // pending in the INTERNAL case.
  EXPECT_EQ(backend.Faults().Pending(kGetUser), 1);

  // Other codes are never repeated by the gRPC layer.
  backend.Faults().Clear();
  backend.Calls().Clear();
  backend.Faults().FailNext(kGetUser, grpc::Status(grpc::StatusCode::INTERNAL, "boom"), 1);
  auto internal = CallGetUser(s);
  ASSERT_FALSE(internal.ok());
  EXPECT_EQ(internal.error().Code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(backend.Calls().Count(kGetUser), 1u);
}

TEST_F(PoolTest, ASelfSignedBackendIsRefusedUnlessItsRootIsTrusted) {
  standin::backend::Backend backend(standin::backend::BackendOptions{.tls = true});
  ASSERT_TRUE(backend.Start().ok());
  ASSERT_TRUE(backend.Tls().has_value());
  auto s = SessionOf(backend);
  ASSERT_EQ(s.GrpcAPI.rfind("https://", 0), 0u);
  SetToken(s, backend.User().token);

  auto refused = CallGetUser(s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), grpc::StatusCode::UNAVAILABLE);
  // The handshake fails first, so the method is never reached and the token is not delivered.
  EXPECT_EQ(backend.Calls().Count(kGetUser), 0u);

  web_client::SetTestRootCertificate(backend.Tls()->cert_pem);
  auto served = CallGetUser(s);
  ASSERT_TRUE(served.ok()) << served.error().Text();
  EXPECT_EQ(backend.Calls().Count(kGetUser), 1u);

  // The scheme in capitals dials TLS as well.
  ResetForTesting(&clock_);
  s.GrpcAPI = "HTTPS://" + s.GrpcAPI.substr(8);
  auto upper = CallGetUser(s);
  ASSERT_TRUE(upper.ok()) << upper.error().Text();
  EXPECT_EQ(backend.Calls().Count(kGetUser), 2u);
}

}  // namespace
}  // namespace mirr::grpc_client
