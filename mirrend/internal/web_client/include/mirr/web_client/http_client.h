#pragma once
// The retrying HTTP client of the backend's REST side (account API, REST
// gateway) and of presigned storage transfers, over libcurl.
//
// A request is sent once and repeated up to `max_retries` more times, but
// only after a transport failure that errs::IsNetworkError recognises
// (refused or reset connections, name resolution, TLS, timeouts): never
// because of an HTTP status, and never once the caller's context has ended.
// A reply after such a repeat says whether an earlier attempt had sent the
// request (Response::earlier_attempt_sent): the server may have acted on it.
// Between attempts it waits retry_wait_min * 2^n, at most retry_wait_max.
// A body is sent whole on every attempt (a file is read again from its
// start), and a reply body going to a sink is restarted on every attempt, so
// a repeated transfer never mixes the bytes of two attempts.
//
// Every limit runs on the client's Clock (the system clock in production,
// a srvc::base::ManualClock in tests):
//  - TimeLimit::kWholeAttempt: the whole exchange of one attempt, connecting,
//    sending and reading the reply included, within attempt_timeout;
//  - TimeLimit::kStall, for transfers whose size has no bound: fewer than
//    stall_min_bytes moved (sent and received together) in a stall_window,
//    counted in consecutive windows from the start of the attempt. The first
//    window is thus the connect limit (connecting, TLS, the wait for the
//    reply), the later ones a low-speed limit; a slow but moving transfer is
//    never cut, however long it takes.
// A limit that passes fails the attempt like a network timeout (and is
// retried as one).
//
// Only http and https URLs are accepted, redirects included: anything else
// (file:, ftp:, ...) is refused before anything is opened. Certificates and
// host names are always verified, against the roots of mirr/web_client/trust.h.
// Proxies come from the standard environment variables; HTTP/2 is tried on
// https; idle connections are kept for reuse across requests. A client may
// be used by any number of threads at once: each attempt takes an easy
// handle of its own with the connections that handle keeps (up to ten idle
// handles wait for the next attempt); only DNS answers and TLS sessions are
// shared between handles, which libcurl allows across threads.

#include "srvc/base/clock.h"
#include "srvc/base/context.h"
#include "srvc/base/error.h"
#include "srvc/base/file.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirr::web_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body: bytes in memory, or a file opened when the body is made and
// read from its start on every attempt.
class Body {
 public:
  static Body Bytes(std::string bytes);
  // Opens `path` for reading; fails like the system ("open <path>: ...").
  // The size is what the file system reports now.
  static srvc::base::Result<Body> File(const std::string& path);

  uint64_t size() const { return size_; }
  // Copies up to `n` bytes from `offset`; the count copied, 0 at the end.
  srvc::base::Result<size_t> ReadAt(uint64_t offset, char* out, size_t n) const;

 private:
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const srvc::base::UniqueFd> fd_;
  uint64_t size_ = 0;
};

// Where the body of a successful reply (200 or 204) goes instead of
// Response::body. Restart is called before every attempt that writes to it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual srvc::base::Status Restart() = 0;
  virtual srvc::base::Status Write(std::string_view bytes) = 0;
};

enum class TimeLimit { kWholeAttempt, kStall };

struct Request {
  std::string method{};  // "GET", "POST", "PUT", "DELETE", ...
  std::string url{};
  Headers headers{};  // sent as given, in this order
  std::optional<Body> body{};
  TimeLimit limit = TimeLimit::kWholeAttempt;
  BodySink* sink = nullptr;  // not owned; must outlive the request
};

struct Response {
  int status = 0;
  Headers headers;   // of the final reply, names in lower case, in arrival order
  std::string body;  // empty when the body went to the request's sink
  // An earlier attempt failed after the request had gone out (at least in
  // part): the server may have acted on it although its answer was lost,
  // so a refusal in this reply may be its doing.
  bool earlier_attempt_sent = false;

  // The first value of a header, matched without regard to case; empty when
  // absent (see HasHeader).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Takes one header line of a reply as it arrived ("Name: value\r\n"): a
// status line ("HTTP/...") starts the headers anew and answers true (an
// interim reply or a redirect came first); a line with a name before a
// colon adds the name in lower case and the value, both trimmed; anything
// else is ignored.
bool ReadHeaderLine(Headers& headers, std::string_view line);

struct HttpClientOptions {
  int max_retries = 2;
  std::chrono::milliseconds retry_wait_min{100};
  std::chrono::milliseconds retry_wait_max{1000};
  std::chrono::milliseconds attempt_timeout{30000};
  std::chrono::milliseconds stall_window{30000};
  uint64_t stall_min_bytes = 1024;
  // How long to wait for a server's "100 Continue" before sending a body.
  std::chrono::milliseconds expect_continue{1000};
  // TCP keep-alive probes after this idle time, and between probes.
  std::chrono::seconds keepalive{30};
  long max_idle_connections = 100;
  srvc::base::Clock* clock = &srvc::base::SystemClock();
};

// Text of a URL fit for logs and error texts: without query and fragment,
// which may carry signatures (presigned URLs) or other secrets.
std::string RedactUrl(std::string_view url);

// Fails with `unsupported protocol scheme "<scheme>"` unless `url` starts with
// "http://" or "https://" (letters in any case).
srvc::base::Status CheckHttpUrl(std::string_view url);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` (see the header comment). Any HTTP status is a Response.
  // Failures: a URL that is not http(s) or does not parse, or a body that
  // cannot be read, unchanged; a sink that fails, its error; the context's
  // end, its error; a transport failure, errs::CurlError of the last attempt
  // (kind srvc::base::kNetwork), wrapped as "<METHOD> <url> giving up after N
  // attempt(s)" when more than one attempt was made (the URL without query).
  srvc::base::Result<Response> Do(const srvc::base::ContextPtr& ctx, const Request& request) const;

 private:
  struct Shared;
  // `sent` tells whether any of the request went out, also when it fails.
  srvc::base::Result<Response> Attempt(const srvc::base::ContextPtr& ctx, const Request& request, bool* sent) const;

  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

namespace internal {

// A process-wide object, made on first use, that tests may replace. Callers
// hold what Get returned for as long as they use it.
template <class T>
class ProcessWide {
 public:
  std::shared_ptr<T> Get() {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::make_shared<T>();
    return value_;
  }
  void Reset(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace internal

// The process-wide client of the account API and presigned transfers, made on
// first use with the default options.
std::shared_ptr<HttpClient> GetHTTPClient();

// Test only: replaces the process-wide client with one of these options (a
// ManualClock, shorter waits). Calls already running keep the old client.
void ResetHTTPClientForTesting(HttpClientOptions options = {});

}  // namespace mirr::web_client
