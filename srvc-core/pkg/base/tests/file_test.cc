/*
 * Runs the file helpers against real files in a fresh temporary folder and checks what is left on
 * disk: content, mode, inode and the names in the folder. Small helpers read that state back with
 * the standard library and stat, independently of the code under test. The replacement tests
 * follow a temporary file from its creation to a commit, a drop or a failed rename. One part of
 * the trust test needs root and ends early without it.
 */
#include "srvc/base/file.h"

#include "srvc/base/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace srvc::base {
namespace {

// Gives each test a folder of its own. temp_ must stay declared before dir_, which is initialized
// from it.
class FileTest : public ::testing::Test {
 protected:
  TempDir temp_{"qv-file"};
  const std::string dir_ = temp_.str();
};

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// temporary file left behind shows up.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Stat {
  ino_t inode = 0;
  mode_t mode = 0;
};
// Follows links. A path that cannot be read gives inode 0 and mode 0; the mask 07777 keeps the
// sticky bit, so 01777 does not read as 0777.
Stat StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mode & 07777};
}

// What another user owns or may change is not trusted; root's only where
// asked for; a link is judged where it leads or as itself.
TEST_F(FileTest, UntrustedReasonNamesTheOwnerOrTheModeThatLetsOthersWrite) {
  const std::string dir = dir_ + "/d", file = dir_ + "/f", link = dir_ + "/l";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  struct Case {
    mode_t dir_mode, file_mode;
    std::optional<std::string> dir_reason, file_reason;
  };
  // Write permission for the group (0775, 0664) or for others alone (0646) is enough for a reason,
  // and the sticky bit of 01777 does not excuse it.
  const Case cases[] = {
      {0755, 0644, std::nullopt, std::nullopt},
      {0700, 0600, std::nullopt, std::nullopt},
      {0775, 0664, "may be written by other users (mode 0775)", "may be written by other users (mode 0664)"},
      {01777, 0646, "may be written by other users (mode 1777)", "may be written by other users (mode 0646)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    EXPECT_EQ(UntrustedReason(dir, false), c.dir_reason);
    EXPECT_EQ(UntrustedReason(file, false), c.file_reason);
    EXPECT_EQ(UntrustedReason(link, true), c.dir_reason);
    EXPECT_EQ(UntrustedReason(link, false), std::nullopt);  // the link itself is ours
  }
  EXPECT_EQ(UntrustedReason(dir_ + "/missing", true), std::nullopt);
  // Giving a file to another user takes root, so other users stop here.
  if (::geteuid() != 0) return;
  // The loop left the file at 0646; with 0644 the owner is the only reason that remains.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chown(file.c_str(), 4246, 4246), 0);
  EXPECT_EQ(UntrustedReason(file, false), "belongs to user id 4246");
  // root_ok lets root's files pass, not those of some other user.
  EXPECT_EQ(UntrustedReason(file, false, true), "belongs to user id 4246");
}

TEST_F(FileTest, MkdirAllMakesParentsAndRefusesFilesOnTheWay) {
  // The doubled and the trailing slash must not disturb the walk through the parents.
  const std::string deep = dir_ + "/a/b//c/";
  ASSERT_TRUE(MkdirAll(deep, 0700).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MkdirAll(deep).ok());  // already there

  UniqueFd file(::open((dir_ + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  // The file stands once as the folder asked for and once as a parent of it; both errors must name
  // it.
  for (const std::string& bad : {dir_ + "/file", dir_ + "/file/below"}) {
    auto st = MkdirAll(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().Text().find(dir_ + "/file"), std::string::npos) << st.error().Text();
  }
}

TEST_F(FileTest, ReadFileAndWriteAllRoundTripLargeContent) {
  std::string content(300000, '\0');
  // As 31 is odd, the pattern runs through all 256 byte values, NUL and newline included, before
  // it repeats.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  const std::string path = dir_ + "/data";
  {
    // The inner scope closes the descriptor before the file is read back.
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd.get(), content));
  }
  auto read = ReadFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, content);
  auto missing = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos);
}

TEST_F(FileTest, UniqueFdClosesOnceAndHandsOver) {
  int raw = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // The moved-from object must hold nothing, else both destructors would close the same number.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  // Cleared so that an EBADF left from an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  int kept = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  {
    UniqueFd c(kept);
    EXPECT_EQ(c.Release(), kept);
  }
  // Still open after c is gone: Release() handed the descriptor to the test, which closes it
  // itself.
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

TEST_F(FileTest, ReplaceFileWritesWholeFilesWithTheirModeAndLeavesNoTemporary) {
  const std::string path = dir_ + "/out";
  struct Case {
    std::string bytes;
    ReplaceOptions options;
    mode_t want_mode;
  };
  const Case cases[] = {
      {"first", {}, 0600},
      {std::string(200000, 'x'), {.mode = 0644, .sync = false}, 0644},
      {"", {.mode = 0640}, 0640},
  };
  for (const Case& c : cases) {
    // In the first round the file does not exist yet and this is 0, which differs from the new
    // file's inode. Later the old file still exists while its replacement is created, so the two
    // cannot share a number.
    const ino_t before = StatOf(path).inode;
    ASSERT_TRUE(ReplaceFile(path, c.bytes, c.options).ok());
    EXPECT_EQ(Content(path), c.bytes);
    EXPECT_EQ(StatOf(path).mode, c.want_mode);
    EXPECT_NE(StatOf(path).inode, before);  // a new file renamed over the old one
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"out"});
  }
}

TEST_F(FileTest, AtomicFileIsHiddenAndPrivateUntilCommitAndGoneWithoutIt) {
  const std::string path = dir_ + "/out";
  ASSERT_TRUE(ReplaceFile(path, "old").ok());
  {
    auto file = AtomicFile::Create(path, {.mode = 0644});
    ASSERT_TRUE(file.ok()) << file.error().Text();
    EXPECT_EQ(file->temp_path().rfind(dir_ + "/.out.tmp-", 0), 0u) << file->temp_path();
    // The 0644 asked for is not applied yet; Commit sets it.
    EXPECT_EQ(StatOf(file->temp_path()).mode, 0600u);
    ASSERT_TRUE(file->Write("dropped").ok());
    ASSERT_TRUE(file->Truncate().ok());
    ASSERT_TRUE(file->Write("new").ok());
    AtomicFile moved = std::move(*file);  // the moved-from file removes nothing
    // `file` now owns a second temporary file for the same target while `moved` keeps the first.
    // With "out" that makes three names, and the target still reads "old".
    file = AtomicFile::Create(path);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(Names(dir_).size(), 3u);
    EXPECT_EQ(Content(path), "old");
    ASSERT_TRUE(moved.Commit().ok());
  }  // `file` goes without a Commit
  EXPECT_EQ(Content(path), "new");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"out"});
}

TEST_F(FileTest, FailedReplacementsKeepTheTargetAndRemoveTheTemporary) {
  // A folder that is not empty cannot be renamed over; a missing folder
  // cannot hold the temporary file.
  std::filesystem::create_directories(dir_ + "/blocked/inside");
  struct Case {
    std::string path;
    std::string want;
  };
  // The two cases fail at different steps: "blocked" only at the rename, when the temporary file
  // is already written, and "missing/file" at the open, before there is one. The texts are
  // compared by prefix because the end of the temporary name varies.
  for (const Case& c : {Case{dir_ + "/blocked", "rename " + dir_ + "/.blocked.tmp-"},
                        Case{dir_ + "/missing/file", "open " + dir_ + "/missing/.file.tmp-"}}) {
    auto st = ReplaceFile(c.path, "new");
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().Text().rfind(c.want, 0), 0u) << st.error().Text();
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"blocked"});
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/blocked/inside"));
  }
}

TEST(TempDirTest, IsPrivateAndGoesWithItsContent) {
  // Declared outside the scope, so the path is still known after the folder's object is gone.
  std::filesystem::path kept;
  {
    TempDir dir("qv-tempdir");
    kept = dir.path();
    EXPECT_EQ(dir.str().rfind((std::filesystem::temp_directory_path() / "qv-tempdir-").string(), 0), 0u);
    EXPECT_EQ(StatOf(dir.str()).mode, 0700u);
    std::filesystem::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace srvc::base
