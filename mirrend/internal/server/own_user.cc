/*
 * Accepts TCP connections itself and hands them to gRPC as open descriptors, so that the user
 * behind a connection is known before a call on it is read. Listen binds the socket, Attach adds
 * an acceptor to the main server's builder, and Start builds a second server, which answers with a
 * refusal, and starts the accept thread. Dispatch picks one of the two servers by the owner of the
 * peer's socket. The accept thread works on the list of refused connections without a lock; mu_
 * guards stopped_ and the hand-over to gRPC.
 */
#include "mirr/server/own_user.h"

#include "mirr/logging/logging.h"
#include "mirr/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace mirr::server {
namespace {

using sockowner::AddressText;
using sockowner::IsLoopbackAddress;
using sockowner::PeerSocketOwner;

class RefusingReactor : public grpc::ServerGenericBidiReactor {
 public:
  // The status goes out from the constructor, before a message is read, so the answer does not
  // depend on what the client sends.
  RefusingReactor() {
    Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "this daemon serves only processes of its own user on this machine"));
  }
  // gRPC calls this last, when it no longer uses the reactor, so the object allocated in
  // CreateReactor can free itself here.
  void OnDone() override { delete this; }
};

}  // namespace

// A generic service takes calls by any method name, so a refused client reads PERMISSION_DENIED
// with the reason instead of UNIMPLEMENTED.
struct OwnUserListener::RefusingService : grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new RefusingReactor;
  }
};

// The host must be an IPv4 or IPv6 literal, or empty for all interfaces; a name such as localhost
// ends in an error. With port 0 the kernel chooses, which is why the port is read back from the
// bound socket.
srvc::base::Result<std::unique_ptr<OwnUserListener>> OwnUserListener::Listen(const std::string& host, uint16_t port) {
  // "bind: address already in use"
  auto fail = [](const char* op, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return srvc::base::Error(std::string(op) + ": " + reason);
  };
  sockaddr_storage sa{};
  socklen_t len = 0;
  in_addr v4{};
  if (!host.empty() && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_addr = v4;
    in.sin_port = htons(port);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (host.empty()) {
      in6.sin6_addr = in6addr_any;
    } else if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) {
      return srvc::base::Error("not a literal IP address");
    }
    len = sizeof in6;
  }
  srvc::base::UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  const int on = 1, off = 0;
  // A restart on a fixed port must not wait for the old connections' TIME_WAIT;
  // without SO_REUSEPORT a second listener on the port is still refused.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Every interface means IPv4 as well.
  if (host.empty()) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail("getsockname", errno);
  const uint16_t actual = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return std::unique_ptr<OwnUserListener>(new OwnUserListener(std::move(fd), actual));
}

OwnUserListener::OwnUserListener(srvc::base::UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}

OwnUserListener::~OwnUserListener() { Stop(); }

// Has to run before the main server is built, since served_ comes from its builder. Who may
// connect is decided in Dispatch, not by these credentials.
void OwnUserListener::Attach(grpc::ServerBuilder& builder) {
  served_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
}

srvc::base::Status OwnUserListener::Start() {
  uid_ = ::geteuid();
  refusing_service_ = std::make_unique<RefusingService>();
  grpc::ServerBuilder builder;
  refusing_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(refusing_service_.get());
  // A refused client gets its answers, then the connection goes (the accept
  // loop ends it after kRefusedLifetime in any case).
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 1000);
  builder.SetMaxReceiveMessageSize(4096);
  refusing_server_ = builder.BuildAndStart();
  if (!refusing_server_) return srvc::base::Error("cannot start the server that refuses other users");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return srvc::base::PathError("pipe", "", errno);
  wake_read_.Reset(pipe_fds[0]);
  wake_write_.Reset(pipe_fds[1]);
  // Started last: the loop uses uid_, refusing_ and the pipe without a lock, so they must be set
  // before it runs.
  thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void OwnUserListener::Stop() {
  {
    // The first call does the work; a later one, such as the destructor's, returns here. Taking
    // the lock also waits for a hand-over under way in Dispatch, after which no further connection
    // is passed on.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Wakes the accept loop's wait.
  if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
  // A thread cannot join itself. The join precedes closing fd_ and emptying the refused list
  // because the loop uses both without holding mu_.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  fd_.Reset();
  EndRefused(true);
  if (refusing_server_) refusing_server_->Shutdown(std::chrono::system_clock::now());
}

void OwnUserListener::AcceptLoop() {
  for (;;) {
    // Refused connections are ended on time even while nobody connects.
    int timeout = -1;
    if (!refused_open_.empty()) {
      const auto left = refused_open_.front().until - std::chrono::steady_clock::now();
      // The front entry is the oldest and ends first. The cast drops fractions of a millisecond,
      // so one is added: with 2.4 ms left the wait is 3 ms, and poll does not wake just short of
      // the deadline. A deadline well past gives 0.
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    // Comes before the check of ready, so that a mere timeout ends overdue connections too.
    EndRefused(false);
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    srvc::base::UniqueFd conn(
        ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors and the like: pause so a lasting failure does not
      // spin, then go on accepting.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Dispatch(std::move(conn), peer);
  }
}

void OwnUserListener::EndRefused(bool all) {
  const auto now = std::chrono::steady_clock::now();
  while (!refused_open_.empty() && (all || refused_open_.front().until <= now)) {
    // The peer sees the end; the refusing server then closes its descriptor.
    ::shutdown(refused_open_.front().fd.get(), SHUT_RDWR);
    refused_open_.pop_front();
  }
  // Closures are summed up into at most one warning a second: 300 since the last report become one
  // line with the count 300.
  if (closed_at_once_ > 0 && now - closed_reported_ >= std::chrono::seconds(1)) {
    logging::Warn("closed connections of other users at once: too many were open",
                  {{"connections", static_cast<int64_t>(closed_at_once_)}});
    closed_at_once_ = 0;
    closed_reported_ = now;
  }
}

void OwnUserListener::Dispatch(srvc::base::UniqueFd conn, const sockaddr_storage& peer) {
  const int on = 1;
  (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::optional<uid_t> owner;
  const bool loopback = IsLoopbackAddress(peer);
  if (loopback && ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    owner = PeerSocketOwner(local, peer);
  }
  // An unknown owner counts as foreign, since a failed lookup leaves owner empty. With uid_ 1000,
  // a peer owned by user 0 is refused as well.
  const bool allowed = loopback && owner && *owner == uid_;
  if (!allowed) {
    // A flood of connections must not use up the daemon's descriptors (nor
    // its log): beyond kMaxRefusedOpen the connection just ends, counted.
    if (refused_open_.size() >= kMaxRefusedOpen) {
      ++closed_at_once_;
      return;
    }
    std::vector<logging::Field> fields{{"peer", AddressText(peer)}};
    if (owner) fields.push_back({"uid", static_cast<int64_t>(*owner)});
    logging::Log(logging::Level::kWarn,
                 !loopback ? "refused connection from a non-loopback address"
                 : owner   ? "refused connection of another user"
                           : "refused connection whose owner is unknown",
                 std::move(fields));
    // A second descriptor of the connection, to end it on time whatever the
    // refusing server does with its own.
    srvc::base::UniqueFd held(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
    // Without the second descriptor the connection could not be ended on time, so it is dropped
    // here, closed by conn's destructor.
    if (!held) return;
    refused_open_.push_back({std::move(held), std::chrono::steady_clock::now() + kRefusedLifetime});
  }
  std::lock_guard lock(mu_);
  if (stopped_) return;
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = fd_.get();
  // gRPC owns the descriptor from here on; conn has to give it up or it would be closed twice.
  p.fd = conn.Release();
  (allowed ? served_ : refusing_)->HandleNewConnection(&p);
}

}  // namespace mirr::server
