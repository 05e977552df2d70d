/*
 * Exercises the info file functions and the info socket against a fresh temporary root for each
 * fixture test. File tests compare whole file contents, and use inode numbers to tell a replaced
 * file from one left alone. Socket tests run the server on its own thread, or let it fail at once,
 * and talk to it through a plain Unix socket client. The root is a process-wide variable that the
 * fixture swaps and restores, so these tests cannot share a process in parallel.
 */
#include "mirr/info/info.h"

#include "mirr/logging/logging.h"
#include "mirr/params/params.h"
#include "srvc/base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace info = mirr::info;
namespace params = mirr::params;

namespace {

// Returns an empty string for a file that cannot be opened, so a missing file and an empty one
// look alike here.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives 0 when the path cannot be read. A replacement is written next to the old file before the
// rename, so both exist at once and cannot share a number.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are included,
// so a leftover temporary file would show up.
std::vector<std::string> DirNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A root directory with its server directory, set as params::RootDir.
class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The info functions need this directory to exist and do not create it.
    fs::create_directory(root_ / "server");
    saved_root_ = params::RootDir;
    params::RootDir = root_.string();
  }
  void TearDown() override { params::RootDir = saved_root_; }
  fs::path InfoPath() const { return root_ / "server" / "info.json"; }

  // Must stay ahead of root_, which is initialised from it in declaration order.
  srvc::base::TempDir temp_{"info"};
  const fs::path root_ = temp_.path();
  std::string saved_root_;
};

TEST_F(InfoTest, WritesExactBytes) {
  ASSERT_TRUE(info::WriteInfoFile(false, "", "127.0.0.1:54321").ok());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(Read(InfoPath()),
            "{\n  \"address\": \"127.0.0.1:54321\",\n  \"api\": \"\",\n  \"authenticated\": false,\n  \"pid\": " + pid +
                "\n}");
  // The quote inside the api value has to come out escaped, while the brackets and colons of the
  // address pass through unchanged.
  ASSERT_TRUE(info::WriteInfoFile(true, "https://api.example/a\"b", "[::1]:7").ok());
  EXPECT_EQ(Read(InfoPath()),
            "{\n  \"address\": \"[::1]:7\",\n  \"api\": \"https://api.example/a\\\"b\",\n  \"authenticated\": true,\n"
            "  \"pid\": " +
                pid + "\n}");
  EXPECT_EQ(DirNames(root_ / "server"), std::vector<std::string>{"info.json"});  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(InfoPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InfoTest, SameContentIsNotRewritten) {
  ASSERT_TRUE(info::WriteInfoFile(true, "api", "a:1").ok());
  const ino_t first = Inode(InfoPath());
  ASSERT_TRUE(info::WriteInfoFile(true, "api", "a:1").ok());
  EXPECT_EQ(Inode(InfoPath()), first);  // a replacement would be a new file
  ASSERT_TRUE(info::WriteInfoFile(true, "other", "a:1").ok());
  EXPECT_NE(Inode(InfoPath()), first);
}

TEST_F(InfoTest, WriteFailsWithoutServerDirectory) {
  fs::remove_all(root_ / "server");
  EXPECT_FALSE(info::WriteInfoFile(false, "", "a:1").ok());
}

TEST_F(InfoTest, UpdateChangesOnlyAuthenticated) {
  // Logs into a file under the temporary root so the test can check which lines an update writes.
  mirr::logging::Options log;
  log.log_dir = (root_ / "logs").string();
  log.console = false;
  ASSERT_TRUE(mirr::logging::Initialize(log).ok());
  const fs::path log_file = root_ / "logs" / "mirrend.log";

  ASSERT_TRUE(info::WriteInfoFile(true, "https://api", "127.0.0.1:9").ok());
  ASSERT_TRUE(info::UpdateInfoFile(false).ok());
  EXPECT_EQ(Read(InfoPath()), info::EncodeInfoFile(false, "https://api", "127.0.0.1:9"));
  EXPECT_NE(Read(log_file).find(" INF updating info file: authenticated=false\n"), std::string::npos);

  // Unchanged value: nothing is written or logged.
  const ino_t before = Inode(InfoPath());
  const std::string log_before = Read(log_file);
  ASSERT_TRUE(info::UpdateInfoFile(false).ok());
  EXPECT_EQ(Inode(InfoPath()), before);
  EXPECT_EQ(Read(log_file), log_before);
  // Replaces the logger set up above, whose file lies in the temporary root that goes away with
  // the fixture.
  ASSERT_TRUE(mirr::logging::Initialize(mirr::logging::Options{}).ok());
}

TEST_F(InfoTest, UpdateKeepsUnknownMembersInKeyOrder) {
  // Here "authenticated" is a string, so it never counts as already equal and is overwritten with
  // a boolean. The pid stays 7 because an update does not put in its own process id.
  std::ofstream(InfoPath()) << R"({"zeta": [1, {"b": 2}], "pid": 7, "authenticated": "yes", "address": "x"})";
  ASSERT_TRUE(info::UpdateInfoFile(true).ok());
  EXPECT_EQ(Read(InfoPath()),
            "{\n  \"address\": \"x\",\n  \"authenticated\": true,\n  \"pid\": 7,\n  \"zeta\": [\n    1,\n    {\n"
            "      \"b\": 2\n    }\n  ]\n}");
}

TEST_F(InfoTest, UpdateFailsWithoutUsableFile) {
  // The cases stop at different steps: no file fails the read, "not json" and the empty file fail
  // the parse, and the array parses but is not an object.
  struct Case {
    const char* content;  // nullptr: no file
  } cases[] = {{nullptr}, {"not json"}, {"[1, 2]"}, {""}};
  for (const auto& c : cases) {
    fs::remove(InfoPath());
    if (c.content) std::ofstream(InfoPath()) << c.content;
    EXPECT_FALSE(info::UpdateInfoFile(false).ok()) << (c.content ? c.content : "(none)");
    if (c.content)
      EXPECT_EQ(Read(InfoPath()), c.content);
    else
      EXPECT_FALSE(fs::exists(InfoPath()));
  }
}

// Readers racing any number of writers only ever see a complete file.
TEST_F(InfoTest, ConcurrentWritersNeverLeaveAPartialFile) {
  // The lengths differ widely, so a truncated file or a mix of two writes would match none of the
  // eight valid contents.
  const std::vector<std::string> apis = {"", std::string(5000, 'a'), "https://b", std::string(20000, 'c')};
  std::vector<std::string> valid;
  for (const auto& api : apis) {
    valid.push_back(info::EncodeInfoFile(true, api, "127.0.0.1:1"));
    valid.push_back(info::EncodeInfoFile(false, api, "127.0.0.1:1"));
  }
  // The file must exist before the readers start, since a missing one reads as empty and would
  // count as bad.
  ASSERT_TRUE(info::WriteInfoFile(false, "", "127.0.0.1:1").ok());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string got = Read(InfoPath());
        if (std::find(valid.begin(), valid.end(), got) == valid.end()) ++bad;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is copied because the loop changes it while the thread runs; everything taken by reference
    // outlives the joins below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // The remainder by 3 picks the way of writing and the remainder by 2 the flag, so six
        // rounds cover every pairing. For w = 1 and i = 4 this is apis[1], written by
        // WriteInfoFile with true.
        const std::string& api = apis[(w + i) % apis.size()];
        if (i % 3 == 0) {
          // Straight to the replacement, past the in-process lock, as a
          // second process would.
          (void)info::ReplaceFile(InfoPath().string(), info::EncodeInfoFile(i % 2 == 0, api, "127.0.0.1:1"));
        } else if (i % 3 == 1) {
          (void)info::WriteInfoFile(i % 2 == 0, api, "127.0.0.1:1");
        } else {
          (void)info::UpdateInfoFile(i % 2 == 0);
        }
      }
    });
  }
  // Writers finish first, so the readers keep checking until the last write is done.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(DirNames(root_ / "server"), std::vector<std::string>{"info.json"});
}

TEST_F(InfoTest, FailedReplacementKeepsOldFileAndRemovesTemporary) {
  // A non-empty directory at the target path cannot be renamed over.
  const fs::path target = root_ / "server" / "blocked";
  fs::create_directories(target / "inside");
  // Writing the temporary file succeeds and only the rename fails, which is why the error text
  // must name that step.
  auto st = info::ReplaceFile(target.string(), "new");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("rename"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(DirNames(root_ / "server"), std::vector<std::string>{"blocked"});
}

// Returns a descriptor the caller must close, or -1. The zeroed address supplies the terminator
// that strncpy may leave out.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  ::close(fd);
  return -1;
}

// Connects once the server listens; the server starts on another thread.
int ConnectWhenReady(const std::string& path) {
  // Gives up after 2000 tries 5 ms apart, roughly ten seconds.
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(path);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Blocks until the peer closes, so returning at all shows that the server hung up after its
// answer.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(InfoTest, SocketAnswersEachConnectionWithTheAddress) {
  const std::string sock = params::Unixsocket(params::RootDir);
  std::ofstream(sock) << "stale file of an ended daemon";
  auto ctx = srvc::base::Context::WithCancel(srvc::base::Context::Background());
  // Written by the server thread and read only after the join, so it needs no lock.
  std::optional<srvc::base::Status> result;
  std::thread server([&] { result = info::RunInfoServer("127.0.0.1:54321", ctx); });

  int fd = -1;
  // The stale regular file refuses connections until the server replaced it.
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = Connect(sock);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadToEnd(fd), "addr=127.0.0.1:54321");  // then end of file
  ::close(fd);

  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // The server answers one connection at a time; the other clients wait in the listen queue.
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      int c = ConnectWhenReady(sock);
      if (c < 0) return;
      if (ReadToEnd(c) == "addr=127.0.0.1:54321") ++good;
      ::close(c);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 16);

  // Wakes the server from its blocked accept; without this the join would hang.
  ctx->Cancel();
  server.join();
  ASSERT_TRUE(result.has_value());
  // Even a requested stop comes back as an error, namely the context's own.
  EXPECT_FALSE(result->ok());
  EXPECT_TRUE(result->error().Is(srvc::base::kCanceled));
}

TEST_F(InfoTest, SocketPathTooLongFailsClearly) {
  // Linux allows 107 bytes plus the terminator, and this root alone has 121. The length is checked
  // before the file system is touched, so the directory need not exist.
  params::RootDir = "/" + std::string(120, 'r');
  auto st = info::RunInfoServer("127.0.0.1:1");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("too long"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("server.sock"), std::string::npos);
}

TEST_F(InfoTest, EmptyRootIsRefused) {
  params::RootDir.clear();
  EXPECT_FALSE(info::WriteInfoFile(false, "", "a:1").ok());
  EXPECT_FALSE(info::UpdateInfoFile(false).ok());
  // Returns at once despite the context that never ends, because the root is checked before
  // serving begins.
  EXPECT_FALSE(info::RunInfoServer("a:1").ok());
}

TEST(IgnoreSigpipe, WriteToClosedPeerReportsEpipe) {
  // Changes the signal's handling for the whole process, and it stays changed after this test.
  info::IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  // Without the disposition change this write would kill the test process.
  EXPECT_EQ(::write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
}

}  // namespace
