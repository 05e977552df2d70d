#include "base/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, MkdirAllMakesParentsAndRefusesFilesOnTheWay) {
  const std::string deep = dir_ + "/a/b//c/";
  ASSERT_TRUE(MkdirAll(deep, 0700).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MkdirAll(deep).ok());  // already there

  UniqueFd file(::open((dir_ + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  for (const std::string& bad : {dir_ + "/file", dir_ + "/file/below"}) {
    auto st = MkdirAll(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().Text().find(dir_ + "/file"), std::string::npos) << st.error().Text();
  }
}

TEST_F(FileTest, ReadFileAndWriteAllRoundTripLargeContent) {
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  const std::string path = dir_ + "/data";
  {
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
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  int kept = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  { UniqueFd c(kept); EXPECT_EQ(c.Release(), kept); }
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

}  // namespace
}  // namespace qv
