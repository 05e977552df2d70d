/*
 * Checks file and executable digests, the default root directory, what Initialize does to the
 * process-wide parameters, and the paths below a root. The tests change state that the whole
 * process shares: EnvVar puts an environment variable back when it leaves scope, and the
 * ParamsTest fixture does the same for RootDir and Digest. A test that calls Initialize therefore
 * belongs on that fixture.
 */
#include "mirr/params/params.h"

#include "srvc/base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace mirr;

namespace {

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, because the pointer from getenv may no
    // longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the callers here pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

using srvc::base::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a digest reads it.
void WriteFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Restores the process parameters that a test changes.
class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_root_ = params::RootDir;
    saved_digest_ = params::Digest;
  }
  void TearDown() override {
    params::RootDir = saved_root_;
    params::Digest = saved_digest_;
  }
  std::string saved_root_, saved_digest_;
};

TEST(FileDigest, KnownValues) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::string md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      // Larger than one read buffer.
      {std::string(200000, 'x'), ""},
  };
  for (auto& c : cases) {
    WriteFile(dir.path() / "f", c.bytes);
    auto got = params::FileDigest((dir.path() / "f").string());
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), 32u);
    EXPECT_EQ(got->find_first_not_of("0123456789abcdef"), std::string::npos);
    // The 200000-byte row has no expected value, so it checks only the form: 32 lowercase hex
    // digits.
    if (!c.md5.empty()) {
      EXPECT_EQ(*got, c.md5);
    }
  }
}

TEST(FileDigest, MissingFileNamesThePath) {
  TempDir dir;
  auto got = params::FileDigest((dir.path() / "absent").string());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("absent"), std::string::npos);
  EXPECT_NE(got.error().Text().find("no such file"), std::string::npos);
}

TEST(ExecutableDigest, IsTheDigestOfTheRunningProgram) {
  auto self = params::ExecutableDigest();
  ASSERT_TRUE(self.ok()) << self.error().Text();
  auto by_path = params::FileDigest(fs::read_symlink("/proc/self/exe").string());
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(*self, *by_path);
}

TEST(ExecutableDigest, ChangesWithOneByteOfTheExecutable) {
  TempDir dir;
  fs::copy_file("/proc/self/exe", dir.path() / "a");
  fs::copy_file("/proc/self/exe", dir.path() / "b");
  {
    // Opening for both in and out keeps the existing bytes; out alone would truncate the file.
    std::fstream f(dir.path() / "b", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = 0;
    f.get(c);
    // Reading moved the position to 1001, so it goes back to 1000. A file stream also needs a seek
    // between a read and a write.
    f.seekp(1000);
    // Flipping the lowest bit changes the byte whatever its value.
    f.put(static_cast<char>(c ^ 1));
  }
  auto self = params::ExecutableDigest();
  auto a = params::FileDigest((dir.path() / "a").string());
  auto b = params::FileDigest((dir.path() / "b").string());
  ASSERT_TRUE(self.ok() && a.ok() && b.ok());
  EXPECT_EQ(*self, *a);  // same file, same digest
  EXPECT_NE(*a, *b);
}

TEST(GetDefaultRootDir, FollowsTheConfigurationDirectory) {
  struct Case {
    // nullopt unsets the variable, while an empty string sets it to nothing. An unset, empty or
    // relative XDG_CONFIG_HOME is expected to fall back to .config under HOME, and to be an error
    // if HOME is unset or empty too.
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/Quorvane Software/mirrend"},
      {std::nullopt, "/home/u", "/home/u/.config/Quorvane Software/mirrend"},
      {"", "/home/u", "/home/u/.config/Quorvane Software/mirrend"},
      {"relative/cfg", "/home/u", "/home/u/.config/Quorvane Software/mirrend"},
      {"/cfg", std::nullopt, "/cfg/Quorvane Software/mirrend"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
  };
  for (const auto& c : cases) {
    // Both objects are destroyed at the end of each pass, so no row sees the environment of the
    // row before.
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto got = params::GetDefaultRootDir();
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_FALSE(got.error().Text().empty());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ParamsTest, InitializeCompletesTheRoot) {
  TempDir dir;
  EnvVar xdg("XDG_CONFIG_HOME", dir.path().string());
  auto cwd = fs::current_path();
  struct Case {
    std::string given, want;
  } cases[] = {
      {"", (dir.path() / "Quorvane Software" / "mirrend").string()},
      {"/some/../root/", "/some/../root/"},  // kept exactly, not cleaned
      {"rel/root", (cwd / "rel/root").string()},
      {"./rel", (cwd / "./rel").string()},
  };
  for (const auto& c : cases) {
    params::RootDir = c.given;
    // Cleared so that the comparison below proves that this call to Initialize filled it, not an
    // earlier pass.
    params::Digest.clear();
    auto st = params::Initialize();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(params::RootDir, c.want) << c.given;
    EXPECT_TRUE(fs::path(params::RootDir).is_absolute());
    EXPECT_EQ(params::Digest, *params::ExecutableDigest());
  }
}

TEST_F(ParamsTest, InitializeFailsWithoutAConfigurationDirectory) {
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  params::RootDir.clear();
  EXPECT_FALSE(params::Initialize().ok());
  EXPECT_TRUE(params::RootDir.empty());
}

TEST(ServerPaths, LieInTheServerDirectory) {
  EXPECT_EQ(params::ServerDir("/r"), "/r/server");
  EXPECT_EQ(params::Lockfile("/r"), "/r/server/lock");
  EXPECT_EQ(params::Unixsocket("/r"), "/r/server/server.sock");
  EXPECT_EQ(params::InfoFile("/r/"), "/r/server/info.json");
  EXPECT_EQ(params::Logfile("/r"), "/r/server/server.log");
}

TEST(ParamsDefaults, ServerAddressIsLoopbackWithAnyPort) {
  // Reads the initial values, so it relies on no test in this program changing ServerAddress or
  // LogDir; the fixture does not restore them.
  EXPECT_EQ(params::ServerAddress, "127.0.0.1:0");
  EXPECT_TRUE(params::LogDir.empty());
}

}  // namespace
