/*
 * Makes folders for this user alone and clears other users' access to what already exists.
 * Creating reports an error when a folder cannot be made, while closing only logs a warning, so
 * callers of the latter go on.
 */
#include "privacy.h"

#include "srvc/base/file.h"
#include "tolmare/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qvsync::detail {

namespace fs = std::filesystem;

Status makePrivateFolder(const fs::path& dir) {
  // The missing folders, outermost first.
  std::vector<fs::path> missing;
  // Collects from `dir` upwards until something exists. With only "/a" present, "/a/b/c" gives
  // "/a/b/c" then "/a/b", and the loop below runs backwards to make "/a/b" first.
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    if (at == at.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      const int error = errno;
      struct stat st {};
      if (error == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
      return std::error_code(error, std::generic_category());
    }
    // The umask may have taken bits the user needs.
    (void)::chmod(it->c_str(), 0700);
  }
  closeOlder(dir);
  return outcome::success();
}

void closeOlder(const fs::path& path) {
  auto closed = srvc::base::MakePrivate(path.string());
  if (!closed.ok()) {
    Logger::instance()->warning()->append("cannot close " + path.string() +
                                          " to other users: " + closed.error().Text());
  }
}

void closeOlderTree(const fs::path& dir) {
  struct stat st {};
  // lstat, so a link given as `dir` is not followed.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) {
    return;  // closed already (or not ours): what is below was made private
  }
  // The top folder is closed before the walk, shutting others out of the tree while its entries
  // are handled.
  closeOlder(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    closeOlder(it->path());
  }
}

std::optional<std::string> untrusted(const fs::path& path) {
  return srvc::base::UntrustedReason(path.string(), true, true);
}

}  // namespace qvsync::detail
