/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and path. The
 * directory helpers create missing parents and tighten permissions, and the read and write loops
 * cope with short transfers and interrupts. AtomicFile replaces a file in steps: Create opens a
 * temporary file beside the target, Write fills it, and Commit renames it into place. Until that
 * rename the target is untouched, and a failed Commit removes the temporary file.
 */
#include "srvc/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <random>

namespace srvc::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  // The parent first: everything before the last element.
  const auto end = dir.find_last_not_of('/');
  // Trailing slashes are passed over first: for "/a/b/" the last element ends at index 3 and the
  // slash before it is at 2, so the parent is "/a". Recursion stops at a relative name without a
  // slash or directly below the root.
  const auto slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    QV_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat call below may overwrite errno.
    const int err = errno;
    // Made meanwhile by someone else: fine when it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return PathError("mkdir", dir, err);
  }
  return Status::Ok();
}

Status MkdirPrivate(const std::string& dir) {
  QV_RETURN_IF_ERROR(MkdirAll(dir, 0700));
  // Needed after MkdirAll because an existing directory keeps the mode it had.
  return MakePrivate(dir);
}

// Returns the first objection, ownership before mode. An empty result means that none was found,
// which includes a path that cannot be examined. With follow the target of a symbolic link is
// judged, otherwise the link itself; root_ok also accepts root as the owner.
std::optional<std::string> UntrustedReason(const std::string& path, bool follow, bool root_ok) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() && !(root_ok && st.st_uid == 0)) {
    return "belongs to user id " + std::to_string(st.st_uid);
  }
  // A link's own mode means nothing; only its owner counts.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Large enough because the mask leaves at most four octal digits; a mode of 0664 prints as
    // "0664".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("may be written by other users (mode ") + mode + ")";
  }
  return std::nullopt;
}

Status MakePrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status::Ok() : PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return Status::Ok();
  // Keeps the owner's bits and the special bits while clearing group and other: 0755 becomes 0700
  // and 01777 becomes 01700.
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return PathError("chmod", path, errno);
  return Status::Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read, so the call is simply repeated.
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept fewer bytes than asked; the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is given up first, so its temporary file does not stay behind.
    Discard();
    target_ = std::move(other.target_);
    // Leaves the source with an empty name, so a later Discard on it cannot unlink the file that
    // now belongs here.
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::move(other.fd_);
    options_ = other.options_;
  }
  return *this;
}

Result<AtomicFile> AtomicFile::Create(const std::string& target, ReplaceOptions options) {
  const auto slash = target.rfind('/');
  // The temporary file goes in the target's own directory because rename cannot cross file
  // systems. For "/srv/app.conf" the name is "/srv/.app.conf.tmp-" plus six random characters.
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  for (int tries = 0; tries < 100; ++tries) {
    temp = dir + "." + name + ".tmp-";
    for (int i = 0; i < 6; ++i) temp += kLetters[random() % (sizeof kLetters - 1)];
    // O_EXCL makes an existing name fail with EEXIST, which leads to another try with new letters;
    // other errors end the search. The mode stays 0600 until Commit applies the requested one.
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return AtomicFile(target, temp, std::move(fd), options);
    if (errno != EEXIST) return PathError("open", temp, errno);
  }
  return PathError("open", temp, EEXIST);
}

Status AtomicFile::Write(std::string_view bytes) {
  if (!WriteAll(fd_.get(), bytes)) return PathError("write", temp_, errno);
  return Status::Ok();
}

Status AtomicFile::Truncate() {
  // The offset must go back as well, or the next write would start at the old position and leave a
  // gap of zero bytes before it.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return PathError("truncate", temp_, errno);
  }
  return Status::Ok();
}

// Each step runs only if the one before it succeeded. Mode and optional sync come before the
// rename, so the target's name never refers to a file that lacks them.
Status AtomicFile::Commit() {
  Status failed = Status::Ok();
  if (::fchmod(fd_.get(), options_.mode) != 0) {
    failed = PathError("chmod", temp_, errno);
  } else if (options_.sync && ::fsync(fd_.get()) != 0) {
    failed = PathError("sync", temp_, errno);
  } else if (::close(fd_.Release()) != 0) {
    failed = PathError("close", temp_, errno);
  } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    failed = PathError("rename", temp_ + " " + target_, errno);
  } else {
    // The temporary name no longer exists after the rename; clearing it keeps a later Discard from
    // unlinking anything.
    temp_.clear();
  }
  // Runs after the error has been built, since closing and unlinking may change errno.
  if (!failed.ok()) Discard();
  return failed;
}

// Can be called repeatedly: the descriptor and name are emptied, so a second call does nothing.
void AtomicFile::Discard() {
  fd_.Reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status ReplaceFile(const std::string& path, std::string_view bytes, ReplaceOptions options) {
  QV_ASSIGN_OR_RETURN(auto file, AtomicFile::Create(path, options));
  QV_RETURN_IF_ERROR(file.Write(bytes));
  return file.Commit();
}

}  // namespace srvc::base
