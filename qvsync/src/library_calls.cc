/*
 * Finds the project of a path through the sync library, and answers two path questions, one from
 * the file system and one from text alone.
 */
#include "library_calls.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace python {

std::optional<qvsync::ProjectObject> findProjectForPath(qvsync::ProjectsApi& projects, const std::string& path) {
  auto project = unlocked([&] { return projects.getProjectForPath(qvsync::Url{path, 1}); });
  if (project) return std::move(project).value();
  if (project.error() == qvsync::make_error_code(qvsync::SyncError::path_in_no_project)) return std::nullopt;
  throw qvsync::SyncException("Could not get project from server");
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A missing path can set `ec` too, so testing `ec` alone would throw where false is wanted.
  if (ec && status.type() != fs::file_type::not_found) throw fs::filesystem_error("status", fs::path(path), ec);
  return status.type() == fs::file_type::directory;
}

std::string parentFolderPath(const std::string& path) {
  fs::path p(path);
  if (p == p.root_path()) return path;
  return p.parent_path().string();
}

}  // namespace python
