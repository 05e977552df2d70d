// The daemon launcher against small stand-in daemons written as shell
// scripts: what it runs, what it reads back, and how failures read.

#include "launcher_internal.h"
#include "temp_home.h"
#include "tolmare/daemon_launcher.h"
#include "tolmare/testing/control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <sstream>

using namespace qvsync;

class LauncherTest : public TempHome {};

TEST_F(LauncherTest, StartsWithTheRootAndRemembersTheAddress) {
  auto args = dir_ / "args";
  std::string daemon =
      script("mirrend", "echo \"$@\" > '" + args.string() +
                            "'\n"
                            "echo 'status=ok;address=127.0.0.1:40123;version=1.6.40;pid=77;digest=abc'\n");
  auto started = DaemonLauncher::start(daemon);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(read(args), "start --root " + (dir_ / "mirrend").string() + "\n");
  EXPECT_EQ(DaemonLauncher::getDaemonAddress(), "127.0.0.1:40123");
}

TEST_F(LauncherTest, PassesAConfiguredAddressAndKeepsIt) {
  auto args = dir_ / "args";
  std::string daemon = script("mirrend", "echo \"$@\" > '" + args.string() +
                                             "'\n"
                                             "echo 'status=ok;address=127.0.0.1:6000;version=1;pid=1;digest=d'\n");
  DaemonLauncher::setDaemonAddress("127.0.0.1:6000");
  ASSERT_TRUE(DaemonLauncher::start(daemon));
  EXPECT_EQ(read(args), "start --root " + (dir_ / "mirrend").string() + " --address 127.0.0.1:6000\n");
  EXPECT_EQ(DaemonLauncher::getDaemonAddress(), "127.0.0.1:6000");
}

struct FailureCase {
  const char* name;
  const char* body;
  const char* message;  // expected text; %s stands for the script path
};

class LauncherFailureTest : public TempHome, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LauncherFailureTest, ReportsTheDaemonsReason) {
  const auto& c = GetParam();
  std::string daemon = script("mirrend", c.body);
  auto started = DaemonLauncher::start(daemon);
  ASSERT_FALSE(started);
  EXPECT_EQ(&started.error().category(), &daemon_category());
  std::string expected = c.message;
  if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, daemon);
  EXPECT_EQ(started.error().message(), expected);
  EXPECT_EQ(DaemonLauncher::getDaemonAddress(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherFailureTest,
    ::testing::Values(
        FailureCase{"cause",
                    "echo 'status=error;msg=failed to start server;error=listen tcp: address in use'\n"
                    "echo 'status=error; msg=failed to start server'\nexit 1\n",
                    "failed to start server: listen tcp: address in use"},
        FailureCase{"no_cause",
                    "echo 'status=error;msg=failed to start server'\n"
                    "echo 'status=error; msg=failed to start server'\nexit 1\n",
                    "failed to start server"},
        // The daemon's texts are free text: a path may hold ";" and "=".
        FailureCase{"cause_with_separators",
                    "echo 'status=error;msg=failed to start server;error=mkdir /srv/a;b=c/server: permission denied'\n"
                    "echo 'status=error; msg=failed to start server'\nexit 1\n",
                    "failed to start server: mkdir /srv/a;b=c/server: permission denied"},
        FailureCase{"entry_point_line_only",
                    "echo 'failed to initialize logging subsystem'\n"
                    "echo 'status=error; msg=mkdir /logs;old=1: permission denied'\nexit 1\n",
                    "mkdir /logs;old=1: permission denied"},
        FailureCase{"silent_exit", "exit 3\n", "%s start exited with status 3"},
        FailureCase{"ok_but_failed", "echo 'status=ok;address=127.0.0.1:1;version=1;pid=1;digest=d'\nexit 1\n",
                    "%s start exited with status 1"},
        FailureCase{"no_address", "echo 'status=ok;address=;version=1'\n", "%s start reported no address"},
        FailureCase{"killed", "kill -9 $$\n", "%s start was killed by signal 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, MissingOrUnusableDaemon) {
  EXPECT_EQ(DaemonLauncher::start("").error(), SyncError::daemon_not_found);
  EXPECT_EQ(DaemonLauncher::start((dir_ / "nothing-here").string()).error(), SyncError::daemon_not_found);
  auto plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho status=ok\n";
  EXPECT_EQ(DaemonLauncher::start(plain.string()).error(), SyncError::daemon_not_found);
}

TEST_F(LauncherTest, ADaemonHoldingTheOutputOpenDoesNotHoldUpTheStart) {
  // The start command leaves a child behind that inherited its output; the
  // launcher must answer once the start command itself has ended.
  auto pidFile = dir_ / "child.pid";
  std::string daemon = script("mirrend", "sleep 1000 &\necho $! > '" + pidFile.string() +
                                             "'\n"
                                             "echo 'status=ok;address=127.0.0.1:5555;version=1;pid=1;digest=d'\n");
  auto started = DaemonLauncher::start(daemon);
  std::string pid = read(pidFile);
  if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(DaemonLauncher::getDaemonAddress(), "127.0.0.1:5555");
}

TEST_F(LauncherTest, DaemonGetsNoInheritedDescriptorsAndDefaultSignals) {
  // A descriptor the host left inheritable, and SIGPIPE ignored, as a Python
  // host has it.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  signal(SIGPIPE, SIG_IGN);
  auto report = dir_ / "report";
  std::string daemon = script("mirrend", "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                                             " ]; then echo open; else echo closed; fi > '" + report.string() +
                                             "'\n"
                                             "grep SigIgn /proc/$$/status | cut -f2 >> '" +
                                             report.string() +
                                             "'\n"
                                             "echo 'status=ok;address=127.0.0.1:5;version=1;pid=1;digest=d'\n");
  ASSERT_TRUE(DaemonLauncher::start(daemon));
  std::istringstream text(read(report));
  std::string fd, ignored;
  text >> fd >> ignored;
  EXPECT_EQ(fd, "closed");
  unsigned long long mask = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << ignored;
  close(leaked);
}

TEST_F(LauncherTest, PlantedFailure) {
  std::string daemon = script("mirrend", "echo 'status=ok;address=127.0.0.1:5;version=1;pid=1;digest=d'\n");
  ASSERT_TRUE(control::failOperation("DaemonLauncher::start", 1, SyncError::daemon_start_failed));
  EXPECT_EQ(DaemonLauncher::start(daemon).error(), SyncError::daemon_start_failed);
  EXPECT_TRUE(DaemonLauncher::start(daemon));
}

TEST_F(LauncherTest, ConfiguredPathComesFromThisProcessOrTheSettings) {
  EXPECT_EQ(DaemonLauncher::getDaemonPath(), "");
  ASSERT_TRUE(control::setDaemonPath("/opt/stored/mirrend"));
  EXPECT_EQ(DaemonLauncher::getDaemonPath(), "/opt/stored/mirrend");
  DaemonLauncher::setDaemonPath("/opt/here/mirrend");
  EXPECT_EQ(DaemonLauncher::getDaemonPath(), "/opt/here/mirrend");
  EXPECT_FALSE(DaemonLauncher::getDefaultDaemonPath().empty());
}

TEST_F(LauncherTest, DaemonRunsInASessionOfItsOwn) {
  // A Ctrl-C in the caller's terminal goes to the caller's process group;
  // the shared daemon must not be in it.
  auto report = dir_ / "report";
  std::string daemon = script("mirrend", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > '" + report.string() +
                                             "'\n"
                                             "echo 'status=ok;address=127.0.0.1:5;version=1;pid=1;digest=d'\n");
  ASSERT_TRUE(DaemonLauncher::start(daemon));
  std::istringstream text(read(report));
  long pid = 0, session = 0;
  text >> pid >> session;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, static_cast<long>(getsid(0)));
}

TEST_F(LauncherTest, AProcessLeftWritingAfterTheStartDoesNotHoldItUp) {
  // The start command leaves a writer behind on its output and ends; the
  // launcher answers with the address instead of reading forever.
  std::string daemon = script("mirrend",
                              "yes 'noise' &\n"
                              "echo 'status=ok;address=127.0.0.1:5556;version=1;pid=1;digest=d'\n");
  auto started = DaemonLauncher::start(daemon);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(DaemonLauncher::getDaemonAddress(), "127.0.0.1:5556");
}

namespace {

// A child that writes without end to a pipe whose reading end is returned.
pid_t endlessWriter(int& readEnd) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/usr/bin/yes", "yes", "noise", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  readEnd = out[0];
  return pid;
}

}  // namespace

TEST_F(LauncherTest, AStartCommandThatNeverStopsWritingIsStoppedAtTheLimitWithItsOutputCapped) {
  int fd = -1;
  pid_t pid = endlessWriter(fd);
  ASSERT_GT(pid, 0);
  // Each look at the clock is a second later: the limit of 30 s passes after
  // about thirty passes, however fast the output comes.
  auto t = std::chrono::steady_clock::time_point{};
  detail::SteadyNow clock = [&t] { return t += std::chrono::seconds(1); };
  auto run = detail::collectStartOutput(pid, fd, clock, std::chrono::seconds(30));
  close(fd);
  EXPECT_TRUE(run.timedOut);
  EXPECT_TRUE(WIFSIGNALED(run.waitStatus));
  EXPECT_LE(run.output.size(), detail::kMaxStartOutput);
  EXPECT_EQ(run.output.substr(0, 6), "noise\n");
}

TEST_F(LauncherTest, StartLimitRunsOnTheLaunchersClock) {
  std::string daemon = script("mirrend", "yes 'noise'\n");
  auto t = std::chrono::steady_clock::time_point{};
  detail::setLauncherClockForTesting([&t] { return t += std::chrono::minutes(1); });
  auto started = DaemonLauncher::start(daemon);
  detail::setLauncherClockForTesting({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), daemon + " start gave no answer");
}

TEST_F(LauncherTest, AHomeTooLongForTheDaemonsSocketIsRefusedBeforeStarting) {
  auto ran = dir_ / "ran";
  std::string daemon = script("mirrend", "touch '" + ran.string() +
                                             "'\n"
                                             "echo 'status=ok;address=127.0.0.1:5;version=1;pid=1;digest=d'\n");
  // Room for the planted-failure check's store, too long for a socket.
  auto longHome = dir_ / std::string(120, 'h');
  setenv("TOLMARE_HOME", longHome.c_str(), 1);
  auto started = DaemonLauncher::start(daemon);
  ASSERT_FALSE(started);
  EXPECT_EQ(&started.error().category(), &message_category());
  std::string socket = (longHome / "mirrend" / "server" / "server.sock").string();
  EXPECT_EQ(started.error().message(), "the daemon's socket path " + socket + " is " + std::to_string(socket.size()) +
                                           " bytes long, longer than the 107 bytes this platform allows: "
                                           "choose a shorter home directory");
  EXPECT_FALSE(std::filesystem::exists(ran));
  // "/server/server.sock" adds 19 bytes: a root of 88 fits, one of 89 not.
  EXPECT_FALSE(detail::socketPathProblem("/" + std::string(87, 'r')));
  EXPECT_TRUE(detail::socketPathProblem("/" + std::string(88, 'r')));
}

TEST_F(LauncherTest, DefaultDaemonIsTheOneBesideTheLibraryElseTheBuiltOne) {
  auto lib = dir_ / "lib";
  std::filesystem::create_directories(lib);
  EXPECT_EQ(detail::daemonBeside(lib, "/build/mirrend"), "/build/mirrend");
  std::ofstream(lib / "mirrend") << "#!/bin/sh\n";
  EXPECT_EQ(detail::daemonBeside(lib, "/build/mirrend"), "/build/mirrend");  // not executable
  chmod((lib / "mirrend").c_str(), 0755);
  EXPECT_EQ(detail::daemonBeside(lib, "/build/mirrend"), (lib / "mirrend").string());
  EXPECT_EQ(detail::daemonBeside({}, "/build/mirrend"), "/build/mirrend");
  // This build tree has no daemon beside the library: the built one.
  EXPECT_EQ(DaemonLauncher::getDefaultDaemonPath(), TOLMARE_BUILT_DAEMON_PATH);
}

// An installed library looks for the daemon only inside its own prefix: the
// build tree's layout comes from a file the build writes beside the build
// tree's copy of the library (never installed), read only when no other user
// could have written it; no path climbs out of the library's folder.
TEST_F(LauncherTest, TheBuildTreeIsKnownOnlyFromTheFileBesideItsLibrary) {
  auto lib = dir_ / "prefix" / "lib";
  std::filesystem::create_directories(lib);
  const std::vector<std::string> installed = {(lib / "mirrend").string(),
                                              (dir_ / "prefix" / "bin" / "mirrend").string()};
  EXPECT_EQ(detail::daemonCandidates(lib), installed);
  EXPECT_EQ(detail::builtProgram(lib, "mirrend"), "");

  const auto file = lib / detail::kBuildTreeFile;
  std::ofstream(file) << "tolmare-ipc-relay=/b/relay\nmirrend=/b/x/../mirrend\nrelative=b/mirrend\n";
  chmod(file.c_str(), 0644);
  EXPECT_EQ(detail::builtProgram(lib, "mirrend"), "/b/mirrend");
  EXPECT_EQ(detail::builtProgram(lib, "tolmare-ipc-relay"), "/b/relay");
  EXPECT_EQ(detail::builtProgram(lib, "relative"), "");  // only absolute paths
  EXPECT_EQ(detail::builtProgram(lib, "other"), "");
  auto withBuilt = installed;
  withBuilt.push_back("/b/mirrend");
  EXPECT_EQ(detail::daemonCandidates(lib), withBuilt);

  chmod(file.c_str(), 0666);  // another user could have written it
  EXPECT_EQ(detail::builtProgram(lib, "mirrend"), "");
  EXPECT_EQ(detail::daemonCandidates(lib), installed);
  chmod(file.c_str(), 0644);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 4245, 4245), 0);
    EXPECT_EQ(detail::builtProgram(lib, "mirrend"), "");
  }
}

// Paths relative to the library's folder: the first executable one wins, the
// first names the daemon when none is there; nothing without a folder.
TEST_F(LauncherTest, DefaultDaemonIsFoundRelativeToTheLibrary) {
  auto lib = dir_ / "prefix" / "lib";
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(dir_ / "prefix" / "bin");
  std::filesystem::create_directories(dir_ / "built");
  const std::vector<std::string> relative = {"../bin/mirrend", "../../built/mirrend"};
  const auto installed = (dir_ / "prefix" / "bin" / "mirrend").string();
  const auto built = (dir_ / "built" / "mirrend").string();
  EXPECT_EQ(detail::daemonRelativeTo(lib, relative), installed);  // none there yet
  std::ofstream(built) << "#!/bin/sh\n";
  chmod(built.c_str(), 0755);
  EXPECT_EQ(detail::daemonRelativeTo(lib, relative), built);
  std::ofstream(installed) << "#!/bin/sh\n";
  EXPECT_EQ(detail::daemonRelativeTo(lib, relative), built);  // not executable
  chmod(installed.c_str(), 0755);
  EXPECT_EQ(detail::daemonRelativeTo(lib, relative), installed);
  EXPECT_EQ(detail::daemonRelativeTo({}, relative), "");
}
