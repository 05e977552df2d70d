#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include "descriptor.h"

namespace Tinctorel {

namespace {

// The temporary file being written, removed by the handler of a signal
// that ends the program while it exists. Set before the file is made (the
// name is filled in place) and cleared once it is renamed or removed.
char gPendingPath[8192];
volatile sig_atomic_t gPending = 0;

extern "C" void removePendingAndDie(int sig) {
  if (gPending) ::unlink(gPendingPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Signals that end the program by default, including the one for a file
// larger than the process may write; a disposition the caller chose (an
// ignored SIGHUP under nohup) is left alone.
void installCleanupHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = removePendingAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// The folder part of a path with its last slash; empty for a bare name.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new file beside the target that goes away unless it is renamed over
// the target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    const std::string path = folderOf(target) + ".Tinctorel-XXXXXX";
    if (path.size() >= sizeof gPendingPath) return;
    installCleanupHandlers();
    std::memcpy(gPendingPath, path.c_str(), path.size() + 1);
    gPending = 1;
    fd_ = ::mkostemp(gPendingPath, O_CLOEXEC);
    if (fd_ < 0) {
      refused_ = errno == EACCES || errno == EPERM;
      gPending = 0;
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    close();
    if (gPending) {
      ::unlink(gPendingPath);
      gPending = 0;
    }
  }
  int fd() const { return fd_; }
  // Whether the folder refused the file to the caller (not, for example, a
  // full disk).
  bool refused() const { return refused_; }
  // Readable as a file the program had created directly would be.
  void takeNewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
  // The earlier file's owner, group and mode; false when they cannot all
  // be given.
  bool takeIdentity(const struct stat& earlier) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    if ((st.st_uid != earlier.st_uid || st.st_gid != earlier.st_gid) &&
        ::fchown(fd_, earlier.st_uid, earlier.st_gid) != 0)
      return false;
    return ::fchmod(fd_, earlier.st_mode & 07777) == 0;
  }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }
  bool renameTo(const std::string& target) {
    if (!close() || ::rename(gPendingPath, target.c_str()) != 0) return false;
    gPending = 0;
    return true;
  }

 private:
  int fd_ = -1;
  bool refused_ = false;
};

// Whether the link described by `link`, in folder, may be followed: not in
// a sticky folder every user may write, unless the link is the caller's own
// or the folder owner's (the rule of the kernel's protected links).
bool mayFollow(const std::string& folder, const struct stat& link) {
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == st.st_uid;
}

// The name a chain of links at path ends at, whether or not a file of that
// name exists; a link's relative target is taken from the link's folder.
// None for a chain longer than the kernel follows, or a link that may not be
// followed.
std::optional<std::string> finalName(std::string path) {
  constexpr int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    const std::string folder = folderOf(path);
    if (links == kMaxLinks || !mayFollow(folder, st)) return std::nullopt;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || size_t(n) >= target.size()) return std::nullopt;
    target.resize(size_t(n));
    path = target.front() == '/' ? target : folder + target;
  }
}

// A device or a pipe is written into, as opening the path would. A pipe
// that nobody reads fails instead of waiting.
bool writeInto(const std::string& path, const std::function<bool(int)>& write) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const int flags = file.get() < 0 ? -1 : ::fcntl(file.get(), F_GETFL);
  return flags >= 0 && ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == 0 && write(file.get());
}

bool writeInPlace(int fd, const std::function<bool(int)>& write) { return ::ftruncate(fd, 0) == 0 && write(fd); }

}  // namespace

bool writeOutputFile(const std::string& path, const std::function<bool(int fd)>& write) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // The temporary file a signal handler removes is one per process.
  static std::mutex oneAtATime;
  const std::lock_guard<std::mutex> lock(oneAtATime);

  const std::optional<std::string> name = finalName(path);
  if (!name) return false;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A device or a pipe, also behind a link (/dev/stdout), is written into.
  if (exists && !S_ISREG(st.st_mode)) return writeInto(path, write);

  // An existing file is opened for writing first: one the caller may not
  // write is refused here, and the descriptor writes it in place when it
  // cannot be replaced. A link whose text names no file (/proc/self/fd/N) is
  // written in place through the path.
  Descriptor existing;
  struct stat earlier {};
  if (exists) {
    struct stat named {};
    const bool reached = ::lstat(name->c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    existing.reset(reached ? ::open(name->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)
                           : ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (existing.get() < 0 || ::fstat(existing.get(), &earlier) != 0 || !S_ISREG(earlier.st_mode)) return false;
    if (!reached) return writeInPlace(existing.get(), write);
  }
  {
    TemporaryFile temporary(*name);
    if (temporary.fd() >= 0 && (!exists || temporary.takeIdentity(earlier))) {
      if (!exists) temporary.takeNewFileMode();
      return write(temporary.fd()) && temporary.renameTo(*name);
    }
    // Where the disk is full, writing in place would most likely lose the
    // earlier file too.
    if (temporary.fd() < 0 && !temporary.refused()) return false;
  }
  return exists && writeInPlace(existing.get(), write);
}

}  // namespace Tinctorel
