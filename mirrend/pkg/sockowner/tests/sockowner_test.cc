// The owner of a connection's other end, as the kernel reports it over
// netlink and in /proc/net, for connections of this user and (as root) of a
// second user id run in a child process; the check a client makes of the
// listener it connects to; and the loopback rules.

#include "mirr/sockowner/sockowner.h"

#include "srvc/base/file.h"
#include "srvc/base/testing/privileged.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mirr::sockowner {
namespace {

constexpr uid_t kOtherUid = 4243;
constexpr auto kLimit = std::chrono::seconds(5);

sockaddr_storage Address(const std::string& ip, uint16_t port) {
  sockaddr_storage sa{};
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in&>(sa).sin_addr) == 1) {
    reinterpret_cast<sockaddr_in&>(sa).sin_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(port);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr), 1) << ip;
  }
  return sa;
}

socklen_t Length(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint16_t PortOf(const sockaddr_storage& sa) {
  return ntohs(sa.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(sa).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
}

// A listening socket on `ip`, port chosen by the system; -1 on failure. Only
// system calls: a forked child of another user makes one too.
int ListenOn(const std::string& ip, sockaddr_storage& address) {
  address = Address(ip, 0);
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), Length(address)) != 0 || ::listen(fd, 8) != 0) {
    return -1;
  }
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return fd;
}

// A listener on `ip`, port chosen by the system.
struct Listener {
  explicit Listener(const std::string& ip) : fd(ListenOn(ip, address)) { EXPECT_TRUE(fd) << ip; }
  uint16_t port() const { return PortOf(address); }
  // Accepts one connection: its local and peer addresses.
  std::pair<sockaddr_storage, sockaddr_storage> Accept(srvc::base::UniqueFd& conn) {
    sockaddr_storage peer{}, local{};
    socklen_t len = sizeof peer;
    conn = srvc::base::UniqueFd(::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    len = sizeof local;
    ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &len);
    return {local, peer};
  }
  sockaddr_storage address{};
  srvc::base::UniqueFd fd;
};

srvc::base::UniqueFd Connect(const std::string& ip, uint16_t port) {
  sockaddr_storage to = Address(ip, port);
  srvc::base::UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), Length(to)), 0) << ip;
  return fd;
}

TEST(PeerSocketOwnerTest, ConnectionsOfThisUserOverEveryLoopbackForm) {
  struct Case {
    std::string listen, connect;
  };
  // IPv4; IPv6; an IPv4 client on a dual-stack listener (mapped addresses on
  // the accepting side); an IPv6 client to a mapped IPv4 address.
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::", "127.0.0.1"}, {"::", "::ffff:127.0.0.1"}};
  for (const auto& c : cases) {
    Listener listener(c.listen);
    srvc::base::UniqueFd client = Connect(c.connect, listener.port());
    srvc::base::UniqueFd conn;
    auto [local, peer] = listener.Accept(conn);
    ASSERT_TRUE(conn) << c.connect;
    EXPECT_TRUE(IsLoopbackAddress(peer)) << AddressText(peer);
    for (OwnerSource source : {OwnerSource::kSockDiag, OwnerSource::kProcNet}) {
      auto owner = PeerSocketOwner(local, peer, source);
      ASSERT_TRUE(owner) << c.listen << " <- " << c.connect << " source " << static_cast<int>(source);
      EXPECT_EQ(*owner, ::geteuid());
    }
    // Seen from the client: the listening end is this user's too.
    EXPECT_EQ(ListeningOwner(client.get()), ::geteuid()) << c.listen << " <- " << c.connect;

    // Once the client has gone, its socket is no connection: no owner, even
    // if a listening socket had the peer's port.
    client.Reset();
    char byte;
    EXPECT_EQ(::recv(conn.get(), &byte, 1, 0), 0);
    for (OwnerSource source : {OwnerSource::kSockDiag, OwnerSource::kProcNet}) {
      EXPECT_FALSE(PeerSocketOwner(local, peer, source)) << c.connect << " source " << static_cast<int>(source);
    }
  }
}

// Where the kernel has no TCP diagnostics (module not loaded, some
// containers), netlink answers every lookup "no such file": the owner is
// then read from /proc, as for any other failed lookup, and the user's own
// connections are still known as the user's.
TEST(PeerSocketOwnerTest, ANetlinkAnswerOfNoSuchFileIsCheckedInProc) {
  struct Reset {
    ~Reset() { SetSockDiagErrorForTesting(std::nullopt); }
  } reset;
  for (int error : {ENOENT, EINVAL}) {
    Listener listener("127.0.0.1");
    srvc::base::UniqueFd client = Connect("127.0.0.1", listener.port());
    srvc::base::UniqueFd conn;
    auto [local, peer] = listener.Accept(conn);
    SetSockDiagErrorForTesting(error);
    EXPECT_FALSE(PeerSocketOwner(local, peer, OwnerSource::kSockDiag)) << error;
    EXPECT_EQ(PeerSocketOwner(local, peer), ::geteuid()) << error;
    EXPECT_EQ(ListeningOwner(client.get()), ::geteuid()) << error;
    SetSockDiagErrorForTesting(std::nullopt);
  }
}

TEST(PeerSocketOwnerTest, AConnectionOfAnotherUserShowsThatUsersId) {
  if (::geteuid() != 0) QV_SKIP_PRIVILEGED("needs root to connect as a second user id");
  Listener listener("127.0.0.1");
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const uint16_t port = listener.port();
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls here: the parent's threads are not in the child.
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(2);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  srvc::base::UniqueFd conn;
  auto [local, peer] = listener.Accept(conn);
  for (OwnerSource source : {OwnerSource::kSockDiag, OwnerSource::kProcNet}) {
    auto owner = PeerSocketOwner(local, peer, source);
    ASSERT_TRUE(owner) << static_cast<int>(source);
    EXPECT_EQ(*owner, kOtherUid);
  }
  (void)!::write(done[1], &byte, 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// The listener a connection reaches, as older kernels make a client ask for
// a connection nobody accepted yet: exact addresses, every address of both
// families, mapped IPv4, and a port nobody listens on.
TEST(ListenerOwnerTest, TheListenerAConnectionWouldReach) {
  struct Case {
    std::string listen, to;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},
                        {"::", "127.0.0.1"},        {"::", "::1"},
                        {"0.0.0.0", "127.0.0.1"},   {"::", "::ffff:127.0.0.1"}};
  for (const auto& c : cases) {
    Listener listener(c.listen);
    EXPECT_EQ(ListenerOwner(Address(c.to, listener.port())), ::geteuid()) << c.listen << " <- " << c.to;
  }
  sockaddr_storage unused{};
  int fd = ListenOn("127.0.0.1", unused);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(ListenerOwner(Address("127.0.0.1", PortOf(unused))));
  if (::geteuid() != 0) return;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(1);
    sockaddr_storage at{};
    int l = ListenOn("127.0.0.1", at);
    uint16_t port = PortOf(at);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    _exit(l < 0);
  }
  ASSERT_GT(pid, 0);
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  EXPECT_EQ(ListenerOwner(Address("127.0.0.1", port)), kOtherUid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (int fd : ready) ::close(fd);
}

TEST(ConnectToOwnListenerTest, AListenerOfThisUserIsKeptWhetherItAcceptedYetOrNot) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    Listener listener(ip);
    const std::string address = AddressText(listener.address);
    // Nothing accepted yet: the connection waits in the listener's queue.
    auto connected = ConnectToOwnListener(address, kLimit);
    ASSERT_TRUE(connected.ok()) << connected.error;
    srvc::base::UniqueFd client(connected.fd);
    EXPECT_NE(::fcntl(client.get(), F_GETFD) & FD_CLOEXEC, 0);
    srvc::base::UniqueFd conn;
    listener.Accept(conn);
    ASSERT_TRUE(conn);
    EXPECT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    EXPECT_EQ(::recv(conn.get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
  }
}

TEST(ConnectToOwnListenerTest, AddressesThatNameNoListener) {
  sockaddr_storage unused{};
  int fd = ListenOn("127.0.0.1", unused);
  ASSERT_GE(fd, 0);
  ::close(fd);  // a port nobody listens on now
  auto refused = ConnectToOwnListener("127.0.0.1:" + std::to_string(PortOf(unused)), kLimit);
  EXPECT_EQ(refused.failure, OwnConnection::Failure::kUnreachable);
  EXPECT_EQ(refused.fd, -1);
  EXPECT_NE(refused.error.find("cannot connect to the daemon at 127.0.0.1:"), std::string::npos) << refused.error;

  for (const std::string& bad :
       std::vector<std::string>{"", "localhost", "127.0.0.1", "127.0.0.1:", ":5000", "127.0.0.1:0", "127.0.0.1:65536",
                                "127.0.0.1:+80", "::1:5000", "[::1]", "[::1]5000", std::string("127.0.0.1\0x:5", 13)}) {
    auto r = ConnectToOwnListener(bad, kLimit);
    EXPECT_EQ(r.failure, OwnConnection::Failure::kAddress) << bad;
    EXPECT_EQ(r.fd, -1) << bad;
  }
}

// Another user listens where our client expects its daemon (a port the
// daemon freed, an address the user configured): the client connects, finds
// the listener is not its user's and closes the connection without writing a
// byte. The other user's side sees a connection end with nothing in it,
// whether it accepted before the check or after.
TEST(ConnectToOwnListenerTest, AnotherUsersListenerIsRefusedAndReceivesNothing) {
  if (::geteuid() != 0) QV_SKIP_PRIVILEGED("needs root to listen as a second user id");
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    for (bool accept_first : {true, false}) {
      int ports[2], go[2], got[2];
      ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(got, O_CLOEXEC), 0);
      pid_t pid = fork();
      if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(1);
        sockaddr_storage at{};
        int fd = ListenOn(ip, at);
        if (fd < 0) _exit(2);
        uint16_t port = PortOf(at);
        (void)!::write(ports[1], &port, sizeof port);
        int conn = -1;
        if (accept_first) conn = ::accept(fd, nullptr, nullptr);
        char byte;
        (void)!::read(go[0], &byte, 1);
        if (!accept_first) conn = ::accept(fd, nullptr, nullptr);
        // Everything the client sent, up to its end.
        int32_t received = 0;
        char buf[256];
        for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) received += static_cast<int32_t>(n);
        (void)!::write(got[1], &received, sizeof received);
        _exit(0);
      }
      ASSERT_GT(pid, 0);
      uint16_t port = 0;
      ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
      const std::string address = AddressText(Address(ip, port));
      if (accept_first) {
        auto r = ConnectToOwnListener(address, kLimit);
        EXPECT_EQ(r.failure, OwnConnection::Failure::kForeign) << r.error;
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(r.error, "the listener at " + address + " belongs to user id " + std::to_string(kOtherUid) +
                               ", not to this user (id 0): nothing was sent to it");
        (void)!::write(go[1], "g", 1);
      } else {
        auto r = ConnectToOwnListener(address, kLimit);
        (void)!::write(go[1], "g", 1);
        EXPECT_EQ(r.failure, OwnConnection::Failure::kForeign) << r.error;
        EXPECT_NE(r.error.find("belongs to user id " + std::to_string(kOtherUid)), std::string::npos) << r.error;
      }
      int32_t received = -1;
      EXPECT_EQ(::read(got[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
      EXPECT_EQ(received, 0) << ip << (accept_first ? " accepted first" : " accepted after");
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      for (int fd : {ports[0], ports[1], go[0], go[1], got[0], got[1]}) ::close(fd);
    }
  }
}

TEST(LoopbackTest, AddressesAndListenHosts) {
  const std::pair<std::string, bool> addresses[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},  {"0.0.0.0", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},   {"::", false},
  };
  for (const auto& [ip, loopback] : addresses) {
    EXPECT_EQ(IsLoopbackAddress(Address(ip, 1)), loopback) << ip;
    EXPECT_EQ(IsLoopbackHost(ip), loopback) << ip;
  }
  // Every interface is not loopback, nor is a name.
  EXPECT_FALSE(IsLoopbackHost(""));
  EXPECT_FALSE(IsLoopbackHost("localhost"));
  EXPECT_EQ(AddressText(Address("::1", 5000)), "[::1]:5000");
  EXPECT_EQ(AddressText(Address("127.0.0.1", 5000)), "127.0.0.1:5000");
}

}  // namespace
}  // namespace mirr::sockowner
