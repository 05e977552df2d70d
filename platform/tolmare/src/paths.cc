#include "paths.h"

#include "store.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace qvsync::detail {

namespace fs = std::filesystem;

Result<fs::path> normalPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return make_error_code(SyncError::invalid_argument);
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return make_error_code(SyncError::invalid_argument);
  fs::path normal = absolute.lexically_normal();
  if (normal.has_filename() || normal == normal.root_path()) return normal;
  return normal.parent_path();  // "a/b/" normalises to "a/b/" with an empty last element
}

std::optional<std::string> projectRelative(const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

fs::path projectMarker(const fs::path& root) { return root / kProjectMarkerDir / kProjectMarkerFile; }

Status writeProjectMarker(const fs::path& root, const ProjectMarker& marker) {
  std::error_code ec;
  fs::path file = projectMarker(root);
  fs::create_directories(file.parent_path(), ec);
  if (ec) return ec == std::errc::permission_denied ? make_error_code(SyncError::permission_denied) : ec;
  fs::path temporary = file;
  temporary += "." + newId() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"id", marker.projectId}, {"workspace_id", marker.workspaceId}}.dump() << '\n';
    out.close();
    if (!out) {
      fs::remove(temporary, ec);
      return make_error_code(SyncError::permission_denied);
    }
  }
  fs::rename(temporary, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return ec;
  }
  return outcome::success();
}

Result<ProjectMarker> readProjectMarker(const fs::path& root) {
  std::ifstream in(projectMarker(root), std::ios::binary);
  if (!in) return make_error_code(SyncError::not_found);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains("id") || !json["id"].is_string() || !json.contains("workspace_id") ||
      !json["workspace_id"].is_string())
    return make_error_code(SyncError::not_found);
  return ProjectMarker{json["id"].get<std::string>(), json["workspace_id"].get<std::string>()};
}

Result<fs::path> findProjectRoot(const fs::path& path) {
  for (fs::path dir = path;; dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::is_regular_file(projectMarker(dir), ec)) return dir;
    if (dir == dir.root_path() || dir.empty()) break;
  }
  return make_error_code(SyncError::path_in_no_project);
}

}  // namespace qvsync::detail
