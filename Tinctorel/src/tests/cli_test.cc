// Runs the real Tinctorel executable on fixture archives packed at build
// time and checks its report lines, usage text and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dovavavad/testing/engine_support.h"
#include "png_read.h"
#include "srvc/base/testing/privileged.h"
#include "srvc/base/testing/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How the program is started beyond its arguments.
struct Spawn {
  std::vector<std::string> env;          // NAME=VALUE entries added to the environment
  rlim_t fileSizeLimit = RLIM_INFINITY;  // largest file the program may write
  bool ignoreFileSizeSignal = false;     // a write past the limit fails instead of ending the program
  std::string exe = TINCTOREL_EXE;       // the program started
  bool asTestUser = false;               // runs as kTestUid (the caller must be root)
  bool traced = false;                   // stops at its start, traced by the caller (see startTinctorel)
};

// A user id of no account (the kernel knows only numbers), and a second
// one that owns files the first may write. Their group ids are the same
// numbers.
constexpr uid_t kTestUid = 4242;
constexpr uid_t kOtherUid = 4243;

struct Started {
  pid_t pid = -1;
  fs::path outFile, errFile;
};

// Starts the program with standard output and error in files of dir. A
// traced program stops at its start (SIGTRAP) for the caller to go on
// with; a child that cannot become the test user or be traced ends with
// status 127 before the program starts.
Started startTinctorel(const std::vector<std::string>& args, const fs::path& dir, const Spawn& spawn = {}) {
  Started s{-1, dir / "stdout.txt", dir / "stderr.txt"};
  std::vector<std::string> all = {spawn.exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings(spawn.env);
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = ::open(s.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(s.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot make " << s.outFile << " or " << s.errFile;
    return s;
  }
  // The child makes only system calls between fork and exec.
  s.pid = fork();
  if (s.pid == 0) {
    struct sigaction action {};
    action.sa_handler = spawn.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL;
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::min(spawn.fileSizeLimit, limit.rlim_max);
    if (sigaction(SIGXFSZ, &action, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0 || dup2(out, 1) != 1 ||
        dup2(err, 2) != 2)
      _exit(127);
    if (spawn.asTestUser && (setgroups(0, nullptr) != 0 || setgid(kTestUid) != 0 || setuid(kTestUid) != 0)) _exit(127);
    if (spawn.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  if (s.pid < 0) ADD_FAILURE() << "cannot start " << spawn.exe;
  return s;
}

// Waits for the program to end; a program ended by a signal has exit code
// 128 + the signal's number.
Outcome finishTinctorel(const Started& s) {
  Outcome r;
  if (s.pid < 0) return r;
  int status = 0;
  waitpid(s.pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(s.outFile);
  r.err = slurp(s.errFile);
  return r;
}

Outcome runTinctorel(const std::vector<std::string>& args, const fs::path& dir, const Spawn& spawn = {}) {
  return finishTinctorel(startTinctorel(args, dir, spawn));
}

// Names in dir of the hidden temporary files the program writes through.
std::vector<std::string> temporaryFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(".Tinctorel", 0) == 0) names.push_back(entry.path().string());
  return names;
}

class TinctorelCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "empty.dvvar").close();
    std::ofstream(dir / "text.dvvar") << "just some text, not an archive\n";
    std::string full = slurp(fixture("material"));
    std::ofstream(dir / "truncated.dvvar", std::ios::binary) << full.substr(0, full.size() / 2);
  }
  static std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name + ".dvvar"; }
  std::string tmp(const std::string& name) const { return (dir / name).string(); }
  srvc::base::TempDir temp{"tinctorel"};
  const fs::path dir = temp.path();
};

TEST_F(TinctorelCli, UsageErrorsPrintUsageAndNothingElse) {
  const std::string usage =
      std::string("Usage: ") + TINCTOREL_EXE + " <command> <input> <output> [<input> <output> ...]\n";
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

TEST_F(TinctorelCli, ReportsEachPairByItsArgumentOffset) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exitCode;
  };
  const std::string missing = tmp("missing.dvvar");
  const std::vector<Case> cases = {
      {"not an archive", {"thumbnail", tmp("text.dvvar"), tmp("o.png")}, "$error:0:Invalid package.\n", 1},
      {"empty input",
       {"thumbnail", tmp("empty.dvvar"), tmp("o.png")},
       "$error:0:File " + tmp("empty.dvvar") + " is empty.\n",
       1},
      {"missing input", {"thumbnail", missing, tmp("o.png")}, "$error:0:Failed to open file " + missing + ".\n", 1},
      {"package whose graphs list is empty",
       {"thumbnail", fixture("no-graphs"), tmp("o.png")},
       "$error:0:Invalid package.\n",
       1},
      {"package whose graphs have no outputs",
       {"thumbnail", fixture("outputless"), tmp("o.png")},
       "$error:0:Invalid package.\n",
       1},
      {"truncated archive", {"thumbnail", tmp("truncated.dvvar"), tmp("o.png")}, "$error:0:Invalid package.\n", 1},
      {"package whose image outputs render nothing",
       {"thumbnail", fixture("choice-nothing-rendered"), tmp("o.png")},
       "$error:0:No suitable output found.\n",
       1},
      {"output in 3-byte RGB, not readable as RGBA",
       {"thumbnail", fixture("rgb8"), tmp("o.png")},
       "$error:0:The rendered image is not in 8-bit RGBA.\n",
       1},
      {"output file that cannot be written",
       {"thumbnail", fixture("hash"), tmp("missing/o.png")},
       "$error:0:Failed to write " + tmp("missing/o.png") + ".\n",
       1},
      {"preview", {"preview", fixture("material"), tmp("o.png")}, "$done:0\n", 0},
      // Commands are words of their exact letter case; any other word is
      // refused before an input is read.
      {"unknown command", {"bogus", fixture("material"), tmp("o.png")}, "$error:0:Unknown command \"bogus\".\n", 1},
      {"command in another letter case",
       {"THUMBNAIL", fixture("material"), tmp("o.png")},
       "$error:0:Unknown command \"THUMBNAIL\".\n",
       1},
      {"unknown command with a missing input",
       {"Thumbnail", missing, tmp("o.png")},
       "$error:0:Unknown command \"Thumbnail\".\n",
       1},
      {"unknown command over two pairs",
       {"", fixture("material"), tmp("1.png"), fixture("hash"), tmp("2.png")},
       "$error:0:Unknown command \"\".\n",
       1},
      // A path cannot add a report line of its own.
      {"missing input whose name holds control characters",
       {"thumbnail", tmp("m\n$done:2\r\t\x01"), tmp("o.png")},
       "$error:0:Failed to open file " + tmp("m\\n$done:2\\r\\t\\x01") + ".\n",
       1},
      {"second of three pairs fails",
       {"preview", fixture("material"), tmp("1.png"), missing, tmp("2.png"), fixture("material"), tmp("3.png")},
       "$done:0\n$error:2:Failed to open file " + missing + ".\n",
       1},
      {"every pair done",
       {"preview", fixture("material"), tmp("1.png"), tmp("text.dvvar"), tmp("2.png")},
       "$done:0\n$done:2\n",
       0},
      {"first failure stops the run",
       {"thumbnail", fixture("no-graphs"), tmp("1.png"), fixture("material"), tmp("2.png")},
       "$error:0:Invalid package.\n",
       1},
  };
  for (const Case& c : cases) {
    Outcome r = runTinctorel(c.args, dir);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // None of these pairs writes an image.
  for (const char* name : {"o.png", "1.png", "2.png", "3.png"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// The checker kernel at source pixel (x, y) of a w x h image with 8 cells a
// side.
const uint8_t* checker(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* a, const uint8_t* b) {
  const uint32_t cx = x * 8 / w, cy = y * 8 / h;
  return (cx + cy) % 2 == 0 ? a : b;
}

pngtest::Image readPng(const std::string& path) {
  pngtest::Image image;
  std::string error;
  EXPECT_TRUE(pngtest::read(path, image, error)) << path << ": " << error;
  return image;
}

// Every pixel of each thumbnail against the kernel's formula, several pairs
// in one run.
TEST_F(TinctorelCli, ThumbnailsHoldTheRenderedPixels) {
  Outcome r = runTinctorel({"thumbnail", fixture("material"), tmp("material.png"), fixture("wide"), tmp("wide.png"),
                            fixture("tall"), tmp("tall.png"), fixture("hash"), tmp("hash.png")},
                           dir);
  ASSERT_EQ(r.out, "$done:0\n$done:2\n$done:4\n$done:6\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");

  const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
  const uint8_t green[4] = {0, 255, 0, 255}, white[4] = {255, 255, 255, 255};
  struct Case {
    const char* name;
    uint32_t srcW, srcH, outW, outH;
    const uint8_t *a, *b;
  };
  const Case cases[] = {{"material", 512, 512, 256, 256, red, blue},
                        {"wide", 1024, 512, 256, 128, green, white},
                        {"tall", 512, 1024, 128, 256, green, white}};
  for (const Case& c : cases) {
    pngtest::Image image = readPng(tmp(std::string(c.name) + ".png"));
    ASSERT_EQ(image.width, c.outW) << c.name;
    ASSERT_EQ(image.height, c.outH) << c.name;
    // Cells are whole multiples of the scale factor, so every source pixel
    // a nearest-pixel scaling can pick for (x, y) has the colour of the
    // first one.
    const uint32_t f = c.srcW / c.outW;
    int wrong = 0;
    for (uint32_t y = 0; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x)
        if (std::memcmp(image.at(x, y), checker(x * f, y * f, c.srcW, c.srcH, c.a, c.b), 4) != 0) ++wrong;
    EXPECT_EQ(wrong, 0) << c.name;
  }

  pngtest::Image hash = readPng(tmp("hash.png"));
  ASSERT_EQ(hash.width, 128u);
  ASSERT_EQ(hash.height, 64u);
  int wrong = 0;
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 128; ++x) {
      const dvvtest::RGBA c = dvvtest::hashColor(7, x, y);
      const uint8_t expected[4] = {dvvtest::unorm8(c.r), dvvtest::unorm8(c.g), dvvtest::unorm8(c.b), 255};
      if (std::memcmp(hash.at(x, y), expected, 4) != 0) ++wrong;
    }
  EXPECT_EQ(wrong, 0);
}

// Which output is written: named outputs in the order "basecolor",
// "diffuse", "output" (exact letter case), else the first with an image.
TEST_F(TinctorelCli, WritesThePreferredOutput) {
  struct Case {
    const char* fixture;
    uint8_t rgba[4];
  };
  const Case cases[] = {
      {"choice-named", {255, 0, 0, 255}},              // basecolor among all three names
      {"choice-diffuse", {0, 255, 0, 255}},            // diffuse before output
      {"choice-output", {0, 0, 255, 255}},             // output before an unnamed one
      {"choice-letter-case", {0, 0, 255, 255}},        // "BaseColor" is no name: first in order
      {"choice-missing-basecolor", {0, 255, 0, 255}},  // basecolor unknown to the engine
  };
  for (const Case& c : cases) {
    const std::string out = tmp(std::string(c.fixture) + ".png");
    Outcome r = runTinctorel({"thumbnail", fixture(c.fixture), out}, dir);
    ASSERT_EQ(r.out, "$done:0\n") << c.fixture;
    pngtest::Image image = readPng(out);
    ASSERT_EQ(image.width, 4u) << c.fixture;
    ASSERT_EQ(image.height, 4u) << c.fixture;
    int wrong = 0;
    for (uint32_t i = 0; i < 16; ++i)
      if (std::memcmp(image.at(i % 4, i / 4), c.rgba, 4) != 0) ++wrong;
    EXPECT_EQ(wrong, 0) << c.fixture;
  }
}

// Only the output that becomes the thumbnail is computed, and the next
// candidate only when the one before gave nothing: the engine logs the uid
// of every output a kernel computes.
TEST_F(TinctorelCli, ComputesOnlyTheOutputItWrites) {
  struct Case {
    const char* fixture;
    std::string out;
    std::string kernels;
  };
  const Case cases[] = {
      {"unused", "$done:0\n", "kernel 10\n"},                    // base colour among ten large images and a value
      {"choice-named", "$done:0\n", "kernel 10\n"},              // basecolor among diffuse, output and normal
      {"choice-output", "$done:0\n", "kernel 12\n"},             // output before an unnamed one
      {"choice-letter-case", "$done:0\n", "kernel 12\n"},        // no name matches: the first in order
      {"choice-missing-basecolor", "$done:0\n", "kernel 11\n"},  // basecolor unknown to the engine: diffuse next
      {"choice-nothing-rendered", "$error:0:No suitable output found.\n", ""},
  };
  for (const Case& c : cases) {
    const std::string log = tmp(std::string(c.fixture) + ".log");
    Outcome r = runTinctorel({"thumbnail", fixture(c.fixture), tmp(std::string(c.fixture) + ".png")}, dir,
                             {{"DOVAVAVAD_TEST_LOG=" + log}});
    EXPECT_EQ(r.out, c.out) << c.fixture;
    std::istringstream lines(slurp(log));
    std::string kernels;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("kernel ", 0) == 0) kernels += line + "\n";
    EXPECT_EQ(kernels, c.kernels) << c.fixture;
  }
  pngtest::Image image = readPng(tmp("unused.png"));
  ASSERT_EQ(image.width, 16u);
  ASSERT_EQ(image.height, 16u);
  const uint8_t red[4] = {255, 0, 0, 255};
  int wrong = 0;
  for (uint32_t i = 0; i < 256; ++i)
    if (std::memcmp(image.at(i % 16, i / 16), red, 4) != 0) ++wrong;
  EXPECT_EQ(wrong, 0);
}

// A picture of 1024:1 or thinner keeps one pixel on its short side; the
// PNG replaces an earlier file only once it is complete, so a write that
// fails, or a program ended while writing, leaves that file as it was.
TEST_F(TinctorelCli, ThinPicturesAndFailedWritesKeepEarlierFiles) {
  struct Thin {
    const char* fixture;
    uint32_t width, height;
  };
  const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
  for (const Thin& t : {Thin{"thin-wide", 256, 1}, Thin{"thin-tall", 1, 256}}) {
    const std::string out = tmp(std::string(t.fixture) + ".png");
    std::ofstream(out) << "earlier";
    Outcome r = runTinctorel({"thumbnail", fixture(t.fixture), out}, dir);
    ASSERT_EQ(r.out, "$done:0\n") << t.fixture;
    pngtest::Image image = readPng(out);
    ASSERT_EQ(image.width, t.width) << t.fixture;
    ASSERT_EQ(image.height, t.height) << t.fixture;
    // 16 cells along 4096 pixels: 16 thumbnail pixels a cell.
    int wrong = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      const uint8_t* p = t.width == 256 ? image.at(i, 0) : image.at(0, i);
      if (std::memcmp(p, (i / 16) % 2 == 0 ? red : blue, 4) != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << t.fixture;
  }

  // The 128 x 64 picture of distinct colours makes a PNG of about 32 KiB;
  // the program may write files of 8 KiB at most.
  struct Failing {
    const char* name;
    bool ignoreSignal;
    std::string out;
    int exitCode;
  };
  const std::string out = tmp("hash.png");
  const Failing cases[] = {
      {"write refused", true, "$error:0:Failed to write " + out + ".\n", 1},
      {"program ended by the refused write", false, "", 128 + SIGXFSZ},
  };
  for (const Failing& c : cases) {
    std::ofstream(out) << "earlier";
    Outcome r = runTinctorel({"thumbnail", fixture("hash"), out}, dir, {{}, 8192, c.ignoreSignal});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(slurp(out), "earlier") << c.name;
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().rfind(".Tinctorel", 0), std::string::npos)
          << c.name << ": " << entry.path() << " left behind";
  }
}

// A link stays a link (the file it names is replaced); a device or a pipe
// is written into, and a pipe that nobody reads fails at once.
TEST_F(TinctorelCli, WritesThroughLinksAndDevices) {
  std::ofstream(tmp("target.png")) << "earlier";
  fs::create_symlink(tmp("target.png"), tmp("link.png"));
  ASSERT_EQ(::mkfifo(tmp("fifo.png").c_str(), 0600), 0);
  fs::create_directory(tmp("folder.png"));
  struct Case {
    std::string output;
    std::string out;
  };
  const Case cases[] = {
      {tmp("link.png"), "$done:0\n"},
      {"/dev/null", "$done:0\n"},
      {tmp("fifo.png"), "$error:0:Failed to write " + tmp("fifo.png") + ".\n"},
      {tmp("folder.png"), "$error:0:Failed to write " + tmp("folder.png") + ".\n"},
  };
  for (const Case& c : cases) {
    Outcome r = runTinctorel({"thumbnail", fixture("hash"), c.output}, dir);
    EXPECT_EQ(r.out, c.out) << c.output;
  }
  EXPECT_TRUE(fs::is_symlink(tmp("link.png")));
  EXPECT_EQ(readPng(tmp("target.png")).width, 128u);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_fifo(tmp("fifo.png")));
  EXPECT_TRUE(fs::is_directory(tmp("folder.png")));
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().rfind(".Tinctorel", 0), std::string::npos) << entry.path();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The mode of a file the program creates: 0666 less the umask it inherits.
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// What an output path holds after a run: the earlier bytes, or a thumbnail of
// the "hash" fixture (128 x 64).
constexpr const char* kEarlier = "earlier";
constexpr const char* kThumbnail = "thumbnail";

std::string contentOf(const std::string& path) {
  pngtest::Image image;
  std::string error;
  if (pngtest::read(path, image, error) && image.width == 128 && image.height == 64) return kThumbnail;
  return slurp(path);
}

// An output that exists keeps its mode; a link, dangling or not, is followed
// (through a chain of links too) to the file it names, which is written
// beside it, and stays a link.
TEST_F(TinctorelCli, FollowsLinksToTheFileTheyNameAndKeepsModes) {
  fs::create_directories(dir / "links");
  fs::create_directories(dir / "files");
  const auto earlier = [&](const std::string& name, mode_t mode) {
    std::ofstream(tmp(name)) << kEarlier;
    ::chmod(tmp(name).c_str(), mode);
  };
  earlier("files/private.png", 0640);
  earlier("files/target.png", 0604);
  fs::create_symlink(tmp("files/target.png"), tmp("links/absolute.png"));
  fs::create_symlink("../files/made.png", tmp("links/dangling.png"));
  fs::create_symlink("chain2.png", tmp("links/chain1.png"));
  fs::create_symlink("../files/chain3.png", tmp("links/chain2.png"));
  fs::create_symlink("loop2.png", tmp("links/loop1.png"));
  fs::create_symlink("loop1.png", tmp("links/loop2.png"));
  struct Case {
    const char* name;
    std::string output;  // the path given
    std::string file;    // the file written (or not)
    std::string out;
    std::string content;
    mode_t mode;
  };
  const std::string loop = tmp("links/loop1.png");
  const Case cases[] = {
      {"file of mode 0640", tmp("files/private.png"), tmp("files/private.png"), "$done:0\n", kThumbnail, 0640},
      {"link to a file", tmp("links/absolute.png"), tmp("files/target.png"), "$done:0\n", kThumbnail, 0604},
      {"dangling link", tmp("links/dangling.png"), tmp("files/made.png"), "$done:0\n", kThumbnail, newFileMode()},
      {"chain of links ending nowhere", tmp("links/chain1.png"), tmp("files/chain3.png"), "$done:0\n", kThumbnail,
       newFileMode()},
      {"loop of links", loop, loop, "$error:0:Failed to write " + loop + ".\n", "", 0777},
  };
  for (const Case& c : cases) {
    Outcome r = runTinctorel({"thumbnail", fixture("hash"), c.output}, dir);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(contentOf(c.file), c.content) << c.name;
    EXPECT_EQ(modeOf(c.file), c.mode) << c.name;
  }
  for (const char* link : {"absolute", "dangling", "chain1", "chain2", "loop1", "loop2"})
    EXPECT_TRUE(fs::is_symlink(tmp("links/" + std::string(link) + ".png"))) << link;
  for (const char* folder : {"links", "files"}) EXPECT_EQ(temporaryFiles(dir / folder), std::vector<std::string>{});
}

// What the caller may not write stays as it is; what it may write is
// written, even where no file can be made beside it, and keeps its owner.
// The program runs as a test user id, for root may write anything.
TEST_F(TinctorelCli, RefusesWhatTheCallerMayNotWriteAndWritesWhatItMay) {
  if (::geteuid() != 0) QV_SKIP_PRIVILEGED("needs root to run the program as other user ids");
  // The program, its engine libraries and the input where the test user
  // may read them.
  ::chmod(dir.c_str(), 0755);
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path exe = fs::path(TINCTOREL_EXE);
  for (const auto& entry : fs::directory_iterator(exe.parent_path()))
    if (entry.path() == exe || entry.path().extension() == ".so")
      fs::copy_file(entry.path(), bin / entry.path().filename());
  fs::copy_file(fixture("hash"), bin / "hash.dvvar");
  ::chmod(bin.c_str(), 0755);

  // Folders of the test user: one it may write, one it may not; and one
  // every user may write, with the sticky bit, as /tmp.
  const auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
    fs::create_directories(dir / name);
    EXPECT_EQ(::chown(tmp(name).c_str(), owner, owner), 0);
    ::chmod(tmp(name).c_str(), mode);
  };
  folder("open", kTestUid, 0755);
  folder("closed", kTestUid, 0755);
  folder("shared", 0, 0755);
  const auto file = [&](const std::string& name, uid_t owner, mode_t mode) {
    std::ofstream(tmp(name)) << kEarlier;
    EXPECT_EQ(::chown(tmp(name).c_str(), owner, owner), 0);
    ::chmod(tmp(name).c_str(), mode);
  };
  const auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    fs::create_symlink(target, tmp(name));
    EXPECT_EQ(::lchown(tmp(name).c_str(), owner, owner), 0);
  };
  file("open/read-only.png", kTestUid, 0444);
  file("open/theirs.png", kOtherUid, 0666);
  file("open/victim.png", kTestUid, 0644);
  file("closed/writable.png", kTestUid, 0644);
  file("closed/read-only.png", kTestUid, 0444);
  file("shared/theirs.png", kOtherUid, 0666);
  link("../open/made.png", "closed/dangling.png", kTestUid);
  // Placed by another user for the test user to follow.
  link(tmp("open/victim.png"), "shared/planted.png", kOtherUid);
  ::chmod(tmp("closed").c_str(), 0555);
  ::chmod(tmp("shared").c_str(), 01777);
  struct Case {
    const char* name;
    std::string output;  // the path given
    std::string file;    // the file written (or not)
    bool done;
    std::string content;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {
      {"read-only file", tmp("open/read-only.png"), tmp("open/read-only.png"), false, kEarlier, 0444, kTestUid},
      {"another user's file it may write", tmp("open/theirs.png"), tmp("open/theirs.png"), true, kThumbnail, 0666,
       kOtherUid},
      {"writable file in a folder it may not write", tmp("closed/writable.png"), tmp("closed/writable.png"), true,
       kThumbnail, 0644, kTestUid},
      {"read-only file in a folder it may not write", tmp("closed/read-only.png"), tmp("closed/read-only.png"), false,
       kEarlier, 0444, kTestUid},
      {"another user's file in a shared folder", tmp("shared/theirs.png"), tmp("shared/theirs.png"), true, kThumbnail,
       0666, kOtherUid},
      {"dangling link in a folder it may not write", tmp("closed/dangling.png"), tmp("open/made.png"), true, kThumbnail,
       newFileMode(), kTestUid},
      {"link another user placed in a shared folder", tmp("shared/planted.png"), tmp("open/victim.png"), false,
       kEarlier, 0644, kTestUid},
  };
  for (const Case& c : cases) {
    struct stat before {};
    ::stat(c.file.c_str(), &before);
    Spawn spawn;
    spawn.exe = (bin / "Tinctorel").string();
    spawn.asTestUser = true;
    Outcome r = runTinctorel({"thumbnail", (bin / "hash.dvvar").string(), c.output}, dir, spawn);
    EXPECT_EQ(r.out, c.done ? "$done:0\n" : "$error:0:Failed to write " + c.output + ".\n") << c.name;
    EXPECT_EQ(r.exitCode, c.done ? 0 : 1) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(contentOf(c.file), c.content) << c.name;
    struct stat after {};
    if (::lstat(c.file.c_str(), &after) != 0) {
      ADD_FAILURE() << c.name << ": " << c.file << " is missing";
      continue;
    }
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(after.st_uid, c.owner) << c.name;
    EXPECT_EQ(after.st_gid, c.owner) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(tmp("closed/dangling.png")));
  EXPECT_TRUE(fs::is_symlink(tmp("shared/planted.png")));
  for (const char* name : {"open", "closed", "shared"})
    EXPECT_EQ(temporaryFiles(dir / name), std::vector<std::string>{});
}

// A program ended by SIGTERM while it writes the PNG removes its temporary
// file and leaves the earlier file as it was. The program runs traced and
// stops at each system call until its temporary file exists; the signal is
// sent there, and arrives when that call returns, before the file is
// renamed.
TEST_F(TinctorelCli, EndedWhileWritingLeavesNoTemporaryFile) {
  const std::string out = tmp("o.png");
  std::ofstream(out) << kEarlier;
  Spawn spawn;
  spawn.traced = true;
  const Started started = startTinctorel({"thumbnail", fixture("hash"), out}, dir, spawn);
  ASSERT_GT(started.pid, 0);
  // A failed check below ends the program rather than leave it stopped.
  bool reaped = false;
  const std::unique_ptr<void, std::function<void(void*)>> ender(reinterpret_cast<void*>(1), [&](void*) {
    if (reaped) return;
    kill(started.pid, SIGKILL);
    waitpid(started.pid, nullptr, 0);
  });
  int status = 0;
  ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid);
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << "not traced: " << status;
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, started.pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  bool sent = false;
  int passOn = 0;  // a signal the program received while traced, delivered on going on
  while (!sent) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, started.pid, nullptr, passOn), 0);
    passOn = 0;
    ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid);
    if (!WIFSTOPPED(status)) {
      reaped = true;
      break;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      passOn = WSTOPSIG(status);
    } else if (!temporaryFiles(dir).empty()) {
      // To the stopped thread itself: sent to the process, the signal would
      // go to a thread that runs (the render thread's), and could end the
      // program before it is let go.
      ASSERT_EQ(tgkill(started.pid, started.pid, SIGTERM), 0);
      ASSERT_EQ(ptrace(PTRACE_DETACH, started.pid, nullptr, 0), 0);
      sent = true;
    }
  }
  ASSERT_TRUE(sent) << "ended (" << status << ") before its temporary file existed";
  const Outcome r = finishTinctorel(started);
  reaped = true;
  EXPECT_EQ(r.exitCode, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(out), kEarlier);
  EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});
}

// Only regular files are read, and an archive's signature is checked before
// the rest of the file is read.
TEST_F(TinctorelCli, RefusesInputsThatAreNoPackageFiles) {
  ASSERT_EQ(::mkfifo(tmp("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(tmp("fifo-with-writer").c_str(), 0600), 0);
  // Opened for reading and writing, so that opening it for reading does not
  // wait for a writer.
  const int writer = ::open(tmp("fifo-with-writer").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "DVVAR", 5), 5);
  // Zeros far beyond memory, in a sparse file: refused from its first bytes.
  {
    std::ofstream(tmp("huge.dvvar")).close();
    fs::resize_file(tmp("huge.dvvar"), uintmax_t(1) << 40);
  }
  std::ofstream(tmp("short.dvvar")) << "DVV";
  struct Case {
    std::string input;
    std::string out;
  };
  const auto cannotOpen = [](const std::string& p) { return "$error:0:Failed to open file " + p + ".\n"; };
  const Case cases[] = {
      {dir.string(), cannotOpen(dir.string())},
      {tmp("fifo-with-writer"), cannotOpen(tmp("fifo-with-writer"))},
      {"/dev/zero", cannotOpen("/dev/zero")},
      {"/proc/self/status", "$error:0:File /proc/self/status is empty.\n"},
      {tmp("huge.dvvar"), "$error:0:Invalid package.\n"},
      {tmp("short.dvvar"), "$error:0:Invalid package.\n"},
      // Nobody will ever write to this one: the run must not wait for it.
      {tmp("fifo"), cannotOpen(tmp("fifo"))},
  };
  for (const Case& c : cases) {
    Outcome r = runTinctorel({"thumbnail", c.input, tmp("o.png")}, dir);
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.exitCode, 1) << c.input;
  }
  ::close(writer);
  EXPECT_FALSE(fs::exists(tmp("o.png")));
}

// The output path is the bytes given: a name that is not UTF-8 is written
// under exactly that name.
TEST_F(TinctorelCli, WritesUnderTheOutputNameAsGiven) {
  for (const std::string name : {"caf\xe9.png", "\xff\xfe.png", "caf\xc3\xa9.png"}) {
    const fs::path sub = dir / ("out-" + std::to_string(name.size()) + "-" + std::to_string(uint8_t(name[0])));
    fs::create_directories(sub);
    Outcome r = runTinctorel({"thumbnail", fixture("hash"), (sub / name).string()}, dir);
    EXPECT_EQ(r.out, "$done:0\n") << name;
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(sub)) written.push_back(entry.path().filename().string());
    EXPECT_EQ(written, std::vector<std::string>{name});
  }
}

}  // namespace
