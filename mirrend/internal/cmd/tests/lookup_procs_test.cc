/*
 * Tests the scan of the info socket's answer, the match of a command line to a root, the splitting
 * of short flags, the reading of an address over a real Unix socket, and the starting and ending
 * of child processes. The parsing tests are tables of inputs and expected results. The others use
 * the real system: a listener in a temporary directory, and programs such as /bin/sh and
 * /bin/sleep whose descriptors and exit state are checked through /proc and waitpid.
 */
#include "mirr/cmd/cmd.h"
#include "mirr/cmd/lookup.h"
#include "mirr/cmd/procs.h"
#include "srvc/base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mirr::cmd {
namespace {

struct AnswerCase {
  std::string data;
  std::optional<std::string> want;
};

// The rows separate two kinds of unusable value. A port that is a number but out of range, such as
// 65535 or 99999, is passed over and a later line can still supply the address; a malformed one,
// such as `-4` or `http`, ends the scan with nothing. Lines with another key, no equals sign or an
// empty value are also passed over.
TEST(ScanInfoAnswerTest, Table) {
  const AnswerCase cases[] = {
      {"addr=127.0.0.1:54321", "127.0.0.1:54321"},
      {"addr=127.0.0.1:65534", "127.0.0.1:65534"},
      {"addr=127.0.0.1:65535", std::nullopt},
      {"addr=127.0.0.1:0", std::nullopt},
      {"addr=127.0.0.1:65535\naddr=127.0.0.1:7000\n", "127.0.0.1:7000"},
      {"addr=127.0.0.1:99999\naddr=127.0.0.1:7000", "127.0.0.1:7000"},
      {"addr=127.0.0.1:-4\naddr=127.0.0.1:7000", std::nullopt},
      {"other=x\naddr=\nnoequals\naddr=10.0.0.1:80\n", "10.0.0.1:80"},
      {"addr=127.0.0.1:80\r\n", "127.0.0.1:80"},
      {"addr=[::1]:6000", "[::1]:6000"},
      {"addr=[::]:6000", "[::]:6000"},
      // The daemon publishes literal IPs only.
      {"addr=localhost:5000", std::nullopt},
      {"addr=daemon.example.test:5000\naddr=127.0.0.1:80", std::nullopt},
      // Malformed values end the read, even when a good line follows.
      {"addr=127.0.0.1\naddr=127.0.0.1:80", std::nullopt},
      {"addr=127.0.0.1:http\naddr=127.0.0.1:80", std::nullopt},
      {"addr=::1:6000", std::nullopt},
      {"addr=[::1:6000", std::nullopt},
      {"addr=[127.0.0.1]:6000", std::nullopt},
      {"addr=:6000", std::nullopt},
      {"addr=bad host:6000", std::nullopt},
      {"addr=127.0.0.1:99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {std::string(70000, 'x') + "\naddr=127.0.0.1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cuts the label to 80 characters, since one row holds a line of 70000.
    EXPECT_EQ(ScanInfoAnswer(c.data, true).address, c.want) << c.data.substr(0, 80);
  }
}

// While more data may come, `:80` could be the start of `:8080`, so the scan neither stops nor
// answers until the line end arrives.
TEST(ScanInfoAnswerTest, UnterminatedLineWaitsForMoreData) {
  auto partial = ScanInfoAnswer("addr=127.0.0.1:80", false);
  EXPECT_FALSE(partial.stop);
  EXPECT_FALSE(partial.address);
  auto done = ScanInfoAnswer("addr=127.0.0.1:80\n", false);
  EXPECT_EQ(done.address, "127.0.0.1:80");
}

// `def` is the root that applies when the arguments name none. The rows cover flags before and
// after the command, paths equal only once cleaned, and flags whose value is missing or swallows
// the command.
TEST(IsServerForRootTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string root;
    bool want;
  };
  const std::string def = "/home/u/.config/Quorvane Software/mirrend";
  const Case cases[] = {
      {{"mirrend", "serve"}, def, true},
      {{"mirrend", "serve"}, "/a/b", false},
      {{"mirrend", "--root=/a/b/", "serve"}, "/a/b", true},
      {{"mirrend", "serve", "--root", "/a/b"}, "/a/b", true},
      {{"mirrend", "serve", "-d", "/a/./b"}, "/a/b", true},
      {{"mirrend", "-d=/a/c/../b", "serve"}, "/a/b", true},
      {{"mirrend", "serve", "-d"}, "/a/b", false},
      {{"mirrend", "serve", "-d"}, def, false},
      {{"mirrend", "serve", "--root"}, def, false},
      {{"mirrend", "-a", "127.0.0.1:0", "serve", "-d", "/a/b"}, "/a/b", true},
      {{"mirrend", "--logdir", "serve", "-d", "/a/b"}, "/a/b", false},
      {{"mirrend", "-x", "serve", "-d", "/a/b"}, "/a/b", true},
      {{"mirrend", "start", "-d", "/a/b"}, "/a/b", false},
      {{"mirrend", "status", "serve", "-d", "/a/b"}, "/a/b", false},
      {{"mirrend", "serve", "-d", "/A/b"}, "/a/b", false},
      {{"mirrend", "serve", "-d", ""}, "", false},
      {{}, "/a/b", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(IsServerForRoot(c.args, c.root, def), c.want) << joined << "| root " << c.root;
  }
}

// Only a known short flag with a value is split in two: the long `--root=/c`, the unknown `-x=1`
// and the empty `-l=` come out unchanged.
TEST(NormalizeShortFlagsTest, SplitsShortFlagsWithEquals) {
  const char* argv[] = {"mirrend", "-d=/a/b", "status", "--root=/c", "-a=127.0.0.1:1", "-x=1", "-l="};
  // The count must equal the number of entries in `argv`.
  auto out = NormalizeShortFlags(7, const_cast<char**>(argv));
  std::vector<std::string> want = {"mirrend", "-d", "/a/b", "status", "--root=/c", "-a", "127.0.0.1:1", "-x=1", "-l="};
  EXPECT_EQ(out, want);
}

using srvc::base::TempDir;

// Serves one connection on a Unix socket with `answer`, then closes.
void ServeOnce(int listener, std::string answer) {
  int c = accept(listener, nullptr, nullptr);
  if (c < 0) return;
  (void)!write(c, answer.data(), answer.size());
  // Closing gives the reader end of file, which lets it accept a last line that has no line end.
  close(c);
}

// The socket is already listening on return, so a client can connect before any thread calls
// accept.
int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

TEST(ReadServerAddressTest, ReadsAnswerWithoutLineEnd) {
  TempDir dir;
  std::string sock = dir.str() + "/server.sock";
  int l = Listen(sock);
  std::thread t(ServeOnce, l, "addr=127.0.0.1:4711");
  EXPECT_EQ(ReadServerAddress(sock), "127.0.0.1:4711");
  // The thread uses the listener, so it must finish before the descriptor is closed.
  t.join();
  close(l);
}

TEST(ReadServerAddressTest, NoSocketAndSilentPeerGiveNothing) {
  TempDir dir;
  std::string sock = dir.str() + "/server.sock";
  // Nothing has been bound at this path yet.
  EXPECT_FALSE(ReadServerAddress(sock));
  // A peer that accepts and never answers: the read deadline ends the wait.
  int l = Listen(sock);
  // No accept is ever called: the kernel completes the connection from the backlog, and the 200 ms
  // limits keep the test short.
  EXPECT_FALSE(ReadServerAddress(sock, std::chrono::milliseconds(200), std::chrono::milliseconds(200)));
  close(l);
}

TEST(StartDetachedTest, ChildGetsNullStdioOrAPipeAndNoInheritedDescriptors) {
  for (StdoutTo out_to : {StdoutTo::kNull, StdoutTo::kPipe}) {
    TempDir dir;
    std::string out = dir.str() + "/out";
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Descriptors 0 to 2 are replaced in the child anyway, so only a number from 3 up can show a
    // leak.
    ASSERT_GE(leaked, 3);
    // The shell reports into a file because its stdout is itself under test. It looks at
    // `/proc/$$`, the shell's own entry, since readlink runs inside a command substitution where
    // its own stdout is another pipe.
    std::string script = "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                         " ]; then r=leaked; else r=clean; fi; "
                         "for fd in 0 1 2; do r=\"$r $(readlink /proc/$$/fd/$fd)\"; done; echo \"$r\" > " +
                         out + "; echo on-stdout";
    auto child = StartDetached("/bin/sh", {"sh", "-c", script}, out_to);
    close(leaked);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    int status = 0;
    // Waiting first makes sure the report is complete before it is read.
    ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
    std::ifstream in(out);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (out_to == StdoutTo::kNull) {
      EXPECT_FALSE(child->output.valid());
      EXPECT_EQ(all, "clean /dev/null /dev/null /dev/null\n");
      continue;
    }
    // The link of a pipe ends in a number that differs from run to run, so only the start is
    // compared; the next check covers stderr.
    EXPECT_EQ(all.rfind("clean /dev/null pipe:", 0), 0u) << all;
    EXPECT_NE(all.find(" /dev/null\n"), std::string::npos) << all;
    ASSERT_TRUE(child->output.valid());
    char buf[64];
    ssize_t n = read(child->output.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "on-stdout\n");
    // The read end is non-blocking, so a write end left open in the parent would give -1 here
    // instead of 0.
    EXPECT_EQ(read(child->output.get(), buf, sizeof buf), 0);  // the child is gone: end of file
  }
}

// Three children cover the cases: one that exits by itself, one to keep, and one still running
// that must be killed.
TEST(SpawnedServersTest, EndAllButKeepsOnlyTheDaemon) {
  auto sleeper = [] {
    auto child = StartDetached("/bin/sleep", {"sleep", "60"});
    EXPECT_TRUE(child.ok());
    // The -1 of a failed start is caught by the assertions below, before any signal is sent.
    return child.ok() ? child->pid : -1;
  };
  const pid_t daemon = sleeper(), loading = sleeper();
  pid_t ended = -1;
  {
    auto child = StartDetached("/bin/true", {"true"});
    ASSERT_TRUE(child.ok());
    ended = child->pid;
  }
  ASSERT_GT(daemon, 0);
  ASSERT_GT(loading, 0);
  {
    SpawnedServers spawned;
    for (pid_t pid : {ended, daemon, loading}) spawned.Add(pid);
    spawned.EndAllBut(daemon);
    // Both others were reaped: neither is our child any more.
    EXPECT_EQ(waitpid(loading, nullptr, WNOHANG), -1);
    // A result of -1 means there is no such child left to wait for; an exited but unreaped one
    // would return its pid.
    EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), -1);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(kill(daemon, 0), 0);
  }
  // The daemon lives on after the set is gone.
  EXPECT_EQ(waitpid(daemon, nullptr, WNOHANG), 0);
  // Ends and reaps the sleeper, which would otherwise outlast the test by up to a minute.
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
}

// A program that cannot be executed shows up as an error of the start itself, not as a child that
// exits at once.
TEST(StartDetachedTest, MissingProgramIsAnError) {
  auto pid = StartDetached("/nonexistent/mirrend", {"mirrend"});
  EXPECT_FALSE(pid.ok());
}

}  // namespace
}  // namespace mirr::cmd
