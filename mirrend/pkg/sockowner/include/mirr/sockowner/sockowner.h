#pragma once
// Who owns the other end of a local TCP connection, as the kernel records it.
//
// The daemon serves only connections whose client socket belongs to its own
// user, and our clients (the command line, the sync library, its message
// relay) talk only to a listener of their own user: a port freed by a daemon
// that ended can be bound by anyone. Both sides ask the kernel, never the
// peer: the owner of a TCP socket is recorded when the socket is made and its
// holder cannot change it. A connection accepted by a listener carries the
// listener's owner.
//
// The lookups ask the kernel's socket diagnostics over netlink, and read
// /proc/net/tcp and tcp6 where netlink cannot answer (no diagnostics module,
// as in some containers, or a filter in the way).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mirr::sockowner {

// Where the owner of a socket is looked up: the kernel's socket diagnostics
// over netlink, or the uid column of /proc/net/tcp and tcp6.
enum class OwnerSource { kSockDiag, kProcNet };

// The user id owning the socket of this machine whose local end is `peer` and
// whose remote end is `local` (the other end of a connection seen from
// `local`), when that socket is in the established state. Nothing when no
// such socket exists: the peer is on another host, or has already closed.
std::optional<uid_t> PeerSocketOwner(const sockaddr_storage& local, const sockaddr_storage& peer, OwnerSource source);
// The same, asked over netlink, or through /proc where netlink gives no
// answer. The kernel answers "no such file" both for a socket it does not
// have and when it has no TCP diagnostics at all, so that answer is checked
// in /proc too.
std::optional<uid_t> PeerSocketOwner(const sockaddr_storage& local, const sockaddr_storage& peer);

// Tests only: the netlink lookup answers as if the kernel had sent the error
// `error` (an errno value) instead of asking it; nothing asks the kernel again.
void SetSockDiagErrorForTesting(std::optional<int> error);

// The user id owning the listening end of the connected TCP socket `fd`: the
// owner of the socket that the listener accepted (or holds, not yet accepted)
// for this connection. Older kernels show a connection nobody has accepted
// yet as root's; such an answer (and one for a handshake still completing)
// is checked against the owner of the listener that the connection reached. Nothing when the kernel knows no
// such socket (the server is on another host, or closed the connection).
std::optional<uid_t> ListeningOwner(int fd);

// The user id owning the listening socket that a connection to `to` reaches
// (read from /proc/net/tcp and tcp6): one bound to exactly that address wins
// over one bound to every address, as the kernel chooses. Nothing when none
// listens there, or when the listeners that could take it belong to
// different users.
std::optional<uid_t> ListenerOwner(const sockaddr_storage& to);

// 127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6.
bool IsLoopbackAddress(const sockaddr_storage& address);
// Whether a listen host (literal IP, or empty for every interface) is a
// loopback address; connections to other addresses come from other hosts
// too, and those are refused.
bool IsLoopbackHost(const std::string& host);

// "127.0.0.1:5000", "[::1]:5000".
std::string AddressText(const sockaddr_storage& address);

// A connection to a listener of this process's user, or why there is none.
struct OwnConnection {
  enum class Failure {
    kNone,
    kAddress,      // not a "host:port" address, or a host that has no address
    kUnreachable,  // nothing listens there (or it did not answer in time)
    kForeign,      // a listener of another user, or of an owner the kernel does not know
  };
  int fd = -1;  // connected, non-blocking and close-on-exec; the caller owns it
  Failure failure = Failure::kNone;
  std::string error;  // names the address and, for kForeign, the owner found

  bool ok() const { return failure == Failure::kNone; }
};

// Connects to `address` ("host:port", "[v6]:port"; a host name is looked up
// and each of its addresses tried in the order the resolver gives them) and
// keeps the first connection whose listening end belongs to this process's
// effective user id. A connection to another user's listener is closed
// before a byte is sent. Each connect waits at most `limit`.
OwnConnection ConnectToOwnListener(const std::string& address, std::chrono::milliseconds limit);

}  // namespace mirr::sockowner
