#pragma once
// Who may talk to the daemon: only processes of the daemon's own user, over
// loopback.
//
// The local API carries tokens, reads files named by the caller and stops the
// daemon, so a connection is checked once, when it is accepted, before the
// gRPC runtime sees a byte of it: its peer address must be a loopback address,
// and the kernel must know the peer's end of the connection as a socket of
// this process's effective user id (the owner of a TCP socket is recorded when
// the socket is made and cannot be changed by its holder). Accepted
// connections go to the gRPC server as if it had accepted them itself (same
// peer text, same transport). Every other connection goes to a second server
// that answers each call on it PERMISSION_DENIED for a short while; the
// refusal is logged once, when the connection is accepted. A flood of
// refused connections holds a bounded number of the daemon's descriptors.
//
// Checking at accept time, rather than per call, costs the calls nothing and
// binds the answer to the connection itself: a cache of per-call answers keyed
// by peer address would have to learn when a connection ends, or a port freed
// by the user's client could be taken by another user's socket and inherit
// its answer.

#include "srvc/base/error.h"
#include "srvc/base/file.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace mirr::server {

// A TCP listener feeding a gRPC server only the connections of its own user.
//
//   auto listener = OwnUserListener::Listen(host, port);  // binds and listens
//   listener->Attach(builder);                            // before BuildAndStart
//   server = builder.BuildAndStart();
//   listener->Start();                                    // accepts from here on
//   ...
//   listener->Stop();                                     // before server->Shutdown
class OwnUserListener {
 public:
  // A refused connection gets PERMISSION_DENIED answers for this long, then
  // it is ended; beyond kMaxRefusedOpen at a time, a refused connection is
  // closed at once without an answer (and counted in the log once a second).
  static constexpr std::chrono::seconds kRefusedLifetime{2};
  static constexpr size_t kMaxRefusedOpen = 64;

  // Listens on `host` (a literal IP; empty means every interface, both IPv4
  // and IPv6) and `port` (0: chosen by the system). The error gives the step
  // and the reason ("bind: Address already in use").
  static srvc::base::Result<std::unique_ptr<OwnUserListener>> Listen(const std::string& host, uint16_t port);
  ~OwnUserListener();
  OwnUserListener(const OwnUserListener&) = delete;
  OwnUserListener& operator=(const OwnUserListener&) = delete;

  // The port listened on.
  uint16_t port() const { return port_; }

  // Makes `builder`'s server take the accepted connections. Once, before the
  // server is built.
  void Attach(grpc::ServerBuilder& builder);

  // Builds the refusing server and starts accepting on a thread of its own.
  // Call after the attached server started.
  srvc::base::Status Start();

  // Stops accepting and closes the listener; the refusing server ends its
  // connections. Connections already handed over stay with the attached
  // server. Safe to call more than once.
  void Stop();

 private:
  OwnUserListener(srvc::base::UniqueFd fd, uint16_t port);
  void AcceptLoop();
  void Dispatch(srvc::base::UniqueFd conn, const sockaddr_storage& peer);
  // Ends the refused connections whose time is up (all of them with `all`).
  void EndRefused(bool all);

  srvc::base::UniqueFd fd_;
  uint16_t port_;
  uid_t uid_ = 0;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> served_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> refusing_;
  std::unique_ptr<grpc::Server> refusing_server_;
  struct RefusingService;
  std::unique_ptr<RefusingService> refusing_service_;
  std::mutex mu_;  // guards stopped_ against the hand-over of a connection
  bool stopped_ = false;
  srvc::base::UniqueFd wake_read_, wake_write_;  // Stop wakes the accept loop through it
  std::thread thread_;

  // Refused connections still open, oldest first; only the accept loop (and
  // Stop, after it ended) touches them.
  struct Refused {
    srvc::base::UniqueFd fd;  // a second descriptor of the connection
    std::chrono::steady_clock::time_point until;
  };
  std::deque<Refused> refused_open_;
  uint64_t closed_at_once_ = 0;
  std::chrono::steady_clock::time_point closed_reported_{};
};

}  // namespace mirr::server
