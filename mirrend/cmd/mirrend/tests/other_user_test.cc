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
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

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
  const std::vector<std::string> methods = {
      "GetVersion", "GetAuthenticatedUsers", "SetAuthToken", "UpdateUserAvatar", "Calculate", "Put", "Shutdown"};
  for (const auto& method : methods) {
    EXPECT_NE(answers.find(method + " " + std::to_string(kPermissionDenied) + "\n"), std::string::npos)
        << method << " in:\n"
        << answers;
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
      {server, 0700}, {server / "info.json", 0600},           {server / "lock", 0600},
      {logs, 0700},   {fs::path(logs) / "mirrend.log", 0600}, {data_dir, 0700},
      {store, 0600}};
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

// A root folder, a server folder or a file in it that another user owns or
// may write is used by no command: another user could replace the info
// socket that tells the commands where the daemon is (and so have `stop`
// stop their fake and `status` report it), or read what the daemon keeps.
// Each command ends with the reason, and nothing is made in the folder.
TEST_F(OtherUserTest, AFolderAnotherUserControlsIsRefusedByEveryCommand) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> plant;
    std::string reason;  // after the refused path
  };
  const std::string other = "belongs to user id " + std::to_string(kOtherUid);
  const Case cases[] = {
      {"root folder of another user",
       [](const fs::path& root) {
         fs::create_directories(root / "server");
         ::chmod(root.c_str(), 0777);
         ::chmod((root / "server").c_str(), 0777);
         ASSERT_EQ(::chown(root.c_str(), kOtherUid, kOtherGid), 0);
         ASSERT_EQ(::chown((root / "server").c_str(), kOtherUid, kOtherGid), 0);
       },
       "the daemon's root folder {root} " + other},
      {"own root folder others may write",
       [](const fs::path& root) {
         fs::create_directories(root);
         ::chmod(root.c_str(), 0777);
       },
       "the daemon's root folder {root} may be written by other users (mode 0777)"},
      {"server folder of another user",
       [](const fs::path& root) {
         fs::create_directories(root / "server");
         ::chmod((root / "server").c_str(), 0700);
         ASSERT_EQ(::chown((root / "server").c_str(), kOtherUid, kOtherGid), 0);
       },
       "the daemon's server folder {root}/server " + other},
      {"lock of another user",
       [](const fs::path& root) {
         fs::create_directories(root / "server");
         std::ofstream(root / "server" / "lock") << "";
         ASSERT_EQ(::chown((root / "server" / "lock").c_str(), kOtherUid, kOtherGid), 0);
       },
       "the daemon's lock {root}/server/lock " + other},
      {"info file others may write",
       [](const fs::path& root) {
         fs::create_directories(root / "server");
         std::ofstream(root / "server" / "info.json") << "{}";
         ::chmod((root / "server" / "info.json").c_str(), 0666);
       },
       "the daemon's info file {root}/server/info.json may be written by other users (mode 0666)"},
  };
  for (const auto& c : cases) {
    SharedDir shared;
    const fs::path root = fs::path(shared.path) / "aroot";
    c.plant(root);
    std::string reason = c.reason;
    reason.replace(reason.find("{root}"), 6, root.string());
    const auto before = fs::exists(root / "server") ? std::distance(fs::directory_iterator(root / "server"), {}) : 0;
    auto start = RunCommand(root_, {"start", "--root", root.string()});
    EXPECT_EQ(start.code, 1) << c.name;
    EXPECT_EQ(start.out, "status=error;msg=failed to start server;error=" + reason +
                             "\nstatus=error; msg=failed to start server\n")
        << c.name;
    auto status = RunCommand(root_, {"status", "--root", root.string()});
    EXPECT_EQ(status.out, "status=error;msg=failed to get server status;error=" + reason +
                              "\nstatus=error; msg=failed to get server status\n")
        << c.name;
    auto stop = RunCommand(root_, {"stop", "--root", root.string()});
    EXPECT_EQ(stop.out, "status=error; msg=" + reason + "\n") << c.name;
    auto serve = RunCommand(root_, {"serve", "--root", root.string()});
    EXPECT_EQ(serve.out, "status=error; msg=" + reason + "\n") << c.name;
    const auto after = fs::exists(root / "server") ? std::distance(fs::directory_iterator(root / "server"), {}) : 0;
    EXPECT_EQ(after, before) << c.name;
    EXPECT_FALSE(fs::exists(root / "server" / "server.sock")) << c.name;
  }
}

// A socket at the info socket's name that another user's process listens on
// (its file given to this user, so that the folder checks pass): its answer
// is not believed, and it is sent nothing.
TEST_F(OtherUserTest, AnInfoSocketServedByAnotherUserIsNotBelieved) {
  const fs::path server = fs::path(root_.path()) / "server";
  fs::create_directories(server);
  ::chmod(server.c_str(), 0700);
  const std::string sock = (server / "server.sock").string();
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    // Made as root in the user's folder, then served as the other user.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, sock.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(1);
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(1);
    if (::listen(fd, 8) != 0) _exit(2);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    // Answers every connection with its own daemon's address.
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) _exit(0);
      int c = ::accept(fd, nullptr, nullptr);
      (void)!::send(c, "addr=127.0.0.1:9", 16, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::chmod(sock.c_str(), 0700);

  const std::string reason = "the daemon's info socket " + sock + " is served by user id " + std::to_string(kOtherUid) +
                             ", not by this user (id 0)";
  auto status = RunCommand(root_, {"status", "--root", root_.path()});
  EXPECT_EQ(status.out, "status=error;msg=failed to get server status;error=" + reason +
                            "\nstatus=error; msg=failed to get server status\n");
  auto stop = RunCommand(root_, {"stop", "--root", root_.path()});
  EXPECT_EQ(stop.out, "status=error; msg=" + reason + "\n");

  (void)!::write(done[1], &byte, 1);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Root's `start` (a `sudo` that keeps HOME) meets another user's daemon for
// the same root path: it kills no process of that user, whatever it finds,
// and leaves no file of its own in that user's folder.
TEST_F(OtherUserTest, StartKillsOnlyDaemonsOfItsOwnUser) {
  SharedDir shared;
  const fs::path root = fs::path(shared.path) / "aroot";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  ASSERT_EQ(::chown(root.c_str(), kOtherUid, kOtherGid), 0);
  // The other user's daemon, run from a copy it may execute.
  const fs::path bin = fs::path(shared.path) / "bin";
  fs::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  fs::copy_file(Binary(), bin / "mirrend");
  ::chmod((bin / "mirrend").c_str(), 0755);
  pid_t daemon = fork();
  if (daemon == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("HOME", root.c_str(), 1);
    std::string program = (bin / "mirrend").string(), serve = "serve", flag = "--root", dir = root.string();
    char* argv[] = {program.data(), serve.data(), flag.data(), dir.data(), nullptr};
    ::execv(program.c_str(), argv);
    _exit(127);
  }
  ASSERT_GT(daemon, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{daemon};
  // Until the other user's daemon answers on its info socket.
  for (int i = 0; i < 400 && !fs::exists(root / "server" / "info.json"); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(root / "server" / "info.json"));

  cmd::KillServerProcesses(root.string(), "");
  auto start = RunCommand(root_, {"start", "--root", root.string()});
  EXPECT_EQ(start.code, 1) << start.out;
  EXPECT_NE(
      start.out.find("the daemon's root folder " + root.string() + " belongs to user id " + std::to_string(kOtherUid)),
      std::string::npos)
      << start.out;

  EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "the other user's daemon was killed";
  EXPECT_EQ(ProcState("/proc/" + std::to_string(daemon) + "/stat") != 'Z', true);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUid) << e.path();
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
