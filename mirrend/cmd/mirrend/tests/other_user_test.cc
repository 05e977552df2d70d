// Two users of one machine: a daemon of this user (root here), and a second
// user id that the test makes up and runs code as, with setuid in a child
// process. The other user reaches neither the daemon's calls nor its files,
// and a link placed in a shared log folder is not followed.

#include "daemon_harness.h"
#include "srvc/base/testing/privileged.h"

#include "mirrend/objects.grpc.pb.h"
#include "mirrend/system.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace mirr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No account needs to exist for a user id: the kernel knows only numbers.
constexpr uid_t kOtherUid = 4242;
constexpr gid_t kOtherGid = 4242;
constexpr int kPermissionDenied = static_cast<int>(grpc::StatusCode::PERMISSION_DENIED);
// Refused connections the daemon holds open at a time (OwnUserListener).
constexpr size_t OwnLimit() { return 64; }

// Runs `body` as the other user in a child process and returns its exit code
// (-1 when the child could not become that user). The child only makes
// system calls (no threads, no gRPC of the parent) and then ends.
int RunAsOtherUser(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(255);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

grpc::Status GetVersion(const std::string& address) {
  auto stub = mirrend::SystemService::NewStub(Dial(address));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  mirrend::GetVersionResponse reply;
  return stub->GetVersion(&ctx, {}, &reply);
}

std::string AddressOf(const std::string& start_line) {
  std::smatch m;
  if (!std::regex_search(start_line, m, std::regex("address=([^;]+);"))) return "";
  return m[1].str();
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// A folder every user may use, as /tmp: world-writable with the sticky bit.
struct SharedDir {
  SharedDir() { ::chmod(path.c_str(), 01777); }
  srvc::base::TempDir dir{"mirrd-shared"};
  const std::string path = dir.str();
};

class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QV_SKIP_PRIVILEGED("needs root to run a client as a second user id");
    // The root as a default root often is: below folders others may enter.
    ::chmod(root_.path().c_str(), 0755);
  }
  TempRoot root_;
};

TEST_F(OtherUserTest, AnotherUserIsRefusedEveryCallAndReadsNoFileOfTheDaemon) {
  SharedDir shared;
  // A file only this user may read: the daemon could read it for anyone.
  const std::string secret = shared.path + "/secret.txt";
  std::ofstream(secret) << "the user's private bytes";
  ::chmod(secret.c_str(), 0600);
  const std::string client = shared.path + "/peer_client";
  fs::copy_file(MIRREND_PEER_CLIENT, client);
  ::chmod(client.c_str(), 0755);

  // Where the other user would have the daemon send the file.
  srvc::base::UniqueFd trap(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(trap.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(trap.get(), 8), 0);
  ASSERT_EQ(::getsockname(trap.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string backend = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  const std::string logs = root_.path() + "/logs";
  auto start = RunCommand(root_, {"start", "-d", root_.path(), "-l", logs});
  ASSERT_EQ(start.code, 0) << start.out;
  const std::string address = AddressOf(start.out);
  ASSERT_FALSE(address.empty()) << start.out;

  // The user's own client makes a store.
  {
    auto stub = mirrend::ObjectService::NewStub(Dial(address));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    for (const auto& [k, v] : std::map<std::string, std::string>{{"qv-session-client", "tests"},
                                                                 {"qv-session-api", "https://api.test"},
                                                                 {"qv-session-grpc-api", "https://grpc.test"},
                                                                 {"qv-session-account", "a@b.test"}}) {
      ctx.AddMetadata(k, v);
    }
    mirrend::SearchObjectsRequest request;
    request.set_workspace_id("00000000-0000-0000-0000-000000000000");
    mirrend::SearchObjectsResponse reply;
    ASSERT_TRUE(stub->Search(&ctx, request, &reply).ok());
  }

  // Every call of the other user is refused, on one connection.
  const std::string out = shared.path + "/peer.out";
  const int code = RunAsOtherUser([&] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 3;
    std::string a0 = client, a1 = address, a2 = backend, a3 = secret;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    ::execv(client.c_str(), argv);
    return 4;
  });
  ASSERT_EQ(code, 0);
  const std::string answers = ReadFile(out);
  const std::vector<std::string> methods = {"GetVersion", "GetAuthenticatedUsers", "SetAuthToken", "UpdateUserAvatar",
                                            "Calculate",  "Put",                   "Shutdown"};
  for (const auto& method : methods) {
    EXPECT_NE(answers.find(method + " " + std::to_string(kPermissionDenied) + "\n"), std::string::npos)
        << method << " in:\n" << answers;
  }
  EXPECT_EQ(CountLines(answers, " "), methods.size()) << answers;

  // Nothing reached the other user's server, the daemon still serves its
  // user, and the refusal was logged once for the one connection.
  pollfd pfd{trap.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "the daemon connected to the other user's server";
  EXPECT_TRUE(GetVersion(address).ok());
  EXPECT_EQ(root_.Daemons().size(), 1u);
  const std::string log = ReadFile(logs + "/mirrend.log");
  EXPECT_EQ(CountLines(log, "refused connection of another user"), 1u) << log;
  EXPECT_EQ(CountLines(log, "uid=" + std::to_string(kOtherUid)), 1u) << log;

  // What the daemon made is its user's alone.
  const fs::path server = fs::path(root_.path()) / "server";
  fs::path data_dir, store;
  for (const auto& e : fs::directory_iterator(root_.path())) {
    if (e.path().filename().string().size() == 32) data_dir = e.path();
  }
  ASSERT_FALSE(data_dir.empty());
  store = data_dir / "00000000-0000-0000-0000-000000000000.db";
  const std::vector<std::pair<fs::path, mode_t>> modes = {
      {server, 0700},         {server / "info.json", 0600}, {server / "lock", 0600}, {logs, 0700},
      {fs::path(logs) / "mirrend.log", 0600}, {data_dir, 0700}, {store, 0600}};
  for (const auto& [path, mode] : modes) EXPECT_EQ(Mode(path), mode) << path;

  // The other user opens none of them, and lists neither folder.
  const int unreadable = RunAsOtherUser([&] {
    int opened = 0;
    for (const auto& [path, mode] : modes) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ++opened;
        ::close(fd);
      }
    }
    return opened;
  });
  EXPECT_EQ(unreadable, 0);
}

size_t OpenDescriptors(const std::string& pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + pid + "/fd", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Another user opens many connections at once and holds them: the daemon
// keeps serving its user, holds only a bounded number of them, logs a
// bounded number of lines, and ends the ones it held.
TEST_F(OtherUserTest, AFloodOfAnotherUsersConnectionsHoldsFewDescriptorsForLittleTime) {
  const std::string logs = root_.path() + "/logs";
  auto start = RunCommand(root_, {"start", "-d", root_.path(), "-l", logs});
  ASSERT_EQ(start.code, 0) << start.out;
  const std::string address = AddressOf(start.out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.out, m, std::regex("pid=(\\d+)")));
  const std::string pid = m[1].str();
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_TRUE(GetVersion(address).ok());
  const size_t before = OpenDescriptors(pid);

  constexpr int kConnections = 300;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(1);
    for (int i = 0; i < kConnections; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  EXPECT_TRUE(GetVersion(address).ok());
  EXPECT_LE(OpenDescriptors(pid), before + 2 * OwnLimit() + 16);
  // The held ones end; the log names each refused connection it kept and
  // counts the others.
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    std::this_thread::sleep_for(50ms);
    ended = OpenDescriptors(pid) <= before + 2;
  }
  EXPECT_TRUE(ended) << OpenDescriptors(pid) << " descriptors, " << before << " before";
  const std::string log = ReadFile(logs + "/mirrend.log");
  EXPECT_LE(CountLines(log, "refused connection of another user"), OwnLimit());
  EXPECT_GE(CountLines(log, "refused connection of another user"), 1u);
  EXPECT_NE(log.find("closed connections of other users at once: too many were open"), std::string::npos) << log;
  EXPECT_TRUE(GetVersion(address).ok());

  (void)!::write(done[1], &byte, 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(OtherUserTest, ALogFileNameInASharedFolderIsNeverFollowedNorTakenOver) {
  // A link to another file of the user, and a file of the other user, placed
  // at the log's name: the daemon refuses to start rather than append its log
  // to the one or hand it to the other.
  struct Case {
    std::string name;
    std::function<void(const std::string& log, const std::string& victim)> plant;
    std::string reason;
    std::string left;  // what reading the log's name gives afterwards
  };
  const Case cases[] = {
      {"link", [](const std::string& log, const std::string& victim) { fs::create_symlink(victim, log); },
       "too many levels of symbolic links", "notes"},
      {"other user's file",
       [](const std::string& log, const std::string&) {
         std::ofstream(log) << "";
         ASSERT_EQ(::chown(log.c_str(), kOtherUid, kOtherGid), 0);
       },
       "belongs to another user", ""},
  };
  for (const auto& c : cases) {
    SharedDir shared;
    const std::string victim = root_.path() + "/notes.txt";
    std::ofstream(victim) << "notes";
    const std::string log = shared.path + "/mirrend.log";
    c.plant(log, victim);
    auto start = RunCommand(root_, {"start", "-d", root_.path(), "-l", shared.path});
    EXPECT_EQ(start.code, 1) << c.name;
    EXPECT_EQ(start.out.rfind("failed to initialize logging subsystem\nstatus=error; msg=open " + log + ": ", 0), 0u)
        << c.name << ": " << start.out;
    EXPECT_NE(start.out.find(c.reason), std::string::npos) << c.name << ": " << start.out;
    EXPECT_EQ(ReadFile(victim), "notes") << c.name;
    EXPECT_EQ(ReadFile(log), c.left) << c.name;
    EXPECT_TRUE(root_.Daemons().empty()) << c.name;
  }
}

// A non-loopback address of this machine, or empty.
std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    found = inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  }
  freeifaddrs(list);
  return found;
}

TEST_F(OtherUserTest, OnAnAddressOtherHostsReachOnlyLoopbackConnectionsAreServed) {
  const std::string logs = root_.path() + "/logs";
  auto start = RunCommand(root_, {"start", "-d", root_.path(), "-l", logs, "-a", "0.0.0.0:0"});
  ASSERT_EQ(start.code, 0) << start.out;
  const std::string address = AddressOf(start.out);
  const std::string port = address.substr(address.rfind(':') + 1);
  EXPECT_TRUE(GetVersion("127.0.0.1:" + port).ok());
  // Said by `start` on its standard error, and by the daemon in its log.
  EXPECT_NE(start.err.find("listening on an address other hosts can reach"), std::string::npos) << start.err;
  std::string log = ReadFile(logs + "/mirrend.log");
  EXPECT_EQ(CountLines(log, "WRN listening on an address other hosts can reach"), 2u) << log;

  const std::string outside = NonLoopbackIPv4();
  if (outside.empty()) GTEST_SKIP() << "this machine has no address but loopback to connect from";
  const grpc::Status refused = GetVersion(outside + ":" + port);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED) << refused.error_message();
  log = ReadFile(logs + "/mirrend.log");
  EXPECT_EQ(CountLines(log, "refused connection from a non-loopback address"), 1u) << log;
}

}  // namespace
}  // namespace mirr::testing
