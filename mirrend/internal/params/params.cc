/*
 * Fills in the process-wide parameters and builds the paths below the root directory. Initialize
 * settles the root first, from the environment or the working directory, and then stores the MD5
 * of the running executable; it writes plain globals, so it has to finish before other threads
 * read them. The path functions only join text and neither create nor check anything.
 */
#include "mirr/params/params.h"

#include "srvc/base/file.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace mirr::params {
namespace {

namespace fs = std::filesystem;

// The path operator adds a separator only where one is needed. An absolute second part would
// replace the first, so callers pass relative names.
std::string Join(const std::string& a, const char* b) { return (fs::path(a) / b).string(); }

// Feeds everything readable from `fd` to MD5.
srvc::base::Result<std::string> DigestFd(int fd, const std::string& name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return srvc::base::Error("cannot initialise md5");
  }
  // Reading in pieces of 64 KiB keeps memory use the same for a file of any size.
  unsigned char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure, so the same read is tried again.
      if (errno == EINTR) continue;
      return srvc::base::PathError("read", name, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0x3a becomes "3a"; the 16 bytes of an MD5 give 32 digits.
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 0xf]);
  }
  return out;
}

}  // namespace

srvc::base::Result<std::string> FileDigest(const std::string& path) {
  srvc::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return srvc::base::PathError("open", path, errno);
  // DigestFd only borrows the descriptor, which is closed when fd goes out of scope.
  return DigestFd(fd.get(), path);
}

srvc::base::Result<std::string> ExecutableDigest() {
  // Opening the link itself reads the image we were started from, not
  // whatever file now sits at its former path.
  srvc::base::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // The link is absent when, for example, /proc is not mounted.
    if (errno == ENOENT) return srvc::base::Error("cannot find executable path");
    return srvc::base::PathError("open", "/proc/self/exe", errno);
  }
  return DigestFd(fd.get(), "/proc/self/exe");
}

srvc::base::Result<std::string> GetDefaultRootDir() {
  std::string base;
  // Relative values are invalid by the XDG rules and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    // With HOME set to /home/u the base becomes /home/u/.config. An empty HOME counts as not set.
    base = Join(home, ".config");
  } else {
    return srvc::base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return (fs::path(base) / "Quorvane Software" / "mirrend").string();
}

// A second call leaves an absolute root alone and computes the digest again. If the digest fails,
// the root set before it stays in place.
srvc::base::Status Initialize() {
  if (RootDir.empty()) {
    QV_ASSIGN_OR_RETURN(auto root, GetDefaultRootDir());
    RootDir = root;
  } else if (fs::path(RootDir).is_relative()) {
    std::error_code ec;
    // Uses the working directory of this moment, so it must run before the process changes
    // directory: "data" started in /work becomes /work/data. The error code form reports a failure
    // without throwing.
    fs::path abs = fs::absolute(RootDir, ec);
    if (ec) return srvc::base::Error("cannot make root directory " + RootDir + " absolute: " + ec.message());
    RootDir = abs.string();
  }
  QV_ASSIGN_OR_RETURN(auto digest, ExecutableDigest());
  Digest = digest;
  return {};
}

// The four paths below all go through this function, so the server directory's name is set in one
// place.
std::string ServerDir(const std::string& root) { return Join(root, "server"); }
std::string Lockfile(const std::string& root) { return Join(ServerDir(root), "lock"); }
std::string Unixsocket(const std::string& root) { return Join(ServerDir(root), "server.sock"); }
std::string InfoFile(const std::string& root) { return Join(ServerDir(root), "info.json"); }
std::string Logfile(const std::string& root) { return Join(ServerDir(root), "server.log"); }

}  // namespace mirr::params
