#pragma once
// Connections to the backend's gRPC side: where the backend is, one shared
// reference-counted channel per backend address, the API-version gate and
// the call metadata.
//
// Every caller follows the same order:
//
//   QV_ASSIGN_OR_RETURN(auto conn, grpc_client::Connection::Dial(session));  // BackendAddress + Connect
//   QV_ASSIGN_OR_RETURN(auto call, grpc_client::AuthContext(session));      // token, client id, capabilities
//   auto stub = core::ObjectService::NewStub(conn.channel());
//   auto reply = srvc::pb::Unary(ctx, *stub, &core::ObjectService::Stub::Update, request, call);
//   // ~Connection releases the reference on every way out.
//
// A channel lives exactly while some call or stream of its address holds it;
// the next Dial after the last release makes a new one, which passes the
// version gate again unless the version cache still vouches for the address.
//
// Channels verify the server's certificate and host name against the roots of
// mirr/web_client/trust.h (the system's, or the test root). Every channel carries
// keepalive pings (60 s idle, 20 s for the answer, none without open calls),
// no practical message-size limit, and the retry configuration below: the
// gRPC layer itself repeats a call of the backend's services up to 4 attempts
// when it fails with UNAVAILABLE (0.1 s back-off, doubled per attempt, at most
// 2 s). Callers above see only the final outcome.
//
// Lock order: the pool's mutex, then the version cache's lock. AuthContext
// takes only the session registry's lock.

#include "mirr/session/session.h"
#include "srvc/base/clock.h"
#include "srvc/base/error.h"
#include "srvc/pb/call.h"

#include <grpcpp/channel.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace mirr::grpc_client {

using Channel = std::shared_ptr<grpc::Channel>;

struct BackendTarget {
  std::string address;  // "host:port", or the whole GrpcAPI text when it has no scheme
  bool with_tls = false;

  friend bool operator==(const BackendTarget&, const BackendTarget&) = default;
};

// The backend address of a session, from GrpcAPI:
//  - no "://" in it: the text unchanged, without TLS;
//  - TLS exactly when the scheme is "https", in any letter case;
//  - the host part ends at the first "/" after "://"; when it holds no ":"
//    the default port is added (443 with TLS, 80 without). A bracketed IPv6
//    literal always holds a ":" and so gets none.
BackendTarget BackendAddress(const session::Session& session);

// The service configuration of every new channel (gRPC's JSON form), with the
// retry policy of the ten backend services; the change stream's Listen is
// never tried again by gRPC itself (its reconnect task does that).
const std::string& RetryServiceConfig();

// The full gRPC name of the version method, as servers and call logs name it.
inline constexpr const char* kGetVersionMethod = "/core.HealthService/GetVersion";
// How long a successful version check of an address is trusted.
inline constexpr std::chrono::seconds kVersionCacheLifetime{600};
// The deadline of the version check's own call.
inline constexpr std::chrono::seconds kVersionCheckTimeout{15};

// The one backend address whose version check last succeeded, and when.
// A single address, not one per address: checks of two backends in turn ask
// each time.
class APIVersionCache {
 public:
  explicit APIVersionCache(srvc::base::Clock* clock = &srvc::base::SystemClock()) : clock_(clock) {}

  // True when `address` is the remembered one and its check is younger than
  // kVersionCacheLifetime.
  bool Fresh(const std::string& address) const;
  void Remember(const std::string& address);
  // Forgets the address and moves to `clock` (tests).
  void Reset(srvc::base::Clock* clock);

 private:
  mutable std::shared_mutex mu_;
  srvc::base::Clock* clock_;
  std::string address_;
  srvc::base::Clock::time_point cached_at_{};
};

// Shared channels by backend address, with reference counts. An entry exists
// exactly while its count is above 0. One mutex serialises every Open and
// Close and is held across creating a channel and its version check (up to
// kVersionCheckTimeout), so a slow backend delays the others' new
// connections meanwhile, and two concurrent first Opens of one address make
// one channel and one version check.
class ConnectionPool {
 public:
  explicit ConnectionPool(APIVersionCache* versions) : versions_(versions) {}

  // The address's channel with its count raised, or a new channel that has
  // passed the version gate (count 1). A channel that fails the gate is
  // dropped and nothing is pooled: the GetVersion call's error unchanged, or
  // UNKNOWN "err_client_api_outdated" for an API version above 6.
  srvc::base::Result<Channel> Open(const std::string& address, bool with_tls);

  // Lowers the address's count and drops the channel at 0. An address
  // without entry: "tried to close non-existing connection".
  srvc::base::Status Close(const std::string& address);

  // Current holders of the address's channel; 0 when there is no entry.
  int64_t RefCount(const std::string& address) const;
  // Drops every entry (tests).
  void Clear();

 private:
  struct Entry {
    Channel channel;
    int64_t ref_count = 0;
  };
  srvc::base::Status CheckAPIVersion(const Channel& channel, const std::string& address);

  mutable std::mutex mu_;
  APIVersionCache* versions_;
  std::map<std::string, Entry> entries_;
};

// The process-wide pool and version cache.
ConnectionPool& Pool();
APIVersionCache& VersionCache();

// Open and Close on the process-wide pool. Pair every successful Connect with
// one Disconnect of the same address (Connection does).
srvc::base::Result<Channel> Connect(const std::string& address, bool with_tls);
srvc::base::Status Disconnect(const std::string& address);

// One reference to a pooled channel, released when the lease ends.
class Connection {
 public:
  // Connect to the session's backend address.
  static srvc::base::Result<Connection> Dial(const session::Session& session);
  // Connect to an explicit target.
  static srvc::base::Result<Connection> Dial(const BackendTarget& target);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  const Channel& channel() const { return channel_; }
  const BackendTarget& target() const { return target_; }

 private:
  Connection(BackendTarget target, Channel channel) : target_(std::move(target)), channel_(std::move(channel)) {}
  void Release();

  BackendTarget target_;
  Channel channel_;
};

inline constexpr const char* kClientCapabilities = "document-search-stream";

// The outgoing metadata of a backend call, exactly three pairs (and nothing
// else the caller had):
//   "authorization"          the session's token as stored, no "Bearer"
//   "qv-client-id"           session::ClientID()
//   "qv-client-capabilities" "document-search-stream"
// No token: UNKNOWN "err_token_not_set" (the info file is marked not
// authenticated). A token that is not printable ASCII is refused.
srvc::base::Result<srvc::pb::CallOptions> AuthContext(const session::Session& session);

// Test only: empties the process-wide pool, version cache and failure memory
// (fallback.h) and puts the cache and the memory on `clock`.
void ResetForTesting(srvc::base::Clock* clock = &srvc::base::SystemClock());

}  // namespace mirr::grpc_client
