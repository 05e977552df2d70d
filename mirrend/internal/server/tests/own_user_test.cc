// The owner of a connection's other end, as the kernel reports it over
// netlink and in /proc/net, for connections of this user and (as root) of a
// second user id run in a child process; and the loopback rules.

#include "mirr/server/own_user.h"
#include "srvc/base/testing/privileged.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace mirr::server {
namespace {

constexpr uid_t kOtherUid = 4243;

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

// A listener on `ip`, port chosen by the system.
struct Listener {
  explicit Listener(const std::string& ip) {
    address = Address(ip, 0);
    fd = srvc::base::UniqueFd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int off = 0;
    if (address.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), Length(address)), 0) << ip;
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len);
  }
  uint16_t port() const {
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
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

TEST(LoopbackTest, AddressesAndListenHosts) {
  const std::pair<std::string, bool> addresses[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},          {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"0.0.0.0", false},   {"::ffff:10.0.0.1", false}, {"fe80::1", false},
      {"::", false},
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
}  // namespace mirr::server
