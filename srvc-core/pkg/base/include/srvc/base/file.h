#pragma once
// Small file-system helpers shared by the packages: a descriptor that closes
// itself, directory creation, whole-file reads, complete writes and files
// replaced whole through a temporary file.

#include "srvc/base/error.h"

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace srvc::base {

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

// Why the file or folder at `path` must not be trusted to decide what this
// process does (a folder it keeps its lock and socket in, a file naming the
// project a path belongs to): it belongs to another user than this
// process's effective user (root's are trusted too with `root_ok`), or a
// user other than its owner may change it (the group or others may write
// it). "belongs to user id 4242", "may be written by other users (mode
// 0777)". Nothing when it may be trusted or does not exist. A symbolic link
// at `path` is followed with `follow`, else judged itself.
std::optional<std::string> UntrustedReason(const std::string& path, bool follow, bool root_ok = false);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to `fd`, going on after short writes and interrupts.
// False with errno set on failure.
bool WriteAll(int fd, std::string_view data);

// How a file replaced through a temporary file is written.
struct ReplaceOptions {
  // The new file's permissions, set as given (the umask does not apply).
  mode_t mode = 0600;
  // Flush the content to disk before the rename, so that after a crash the
  // path holds the old content or the whole new one.
  bool sync = true;
};

// A file that replaces `target` whole or not at all. The content goes into a
// new temporary file beside the target (same folder, so the rename cannot
// cross file systems), hidden (".NAME.tmp-…") and private until Commit: it is
// created with O_EXCL|O_NOFOLLOW and mode 0600, so it never opens a file or a
// link someone else put at its name. Commit renames it over the target;
// without a Commit (a failure, an early return) the temporary file is
// removed and the target stays as it was. Readers of the target see the old
// file or the new one, never a part.
class AtomicFile {
 public:
  // Creates the temporary file. The target's folder must exist.
  static Result<AtomicFile> Create(const std::string& target, ReplaceOptions options = {});

  AtomicFile(AtomicFile&& other) noexcept
      : target_(std::move(other.target_)),
        temp_(std::exchange(other.temp_, {})),
        fd_(std::move(other.fd_)),
        options_(other.options_) {}
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { Discard(); }

  // Appends `bytes`.
  Status Write(std::string_view bytes);
  // Drops what was written, to start over.
  Status Truncate();
  // Sets the mode, flushes (ReplaceOptions::sync), closes and renames the
  // temporary file over the target. On failure the temporary file is removed.
  Status Commit();
  // Removes the temporary file (nothing after a Commit).
  void Discard();

  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }

 private:
  AtomicFile(std::string target, std::string temp, UniqueFd fd, ReplaceOptions options)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)), options_(options) {}

  std::string target_;
  std::string temp_;  // empty once committed or discarded
  UniqueFd fd_;
  ReplaceOptions options_;
};

// Replaces the file at `path` with `bytes` through an AtomicFile.
Status ReplaceFile(const std::string& path, std::string_view bytes, ReplaceOptions options = {});

}  // namespace srvc::base
