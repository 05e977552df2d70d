/*
 * Sends HTTP requests through libcurl, with retries, time limits, cancellation and streaming of
 * request and reply bodies. Do validates a request once and then runs Attempt until one succeeds,
 * fails with something other than a network error, or the attempts run out. Attempt borrows an
 * easy handle from the client's idle pool, points curl's callbacks at a Transfer on its own stack
 * and translates the outcome. The callbacks cannot return an error through curl, so they leave the
 * reason in the Transfer, where Attempt picks it up. One client can serve several threads, since a
 * handle is used by one attempt at a time and the shared parts are locked.
 */
#include "mirr/web_client/http_client.h"

#include "mirr/errs/errs.h"
#include "mirr/logging/logging.h"
#include "mirr/web_client/trust.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace mirr::web_client {
namespace {

// The cast matters because std::tolower is undefined for negative values, which a plain char above
// 127 may be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Later calls do nothing, so any number of clients can be constructed, from any thread.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line must stay one line: CR, LF and NUL would end it early and
// let the rest be read as further headers.
bool HeaderSafe(std::string_view text) {
  // The length 3 is given explicitly because a plain C string would end at its NUL and leave that
  // character unchecked.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Easy handles kept idle (with their connections) per client.
constexpr long kIdleHandles = 10;

// Records which callback stopped the transfer and why. Curl itself reports only a general code for
// such a stop; kNone means that the failure was curl's own.
enum class Abort { kNone, kContext, kTimeLimit, kBody, kSink };

// The state of one attempt, handed to curl's callbacks.
struct Transfer {
  // The pointers here are borrowed and have to stay valid until curl_easy_perform returns.
  const Request* request = nullptr;
  const HttpClientOptions* options = nullptr;
  srvc::base::ContextPtr ctx;
  CURL* handle = nullptr;

  Response response;
  // Position of the next byte to upload. It starts at 0 for each attempt, and a seek sets it back
  // when a redirect needs the body again.
  uint64_t body_offset = 0;
  bool to_sink = false;
  // Whether to_sink has been settled for the current reply; a new status line clears it.
  bool decided = false;

  srvc::base::Clock::time_point start;
  // Start time and byte count of the current stall window, used only when the limit is not on the
  // whole attempt.
  srvc::base::Clock::time_point window_start;
  uint64_t window_bytes = 0;

  Abort abort = Abort::kNone;
  std::optional<srvc::base::Error> error;  // of the body or the sink
};

// A status line reopens the choice between sink and memory, so that the choice made for an interim
// or redirect reply does not carry over to the next one. The full line length must be returned, as
// curl treats any other count as a failure.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (ReadHeaderLine(t->response.headers, line)) t->decided = false;
  return line.size();
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->decided) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // The sink receives only the body of a 200 or 204. Any other reply, such as a 404 page, is
    // collected in response.body, so error text does not end up in the sink and can still be
    // examined.
    t->to_sink = t->request->sink != nullptr && (code == 200 || code == 204);
    t->decided = true;
  }
  if (!t->to_sink) {
    t->response.body.append(data, n);
    return n;
  }
  if (auto st = t->request->sink->Write(std::string_view(data, n)); !st.ok()) {
    t->abort = Abort::kSink;
    t->error = st.error();
    // Accepting fewer bytes than offered makes curl end the transfer with a write error; Attempt
    // then returns the sink's own error instead.
    return 0;
  }
  return n;
}

size_t OnRead(char* out, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->request->body->ReadAt(t->body_offset, out, size * count);
  if (!got.ok()) {
    t->abort = Abort::kBody;
    t->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  t->body_offset += *got;
  // At the end of the body ReadAt yields 0, which is also how curl is told that the upload is
  // complete.
  return *got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Only absolute positions can be served, because the offset is simply overwritten. One beyond
  // the end does no harm: ReadAt answers it with 0 bytes.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  t->body_offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Curl calls this regularly, also while no data moves, which makes it the place to notice
// cancellation and time limits. Any result other than 0 aborts the transfer. Cancellation is
// tested first, so it wins when a limit has expired as well.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx && t->ctx->Done()) {
    t->abort = Abort::kContext;
    return 1;
  }
  const auto now = t->options->clock->Now();
  if (t->request->limit == TimeLimit::kWholeAttempt) {
    if (now - t->start >= t->options->attempt_timeout) {
      t->abort = Abort::kTimeLimit;
      return 1;
    }
    return 0;
  }
  const uint64_t moved = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
  if (now - t->window_start >= t->options->stall_window) {
    // Progress is judged once per window. With a minimum of 100 bytes and 1000 counted at the
    // window's start, a total of 1050 aborts, while 1100 passes and opens the next window at 1100.
    if (moved - t->window_bytes < t->options->stall_min_bytes) {
      t->abort = Abort::kTimeLimit;
      return 1;
    }
    t->window_start = now;
    t->window_bytes = moved;
  }
  return 0;
}

// Follows the same split as OnProgress, so the text names the limit that was in force.
std::string TimeLimitText(const Request& request, const HttpClientOptions& options) {
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; };
  if (request.limit == TimeLimit::kWholeAttempt) return "no reply within " + ms(options.attempt_timeout);
  return "fewer than " + std::to_string(options.stall_min_bytes) + " bytes moved in " + ms(options.stall_window);
}

// The no_proxy list of the environment plus the loopback names: a request to
// this machine never goes through a proxy.
std::string NoProxyList() {
  std::string list;
  // The lower-case name is tried first, and an empty variable counts as unset.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  // A lone asterisk already turns proxies off for all hosts, and curl gives it that meaning only
  // when it is the entire list, so nothing may be appended.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

// ---- Body ----

Body Body::Bytes(std::string bytes) {
  Body b;
  // The size must be read before the next line moves the string away. Copies of a Body share the
  // bytes through the pointer.
  b.size_ = bytes.size();
  b.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return b;
}

srvc::base::Result<Body> Body::File(const std::string& path) {
  // c_str() would end at the embedded NUL and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return srvc::base::PathError("open", path, EINVAL);
  srvc::base::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) return srvc::base::PathError("open", path, errno);
  // Shared so that copies of the Body use one descriptor, which is closed when the last copy goes.
  auto fd = std::make_shared<const srvc::base::UniqueFd>(std::move(opened));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return srvc::base::PathError("stat", path, errno);
  // Opening a directory for reading succeeds on POSIX systems, so it has to be refused here and
  // not at the first read.
  if (S_ISDIR(st.st_mode)) return srvc::base::PathError("read", path, EISDIR);
  Body b;
  b.fd_ = std::move(fd);
  // Fixed from now on and announced as the content length. Bytes appended to the file later are
  // not sent.
  b.size_ = static_cast<uint64_t>(st.st_size);
  return b;
}

srvc::base::Result<size_t> Body::ReadAt(uint64_t offset, char* out, size_t n) const {
  if (offset >= size_) return size_t{0};
  // Keeps the read inside the announced size: with size 10, offset 8 and n 16, two bytes are read.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (bytes_) {
    std::memcpy(out, bytes_->data() + offset, n);
    return n;
  }
  for (;;) {
    // pread takes its position as an argument and leaves the descriptor's own offset alone, so
    // copies that share the descriptor do not disturb each other and a retry can start again at 0.
    ssize_t got = ::pread(fd_->get(), out, n, static_cast<off_t>(offset));
    if (got >= 0) {
      // The file shrank under us: what was announced can no longer be sent.
      if (got == 0) return srvc::base::Error("read request body: file is shorter than its announced size");
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return srvc::base::Error(std::string("read request body: ") + std::strerror(errno));
  }
}

// ---- Response ----

bool ReadHeaderLine(Headers& headers, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply begins (an interim "100 Continue" or a redirect came
    // first): only the final reply's headers count.
    headers.clear();
    return true;
  }
  size_t colon = line.find(':');
  // Skips the blank line that ends the headers, and lines whose name would be empty.
  if (colon != std::string_view::npos && colon > 0) {
    // Only the first colon splits, so "Date: 10:30" gives "date" and "10:30". Names are stored in
    // lower case, which the lookups below depend on.
    headers.emplace_back(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  return false;
}

// Returns the first value when a header is repeated. An absent header and an empty one both give
// an empty string; HasHeader tells them apart.
std::string Response::Header(std::string_view name) const {
  std::string key = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  std::string key = Lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

// ---- URLs ----

std::string RedactUrl(std::string_view url) {
  // Cuts off the query and the fragment, which may carry private values, before the address is
  // logged or put in an error. With neither present, the whole text is kept.
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

srvc::base::Status CheckHttpUrl(std::string_view url) {
  std::string scheme;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    std::string_view s = url.substr(0, sep);
    bool token = !s.empty() && std::isalpha(static_cast<unsigned char>(s[0]));
    for (char c : s) {
      token = token && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (token) scheme = Lower(s);
  }
  if (scheme == "http" || scheme == "https") return {};
  return srvc::base::Error("unsupported protocol scheme \"" + scheme + "\"");
}

// ---- HttpClient ----

// What the attempts of one client share. libcurl documents sharing DNS
// answers and TLS sessions between threads (under the lock callbacks) as
// safe, but not its connection cache: each easy handle keeps its own, and a
// handle belongs to one attempt at a time. Idle handles wait here with their
// open connections for the next attempt on any thread.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a DNS lookup does not wait for the TLS session
  // cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex idle_mu;
  std::vector<CURL*> idle;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    // Curl hands this address back to the lock callbacks, so the object must not move; the client
    // keeps it behind a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // The handles first: each is still attached to the share.
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  // An easy handle for one attempt, every option at its default (idle ones
  // keep their connections and the share).
  CURL* Take() {
    CURL* h = nullptr;
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        // Takes the handle returned last, whose connections are the most likely to be still open.
        h = idle.back();
        idle.pop_back();
      }
    }
    return h != nullptr ? h : curl_easy_init();
  }
  // Gives a handle back after its attempt; beyond `keep` idle handles it is
  // closed with its connections. Its options are reset at once: they point
  // into the finished attempt.
  void Give(CURL* h, size_t keep) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < keep) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // The requested access kind is ignored: readers take the exclusive lock too, which is stricter
  // than curl asks for.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  // Has to run before Shared is built, because its constructor already calls into curl.
  GlobalInit();
  if (options_.clock == nullptr) options_.clock = &srvc::base::SystemClock();
  shared_ = std::make_unique<Shared>();
}

// Defined here because unique_ptr needs the complete Shared type in order to delete it.
HttpClient::~HttpClient() = default;

srvc::base::Result<Response> HttpClient::Attempt(const srvc::base::ContextPtr& ctx, const Request& request,
                                                 bool* sent) const {
  *sent = false;
  // Idle connections: at most kIdleHandles handles keep at most
  // max_idle_connections / kIdleHandles each (a handle reuses its one
  // connection to a host, so a host gets at most one per handle).
  const size_t keep_handles =
      static_cast<size_t>(std::max<long>(1, std::min<long>(kIdleHandles, options_.max_idle_connections)));
  // Divides the limit among the kept handles: 100 connections give 10 handles with 10 each, 4 give
  // 4 handles with 1 each, and 0 still gives one handle with one connection.
  const long per_handle = std::max<long>(1, options_.max_idle_connections / static_cast<long>(keep_handles));
  Shared* shared = shared_.get();
  // The deleter returns the handle to the pool on every way out of this function, early errors
  // included.
  std::unique_ptr<CURL, std::function<void(CURL*)>> handle(
      shared->Take(), [shared, keep_handles](CURL* c) { shared->Give(c, keep_handles); });
  if (!handle) return srvc::base::Error("cannot create an HTTP request");
  CURL* h = handle.get();

  Transfer t;
  t.request = &request;
  t.options = &options_;
  t.ctx = ctx;
  t.handle = h;
  t.start = t.window_start = options_.clock->Now();
  if (request.sink != nullptr) {
    // Done for each attempt, since an earlier one may have written part of a reply before it
    // failed.
    QV_RETURN_IF_ERROR(request.sink->Restart());
  }

  struct curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (Lower(name) == "content-type") has_content_type = true;
    // Curl copies the string, so the temporary may go, but it does not copy the list, which must
    // outlive the transfer.
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // curl would otherwise label every POST as a form.
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string roots = TestRootCertificate();
  const std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects get the same restriction as the first address, so a server cannot steer the client
  // to a file or another protocol.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which is not safe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, per_handle);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A certificate supplied here replaces the default roots instead of adding to them, which is why
  // the file and directory settings are cleared.
  if (!roots.empty()) {
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_.expect_continue.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and without this line OnProgress would not run, so
  // neither limits nor cancellation would take effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (request.body) {
    // Sent with a length, never chunked; a redirect that needs the body
    // again rewinds it through the seek callback.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    // Other methods with a body, such as PUT, use the same upload path as POST and only change the
    // word in the request line.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // An explicit empty body; without it curl would try to fetch the data through its read
    // callback.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  long request_bytes = 0;
  // Queried before the result is examined, because a failed attempt also has to report whether the
  // server may have seen it.
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  *sent = request_bytes > 0 || t.body_offset > 0;
  if (code != CURLE_OK) {
    switch (t.abort) {
      case Abort::kContext:
        return ctx->Err().value_or(
            srvc::base::Error(grpc::StatusCode::CANCELLED, "context canceled", srvc::base::kCanceled));
      case Abort::kTimeLimit:
        // Uses curl's own timeout code, so a limit enforced by OnProgress is classified just like
        // a timeout found by curl.
        return errs::CurlError(CURLE_OPERATION_TIMEDOUT, TimeLimitText(request, options_));
      case Abort::kBody:
      case Abort::kSink:
        if (t.error) return *t.error;
        break;
      case Abort::kNone:
        break;
    }
    // Only a redirect gets here with another scheme: as final as our own
    // refusal of the first URL, and no reason to ask again.
    if (code == CURLE_UNSUPPORTED_PROTOCOL)
      return srvc::base::Error(std::string("unsupported protocol scheme in redirect: ") + errbuf);
    return errs::CurlError(code, errbuf);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

// Returns the reply of the first attempt that completes, whatever its HTTP status: a 500 is a
// result here and is not retried. A null context is replaced by the background context.
srvc::base::Result<Response> HttpClient::Do(const srvc::base::ContextPtr& ctx_in, const Request& request) const {
  const srvc::base::ContextPtr ctx = ctx_in ? ctx_in : srvc::base::Context::Background();
  QV_RETURN_IF_ERROR(CheckHttpUrl(request.url));
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // Parsing the address up front reports a malformed one at once, before a handle is taken or a
    // sink restarted.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
      return srvc::base::Error(std::string("invalid URL: ") + curl_url_strerror(rc));
    }
  }
  if (!HeaderSafe(request.method) || request.method.empty()) return srvc::base::Error("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    // A colon is refused in a name because it would move the point where name and value are split.
    if (!HeaderSafe(name) || !HeaderSafe(value) || name.empty() || name.find(':') != std::string::npos) {
      return srvc::base::Error("invalid value for header \"" + (HeaderSafe(name) ? name : std::string("?")) + "\"");
    }
  }

  const logging::RetryableLogger log;
  const std::string where = RedactUrl(request.url);
  std::optional<srvc::base::Error> last;
  // A negative retry count is treated as 0, so the loop runs at least once and last is set
  // whenever the loop is left.
  const int attempts = std::max(0, options_.max_retries) + 1;
  bool sent_before = false;  // by an attempt that failed
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (auto err = ctx->Err()) return *err;
    log.Debug("performing request", {"method", request.method, "url", where});
    bool sent = false;
    auto r = Attempt(ctx, request, &sent);
    if (r.ok()) {
      // Tells the caller that the server may already have acted on an earlier copy of this
      // request, which matters for methods that are not repeatable.
      r->earlier_attempt_sent = sent_before;
      return r;
    }
    sent_before = sent_before || sent;
    // An ended context takes precedence over the network error that it may have caused.
    if (auto err = ctx->Err()) return *err;
    if (!errs::IsNetworkError(r.error())) return r.error();
    log.Error("request failed", {"error", r.error().Text(), "method", request.method, "url", where});
    last = r.error();
    if (attempt + 1 == attempts) break;
    // The wait doubles each time up to the maximum: with 100 ms and a cap of 500 ms it is 100,
    // 200, 400, then 500. Capping the exponent at 30 keeps the shift itself within range.
    auto wait = options_.retry_wait_min * (int64_t{1} << std::min(attempt, 30));
    if (wait > options_.retry_wait_max || wait < options_.retry_wait_min) wait = options_.retry_wait_max;
    log.Debug("retrying request", {"request", request.method + " " + where, "timeout",
                                   std::to_string(wait.count()) + "ms", "remaining", attempts - attempt - 1});
    if (!options_.clock->SleepFor(wait, ctx)) {
      if (auto err = ctx->Err()) return *err;
    }
  }
  // With a single attempt the error is returned bare, as a count of attempts would add nothing.
  if (attempts == 1) return *last;
  return srvc::base::Error::Wrap(
      request.method + " " + where + " giving up after " + std::to_string(attempts) + " attempt(s)", *last);
}

// ---- the process-wide client ----

namespace {

internal::ProcessWide<HttpClient>& SharedClient() {
  static auto* slot = new internal::ProcessWide<HttpClient>();  // leaked: used until the process ends
  return *slot;
}

}  // namespace

// Callers share ownership, so a client they already hold stays alive even if it is replaced
// meanwhile.
std::shared_ptr<HttpClient> GetHTTPClient() { return SharedClient().Get(); }

void ResetHTTPClientForTesting(HttpClientOptions options) {
  SharedClient().Reset(std::make_shared<HttpClient>(std::move(options)));
}

}  // namespace mirr::web_client
