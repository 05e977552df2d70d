/*
 * Turns a session into a gRPC channel and call metadata, sharing channels through a process-wide
 * pool with one counted entry for each address. A new channel must pass an API version check
 * before it enters the pool, and the last address that passed is remembered for
 * kVersionCacheLifetime, so reopening it soon skips the check. Connection holds one pool reference
 * and returns it when destroyed, while code calling Connect itself must pair each success with one
 * Disconnect. The pool and the version cache have locks of their own, so several threads can use
 * them.
 */
#include "mirr/grpc_client/connection.h"

#include "mirr/grpc_client/fallback.h"

#include "core/health.grpc.pb.h"
#include "mirr/errs/errs.h"
#include "mirr/web_client/reply.h"
#include "mirr/web_client/trust.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace mirr::grpc_client {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the address names this machine: such channels never go through a
// proxy from the environment.
bool IsLoopback(const std::string& address) {
  std::string host = address;
  // In "[::1]:443" the bracket closes at index 4, so three characters are taken and "::1" remains.
  // Without a closing bracket the rest of the string is used.
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  host = Lower(host);
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

Channel MakeChannel(const std::string& address, bool with_tls) {
  grpc::ChannelArguments args;
  // A link that has been quiet for 60 seconds is pinged and given 20 seconds to answer, so a dead
  // peer under an open change stream is noticed after about 80 seconds. Channels without calls are
  // not pinged.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 60 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Lifts gRPC's default limit of 4 MB on received messages, which a large reply would otherwise
  // exceed and fail.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  args.SetServiceConfigJSON(RetryServiceConfig());
  // Each pooled channel owns its connections: "one connection per address"
  // holds, and a new channel never inherits the back-off of an old one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (IsLoopback(address)) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (with_tls) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = web_client::TrustedRootCertificates();
    creds = grpc::SslCredentials(tls);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // gRPC connects lazily, so a channel comes back even when the host is unreachable; the pool's
  // version check is the first call to find out.
  return grpc::CreateCustomChannel(address, creds, args);
}

}  // namespace

BackendTarget BackendAddress(const session::Session& session) {
  const std::string& url = session.GrpcAPI;
  size_t sep = url.find("://");
  // Without a scheme the text is used exactly as written, in plaintext and with no port added.
  if (sep == std::string::npos) return {url, false};
  // The scheme in any letter case: "HTTPS://" must not send the token in the
  // clear.
  const bool tls = Lower(url.substr(0, sep)) == "https";
  std::string host = url.substr(sep + 3);
  // Cuts the path before looking for a port, so a colon in the path is not mistaken for one. With
  // https, "host/v1" becomes "host:443", while "host:8080/v1" keeps its 8080.
  host = host.substr(0, host.find('/'));
  if (host.find(':') == std::string::npos) host += tls ? ":443" : ":80";
  return {host, tls};
}

const std::string& RetryServiceConfig() {
  static const std::string* config = [] {
    static constexpr const char* kServices[] = {
        "core.AccountService",   "core.AdminService",  "core.ChangeNotificationService",
        "core.DocumentService",  "core.EventService",  "core.WorkspaceGroupService",
        "core.HealthService",    "core.ObjectService", "core.VFSService",
        "core.WorkspaceService",
    };
    std::string names;
    for (const char* s : kServices) {
      if (!names.empty()) names += ",";
      names += std::string("{\"service\":\"") + s + "\"}";
    }
    // The change stream's Listen is the one exception: a stream cut before
    // its first message would be sent again below the reconnect task, with
    // the request of before the cut and without the task seeing the gap.
    return new std::string("{\"methodConfig\":[{\"name\":[" + names +
                           "],\"retryPolicy\":{\"maxAttempts\":4,\"initialBackoff\":\"0.1s\",\"maxBackoff\":\"2s\","
                           "\"backoffMultiplier\":2.0,\"retryableStatusCodes\":[\"UNAVAILABLE\"]}},"
                           "{\"name\":[{\"service\":\"core.ChangeNotificationService\",\"method\":\"Listen\"}]}]}");
  }();
  return *config;
}

// ---- APIVersionCache ----

bool APIVersionCache::Fresh(const std::string& address) const {
  std::shared_lock lock(mu_);
  // An empty stored address means nothing has been remembered. One address is kept at a time, so
  // remembering a second one makes the first stale at once.
  return !address_.empty() && address_ == address && clock_->Now() - cached_at_ < kVersionCacheLifetime;
}

void APIVersionCache::Remember(const std::string& address) {
  std::unique_lock lock(mu_);
  address_ = address;
  cached_at_ = clock_->Now();
}

void APIVersionCache::Reset(srvc::base::Clock* clock) {
  std::unique_lock lock(mu_);
  // A null clock selects the system clock, so clock_ can be used without a check.
  clock_ = clock != nullptr ? clock : &srvc::base::SystemClock();
  address_.clear();
  cached_at_ = {};
}

// ---- ConnectionPool ----

srvc::base::Status ConnectionPool::CheckAPIVersion(const Channel& channel, const std::string& address) {
  if (versions_->Fresh(address)) return {};
  auto stub = core::HealthService::NewStub(channel);
  // A context of its own: the version check belongs to the pool, not to the
  // call that happened to need the connection.
  auto ctx = srvc::base::Context::WithTimeout(srvc::base::Context::Background(), kVersionCheckTimeout);
  QV_ASSIGN_OR_RETURN(auto reply,
                      srvc::pb::Unary(ctx, *stub, &core::HealthService::Stub::GetVersion, core::GetVersionRequest()));
  // A server newer than this client understands is refused, while an equal or older version
  // passes. Neither a refusal nor a failed call is remembered, so the next Open asks again.
  if (reply.apiversion() > web_client::kMaxAPIVersion) return errs::ClientAPIOutdated();
  versions_->Remember(address);
  return {};
}

srvc::base::Result<Channel> ConnectionPool::Open(const std::string& address, bool with_tls) {
  // Held through the version check as well, so two callers cannot both create a channel for the
  // same address. The price is that a slow first Open delays the other pool operations, up to
  // kVersionCheckTimeout.
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(address); it != entries_.end()) {
    ++it->second.ref_count;
    return it->second.channel;
  }
  Channel channel = MakeChannel(address, with_tls);
  if (!channel) return srvc::base::Error(grpc::StatusCode::UNAVAILABLE, "cannot create a connection to " + address);
  QV_RETURN_IF_ERROR(CheckAPIVersion(channel, address));
  // Stored only after the check has passed, so a failed Open leaves no entry behind and its caller
  // has nothing to close.
  entries_.emplace(address, Entry{channel, 1});
  return channel;
}

srvc::base::Status ConnectionPool::Close(const std::string& address) {
  Channel dropped;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return srvc::base::Error("tried to close non-existing connection");
  // At zero the entry goes, and the next Open builds a new channel. Callers still holding the
  // shared pointer keep the old channel alive.
  if (--it->second.ref_count <= 0) {
    dropped = std::move(it->second.channel);
    entries_.erase(it);
  }
  return {};
}

int64_t ConnectionPool::RefCount(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.ref_count;
}

void ConnectionPool::Clear() {
  // Declared ahead of the lock, so the channels are released after the mutex. Whoever still holds
  // a reference gets an error from a later Close, as the entry is gone.
  std::map<std::string, Entry> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(entries_);
}

// ---- process-wide ----

APIVersionCache& VersionCache() {
  static auto* cache = new APIVersionCache();
  return *cache;
}

ConnectionPool& Pool() {
  // Never deleted, like the cache it points to, so detached threads can still use both while the
  // process exits.
  static auto* pool = new ConnectionPool(&VersionCache());
  return *pool;
}

srvc::base::Result<Channel> Connect(const std::string& address, bool with_tls) {
  return Pool().Open(address, with_tls);
}

srvc::base::Status Disconnect(const std::string& address) { return Pool().Close(address); }

void ResetForTesting(srvc::base::Clock* clock) {
  // The pool has to be emptied too: a remaining entry would let the next Open succeed without
  // consulting the reset version cache.
  Pool().Clear();
  VersionCache().Reset(clock);
  ResetFailureMemoryForTesting(clock);
}

// ---- Connection ----

srvc::base::Result<Connection> Connection::Dial(const session::Session& session) {
  return Dial(BackendAddress(session));
}

srvc::base::Result<Connection> Connection::Dial(const BackendTarget& target) {
  QV_ASSIGN_OR_RETURN(auto channel, Connect(target.address, target.with_tls));
  return Connection(target, std::move(channel));
}

Connection::Connection(Connection&& other) noexcept
    : target_(std::move(other.target_)), channel_(std::move(other.channel_)) {
  // A null channel is the mark for holding no reference, so the moved-from object's destructor
  // does not disconnect a second time.
  other.channel_.reset();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Must come before target_ is overwritten, because Release uses the old address to return the
    // old reference.
    Release();
    target_ = std::move(other.target_);
    channel_ = std::move(other.channel_);
    other.channel_.reset();
  }
  return *this;
}

Connection::~Connection() { Release(); }

void Connection::Release() {
  // Lets Release run on a moved-from or already released object without lowering the pool's count
  // again.
  if (!channel_) return;
  channel_.reset();
  (void)Disconnect(target_.address);
}

// ---- metadata ----

srvc::base::Result<srvc::pb::CallOptions> AuthContext(const session::Session& session) {
  // Without a token the error is returned and no metadata is built, so no call goes out
  // unauthenticated.
  QV_ASSIGN_OR_RETURN(auto token, web_client::SessionToken(session));
  srvc::pb::CallOptions options;
  // gRPC accepts only lower-case metadata keys. The token is passed on as received, with no scheme
  // word put in front.
  options.metadata = {
      {"authorization", token},
      {"qv-client-id", session::ClientID()},
      {"qv-client-capabilities", kClientCapabilities},
  };
  return options;
}

}  // namespace mirr::grpc_client
