/*
 * Checks the codes, texts, log lines and info file changes that local clients and the daemon's log
 * get from the error helpers. Tests that reach the log or the info file run in a fixture that
 * points the process-wide root directory and logger at a temporary directory. The classifiers and
 * BackendError depend only on the error passed in, so they are plain tests over tables of cases.
 * Expected texts are written as literals instead of through the header's constants, so changing a
 * constant, and with it the interface, fails here.
 */
#include "mirr/errs/errs.h"

#include "mirr/info/info.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "srvc/base/testing/temp_dir.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
namespace errs = mirr::errs;
using grpc::StatusCode;

namespace {

// A file that can't be opened reads as an empty string, so a test that expects content fails on
// the comparison instead of throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A root with a server directory and a log file, both process-wide.
class ErrsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates one level only, so root_ must already exist by now.
    fs::create_directory(root_ / "server");
    // Saved before the overwrite below, since RootDir is shared by the whole process and TearDown
    // has to put it back.
    saved_root_ = mirr::params::RootDir;
    mirr::params::RootDir = root_.string();
    mirr::logging::Options o;
    o.log_dir = (root_ / "logs").string();
    o.console = false;
    ASSERT_TRUE(mirr::logging::Initialize(o).ok());
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the logger gets its default options
    // before temp_ goes away.
    ASSERT_TRUE(mirr::logging::Initialize(mirr::logging::Options{}).ok());
    mirr::params::RootDir = saved_root_;
  }
  std::string Log() const { return Read(root_ / "logs" / "mirrend.log"); }
  fs::path InfoPath() const { return root_ / "server" / "info.json"; }

  // Must stay declared above root_: members are initialized in declaration order, and root_ is
  // built from temp_.path().
  srvc::base::TempDir temp_{"errs"};
  const fs::path root_ = temp_.path();
  std::string saved_root_;
};

// Compares after ToStatus(), the form a client receives. The EXPECT checks let a loop over cases
// go on after a mismatch, and the expected message printed with a wrong code tells which case it
// was.
void ExpectStatus(const srvc::base::Error& e, StatusCode code, const std::string& message) {
  grpc::Status st = e.ToStatus();
  EXPECT_EQ(st.error_code(), code) << message;
  EXPECT_EQ(st.error_message(), message);
}

// The helpers run while the table is being built. That happens inside the test body, after SetUp,
// so their log lines and info file updates go to the temporary root.
TEST_F(ErrsTest, HelpersHaveFixedCodesAndTexts) {
  struct Case {
    srvc::base::Error got;
    StatusCode code;
    std::string message;
  } cases[] = {
      {errs::Unauthenticated("token expired"), StatusCode::UNAUTHENTICATED, "token expired"},
      {errs::TokenNotSet(), StatusCode::UNKNOWN, "err_token_not_set"},
      {errs::OfflineModeUnsupported(), StatusCode::UNKNOWN, "err_offline_mode_unsupported"},
      {errs::ClientAPIOutdated(), StatusCode::UNKNOWN, "err_client_api_outdated"},
      {errs::InvalidInput(std::nullopt, "bad id"), StatusCode::FAILED_PRECONDITION, "bad id"},
      {errs::Internal(srvc::base::Error("disk"), "failed to open store"), StatusCode::INTERNAL, "failed to open store"},
      {errs::FailedPrecondition("m1"), StatusCode::FAILED_PRECONDITION, "m1"},
      {errs::InvalidArgument("m2"), StatusCode::INVALID_ARGUMENT, "m2"},
      {errs::NotFound("m3"), StatusCode::NOT_FOUND, "m3"},
      {errs::PermissionDenied("m4"), StatusCode::PERMISSION_DENIED, "m4"},
      {errs::Unavailable("m5"), StatusCode::UNAVAILABLE, "m5"},
      {errs::Unknown("m6"), StatusCode::UNKNOWN, "m6"},
  };
  for (const auto& c : cases) ExpectStatus(c.got, c.code, c.message);
}

TEST_F(ErrsTest, UnauthenticatedHelpersMarkTheInfoFile) {
  // The two helpers take different parameters, so lambdas give them one callable type for the
  // loop.
  const std::function<srvc::base::Error()> helpers[] = {
      [] { return errs::Unauthenticated("no"); },
      [] { return errs::TokenNotSet(); },
  };
  for (const auto& helper : helpers) {
    // Written as authenticated again in each round. Otherwise the second helper would pass on the
    // false left behind by the first.
    ASSERT_TRUE(mirr::info::WriteInfoFile(true, "https://api", "127.0.0.1:5").ok());
    (void)helper();
    // Comparing the whole encoded file also proves that the two address fields survive the update
    // and only the flag changes.
    EXPECT_EQ(Read(InfoPath()), mirr::info::EncodeInfoFile(false, "https://api", "127.0.0.1:5"));
  }
  EXPECT_NE(Log().find("INF updating info file: authenticated=false"), std::string::npos);

  // Without an info file the status is the same and no file appears.
  fs::remove(InfoPath());
  // The helper ignores the result of the info file update, so a missing file must not alter the
  // status, and the update must not create one.
  ExpectStatus(errs::TokenNotSet(), StatusCode::UNKNOWN, "err_token_not_set");
  EXPECT_FALSE(fs::exists(InfoPath()));
}

// Reads the first three log lines as the output of the three calls in order, so an extra line
// logged earlier would shift the comparison. The first call has no cause and must leave out the
// error field altogether.
TEST_F(ErrsTest, InvalidInputAndInternalAreLogged) {
  (void)errs::InvalidInput(std::nullopt, "bad id");
  (void)errs::InvalidInput(srvc::base::Error("parse uuid"), "bad id");
  (void)errs::Internal(srvc::base::Error::Wrap("open db", srvc::base::Error("locked")), "failed to open store");
  std::stringstream lines(Log());
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  // Cuts the line after its first space, because the leading part varies between runs. Without a
  // space, npos + 1 wraps to 0 and the whole line is kept.
  auto tail = [](const std::string& l) { return l.substr(l.find(' ') + 1); };
  EXPECT_EQ(tail(l1), "ERR input validation failed");
  EXPECT_EQ(tail(l2), "ERR input validation failed error=\"parse uuid\"");
  // Internal logs its own message, unlike InvalidInput with its fixed text, and a wrapped cause
  // appears with its outer context first.
  EXPECT_EQ(tail(l3), "ERR failed to open store error=\"open db: locked\"");
}

// Builds an error from a received status, as opposed to one constructed with a code. The
// difference shows once it is wrapped: its text then includes the "rpc error: code = ..." form.
srvc::base::Error Wire(StatusCode code, const std::string& message) {
  return srvc::base::Error::FromStatus(grpc::Status(code, message));
}

// The rows follow the order of decisions in BackendError. A gRPC code is looked at first, so
// FAILED_PRECONDITION with "connection refused" keeps its code, while the same words without a
// code give UNAVAILABLE. Code OK counts as success even when it comes inside an error.
TEST(BackendError, TableOfCases) {
  struct Case {
    const char* name;
    srvc::base::Status in;
    // When true, the code and message of the row are not compared.
    bool ok;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"success", srvc::base::Status(), true, StatusCode::OK, ""},
      {"status keeps code", srvc::base::Error(StatusCode::NOT_FOUND, "no object"), false, StatusCode::NOT_FOUND,
       "err_backend:no object"},
      {"status from the wire keeps its own message", Wire(StatusCode::PERMISSION_DENIED, "nope"), false,
       StatusCode::PERMISSION_DENIED, "err_backend:nope"},
      {"wrapped status takes the whole text",
       srvc::base::Error::Wrap("get workspace", Wire(StatusCode::NOT_FOUND, "m")), false, StatusCode::NOT_FOUND,
       "err_backend:get workspace: rpc error: code = NotFound desc = m"},
      {"status OK is no error", srvc::base::Error(StatusCode::OK, "fine"), true, StatusCode::OK, ""},
      {"status that looks like a network error keeps its code",
       srvc::base::Error(StatusCode::FAILED_PRECONDITION, "connection refused"), false, StatusCode::FAILED_PRECONDITION,
       "err_backend:connection refused"},
      {"network text", srvc::base::Error("dial tcp 10.0.0.1:443: connect: connection refused"), false,
       StatusCode::UNAVAILABLE, "err_backend:dial tcp 10.0.0.1:443: connect: connection refused"},
      {"EOF anywhere", srvc::base::Error("read body: unexpected EOF"), false, StatusCode::UNAVAILABLE,
       "err_backend:read body: unexpected EOF"},
      {"curl connect failure", errs::CurlError(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1"), false,
       StatusCode::UNAVAILABLE, "err_backend:Couldn't connect to server: Failed to connect to 127.0.0.1 port 1"},
      {"wrapped curl timeout", srvc::base::Error::Wrap("POST https://api/x", errs::CurlError(CURLE_OPERATION_TIMEDOUT)),
       false, StatusCode::UNAVAILABLE, "err_backend:POST https://api/x: Timeout was reached"},
      {"socket error", errs::SocketError("connect", ECONNREFUSED), false, StatusCode::UNAVAILABLE,
       "err_backend:connect: Connection refused"},
      {"deadline", srvc::base::Error("context deadline exceeded", srvc::base::kDeadline), false,
       StatusCode::UNAVAILABLE, "err_backend:context deadline exceeded"},
      {"plain error", srvc::base::Error("invalid character 'x' looking for beginning of value"), false,
       StatusCode::UNKNOWN, "err_backend:invalid character 'x' looking for beginning of value"},
      {"text match is case-sensitive", srvc::base::Error("Connection refused"), false, StatusCode::UNKNOWN,
       "err_backend:Connection refused"},
      {"certificate failure is a failed request", errs::CurlError(CURLE_PEER_FAILED_VERIFICATION), false,
       StatusCode::UNAVAILABLE, "err_backend:SSL peer certificate or SSH remote key was not OK"},
      {"an HTTP status is no transport failure", errs::CurlError(CURLE_HTTP_RETURNED_ERROR), false, StatusCode::UNKNOWN,
       "err_backend:HTTP response code said error"},
  };
  for (const auto& c : cases) {
    srvc::base::Status got = errs::BackendError(c.in);
    // Must be an ASSERT: the lines below read got.error(), which only makes sense for a failure.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) {
      grpc::Status st = got.error().ToStatus();
      EXPECT_EQ(st.error_code(), c.code) << c.name;
      EXPECT_EQ(st.error_message(), c.message) << c.name;
    }
  }
}

// The text rows cover each entry of kNetworkErrorPatterns once, then near misses in case.
// "Connection reset by peer" is false as plain text, yet true as the detail of CURLE_RECV_ERROR,
// because there the kNetwork mark decides and the text is not needed.
TEST(IsNetworkError, TableOfCases) {
  struct Case {
    // Held as a Status so that the success row can be expressed and the Status overload is the one
    // called, which forwards failures to the Error overload.
    srvc::base::Status in;
    bool want;
  } cases[] = {
      {srvc::base::Status(), false},
      {srvc::base::Error("dial tcp: x"), true},
      {srvc::base::Error("lookup whatever"), true},
      {srvc::base::Error("no such host"), true},
      {srvc::base::Error("connectex: x"), true},
      {srvc::base::Error("connection refused"), true},
      {srvc::base::Error("access permissions"), true},
      {srvc::base::Error("i/o timeout"), true},
      {srvc::base::Error("no route to host"), true},
      {srvc::base::Error("network is unreachable"), true},
      {srvc::base::Error("read: connection reset by peer"), true},
      {srvc::base::Error("net/http: TLS handshake timeout"), true},
      {srvc::base::Error("EOF"), true},
      {srvc::base::Error("eof"), false},
      {srvc::base::Error("Connection reset by peer"), false},
      {srvc::base::Error("bad request"), false},
      {srvc::base::Error("transport failure", srvc::base::kNetwork), true},
      {srvc::base::Error::Wrap("outer", srvc::base::Error("inner", srvc::base::kNetwork)), true},
      {srvc::base::Error("deadline", srvc::base::kDeadline), true},
      {srvc::base::Error("canceled", srvc::base::kCanceled), false},
      {errs::CurlError(CURLE_COULDNT_RESOLVE_HOST), true},
      {errs::CurlError(CURLE_RECV_ERROR, "Connection reset by peer"), true},
      {errs::CurlError(CURLE_SSL_CONNECT_ERROR), true},
      // Every failure of the request itself counts, not only the wire.
      {errs::CurlError(CURLE_URL_MALFORMAT), true},
      {errs::CurlError(CURLE_UNSUPPORTED_PROTOCOL), true},
      {errs::CurlError(CURLE_PEER_FAILED_VERIFICATION), true},
      {errs::CurlError(CURLE_TOO_MANY_REDIRECTS), true},
      {errs::CurlError(CURLE_READ_ERROR), true},
      {errs::CurlError(CURLE_HTTP2_STREAM), true},
      // Our own callbacks, an HTTP status and set-up faults do not.
      {errs::CurlError(CURLE_ABORTED_BY_CALLBACK), false},
      {errs::CurlError(CURLE_WRITE_ERROR), false},
      {errs::CurlError(CURLE_HTTP_RETURNED_ERROR), false},
      {errs::CurlError(CURLE_UNKNOWN_OPTION), false},
      {errs::CurlError(CURLE_OUT_OF_MEMORY), false},
      {errs::SocketError("write", EPIPE), true},
  };
  for (const auto& c : cases) {
    // The success row has no error to print, hence the check before error() is called.
    EXPECT_EQ(errs::IsNetworkError(c.in), c.want) << (c.in.ok() ? "ok" : c.in.error().Text());
  }
  // An abort by callback is not a network error but still has to be recognizable as a
  // cancellation.
  EXPECT_TRUE(errs::CurlError(CURLE_ABORTED_BY_CALLBACK).Is(srvc::base::kCanceled));
}

// Code and message must both match exactly, so a trailing space or INTERNAL fails. A plain error
// with the same text is rejected for lacking a code, and a wrapped status because its message
// becomes the whole text, starting with "call: ".
TEST(IsTokenNotSet, OnlyExactUnknownStatus) {
  struct Case {
    srvc::base::Error in;
    bool want;
  } cases[] = {
      {srvc::base::Error(StatusCode::UNKNOWN, "err_token_not_set"), true},
      {Wire(StatusCode::UNKNOWN, "err_token_not_set"), true},
      {srvc::base::Error(StatusCode::INTERNAL, "err_token_not_set"), false},
      {srvc::base::Error(StatusCode::UNKNOWN, "err_token_not_set "), false},
      {srvc::base::Error("err_token_not_set"), false},  // no status
      {srvc::base::Error::Wrap("call", Wire(StatusCode::UNKNOWN, "err_token_not_set")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(errs::IsTokenNotSet(c.in), c.want) << c.in.Text();
}

}  // namespace
