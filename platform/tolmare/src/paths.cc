/*
 * Turns callers' paths into one comparable form, decides which folders may become projects, and
 * writes and finds the markers that make them so. Comparisons work on path elements as text, which
 * is why both sides must have been through normalPath first. Where links matter, a path is
 * compared both as spelled and as resolved. Markers are written through replaceFile, and reading
 * or searching for one goes through hasProjectMarker, so its ownership checks apply to both. The
 * only state is the set of markers already warned about, kept under a mutex.
 */
#include "paths.h"

#include "privacy.h"
#include "store.h"
#include "tolmare/home.h"
#include "tolmare/logger.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

namespace qvsync::detail {

namespace fs = std::filesystem;

namespace {

std::error_code fileError(int error) {
  // A read-only file system is reported like a refused permission; other numbers keep their system
  // meaning.
  if (error == EACCES || error == EPERM || error == EROFS) return make_error_code(SyncError::permission_denied);
  return std::error_code(error, std::generic_category());
}

}  // namespace

Result<fs::path> normalPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return make_error_code(SyncError::invalid_argument);
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return make_error_code(SyncError::invalid_argument);
  fs::path normal = absolute.lexically_normal();
  // "/" has no last element either, but must be kept as it is.
  if (normal.has_filename() || normal == normal.root_path()) return normal;
  return normal.parent_path();  // "a/b/" normalises to "a/b/" with an empty last element
}

std::optional<std::string> projectRelative(const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  // Equal paths give "." and outside paths start with "..". With root "/p", "/p/a/b" gives "a/b"
  // and "/q" gives "../q", which is refused. The first element is compared whole, so a file named
  // "..x" still counts as inside.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

namespace {

// `path` as spelled and, when that differs, where it leads through symbolic
// links (for a path that does not exist yet: its existing part).
std::vector<fs::path> spelledAndResolved(const fs::path& path) {
  std::vector<fs::path> places{path};
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  // When resolving fails, only the spelled path is compared.
  if (!ec && resolved.lexically_normal() != path) places.push_back(resolved.lexically_normal());
  return places;
}

// Unlike projectRelative this accepts the folder itself, whose relative path is ".".
bool atOrInside(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool inLibraryFolders(const fs::path& path) {
  std::vector<fs::path> folders;
  auto home = homeDirectory();
  auto daemonRoot = daemonRootDirectory();
  for (const auto& folder : {home ? std::optional(Store::fileIn(home.value()).parent_path()) : std::nullopt,
                             daemonRoot ? std::optional(daemonRoot.value()) : std::nullopt}) {
    // A folder that could not be determined is left out of the comparison and is no error.
    if (!folder) continue;
    if (auto normal = normalPath(folder->string()))
      for (auto& place : spelledAndResolved(normal.value())) folders.push_back(std::move(place));
  }
  // Every form of the path meets every form of the folders, so a link on either side is noticed.
  for (const auto& place : spelledAndResolved(path))
    for (const auto& folder : folders)
      if (atOrInside(place, folder)) return true;
  return false;
}

Status checkProjectRoot(const fs::path& root) {
  std::vector<fs::path> homes;
  if (auto home = homeDirectory())
    if (auto normal = normalPath(home.value().string())) homes = spelledAndResolved(normal.value());
  for (const auto& place : spelledAndResolved(root)) {
    // Tested by itself so that the root is refused even when no home is known.
    bool refused = place == place.root_path();
    // The home is the first argument: this asks whether the home lies in `place`. With home
    // "/u/lib", both "/u" and "/u/lib" are refused, while "/u/lib/t" passes.
    for (const auto& home : homes) refused = refused || atOrInside(home, place);
    if (refused)
      return make_message_error("a project cannot be made in the root folder, the library's home or a folder above it");
  }
  if (inLibraryFolders(root))
    return make_message_error(
        "a project cannot be made in the library's own folders (its store's folder or the daemon's root)");
  return outcome::success();
}

fs::path projectMarker(const fs::path& root) { return root / kProjectMarkerDir / kProjectMarkerFile; }

Status writeProjectMarker(const fs::path& root, const ProjectMarker& marker) {
  std::error_code ec;
  fs::path file = projectMarker(root);
  // Makes `root` itself too when it is missing.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return ec == std::errc::permission_denied ? make_error_code(SyncError::permission_denied) : ec;
  return replaceFile(file,
                     nlohmann::json{{"id", marker.projectId}, {"workspace_id", marker.workspaceId}}.dump() + "\n");
}

Status replaceFile(const fs::path& file, std::string_view bytes, unsigned mode) {
  fs::path temporary = file;
  // Beside the target, because a rename replaces a file in one step only within one file system.
  // The new id keeps concurrent writers on separate files.
  temporary += "." + newId() + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fileError(errno);
  // The mode given to open is reduced by the umask; this sets it exactly.
  bool ok = ::fchmod(fd, mode) == 0;
  // A write may take only part of the bytes: if 4 of 10 were taken, the next round writes 6 from
  // offset 4. An interrupted call is repeated.
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the name does not lead to contents that never
  // reached the disk.
  ok = ok && ::fsync(fd) == 0;
  int error = errno;
  // close stands first so that the descriptor is released even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) return outcome::success();
  if (errno) error = errno;
  ::unlink(temporary.c_str());
  return fileError(error);
}

namespace {

// Says once per process why the marker `marker` is skipped.
void warnSkipped(const fs::path& marker, const std::string& why) {
  static auto* mu = new std::mutex();  // leaked: used until the end of the process
  static auto* warned = new std::set<std::string>();
  {
    std::lock_guard lock(*mu);
    // insert reports false for a marker already in the set. The lock ends before the logger is
    // called.
    if (!warned->insert(marker.string()).second) return;
  }
  Logger::instance()->warning()->append("ignoring the project marker " + marker.string() + ": " + why);
}

}  // namespace

bool hasProjectMarker(const fs::path& root) {
  std::error_code ec;
  const fs::path marker = projectMarker(root);
  if (!fs::is_regular_file(marker, ec)) return false;
  // As version control refuses a repository another user owns: a marker
  // that another user wrote, or could have, says nothing about this user's
  // files (a folder above them may be shared, as /tmp is).
  for (const auto& [what, path] : {std::pair{"the folder ", root}, std::pair{"the folder ", root / kProjectMarkerDir},
                                   std::pair{"the file ", marker}}) {
    // The folders are checked as well as the file, because whoever may write a folder can replace
    // what it holds.
    if (auto reason = untrusted(path)) {
      warnSkipped(marker, what + path.string() + " " + *reason);
      return false;
    }
  }
  return true;
}

Result<ProjectMarker> readProjectMarker(const fs::path& root) {
  if (!hasProjectMarker(root)) return make_error_code(SyncError::not_found);
  std::ifstream in(projectMarker(root), std::ios::binary);
  if (!in) return make_error_code(SyncError::not_found);
  // With exceptions off, malformed text gives a discarded value, which is no object and so ends as
  // not_found below.
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains("id") || !json["id"].is_string() || !json.contains("workspace_id") ||
      !json["workspace_id"].is_string())
    return make_error_code(SyncError::not_found);
  return ProjectMarker{json["id"].get<std::string>(), json["workspace_id"].get<std::string>()};
}

Result<fs::path> findProjectRoot(const fs::path& path) {
  // Starts at `path` itself, so a project folder finds itself and the innermost project wins. A
  // marker that is skipped does not end the walk, which may then reach a project further up.
  for (fs::path dir = path;; dir = dir.parent_path()) {
    if (hasProjectMarker(dir)) return dir;
    // The parent of the root is the root, so without this stop the loop would not end.
    if (dir == dir.root_path() || dir.empty()) break;
  }
  return make_error_code(SyncError::path_in_no_project);
}

}  // namespace qvsync::detail
