/*
 * Checks how replies of the REST backend become errors, records and message texts. The table test
 * sends each row through a real HTTP round trip to a scripted route, passes the reply to
 * CheckResponse and reads the info file back for its authenticated flag. The scripted handler and
 * the loop share one pointer to the current row, which the loop sets before each request. The
 * decoding tests need no server and work on literal text.
 */
#include "mirr/web_client/reply.h"

#include "fixture.h"

#include <optional>

namespace mirr::web_client {
namespace {

using testing::WebClientTest;

// One scripted reply (status, version, body) and the outcome CheckResponse must give for it.
struct ReplyCase {
  const char* name;
  int status;
  std::optional<std::string> version;  // the version header, absent when empty
  std::string body;
  grpc::StatusCode code;  // OK: no error
  std::string message;
  // True where the reply must turn the info file's authenticated flag from true to false.
  bool marks_unauthenticated = false;
};

class ReplyCheckTest : public WebClientTest {};

TEST_F(ReplyCheckTest, VersionHeaderFirstThenStatus) {
  // The version is read as a signed whole number and only one above 6 is refused: 5, +6 and -1
  // pass, 7 is outdated, and 6.0, six, +-6 or a number too large do not parse. It is judged before
  // the status, so a 401 without the header is FAILED_PRECONDITION and leaves the info file alone.
  // Of the statuses, 201 and 500 are reported by number with the body ignored, while the other
  // failures carry the body's message, or nothing after "err_backend:" when it has no text
  // message.
  const ReplyCase cases[] = {
      {"200", 200, "6", "{}", grpc::StatusCode::OK, ""},
      {"204", 204, "6", "", grpc::StatusCode::OK, ""},
      {"older api", 200, "5", "{}", grpc::StatusCode::OK, ""},
      {"signed", 200, "+6", "{}", grpc::StatusCode::OK, ""},
      {"negative", 200, "-1", "{}", grpc::StatusCode::OK, ""},
      {"401 with message", 401, "6", R"({"message":"token revoked"})", grpc::StatusCode::UNAUTHENTICATED,
       "err_backend:token revoked", true},
      {"401 without header", 401, std::nullopt, R"({"message":"token revoked"})", grpc::StatusCode::FAILED_PRECONDITION,
       "failed to parse api version header"},
      {"200 without header", 200, std::nullopt, "{}", grpc::StatusCode::FAILED_PRECONDITION,
       "failed to parse api version header"},
      {"fraction", 200, "6.0", "{}", grpc::StatusCode::FAILED_PRECONDITION, "failed to parse api version header"},
      {"words", 200, "six", "{}", grpc::StatusCode::FAILED_PRECONDITION, "failed to parse api version header"},
      {"two signs", 200, "+-6", "{}", grpc::StatusCode::FAILED_PRECONDITION, "failed to parse api version header"},
      {"overflow", 200, "99999999999999999999", "{}", grpc::StatusCode::FAILED_PRECONDITION,
       "failed to parse api version header"},
      {"newer api", 200, "7", "{}", grpc::StatusCode::UNKNOWN, "err_client_api_outdated"},
      {"newer api wins over 500", 500, "7", "{}", grpc::StatusCode::UNKNOWN, "err_client_api_outdated"},
      {"newer api wins over 401", 401, "7", R"({"message":"m"})", grpc::StatusCode::UNKNOWN, "err_client_api_outdated"},
      {"201", 201, "6", "{}", grpc::StatusCode::UNKNOWN, "err_backend:http error 201"},
      {"500", 500, "6", R"({"message":"ignored"})", grpc::StatusCode::UNKNOWN, "err_backend:http error 500"},
      {"404 not json", 404, "6", "<html>gone</html>", grpc::StatusCode::NOT_FOUND, "err_backend:"},
      {"400", 400, "6", R"({"Message":"bad name"})", grpc::StatusCode::FAILED_PRECONDITION, "err_backend:bad name"},
      {"409", 409, "6", R"({"MESSAGE":"exists"})", grpc::StatusCode::FAILED_PRECONDITION, "err_backend:exists"},
      {"422 message not text", 422, "6", R"({"message":42})", grpc::StatusCode::FAILED_PRECONDITION, "err_backend:"},
      {"403", 403, "6", R"({"message":"no access"})", grpc::StatusCode::PERMISSION_DENIED, "err_backend:no access"},
      {"502", 502, "6", R"({"message":"upstream"})", grpc::StatusCode::UNAVAILABLE, "err_backend:upstream"},
      {"503 array body", 503, "6", R"(["message"])", grpc::StatusCode::UNAVAILABLE, "err_backend:"},
  };

  standin::backend::Backend backend;
  // The handler dereferences this, so it has to point at a row before the first request. Do
  // returns after the reply, so the row does not change under a request being answered.
  const ReplyCase* current = nullptr;
  backend.Routes().Add("GET", "/scripted", [&](const standin::backend::HttpRequest&) {
    standin::backend::HttpResponse r;
    r.status = current->status;
    r.body = current->body;
    // The header is left out entirely for a row without a version, which is not the same as
    // sending an empty value.
    if (current->version) r.With(kAPIVersionHeader, *current->version);
    return r;
  });
  ASSERT_TRUE(backend.Start().ok());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, because a 401 row clears the authenticated flag and the rows
    // after it would read that as their own result.
    ASSERT_TRUE(info::WriteInfoFile(true, "", "127.0.0.1:1").ok());
    current = &c;
    auto reply =
        GetHTTPClient()->Do(srvc::base::Context::Background(), Request{"GET", backend.HttpUrl() + "/scripted"});
    // Do succeeds for every status in the table, 5xx included; it is CheckResponse that turns a
    // status into an error.
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    auto st = CheckResponse(*reply);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().ToStatus().error_code(), c.code);
      EXPECT_EQ(st.error().ToStatus().error_message(), c.message);
    }
    EXPECT_EQ(InfoAuthenticated(), !c.marks_unauthenticated);
  }
  // A status is never a reason to ask again: one request per case, 5xx included.
  EXPECT_EQ(backend.HttpRequests().size(), std::size(cases));
}

TEST(ReplyDecodeTest, MemberNamesMatchWithoutRegardToCase) {
  // The two literals join into one text. It mixes the case of names, holds an unknown member and
  // goes on after the closing brace, and none of that may fail the decoding.
  auto user = DecodeReply<srvc::records::User>(
      R"({"ID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","Email":"a@example.com","unknown":[1,2],)"
      R"("Profile":{"First_Name":"Ada","NICKNAME":"ada"},"flags":3} trailing text is not read)");
  ASSERT_TRUE(user.ok()) << user.error().Text();
  // The identifier was sent in upper case and comes back in lower case.
  EXPECT_EQ(user->ID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(user->Email, "a@example.com");
  EXPECT_EQ(user->Profile.FirstName, "Ada");
  EXPECT_EQ(user->Profile.Nickname, "ada");
  EXPECT_EQ(user->Flags, 3u);

  // The later of two names that differ only in case wins.
  auto later = DecodeReply<srvc::records::VFSFileInfo>(R"({"name":"first","NAME":"second"})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->Name, "second");

  // The leniency covers names and extra input, not values: text that is not JSON fails, and so
  // does a string where a number belongs.
  EXPECT_FALSE(DecodeReply<srvc::records::User>("not json").ok());
  EXPECT_FALSE(DecodeReply<srvc::records::User>(R"({"flags":"three"})").ok());
}

TEST(ReplyMessageTest, MessageOfAJsonObjectOnly) {
  EXPECT_EQ(TryParseMessage(R"({"message":"m"})"), "m");
  EXPECT_EQ(TryParseMessage(R"({"mEsSaGe":"m","other":1})"), "m");
  // There is no error result: a missing member, a JSON value that is not an object and empty input
  // all give an empty string.
  EXPECT_EQ(TryParseMessage(R"({"msg":"m"})"), "");
  EXPECT_EQ(TryParseMessage(R"("message")"), "");
  EXPECT_EQ(TryParseMessage(""), "");
}

}  // namespace
}  // namespace mirr::web_client
