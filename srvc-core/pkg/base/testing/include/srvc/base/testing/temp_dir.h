#pragma once
// A temporary folder for a test: made fresh and private (mode 0700) under the
// system's temporary folder ($TMPDIR, else /tmp) when the object is made,
// removed with all it holds when the object goes. Header-only and free of
// other libraries, so that the tests of every package can use it.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace srvc::base {

class TempDir {
 public:
  // The folder is "<tmp>/<prefix>-XXXXXX". Throws std::system_error when it
  // cannot be made (a test cannot go on without it).
  explicit TempDir(std::string_view prefix = "qv-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path inside the folder.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace srvc::base
