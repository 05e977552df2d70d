// The real `mirrend` binary in temporary roots: the command line, the lock,
// the served API and auto-shutdown.

#include "daemon_harness.h"

#include "mirrend/digest.grpc.pb.h"
#include "mirrend/filesystem.grpc.pb.h"
#include "mirrend/groups.grpc.pb.h"
#include "mirrend/ipc.grpc.pb.h"
#include "mirrend/objects.grpc.pb.h"
#include "mirrend/system.grpc.pb.h"

#include <arpa/inet.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace mirr::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kOkLine(R"(status=ok;address=127\.0\.0\.1:(\d+);version=1\.6\.40;pid=(\d+);digest=([0-9a-f]{32})\n)");

struct OkLine {
  std::string address;
  std::string pid;
  std::string digest;
};

std::optional<OkLine> ParseOk(const std::string& out) {
  std::smatch m;
  if (!std::regex_match(out, m, kOkLine)) return std::nullopt;
  return OkLine{"127.0.0.1:" + m[1].str(), m[2].str(), m[3].str()};
}

// Gives the lower-case hex form that the digest field uses, so the two can be compared as strings.
// MD5 yields 16 bytes, hence 32 characters.
std::string FileMd5(const std::string& path) {
  std::string data = ReadFile(path);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first, which also keeps leading zeros: 0x0a gives "0" and
    // then "a".
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  grpc::ChannelArguments args;
  // Keeps gRPC from sending these calls through a proxy named in the environment of the machine
  // that runs the tests. The channel connects lazily, so an address nobody serves shows up only at
  // the first call.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// A daemon started with `start` for the test's root, stopped at the end.
class DaemonTest : public ::testing::Test {
 protected:
  // Can be called repeatedly in one test: with the same build serving, it reports the daemon
  // already there. Failures are recorded with EXPECT, since ASSERT needs a void function, so the
  // caller goes on after a failed start.
  OkLine StartDaemon() {
    auto r = RunCommand(root_, {"start", "-d", root_.path()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto line = ParseOk(r.out);
    EXPECT_TRUE(line) << r.out;
    // An output that did not parse gives empty strings instead of an access to an empty optional.
    // The comparisons in the calling test then fail too.
    return line.value_or(OkLine{});
  }
  TempRoot root_;
};

TEST_F(DaemonTest, StartTwiceKeepsOneDaemon) {
  OkLine first = StartDaemon();
  // The daemon's digest is the MD5 of its own program file. This is what lets start tell one build
  // from another, see StartReplacesDaemonOfAnotherBuild.
  EXPECT_EQ(first.digest, FileMd5(Binary()));
  OkLine second = StartDaemon();
  EXPECT_EQ(second.pid, first.pid);
  EXPECT_EQ(second.address, first.address);
  // Fatal on failure, because daemons[0] below needs at least one entry.
  ASSERT_TRUE(root_.WaitDaemons(1));
  auto daemons = root_.Daemons();
  EXPECT_EQ(std::to_string(daemons[0]), first.pid);

  // The info file names the real port; status reports the same daemon.
  std::string info = ReadFile(root_.path() + "/server/info.json");
  // Compared byte for byte: two spaces of indent, the keys in alphabetical order, the pid as a
  // number without quotes and no newline at the end.
  EXPECT_EQ(info, "{\n  \"address\": \"" + first.address +
                      "\",\n  \"api\": \"\",\n  \"authenticated\": false,\n  \"pid\": " + first.pid + "\n}");
  auto status = RunCommand(root_, {"status", "--root", root_.path()});
  EXPECT_EQ(status.code, 0);
  // The line is built from what start printed, so status has to use the same format and report the
  // same port, pid and digest.
  EXPECT_EQ(status.out, "status=ok;address=" + first.address + ";version=1.6.40;pid=" + first.pid +
                            ";digest=" + first.digest + "\n");
}

TEST_F(DaemonTest, StopThenStatusFailsWithExactLines) {
  StartDaemon();
  // The root flag stands before the command here and after it elsewhere; both orders have to work.
  auto stop = RunCommand(root_, {"-d", root_.path(), "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "status=ok\n");
  // Waits for the process to be gone, so that status below meets an absent daemon and not one that
  // is still ending.
  ASSERT_TRUE(root_.WaitNoDaemon());

  auto status = RunCommand(root_, {"status", "-d", root_.path()});
  EXPECT_EQ(status.code, 1);
  // Two lines with different spacing: the first has the cause and no space after its semicolons,
  // the second has one before "msg". Scripts may match either, so the bytes count.
  EXPECT_EQ(status.out,
            "status=error;msg=failed to get server status;error=failed to obtain server address\n"
            "status=error; msg=failed to get server status\n");

  auto again = RunCommand(root_, {"stop", "-d", root_.path()});
  EXPECT_EQ(again.code, 1);
  // Unlike status, stop prints a single line here, and its message is the cause itself.
  EXPECT_EQ(again.out, "status=error; msg=failed to obtain server address\n");
}

// A `start` that finds the daemon serving ends its own `serve` child before
// it answers: a child still loading would otherwise take the lock once the
// daemon stops, and serve on after a stop that answered "status=ok".
TEST_F(DaemonTest, StartWhileServingLeavesNothingToServeAfterStop) {
  OkLine first = StartDaemon();
  for (int i = 0; i < 5; ++i) {
    OkLine again = StartDaemon();
    EXPECT_EQ(again.pid, first.pid);
    auto daemons = root_.Daemons();
    // Counted right after start has returned, without waiting for the number to settle. A leftover
    // serve child would make it 2 and fail the round.
    ASSERT_EQ(daemons.size(), 1u) << "round " << i;
    EXPECT_EQ(std::to_string(daemons[0]), first.pid);
  }
  auto stop = RunCommand(root_, {"stop", "-d", root_.path()});
  EXPECT_EQ(stop.out, "status=ok\n");
  ASSERT_TRUE(root_.WaitNoDaemon());
  auto status = RunCommand(root_, {"status", "-d", root_.path()});
  // Only meaningful after the wait above: were a leftover child to take the freed lock and serve,
  // status would succeed with code 0.
  EXPECT_EQ(status.code, 1) << status.out;
}

TEST_F(DaemonTest, ServeWithLockHeldEndsAtOnceWithoutOutput) {
  std::filesystem::create_directories(root_.path() + "/server");
  // Takes the daemon's place as lock holder. A flock lock belongs to the open file description, so
  // the daemon's own open of the same path conflicts with it. O_CLOEXEC keeps the spawned program
  // from inheriting this descriptor and with it a share in the lock.
  int fd = open((root_.path() + "/server/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = RunCommand(root_, {"serve", "--root", root_.path()});
  // Closing gives the lock up, so it has to come after serve has run.
  close(fd);
  // Losing the lock counts as success and is silent. ServeEndsWhenItCannotOpenItsInfoSocket relies
  // on this to tell a held lock from a free one.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The loser must not have created the socket: the lock comes before anything that belongs to the
  // one serving daemon.
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/server/server.sock"));
}

// Whoever reads the info socket's answer finds the info file naming the same
// daemon: the file is written before the socket answers. The test holds the
// daemon inside that write by making "info.json" a pipe that it reads first
// (to compare), and nothing must answer meanwhile.
TEST_F(DaemonTest, TheInfoSocketAnswersOnlyOnceTheInfoFileNamesTheDaemon) {
  const std::string server = root_.path() + "/server";
  std::filesystem::create_directories(server);
  const std::string info = server + "/info.json";
  ASSERT_EQ(mkfifo(info.c_str(), 0600), 0);
  // Runs serve directly as a child of the test and goes on without waiting for it, since the
  // daemon is about to block on the pipe.
  pid_t daemon = Spawn({"serve", "-d", root_.path()}, root_.path() + "/serve.out", root_.path() + "/serve.err");
  ASSERT_GT(daemon, 0);

  // Once the daemon has the pipe open for reading, it waits in that read.
  int pipe_fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while no process has it open for
  // reading. The first success therefore proves that the daemon has reached its read. Tried every
  // 5 ms for up to 20 s.
  while ((pipe_fd = open(info.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(pipe_fd, 0) << "the daemon never read its info file";

  // The socket listens already (a stale one was cleared), but must not answer.
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = server + "/server.sock";
  // The address was zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof(addr.sun_path) - 1);
  // Connecting works as soon as the socket listens, since the kernel queues the connection before
  // the daemon accepts it. Success here therefore says nothing yet about an answer.
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  pollfd early{sock, POLLIN, 0};
  // A result of 0 means that 500 ms passed with neither data nor a hang-up on the connection. A
  // result of 1 would be an early answer or a closed connection.
  EXPECT_EQ(poll(&early, 1, 500), 0) << "the info socket answered while the info file named another daemon";

  // The old content, then the end of the pipe: the daemon replaces the file.
  const std::string stale = "{\n  \"address\": \"127.0.0.1:1\"\n}";
  // These few bytes fit in the pipe's buffer, so the write is complete and does not fail for lack
  // of room although the descriptor is non-blocking.
  ASSERT_EQ(write(pipe_fd, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
  // The test has the only write end, so closing it gives the daemon the end of file that its read
  // waits for.
  close(pipe_fd);

  std::string answer;
  char buf[256];
  pollfd later{sock, POLLIN, 0};
  // Collects the answer until the daemon closes the connection. Each wait is capped at 20 s, so a
  // daemon that stays silent fails the check below instead of hanging the test.
  while (poll(&later, 1, 20000) == 1) {
    ssize_t n = read(sock, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(sock);
  ASSERT_EQ(answer.rfind("addr=127.0.0.1:", 0), 0u) << answer;
  EXPECT_NE(ReadFile(info).find("\"address\": \"" + answer.substr(5) + "\""), std::string::npos) << ReadFile(info);
  kill(daemon, SIGKILL);
  // The daemon is a direct child here, so it has to be waited for after the kill or it would
  // remain as a zombie.
  WaitExit(daemon);
}

TEST_F(DaemonTest, ParallelStartsLeaveOneDaemon) {
  std::vector<std::future<CommandResult>> runs;
  for (int i = 0; i < 4; ++i) {
    // The policy std::launch::async puts each start on its own thread at once. With the default
    // policy the runs could be deferred until get() and happen one after another, and nothing
    // would race.
    runs.push_back(std::async(std::launch::async, [&] { return RunCommand(root_, {"start", "-d", root_.path()}); }));
  }
  std::set<std::string> pids;
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_EQ(r.code, 0) << r.out;
    auto line = ParseOk(r.out);
    ASSERT_TRUE(line) << r.out;
    pids.insert(line->pid);
  }
  // Each start has to succeed and name the daemon that won, so the four pids collapse into one
  // entry.
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_TRUE(root_.WaitDaemons(1));
}

TEST_F(DaemonTest, StartReplacesDaemonOfAnotherBuild) {
  // Another build: the same program with one byte more, so its digest differs.
  std::string other_dir = root_.path() + "/other";
  std::filesystem::create_directories(other_dir);
  std::string other = other_dir + "/mirrend";
  std::filesystem::copy_file(Binary(), other);
  { std::ofstream(other, std::ios::app | std::ios::binary) << '\n'; }
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);

  // Started through the other build's own `start`.
  std::string out = root_.path() + "/other.out";
  std::vector<std::string> args = {"mirrend", "start", "-d", root_.path()};
  // posix_spawn wants an array of mutable pointers that ends in null. The pointers refer to the
  // strings in args, which must not be changed or moved until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends only standard output to the file; standard error stays that of the test.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, other.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Waiting for this start to end also ensures that its output file is complete before it is read.
  ASSERT_EQ(WaitExit(pid), 0);
  auto old_line = ParseOk(ReadFile(out));
  ASSERT_TRUE(old_line);
  EXPECT_EQ(old_line->digest, FileMd5(other));

  // Same root and no address asked for, so the digest is what differs from the daemon found. The
  // start of the regular build must end that daemon and put its own in its place.
  OkLine now = StartDaemon();
  EXPECT_EQ(now.digest, FileMd5(Binary()));
  EXPECT_NE(now.pid, old_line->pid);
  EXPECT_TRUE(root_.WaitDaemons(1));
}

TEST_F(DaemonTest, StartWithSpecificAddressReplacesDaemonElsewhere) {
  OkLine first = StartDaemon();
  // A port that is free now: the first daemon's own, once it is gone, would
  // do, but any other free port shows the move as well.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string wanted = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Has to be closed before the start, or the daemon could not bind to the port.
  close(probe);

  // The build is the same this time, and it is the explicit address that forces the change.
  // Without one, start keeps the running daemon, as StartTwiceKeepsOneDaemon shows.
  auto r = RunCommand(root_, {"start", "-d", root_.path(), "-a", wanted});
  ASSERT_EQ(r.code, 0) << r.out;
  auto line = ParseOk(r.out);
  ASSERT_TRUE(line) << r.out;
  EXPECT_EQ(line->address, wanted);
  EXPECT_NE(line->pid, first.pid);
  EXPECT_TRUE(root_.WaitDaemons(1));
}

TEST_F(DaemonTest, SecondDaemonCannotListenOnTheSamePort) {
  OkLine first = StartDaemon();
  // A second root has its own lock, so the lock does not stop this serve and the refusal has to
  // come from the port.
  TempRoot other;
  auto r = RunCommand(other, {"serve", "-d", other.path(), "-a", first.address});
  EXPECT_EQ(r.code, 1);
  // A result of 0 from rfind with position 0 means "starts with". The system's reason after the
  // prefix is left open here.
  EXPECT_EQ(r.out.rfind("status=error; msg=listen tcp " + first.address + ": ", 0), 0u) << r.out;
  // The info file must not appear when listening failed, or clients would be sent to a daemon that
  // does not exist.
  EXPECT_FALSE(std::filesystem::exists(other.path() + "/server/info.json"));
}

TEST_F(DaemonTest, StartOnIPv6AndHostNameAddresses) {
  // Requested address, and the host the daemon then publishes: always a
  // literal IP, the one it listens on.
  const std::pair<std::string, std::string> cases[] = {
      {"[::1]:0", "[::1]"}, {"localhost:0", "127.0.0.1"}, {":0", "[::]"}};
  // All rounds use one root, so each start meets the daemon of the round before. The expected host
  // differs every time, and a single daemon may remain, so each round also checks a replacement.
  for (const auto& [requested, host] : cases) {
    auto r = RunCommand(root_, {"start", "-d", root_.path(), "-a", requested});
    ASSERT_EQ(r.code, 0) << requested << ": " << r.out;
    std::smatch m;
    // The greedy first group runs up to the last colon that is followed by the port, so the colons
    // of an IPv6 address stay in the host: "[::1]:4021" gives "[::1]" and "4021".
    ASSERT_TRUE(std::regex_match(
        r.out, m, std::regex("status=ok;address=(.+):(\\d+);version=1\\.6\\.40;pid=\\d+;digest=[0-9a-f]{32}\n")))
        << r.out;
    EXPECT_EQ(m[1].str(), host);
    EXPECT_NE(m[2].str(), "0");
    // The address printed is one a client can reach.
    auto stub = mirrend::SystemService::NewStub(Dial(m[1].str() + ":" + m[2].str()));
    grpc::ClientContext ctx;
    // Lets an address that cannot be reached fail the test instead of blocking it.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    mirrend::GetVersionResponse resp;
    EXPECT_TRUE(stub->GetVersion(&ctx, {}, &resp).ok()) << requested;
    EXPECT_TRUE(root_.WaitDaemons(1));
  }
}

// An address the daemon could not listen on is refused before the running
// daemon is asked to stop: a typo in `start` leaves the user's daemon
// serving.
TEST_F(DaemonTest, StartRefusesAnAddressItCannotListenOnAndKeepsTheDaemon) {
  const OkLine running = StartDaemon();
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:99999", "invalid port: a port is 0 to 65535"},
      {"foo", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:http", "invalid port"},
      // TEST-NET-1: no address of this machine.
      {"192.0.2.1:5000", "bind: cannot assign requested address"},
  };
  // A port another process listens on.
  srvc::base::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  // The busy port is known only at run time, so the fixed table is copied into a vector that can
  // take one more case.
  auto all = std::vector<std::pair<std::string, std::string>>(std::begin(cases), std::end(cases));
  all.emplace_back(busy, "bind: address already in use");
  for (const auto& [address, reason] : all) {
    auto r = RunCommand(root_, {"start", "-d", root_.path(), "-a", address});
    EXPECT_EQ(r.code, 1) << address;
    // The address is repeated as the user typed it, and the second line carries no cause. The
    // reason is the same text that serve itself would give.
    EXPECT_EQ(r.out, "status=error;msg=failed to start server;error=listen tcp " + address + ": " + reason +
                         "\nstatus=error; msg=failed to start server\n");
    // The same daemon answers.
    auto status = RunCommand(root_, {"status", "-d", root_.path()});
    ASSERT_EQ(status.code, 0) << address << ": " << status.out;
    // An equal pid is the real check: a daemon that had been stopped and started again would
    // answer status as well.
    EXPECT_EQ(ParseOk(status.out).value_or(OkLine{}).pid, running.pid) << address;
  }
}

// A daemon that holds the lock but does not answer (stopped, or stuck):
// `status` says so after one read of the info socket, and `start` kills it,
// as it kills a daemon that does not answer its version call, and starts a
// new one.
TEST_F(DaemonTest, AHungDaemonIsNamedByStatusAndReplacedByStart) {
  const OkLine hung = StartDaemon();
  const pid_t pid = std::stoi(hung.pid);
  // A stopped process keeps its lock and its listening sockets but runs no code. Connections to it
  // can still be queued by the kernel, and nothing ever answers them.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The destructor runs on every way out, including the early return of a failed ASSERT, so the
  // test does not leave a stopped process behind.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  const auto asked = std::chrono::steady_clock::now();
  auto status = RunCommand(root_, {"status", "-d", root_.path()});
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(status.code, 1);
  // The pid has to be found without the daemon's help, since it cannot answer.
  EXPECT_EQ(status.out, "status=error;msg=failed to get server status;error=a daemon (pid " + hung.pid +
                            ") holds the lock but does not answer\nstatus=error; msg=failed to get server status\n");
  // The time is printed for the reader of the log and not checked, so a slow machine cannot fail
  // the test here.
  std::cout << "status with a stopped daemon took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  auto start = RunCommand(root_, {"start", "-d", root_.path()});
  ASSERT_EQ(start.code, 0) << start.out;
  auto line = ParseOk(start.out);
  ASSERT_TRUE(line) << start.out;
  EXPECT_NE(line->pid, hung.pid);
  ASSERT_TRUE(root_.WaitDaemons(1));
  // The hung process must be gone and not merely replaced in the info: the one daemon left for
  // this root has to be the new one.
  EXPECT_EQ(std::to_string(root_.Daemons()[0]), line->pid);
}

// In "[::1]" the colons belong to the bracketed address and must not be taken for the start of a
// port.
TEST(CommandLineTest, ServeRefusesAddressWithoutPort) {
  for (const std::string address : {"127.0.0.1", "localhost", "[::1]"}) {
    // A new root for each address, so the check for the info file cannot see what an earlier round
    // left.
    TempRoot root;
    auto r = RunCommand(root, {"serve", "-d", root.path(), "-a", address});
    EXPECT_EQ(r.code, 1) << address;
    EXPECT_EQ(r.out, "status=error; msg=listen tcp " + address + ": missing port in address\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/server/info.json"));
  }
}

// A port is 0..65535 in decimal digits: nothing is wrapped to 16 bits, and
// `start` prints why its daemon could not listen.
TEST(CommandLineTest, ServeAndStartRefusePortsOutOfRange) {
  // Cut to 16 bits, 99999 would become 34463 and the daemon would listen on a port nobody asked
  // for. The "+80" case covers a sign, which common number parsers accept and which is refused
  // here as not a digit.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:99999", "invalid port: a port is 0 to 65535"},
      {"127.0.0.1:+80", "invalid port"},
  };
  for (const auto& [address, reason] : cases) {
    TempRoot root;
    const std::string error = "listen tcp " + address + ": " + reason;
    auto r = RunCommand(root, {"serve", "-d", root.path(), "-a", address});
    EXPECT_EQ(r.code, 1) << address;
    EXPECT_EQ(r.out, "status=error; msg=" + error + "\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/server/info.json"));
  }
  TempRoot root;
  // The same refusal through start: the reason that serve gives has to reach the user in the error
  // field of the first line.
  auto r = RunCommand(root, {"start", "-d", root.path(), "-a", "127.0.0.1:99999"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "status=error;msg=failed to start server;error=listen tcp 127.0.0.1:99999: invalid port: a port is 0 "
            "to 65535\nstatus=error; msg=failed to start server\n");
  EXPECT_TRUE(root.WaitNoDaemon());
}

// Without its info socket nobody could find or stop the daemon: `serve` ends
// with the reason, holding neither the lock nor the port, and `start` says why.
TEST(CommandLineTest, ServeEndsWhenItCannotOpenItsInfoSocket) {
  TempRoot base;
  // A Unix socket path must fit in sun_path, which has 108 bytes on Linux. The 100 letters, the
  // slash before them and the 19 characters of "/server/server.sock" already make 120, however
  // short the temporary root is. A single name of 100 characters is still valid for a directory.
  const std::string root = base.path() + "/" + std::string(100, 'r');
  std::filesystem::create_directories(root);
  auto r = RunCommand(base, {"serve", "-d", root});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("status=error; msg=info socket path " + root + "/server/server.sock is too long", 0), 0u)
      << r.out;
  // The lock is free again: another serve takes it (and fails the same way).
  auto again = RunCommand(base, {"serve", "-d", root});
  // The exit code tells the two cases apart: had the first serve left the lock held, this one
  // would have ended silently with code 0.
  EXPECT_EQ(again.code, 1) << again.out;

  auto started = RunCommand(base, {"start", "-d", root});
  EXPECT_EQ(started.code, 1);
  EXPECT_EQ(started.out.rfind("status=error;msg=failed to start server;error=info socket path ", 0), 0u) << started.out;
  EXPECT_NE(started.out.find("\nstatus=error; msg=failed to start server\n"), std::string::npos) << started.out;
}

// Runs one daemon in each of two roots and ends only those of the first. The function is called
// inside the test process and not through the command line.
TEST(KillServerProcessesTest, KillsOnlyDaemonsOfTheRoot) {
  TempRoot doomed, spared;
  for (const TempRoot* root : {&doomed, &spared}) {
    auto r = RunCommand(*root, {"start", "-d", root->path()});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  ASSERT_TRUE(doomed.WaitDaemons(1));
  ASSERT_TRUE(spared.WaitDaemons(1));
  // With a trailing separator: the same directory.
  cmd::KillServerProcesses(doomed.path() + "/", "");
  EXPECT_TRUE(doomed.WaitNoDaemon());
  // Checked after the first root's daemon is gone, so the kill has already done its work when the
  // other daemon is counted.
  EXPECT_EQ(spared.Daemons().size(), 1u);
}

// --- the served API ----------------------------------------------------------

class ApiTest : public DaemonTest {
 protected:
  // Each test gets its own daemon, so state such as the offline mode does not pass from one test
  // to the next. The address from the start output opens the channel, which the tests share
  // between the stubs they make.
  void SetUp() override {
    line_ = StartDaemon();
    channel_ = Dial(line_.address);
    system_ = mirrend::SystemService::NewStub(channel_);
  }
  OkLine line_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<mirrend::SystemService::Stub> system_;
};

// Has to run before the call starts, since the metadata is sent when the call begins. gRPC keys
// must be in lower case.
void AddMetadata(grpc::ClientContext& ctx, const std::map<std::string, std::string>& md) {
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
}

// The four keys that a session call needs. The table test below removes them one by one, and the
// client value comes back as the sender of published messages.
const std::map<std::string, std::string> kFullSession = {{"qv-session-client", "tests"},
                                                         {"qv-session-api", "https://api.test"},
                                                         {"qv-session-grpc-api", "https://grpc.test"},
                                                         {"qv-session-account", "a@b.test"}};

// This call works without a session, unlike GetOfflineMode, so a caller can ask which daemon is
// serving before it has an account.
TEST_F(ApiTest, GetVersionWithoutMetadata) {
  grpc::ClientContext ctx;
  mirrend::GetVersionResponse resp;
  ASSERT_TRUE(system_->GetVersion(&ctx, {}, &resp).ok());
  EXPECT_EQ(resp.version(), "1.6.40");
  EXPECT_EQ(resp.pid(), line_.pid);
  EXPECT_EQ(resp.digest(), FileMd5(Binary()));
}

// Fixes both the code and the text of each refusal. With several keys missing, the first in the
// order client, api is named: the case with client and account lacks both API keys and reports
// 'qv-session-api'. No metadata at all is a different error from metadata without the needed keys.
TEST_F(ApiTest, SessionMetadataTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> md;
    grpc::StatusCode code;
    std::string message;
  };
  // Works on a copy, so the shared full session stays complete for the other cases.
  auto without = [](const std::string& key) {
    auto md = kFullSession;
    md.erase(key);
    return md;
  };
  const Case cases[] = {
      {"none", {}, grpc::StatusCode::FAILED_PRECONDITION, "missing metadata"},
      {"unrelated only",
       {{"x-other", "1"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "missing required metadata: 'qv-session-client'"},
      {"client and account",
       {{"qv-session-client", "c"}, {"qv-session-account", "a"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "missing required metadata: 'qv-session-api'"},
      {"no client", without("qv-session-client"), grpc::StatusCode::UNAUTHENTICATED,
       "missing required metadata: 'qv-session-client'"},
      {"no grpc api", without("qv-session-grpc-api"), grpc::StatusCode::UNAUTHENTICATED,
       "missing required metadata: 'qv-session-grpc-api'"},
      {"no account", without("qv-session-account"), grpc::StatusCode::UNAUTHENTICATED,
       "missing required metadata: 'qv-session-account'"},
      {"all empty",
       {{"qv-session-client", ""}, {"qv-session-api", ""}, {"qv-session-grpc-api", ""}, {"qv-session-account", ""}},
       grpc::StatusCode::OK,
       ""},
      {"all set", kFullSession, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    AddMetadata(ctx, c.md);
    mirrend::GetOfflineModeResponse resp;
    auto st = system_->GetOfflineMode(&ctx, {}, &resp);
    // The "all empty" case expects OK: a key has to be present, but its value may be empty.
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(resp.result()) << c.name;
      EXPECT_FALSE(resp.enabled()) << c.name;
    }
  }
}

// The two mutable_ calls matter although nothing is filled in: they mark the submessages as
// present, and enabling without either one is refused as a missing user. The ids have to parse as
// UUIDs.
core::User ValidUser() {
  core::User u;
  u.set_id("6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f");
  u.set_userspace_id("7a2b3c4d-5e6f-4a7b-9c8d-1e2f3a4b5c6d");
  u.mutable_profile();
  u.mutable_ext_profile();
  return u;
}

// Reads the state as the session in md sees it. A failed call is recorded as a failure and then
// reads as false, the default of the response.
bool OfflineOf(mirrend::SystemService::Stub& stub, const std::map<std::string, std::string>& md) {
  grpc::ClientContext ctx;
  AddMetadata(ctx, md);
  mirrend::GetOfflineModeResponse resp;
  EXPECT_TRUE(stub.GetOfflineMode(&ctx, {}, &resp).ok());
  return resp.enabled();
}

// The cases run in order against one daemon, and the state carries over. The refused change has to
// come after "enable" to show that the mode stays on, and the last case turns it off again.
TEST_F(ApiTest, OfflineModeValidationAndSharing) {
  struct Case {
    std::string name;
    bool enabled;
    std::optional<core::User> user;
    grpc::StatusCode code;
    // When not empty, this is compared with the whole message. An UNKNOWN status only has to have
    // some message, as its text is left open.
    std::string message_prefix;
    bool offline_after;
  };
  core::User no_ext = ValidUser();
  no_ext.clear_ext_profile();
  core::User no_profile = ValidUser();
  no_profile.clear_profile();
  core::User bad_id = ValidUser();
  // The user is complete here and only an id is malformed, so the refusal has another code than
  // that for a missing user.
  bad_id.set_id("");
  core::User bad_space = ValidUser();
  bad_space.set_userspace_id("not-a-uuid");
  const Case cases[] = {
      {"enable without user", true, std::nullopt, grpc::StatusCode::INVALID_ARGUMENT, "missing parameter: user", false},
      {"enable without ext_profile", true, no_ext, grpc::StatusCode::INVALID_ARGUMENT, "missing parameter: user",
       false},
      {"enable without profile", true, no_profile, grpc::StatusCode::INVALID_ARGUMENT, "missing parameter: user",
       false},
      {"enable with empty id", true, bad_id, grpc::StatusCode::UNKNOWN, "", false},
      {"enable with bad userspace id", true, bad_space, grpc::StatusCode::UNKNOWN, "", false},
      {"enable", true, ValidUser(), grpc::StatusCode::OK, "", true},
      {"refused change keeps the state", true, no_ext, grpc::StatusCode::INVALID_ARGUMENT, "missing parameter: user",
       true},
      {"disable without user", false, std::nullopt, grpc::StatusCode::OK, "", false},
  };
  // Another client of the same API and account shares the state.
  auto other_client = kFullSession;
  // Only the client and the gRPC API change, while the API and the account stay. Reading the state
  // through this session after each case shows that those two make up the key.
  other_client["qv-session-client"] = "someone else";
  other_client["qv-session-grpc-api"] = "https://elsewhere.test";
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    AddMetadata(ctx, kFullSession);
    mirrend::SetOfflineModeRequest req;
    req.set_enabled(c.enabled);
    // Left unset when the case has no user, so the daemon sees an absent field and not an empty
    // user.
    if (c.user) *req.mutable_user() = *c.user;
    mirrend::SetOfflineModeResponse resp;
    auto st = system_->SetOfflineMode(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(resp.result()) << c.name;
    }
    if (!c.message_prefix.empty()) {
      EXPECT_EQ(st.error_message(), c.message_prefix) << c.name;
    }
    if (c.code == grpc::StatusCode::UNKNOWN) {
      EXPECT_FALSE(st.error_message().empty()) << c.name;
    }
    EXPECT_EQ(OfflineOf(*system_, other_client), c.offline_after) << c.name;
  }
  // A different account is untouched.
  auto stranger = kFullSession;
  stranger["qv-session-account"] = "c@d.test";
  EXPECT_FALSE(OfflineOf(*system_, stranger));
}

// Two ways to be unimplemented: a method of a registered service that answers with its own
// message, and a service that is not among those the daemon registers, for which only the code is
// checked.
TEST_F(ApiTest, UnservedAndUnimplementedMethods) {
  {
    auto groups = mirrend::WorkspaceGroupService::NewStub(channel_);
    grpc::ClientContext ctx;
    core::SetGroupMemberLevelResponse resp;
    auto st = groups->SetMemberLevel(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method SetMemberLevel not implemented");
  }
  {
    grpc::ClientContext ctx;
    // Zero bytes are a valid encoding of a message with no fields set. Raw buffers let the call go
    // out by its path alone, without a generated stub for that service.
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    grpc::internal::RpcMethod method("/mirrend.DataRepositoryService/Create", grpc::internal::RpcMethod::NORMAL_RPC);
    auto st =
        grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(channel_.get(), method, &ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

// The reflection messages ship only inside the runtime's library: requests
// are built through the generated pool by field name.
std::set<std::string> ReflectedServices(const std::shared_ptr<grpc::Channel>& channel) {
  using google::protobuf::DescriptorPool;
  using google::protobuf::Message;
  using google::protobuf::MessageFactory;
  std::set<std::string> names;
  const auto* pool = DescriptorPool::generated_pool();
  const auto* req_type = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionRequest");
  const auto* resp_type = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionResponse");
  // The lookup gives null when the types are not linked into the test. The empty set returned then
  // cannot equal the expected services, so the caller fails instead of crashing.
  if (req_type == nullptr || resp_type == nullptr) return names;
  std::unique_ptr<Message> req(MessageFactory::generated_factory()->GetPrototype(req_type)->New());
  // The field is one choice of the request's oneof. Setting it, whatever its text, is what selects
  // the listing.
  req->GetReflection()->SetString(req.get(), req_type->FindFieldByName("list_services"), "");

  grpc::ClientContext ctx;
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  // The stream carries raw buffers because there are no generated classes for these messages. The
  // request is serialized and the reply parsed by hand.
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                            &ctx));
  std::string bytes = req->SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer buf(&slice, 1);
  if (!stream->Write(buf)) return names;
  // Tells the server that no more requests follow, so that it can end the stream. The reading loop
  // at the end would otherwise wait forever.
  stream->WritesDone();
  grpc::ByteBuffer reply;
  if (stream->Read(&reply)) {
    std::vector<grpc::Slice> slices;
    std::string raw;
    (void)reply.Dump(&slices);
    // A reply may arrive in several slices, which have to be joined before they can be parsed as
    // one message.
    for (const auto& s : slices) raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
    std::unique_ptr<Message> resp(MessageFactory::generated_factory()->GetPrototype(resp_type)->New());
    if (resp->ParseFromString(raw)) {
      const auto* list_field = resp_type->FindFieldByName("list_services_response");
      const Message& list = resp->GetReflection()->GetMessage(*resp, list_field);
      const auto* svc_field = list.GetDescriptor()->FindFieldByName("service");
      for (int i = 0; i < list.GetReflection()->FieldSize(list, svc_field); ++i) {
        const Message& svc = list.GetReflection()->GetRepeatedMessage(list, svc_field, i);
        names.insert(svc.GetReflection()->GetString(svc, svc.GetDescriptor()->FindFieldByName("name")));
      }
    }
  }
  // Finish may be called only when no message is left to read, so any further replies are read and
  // dropped.
  while (stream->Read(&reply)) {
  }
  (void)stream->Finish();
  return names;
}

TEST_F(ApiTest, ReflectionListsTheThirteenServices) {
  std::set<std::string> names = ReflectedServices(channel_);
  // The reflection service may list itself. Erasing a name that is not in the set does nothing, so
  // both cases work.
  names.erase("grpc.reflection.v1alpha.ServerReflection");
  const std::set<std::string> want = {
      "mirrend.SystemService",     "mirrend.WorkspaceGroupService",
      "mirrend.ObjectService",     "mirrend.DocumentService",
      "mirrend.VFSService",        "mirrend.EventService",
      "mirrend.ExportService",     "mirrend.ChangeNotificationService",
      "mirrend.AccountService",    "mirrend.WorkspaceService",
      "mirrend.IPCService",        "mirrend.DigestService",
      "mirrend.FilesystemService",
  };
  // Compared as whole sets: a service that is added must be entered here as well, and one that is
  // missing fails too.
  EXPECT_EQ(names, want);
}

TEST_F(ApiTest, ShutdownAnswersAndTheDaemonEnds) {
  grpc::ClientContext ctx;
  mirrend::ShutdownResponse resp;
  // The answer has to arrive intact before the server goes down; a daemon that ended at once would
  // fail the call.
  ASSERT_TRUE(system_->Shutdown(&ctx, {}, &resp).ok());
  EXPECT_TRUE(resp.result());
  EXPECT_TRUE(root_.WaitNoDaemon());
}

TEST_F(ApiTest, LargeMessagesAreNotCut) {
  // Above gRPC's default 4 MiB receive limit.
  grpc::ClientContext ctx;
  AddMetadata(ctx, kFullSession);
  mirrend::SetOfflineModeRequest req;
  req.set_enabled(false);
  // The id alone is 6291456 bytes against the default limit of 4194304. It is no UUID, but turning
  // the mode off does not need a valid user, so only the size is tested.
  req.mutable_user()->set_id(std::string(6 * 1024 * 1024, 'x'));
  mirrend::SetOfflineModeResponse resp;
  auto st = system_->SetOfflineMode(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// --- auto-shutdown -------------------------------------------------------------

TEST(AutoShutdownTest, IdleDaemonStopsByItself) {
  TempRoot root;
  std::string out = root.path() + "/serve.out", err = root.path() + "/serve.err";
  // A tick of 100 ms and an idle window of 1 s keep the test short. With serve run directly, the
  // daemon is a child of the test, so its exit code can be read.
  pid_t pid = Spawn({"serve", "-d", root.path(), "--auto-shutdown-tick-ms=100", "--auto-shutdown-idle-s=1"}, out, err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 0);
  std::string log = ReadFile(err);
  EXPECT_NE(log.find("starting grpc server on 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("automatic shutdown after inactivity"), std::string::npos) << log;
  // The log goes to standard error. Standard output stays empty, as that is where the status lines
  // belong.
  EXPECT_EQ(ReadFile(out), "");
}

// The idle window is long against the pauses a loaded machine gives the
// test between its calls (a call every 100 ms, none more than 5 s apart);
// when the daemon ends anyway, the failure says which it was: a stop while
// calls came, or a pause of the test longer than the window.
TEST(AutoShutdownTest, CallsKeepTheDaemonAlive) {
  constexpr auto kIdle = 5s;
  TempRoot root;
  std::string out = root.path() + "/serve.out", err = root.path() + "/serve.err";
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = Spawn({"serve", "-d", root.path(), "--auto-shutdown-tick-ms=100",
                     "--auto-shutdown-idle-s=" + std::to_string(kIdle.count())},
                    out, err);
  ASSERT_GT(pid, 0);
  // The address, once the daemon has published it; the wait also ends when
  // the daemon ended first, and its cap only ends a hang.
  std::optional<std::string> address;
  // Stays at -1 as long as the daemon has not been seen to end, which lets the message below tell
  // an early end from a missing address.
  int exit_code = -1;
  const auto cap = started + 120s;
  while (!address && std::chrono::steady_clock::now() < cap) {
    std::string info = ReadFile(root.path() + "/server/info.json");
    std::smatch m;
    // A file that does not hold the address yet simply does not match, and the loop tries again 10
    // ms later.
    if (std::regex_search(info, m, std::regex("\"address\": \"([^\"]+)\""))) {
      address = m[1].str();
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // An end by signal is given as 128 plus its number, as shells do: SIGKILL, which is 9, gives
      // 137. The child is reaped at this point, so its pid must not be waited for again; the
      // ASSERT below ends the test in that case.
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(address) << (exit_code >= 0 ? "the daemon ended with " + std::to_string(exit_code) + " first"
                                          : std::string("the daemon published no address in 120 s"))
                       << ": " << ReadFile(err);
  // Calls for longer than the window (and its tick) after the first one.
  auto stub = mirrend::SystemService::NewStub(Dial(*address));
  auto last = started;
  std::optional<std::chrono::steady_clock::time_point> first;
  // Makes at least one call, then goes on until 7 s after the first, which is the 5 s window and 2
  // s more. A daemon that counted from its start and ignored calls would end within that time.
  while (!first || std::chrono::steady_clock::now() < *first + kIdle + 2s) {
    const auto sent = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    mirrend::GetVersionResponse resp;
    const grpc::Status called = stub->GetVersion(&ctx, {}, &resp);
    // Measured from the sending of one call to the sending of the next, so it includes the
    // previous call and the sleep. For the first call it runs from the start of the daemon. A
    // failure after 120 ms blames the daemon, one after 6000 ms the test.
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(sent - last);
    ASSERT_TRUE(called.ok()) << (pause < kIdle ? "the daemon stopped while in use"
                                               : "the test made no call for longer than the idle window")
                             << " (" << pause.count() << " ms since the " << (first ? "last call" : "start")
                             << "): " << called.error_message();
    last = sent;
    if (!first) first = sent;
    std::this_thread::sleep_for(100ms);
  }
  // Left alone, it ends by itself.
  EXPECT_EQ(WaitExit(pid, 120s), 0);
  EXPECT_NE(ReadFile(err).find("automatic shutdown after inactivity"), std::string::npos) << ReadFile(err);
}

TEST(CommandLineTest, UsageErrorsAndHelp) {
  TempRoot root;
  auto help = RunCommand(root, {});
  // Running without a command prints the help and counts as success.
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("start the daemon if its not running"), std::string::npos);
  // The serve command works but must not be listed. The two spaces in front match an entry in the
  // list of commands and not the word inside a sentence.
  EXPECT_EQ(help.out.find("  serve"), std::string::npos) << help.out;

  auto unknown = RunCommand(root, {"frobnicate", "-d", root.path()});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out.rfind("status=error; msg=", 0), 0u) << unknown.out;

  // Unexpected arguments are named in the order given.
  auto extras = RunCommand(root, {"status", "first", "--bogus=1", "-d", root.path(), "third"});
  EXPECT_EQ(extras.code, 1);
  // The root flag and its value are understood and therefore not named, although they stand
  // between the others.
  EXPECT_EQ(extras.out, "status=error; msg=The following arguments were not expected: first --bogus=1 third\n");

  // A command's help lists the global flags too.
  auto start_help = RunCommand(root, {"start", "--help"});
  EXPECT_EQ(start_help.code, 0);
  for (const char* flag : {"--root", "--address", "--logdir", "help for start"}) {
    EXPECT_NE(start_help.out.find(flag), std::string::npos) << flag << "\n" << start_help.out;
  }

  std::string blocked = root.path() + "/file";
  // A regular file in the place of a directory: creating "logs" below it has to fail, whatever
  // rights the test runs with.
  std::ofstream(blocked) << "x";
  auto logdir = RunCommand(root, {"status", "-d", root.path(), "-l", blocked + "/logs"});
  EXPECT_EQ(logdir.code, 1);
  EXPECT_EQ(logdir.out.rfind("failed to initialize logging subsystem\nstatus=error; msg=", 0), 0u) << logdir.out;
}

TEST_F(ApiTest, DigestLocateAndMessagesThroughTheDaemon) {
  const std::string dir = root_.path() + "/files";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/abc", std::ios::binary) << "abc"; }

  auto digest = mirrend::DigestService::NewStub(channel_);
  // A ClientContext serves one call only, so each call here has its own. The two digest calls send
  // no session metadata, while Locate does.
  grpc::ClientContext c1;
  mirrend::CalculateDigestRequest creq;
  creq.set_path(dir + "/abc");
  mirrend::CalculateDigestResponse cresp;
  ASSERT_TRUE(digest->Calculate(&c1, creq, &cresp).ok());
  // A fixed string pins the digest format for known content, so a change of the format shows up
  // even when Match still agrees with Calculate.
  EXPECT_EQ(cresp.digest(), "CAMSChCZk9zr2p6L3kQ=");
  grpc::ClientContext c2;
  mirrend::MatchDigestRequest mreq;
  mreq.set_path(dir + "/abc");
  mreq.set_digest(cresp.digest());
  mirrend::MatchDigestResponse mresp;
  ASSERT_TRUE(digest->Match(&c2, mreq, &mresp).ok());
  EXPECT_TRUE(mresp.result());

  auto files = mirrend::FilesystemService::NewStub(channel_);
  grpc::ClientContext c3;
  AddMetadata(c3, kFullSession);
  mirrend::LocateFilesystemRequest lreq;
  lreq.set_root_path(dir);
  auto reader = files->Locate(&c3, lreq);
  std::vector<std::string> found;
  mirrend::LocateFilesystemResponse item;
  while (reader->Read(&item)) found.push_back(item.path());
  ASSERT_TRUE(reader->Finish().ok());
  // The root itself comes first and then what it holds, and the order is part of the check.
  EXPECT_EQ(found, (std::vector<std::string>{dir, dir + "/abc"}));

  auto ipc = mirrend::IPCService::NewStub(channel_);
  grpc::ClientContext sub;
  mirrend::IPCSubscribeRequest sreq;
  sreq.set_topic("room");
  auto stream = ipc->Subscribe(&sub, sreq);
  // The subscription exists once the daemon has the call; publish until it
  // is seen, then expect that exact message first.
  mirrend::IPCMessage got;
  // Written by the test thread and read by the publisher, hence atomic.
  std::atomic<bool> received{false};
  std::thread publisher([&] {
    // Up to 200 messages with 20 ms between them, so at least about 4 s for the subscription to
    // take effect. All have the same body, so it does not matter which one arrives first.
    for (int i = 0; i < 200; ++i) {
      grpc::ClientContext c;
      AddMetadata(c, kFullSession);
      mirrend::IPCPublishRequest preq;
      preq.mutable_message()->set_topic("room");
      preq.mutable_message()->set_body("hello");
      mirrend::IPCPublishResponse presp;
      if (!ipc->Publish(&c, preq, &presp).ok() || received) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool read = stream->Read(&got);
  // Set before the join so that the publisher stops after its current round instead of sending the
  // rest. The join has to come before the next ASSERT, since returning with a thread still
  // joinable would end the whole process.
  received = true;
  publisher.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(got.body(), "hello");
  // The sender is not in the request: it is the client name from the publisher's session metadata.
  EXPECT_EQ(got.sender_id(), "tests");
  // The subscription has no end of its own, so it is cancelled first; Finish would otherwise wait
  // for the daemon to close the stream.
  sub.TryCancel();
  (void)stream->Finish();
}

}  // namespace
}  // namespace mirr::testing
