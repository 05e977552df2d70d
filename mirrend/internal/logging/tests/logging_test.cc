/*
 * Drives the logger from outside. FormatLine is called directly on built records and its whole
 * output is compared, while the other tests configure the process-wide logger with Initialize, log
 * through the free functions or RetryableLogger, and read the files back from a temporary
 * directory. Since the configuration is shared by the whole process, those tests use the
 * LoggerTest fixture, which resets it after each one. Tests that compare the time, or cut it off
 * by length, first pin the local zone, because lines carry local time.
 */
#include "mirr/logging/logging.h"

#include "srvc/base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace logging = mirr::logging;
using logging::Field;
using logging::Level;
using logging::Record;

namespace {

// Pins the local zone for the life of the object.
class LocalZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the variable is changed. tzset then makes the C library take up the
  // new zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is removed again rather than set to an empty text, since the two can
  // mean different zones. Objects of this type must not overlap between threads: the environment
  // belongs to the whole process.
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Has no value when TZ was not set at construction.
  std::optional<std::string> old_;
};

using srvc::base::TempDir;

// A file that cannot be opened reads as an empty text, so a missing log shows up in the callers as
// zero lines, not as an error of its own.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last line adds no empty element: "a\nb\n" gives two lines. A last line
// without its newline would count as well.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// 2026-12-14T20:40:05.678Z
const auto kTime = std::chrono::system_clock::from_time_t(1797280805) + std::chrono::milliseconds(678);

// Each test leaves the process-wide logger as it found it: stderr only.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone, so the logger is still set up for the test's
  // directory until this call replaces its options.
  void TearDown() override { ASSERT_TRUE(logging::Initialize(logging::Options{}).ok()); }
};

// POSIX zone texts count westward, so their sign is the reverse of the printed offset: "<+01>-1"
// is one hour east, turning 20:40:05 UTC into 21:40:05+01:00, and "<-0530>5:30" gives
// 15:10:05-05:30. The 678 milliseconds of kTime are dropped, not rounded up.
TEST(FormatLine, TimeIsLocalRfc3339WithSeconds) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-12-14T20:40:05Z INF m\n"},
      {"<+01>-1", "2026-12-14T21:40:05+01:00 INF m\n"},
      {"<-0530>5:30", "2026-12-14T15:10:05-05:30 INF m\n"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(logging::FormatLine({Level::kInfo, kTime, "m", {}}, false), c.want) << c.tz;
  }
}

TEST(FormatLine, GoldenPlainLines) {
  LocalZone zone("<+01>-1");
  const std::string t = "2026-12-14T21:40:05+01:00 ";
  struct Case {
    Record r;
    std::string want;
  } cases[] = {
      // "error" first, then the rest by name.
      {{Level::kInfo, kTime, "msg", {{"b", 1}, {"a", "x"}, {"error", "e"}}}, "INF msg error=e a=x b=1"},
      {{Level::kDebug, kTime, "/mirrend.SystemService/GetVersion", {}}, "DBG /mirrend.SystemService/GetVersion"},
      {{Level::kWarn, kTime, "w", {{"k", true}}}, "WRN w k=true"},
      {{Level::kError, kTime, "e", {{"k", false}}}, "ERR e k=false"},
      // An empty message is left out together with its blank.
      {{Level::kInfo, kTime, "", {{"a", 1}}}, "INF a=1"},
      {{Level::kInfo, kTime, "", {}}, "INF"},
      // Quoting rule for texts.
      {{Level::kInfo, kTime, "m", {{"k", ""}}}, "INF m k="},
      {{Level::kInfo, kTime, "m", {{"k", "a b"}}}, "INF m k=\"a b\""},
      {{Level::kInfo, kTime, "m", {{"k", "say \"hi\""}}}, "INF m k=\"say \\\"hi\\\"\""},
      {{Level::kInfo, kTime, "m", {{"k", "C:\\dir"}}}, "INF m k=\"C:\\\\dir\""},
      {{Level::kInfo, kTime, "m", {{"k", "a\tb\nc\x01"}}}, "INF m k=\"a\\tb\\nc\\x01\""},
      {{Level::kInfo, kTime, "m", {{"k", "caf\xc3\xa9"}}}, "INF m k=\"caf\xc3\xa9\""},
      {{Level::kInfo, kTime, "m", {{"k", "bad\xff"}}}, "INF m k=\"bad\\xff\""},
      {{Level::kInfo, kTime, "m", {{"k", "rtl\xe2\x80\xae"}}}, "INF m k=\"rtl\\u202e\""},
      {{Level::kInfo, kTime, "m", {{"k", "tag \xf3\xa0\x81\x81"}}}, "INF m k=\"tag \\U000e0041\""},
      {{Level::kInfo, kTime, "m", {{"k", "del\x7f"}}}, "INF m k=\"del\\x7f\""},
      {{Level::kInfo, kTime, "m", {{"k", "a=b,c;d:/e?f"}}}, "INF m k=a=b,c;d:/e?f"},
      // Numbers in decimal, other values as JSON.
      {{Level::kInfo, kTime, "m", {{"n", -42}}}, "INF m n=-42"},
      {{Level::kInfo, kTime, "m", {{"n", std::numeric_limits<uint64_t>::max()}}}, "INF m n=18446744073709551615"},
      {{Level::kInfo, kTime, "m", {{"n", 1.5}}}, "INF m n=1.5"},
      {{Level::kInfo, kTime, "m", {{"o", nlohmann::json{{"b", 1}, {"a", "x y"}}}}}, "INF m o={\"a\":\"x y\",\"b\":1}"},
      {{Level::kInfo, kTime, "m", {{"l", nlohmann::json::array({1, "a"})}}}, "INF m l=[1,\"a\"]"},
      {{Level::kInfo, kTime, "m", {{"z", nullptr}}}, "INF m z=null"},
      // An error field is quoted by the same rule.
      {{Level::kError,
        kTime,
        "input validation failed",
        {logging::Err(srvc::base::Error::Wrap("open f", srvc::base::Error("gone")))}},
       "ERR input validation failed error=\"open f: gone\""},
  };
  // The expected texts leave out the time and the line end, which are the same for every case and
  // are added here.
  for (const auto& c : cases) {
    EXPECT_EQ(logging::FormatLine(c.r, false), t + c.want + "\n");
  }
}

TEST(FormatLine, ColoursMarkEachPart) {
  LocalZone zone("UTC0");
  // The path is given before the error on purpose: the coloured form has to move the error to the
  // front just as the plain one does.
  Record r{Level::kError, kTime, "failed", {{"path", "/p"}, {"error", "boom"}}};
  EXPECT_EQ(logging::FormatLine(r, true),
            "\x1b[90m2026-12-14T20:40:05Z\x1b[0m "
            "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m "
            "\x1b[1mfailed\x1b[0m "
            "\x1b[36merror=\x1b[0m\x1b[1m\x1b[31mboom\x1b[0m\x1b[0m "
            "\x1b[36mpath=\x1b[0m/p\n");
  // Debug messages are not bold.
  EXPECT_EQ(logging::FormatLine({Level::kDebug, kTime, "m", {}}, true),
            "\x1b[90m2026-12-14T20:40:05Z\x1b[0m \x1b[33mDBG\x1b[0m m\n");
}

// Covers the whole way to the file: creation of the directories, level filter, field order,
// absence of colour codes, and access modes.
TEST_F(LoggerTest, FileGetsThePlainLine) {
  LocalZone zone("UTC0");
  TempDir dir;
  logging::Options o;
  o.log_dir = (dir.path() / "a" / "b").string();  // missing parents are made
  ASSERT_TRUE(logging::Initialize(o).ok());
  logging::Info("hello world", {{"b", 2}, {"a", "x"}});
  logging::Errorf("failed to replace {}", "/some/path");
  // Trace lies below what the default options let through, so only two lines are expected.
  logging::Log(Level::kTrace, "dropped");

  auto lines = Lines(Read(fs::path(o.log_dir) / "mirrend.log"));
  ASSERT_EQ(lines.size(), 2u);
  std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
  // The time takes 20 characters in UTC, "2026-12-14T20:40:05Z", and a blank follows, so the level
  // starts at index 21. With a numeric offset such as +01:00 it would start at 26.
  EXPECT_EQ(lines[0].substr(21), "INF hello world a=x b=2");
  EXPECT_EQ(lines[1].substr(21), "ERR failed to replace /some/path");
  // Standard error is also a sink under these options, so its colour codes must not leak into the
  // file's form.
  EXPECT_EQ(Read(fs::path(o.log_dir) / "mirrend.log").find('\x1b'), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(o.log_dir.c_str(), &st), 0);
  // The mask removes the file type bits. Directory and file must be open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fs::path(o.log_dir) / "mirrend.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With neither console nor directory there is no sink, so even an error counts as disabled. With a
// file as the only sink, the threshold lies between debug and trace.
TEST_F(LoggerTest, EnabledWhereARecordWouldBeWritten) {
  TempDir dir;
  struct Case {
    bool console;
    std::string log_dir;
    Level level;
    bool want;
  };
  const Case cases[] = {
      {false, "", Level::kError, false},
      {false, dir.path().string(), Level::kDebug, true},
      {false, dir.path().string(), Level::kTrace, false},
  };
  for (const auto& c : cases) {
    logging::Options o;
    o.console = c.console;
    o.log_dir = c.log_dir;
    ASSERT_TRUE(logging::Initialize(o).ok());
    EXPECT_EQ(logging::Enabled(c.level), c.want) << c.log_dir << " " << static_cast<int>(c.level);
  }
}

// One record, both sinks: standard error gets the coloured line and the file
// the plain one, from a single formatting. Standard error on the null device
// is no sink at all, and the file alone still gets its line.
TEST_F(LoggerTest, EachSinkGetsItsFormOfTheSameRecord) {
  LocalZone zone("UTC0");
  TempDir dir;
  // Keeps a second descriptor for the real standard error, so that it can be put back at the end
  // of each round.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  for (const std::string& target : {(dir.path() / "stderr").string(), std::string("/dev/null")}) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    logging::Options o;
    o.log_dir = (dir.path() / "logs").string();
    // Comes after standard error has been redirected, so that the logger is set up with the target
    // already in place.
    ASSERT_TRUE(logging::Initialize(o).ok());
    logging::Error("failed", {{"error", "boom"}});
    ASSERT_TRUE(logging::Initialize(logging::Options{}).ok());
    ::dup2(saved, STDERR_FILENO);

    // Both rounds use the same directory and the file is appended to, so it holds two lines by the
    // second round. That is why the last line is the one compared.
    auto file = Lines(Read(fs::path(o.log_dir) / "mirrend.log"));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back().substr(21), "ERR failed error=boom") << target;
    if (target != "/dev/null") {
      auto console = Read(target);
      // Searched for, not compared as a whole, because the line starts with the current time.
      EXPECT_NE(console.find("\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m \x1b[1mfailed\x1b[0m "
                             "\x1b[36merror=\x1b[0m\x1b[1m\x1b[31mboom\x1b[0m\x1b[0m\n"),
                std::string::npos)
          << console;
    }
  }
  ::close(saved);
}

// Fields arrive as one flat list of alternating keys and values. A pair whose key is not text is
// dropped whole, so 7 takes "skipped" with it and the next pair is still read correctly; a last
// key without a value is dropped too.
TEST_F(LoggerTest, RetryableLoggerTakesTextKeyedPairs) {
  LocalZone zone("UTC0");
  TempDir dir;
  logging::Options o;
  o.log_dir = dir.path().string();
  o.console = false;
  ASSERT_TRUE(logging::Initialize(o).ok());
  const logging::RetryableLogger l;
  l.Debug("performing request", {"method", "GET", "url", "https://api/x?a=b c"});
  l.Warn("retrying", {"attempt", 2, 7, "skipped", "kept", true});
  l.Error("giving up", {"error", "EOF", "dangling"});
  l.Info("done", {});
  auto lines = Lines(Read(dir.path() / "mirrend.log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(21), "DBG performing request method=GET url=\"https://api/x?a=b c\"");
  EXPECT_EQ(lines[1].substr(21), "WRN retrying attempt=2 kept=true");
  EXPECT_EQ(lines[2].substr(21), "ERR giving up error=EOF");
  EXPECT_EQ(lines[3].substr(21), "INF done");
}

// A regular file stands where a parent directory is needed, so the directory cannot be made
// whatever rights the process has.
TEST_F(LoggerTest, UncreatableLogDirFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  logging::Options o;
  o.log_dir = (dir.path() / "file" / "logs").string();
  auto st = logging::Initialize(o);
  ASSERT_FALSE(st.ok());
  // The error names the file that stands in the way.
  EXPECT_NE(st.error().Text().find((dir.path() / "file").string() + ": not a directory"), std::string::npos)
      << st.error().Text();
}

TEST_F(LoggerTest, ExistingFileIsAppendedTo) {
  TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the logger opens it.
  std::ofstream(dir.path() / "mirrend.log") << "earlier line\n";
  logging::Options o;
  o.log_dir = dir.path().string();
  o.console = false;
  ASSERT_TRUE(logging::Initialize(o).ok());
  logging::Info("later");
  auto lines = Lines(Read(dir.path() / "mirrend.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("INF later"), std::string::npos);
}

// Takes in every entry except the live log, so an unexpected file would also change the count. The
// time stamps have a fixed width from year down to millisecond, which makes the map's text order
// the order of time.
std::map<std::string, std::string> Backups(const fs::path& dir) {
  std::map<std::string, std::string> out;  // name order is time order
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "mirrend.log") out[name] = Read(e.path());
  }
  return out;
}

TEST_F(LoggerTest, RotatesBeforeTheLimitAndKeepsThreeBackups) {
  TempDir dir;
  logging::Options o;
  o.log_dir = dir.path().string();
  o.console = false;
  // In UTC a record with a two-digit number takes 37 bytes, so eight lines (at most 296 bytes) fit
  // and a ninth does not. Sixty records then make seven rotations and leave four lines in the live
  // file; with three backups kept, 28 lines survive, from n=32 on. With a numeric zone offset the
  // lines are five bytes longer and seven fit.
  o.max_file_bytes = 300;
  ASSERT_TRUE(logging::Initialize(o).ok());
  const int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) logging::Info("record", {{"n", i}});

  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 3u);
  std::regex name(R"(^mirrend-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log$)");
  std::string all;
  for (const auto& [n, content] : backups) {
    EXPECT_TRUE(std::regex_match(n, name)) << n;
    EXPECT_LE(content.size(), 300u);
    EXPECT_GT(content.size(), 200u);  // rotated only when the next line did not fit
    all += content;
  }
  std::string current = Read(dir.path() / "mirrend.log");
  EXPECT_LE(current.size(), 300u);
  all += current;

  // The newest records survive whole and in order, ending with the last one.
  auto lines = Lines(all);
  ASSERT_FALSE(lines.empty());
  // How many records survive depends on the line length and thus on the zone, so the first
  // expected number is worked out from the count. A gap or a repeat anywhere makes a later
  // comparison fail.
  int first = kRecords - static_cast<int>(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("INF record n=" + std::to_string(first + static_cast<int>(i))), std::string::npos)
        << lines[i];
  }
}

// All files here are created just now, so the old backup can only be recognised by the time in its
// name, not by the file's own time. The count limit plays no part: with the backup made by the
// rotation there are three, and three may stay.
TEST_F(LoggerTest, RotationDeletesBackupsOlderThanTheMaximumAge) {
  TempDir dir;
  // Builds a backup name as the logger writes it, in UTC and with the milliseconds fixed at 000.
  auto stamp = [](std::chrono::system_clock::time_point t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S.000", &tm);
    return std::string("mirrend-") + buf + ".log";
  };
  const auto now = std::chrono::system_clock::now();
  // The two ages, 29 and 27 days, enclose the default maximum age from both sides, so changing
  // that default may need new values here.
  const std::string old_backup = stamp(now - std::chrono::hours(24 * 29));
  const std::string recent_backup = stamp(now - std::chrono::hours(24 * 27));
  for (const auto& n : {old_backup, recent_backup, std::string("mirrend-notes.log"), std::string("other.log")}) {
    std::ofstream(dir.path() / n) << "x\n";
  }
  logging::Options o;
  o.log_dir = dir.path().string();
  o.console = false;
  // In UTC the two lines take 78 and 73 bytes: each fits into an empty file, but both together do
  // not, so the second record forces exactly one rotation.
  o.max_file_bytes = 100;
  ASSERT_TRUE(logging::Initialize(o).ok());
  logging::Info("first record, long enough to fill the file past half");
  EXPECT_TRUE(fs::exists(dir.path() / old_backup));  // nothing rotated yet
  logging::Info("second record, long enough to need a fresh file");

  EXPECT_FALSE(fs::exists(dir.path() / old_backup));
  EXPECT_TRUE(fs::exists(dir.path() / recent_backup));
  EXPECT_TRUE(fs::exists(dir.path() / "mirrend-notes.log"));  // not a backup name
  EXPECT_TRUE(fs::exists(dir.path() / "other.log"));
  EXPECT_EQ(Lines(Read(dir.path() / "mirrend.log")).size(), 1u);
}

// The 251 bytes already there must count towards the limit. In UTC the new line takes 75 bytes,
// and 326 is more than 300, so the old content moves to a backup unchanged before anything is
// written.
TEST_F(LoggerTest, OversizedExistingFileIsRotatedOnFirstWrite) {
  TempDir dir;
  std::ofstream(dir.path() / "mirrend.log") << std::string(250, 'x') << "\n";
  logging::Options o;
  o.log_dir = dir.path().string();
  o.console = false;
  o.max_file_bytes = 300;
  ASSERT_TRUE(logging::Initialize(o).ok());
  logging::Info("a record that does not fit behind the old content");
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups.begin()->second, std::string(250, 'x') + "\n");
  EXPECT_EQ(Lines(Read(dir.path() / "mirrend.log")).size(), 1u);
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  TempDir dir;
  logging::Options o;
  o.log_dir = dir.path().string();
  o.console = false;
  ASSERT_TRUE(logging::Initialize(o).ok());
  // The 4000 lines come to roughly 620 kB and are all expected in the live file, so the default
  // size limit has to stay above that.
  const int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own letter and length, from 100 times "a" to 107 times "h", so a
        // piece of another thread's line would show.
        logging::Debug("concurrent", {{"payload", std::string(100 + t, static_cast<char>('a' + t))}, {"i", i}});
      }
    });
  }
  // All writers must have finished before the file is read.
  for (auto& th : threads) th.join();
  auto lines = Lines(Read(dir.path() / "mirrend.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // The back-reference demands at least 100 copies of one and the same letter up to the end of the
  // line. The order of lines between threads is left open.
  std::regex shape(R"(^\S+ DBG concurrent i=\d+ payload=([a-h])\1{99,}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
