// The daemon launcher against small stand-in daemons written as shell
// scripts: what it runs, what it reads back, and how failures read.

#include "temp_home.h"
#include "tolmare/daemon_launcher.h"
#include "tolmare/testing/control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

using namespace qvsync;

class LauncherTest : public TempHome {};

TEST_F(LauncherTest, StartsWithTheRootAndRemembersTheAddress) {
  auto args = dir_ / "args";
  std::string daemon = script("mirrend", "echo \"$@\" > '" + args.string() + "'\n"
                                         "echo 'status=ok;address=127.0.0.1:40123;version=1.6.40;pid=77;digest=abc'\n");
  auto started = DaemonLauncher::start(daemon);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(read(args), "start --root " + (dir_ / "mirrend").string() + "\n");
  EXPECT_EQ(DaemonLauncher::getDaemonAddress(), "127.0.0.1:40123");
}

TEST_F(LauncherTest, PassesAConfiguredAddressAndKeepsIt) {
  auto args = dir_ / "args";
  std::string daemon = script("mirrend", "echo \"$@\" > '" + args.string() + "'\n"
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
        FailureCase{"cause", "echo 'status=error;msg=failed to start server;error=listen tcp: address in use'\n"
                             "echo 'status=error; msg=failed to start server'\nexit 1\n",
                    "failed to start server: listen tcp: address in use"},
        FailureCase{"no_cause", "echo 'status=error;msg=failed to start server'\n"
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
  std::string daemon = script("mirrend", "sleep 1000 &\necho $! > '" + pidFile.string() + "'\n"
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
  std::string daemon = script("mirrend", "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi > '" +
                                             report.string() + "'\n"
                                             "grep SigIgn /proc/$$/status | cut -f2 >> '" + report.string() + "'\n"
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
