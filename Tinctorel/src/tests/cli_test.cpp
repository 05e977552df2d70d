// Runs the real Tinctorel executable on fixture archives packed at build
// time and checks its report lines, usage text and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Spawns the program as a child process, captures its two output streams in files and compares
// these and the exit status with expected values. The fixture creates a scratch directory before a
// test and deletes it afterwards; runTinctorel puts the capture files there and returns their
// contents in an Outcome. Runs within a test share these two file names, so they must follow one
// another, and each run truncates what the last one left.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The exit code stays -1 when the program could not be started, a value that neither a normal exit
// nor a signal produces.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  // Inserting an empty buffer sets failbit on s, but str() still returns an empty string, so a
  // silent stream compares equal to "".
  s << in.rdbuf();
  return s.str();
}

// Takes the arguments without the program name and blocks until the child ends. dir must already
// exist, because the child's stdout and stderr are opened as files inside it.
Outcome runTinctorel(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {TINCTOREL_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so all must not change from here until the spawn. The
  // list has to end with a null pointer.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome r;
  int rc = posix_spawn(&pid, TINCTOREL_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno. ADD_FAILURE is used because the
  // fatal ASSERT macros cannot appear in a function that returns a value.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << TINCTOREL_EXE;
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal maps to 128 plus the signal number, for example 139 for signal 11, so a crash
  // never matches an expected 0 or 1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(outFile);
  r.err = slurp(errFile);
  return r;
}

class TinctorelCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's
    // directories.
    dir = fs::temp_directory_path() /
          ("tinctorel-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an aborted run could otherwise bring old
    // files into this test.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "empty.dvvar").close();
    std::ofstream(dir / "text.dvvar") << "just some text, not an archive\n";
    std::string full = slurp(fixture("material"));
    // The first half of a valid package: its beginning is intact and its end is gone.
    std::ofstream(dir / "truncated.dvvar", std::ios::binary) << full.substr(0, full.size() / 2);
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name + ".dvvar"; }
  std::string tmp(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(TinctorelCli, UsageErrorsPrintUsageAndNothingElse) {
  const std::string usage = std::string("Usage: ") + TINCTOREL_EXE + " <command> <input> <output> [<input> <output> ...]\n";
  // After the command the arguments must form complete pairs. The lists lack, in turn, the
  // command, any pair, the first output and the second output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"thumbnail"},
           {"thumbnail", fixture("material")},
           {"thumbnail", fixture("material"), tmp("a.png"), fixture("material")},
       }) {
    Outcome r = runTinctorel(args, dir);
    EXPECT_EQ(r.exitCode, 1) << args.size();
    EXPECT_EQ(r.out, "") << args.size();
    EXPECT_EQ(r.err, usage) << args.size();
  }
}

// The number in a report line is the position of the pair's input counted after the command, so
// successive pairs are 0, 2 and 4. A failing pair ends the run: with the second of three missing,
// the output is $done:0 and $error:2, and nothing for 4.
TEST_F(TinctorelCli, ReportsEachPairByItsArgumentOffset) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exitCode;
  };
  const std::string missing = tmp("missing.dvvar");
  // text.dvvar fails as a package under thumbnail but gives $done under preview, so outside
  // thumbnail the contents are not judged; a missing file still fails there.
  const std::vector<Case> cases = {
      {"not an archive", {"thumbnail", tmp("text.dvvar"), tmp("o.png")}, "$error:0:Invalid package.\n", 1},
      {"empty input", {"thumbnail", tmp("empty.dvvar"), tmp("o.png")},
       "$error:0:File " + tmp("empty.dvvar") + " is empty.\n", 1},
      {"missing input", {"thumbnail", missing, tmp("o.png")}, "$error:0:Failed to open file " + missing + ".\n", 1},
      {"package whose graphs list is empty", {"thumbnail", fixture("no-graphs"), tmp("o.png")},
       "$error:0:Invalid package.\n", 1},
      {"package whose graphs have no outputs", {"thumbnail", fixture("outputless"), tmp("o.png")},
       "$error:0:Invalid package.\n", 1},
      {"truncated archive", {"thumbnail", tmp("truncated.dvvar"), tmp("o.png")}, "$error:0:Invalid package.\n", 1},
      {"valid package without a rendered image", {"thumbnail", fixture("material"), tmp("o.png")},
       "$error:0:No suitable output found.\n", 1},
      {"preview", {"preview", fixture("material"), tmp("o.png")}, "$done:0\n", 0},
      {"unknown command still reads the input", {"Thumbnail", fixture("material"), tmp("o.png")}, "$done:0\n", 0},
      {"unknown command with a missing input", {"Thumbnail", missing, tmp("o.png")},
       "$error:0:Failed to open file " + missing + ".\n", 1},
      {"second of three pairs fails",
       {"preview", fixture("material"), tmp("1.png"), missing, tmp("2.png"), fixture("material"), tmp("3.png")},
       "$done:0\n$error:2:Failed to open file " + missing + ".\n", 1},
      {"every pair done", {"preview", fixture("material"), tmp("1.png"), tmp("text.dvvar"), tmp("2.png")},
       "$done:0\n$done:2\n", 0},
      {"first failure stops the run",
       {"thumbnail", fixture("no-graphs"), tmp("1.png"), fixture("material"), tmp("2.png")},
       "$error:0:Invalid package.\n", 1},
  };
  for (const Case& c : cases) {
    Outcome r = runTinctorel(c.args, dir);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    // Pair errors are expected on stdout; stderr is used for the usage text.
    EXPECT_EQ(r.err, "") << c.name;
  }
  // Nothing in this build writes an image.
  for (const char* name : {"o.png", "1.png", "2.png", "3.png"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

}  // namespace
