#pragma once
// Small file-system helpers shared by the packages: a descriptor that closes
// itself, directory creation, whole-file reads and complete writes.

#include "base/error.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace qv {

// Owns one file descriptor and closes it when it goes (-1 owns nothing).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates `dir` and every missing parent with `mode` (as umask allows).
// Success when `dir` already is a directory; an error naming the path when it
// or a parent exists as something else, or cannot be made.
Status MkdirAll(const std::string& dir, mode_t mode = 0755);

// MkdirAll with mode 0700, for folders that only their user may enter. A
// `dir` that already exists, belongs to this process's user and is open to
// others is closed to them (mode 0700); one of another owner is left as it is.
Status MkdirPrivate(const std::string& dir);

// Closes the file or folder at `path` to other users (clears the group and
// other permission bits) when it belongs to this process's user and is open
// to them; a symbolic link is not followed. Nothing when it does not exist.
Status MakePrivate(const std::string& path);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to `fd`, going on after short writes and interrupts.
// False with errno set on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace qv
