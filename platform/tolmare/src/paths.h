#pragma once
// Paths the library is given, and the files that make a folder a project.
//
// Every path from a caller is made absolute (against the current directory)
// and lexically normal before use: "." and ".." are resolved on the text and
// a trailing separator is dropped. Symbolic links are not resolved: a path
// names the place it spells, and a project reached through a linked folder
// is found by walking the spelled parents. Names are compared byte for byte,
// so letter case matters, as it does on the file systems this runs on.

#include "tolmare/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvsync::detail {

// The absolute, lexically normal form of `path`. SyncError::invalid_argument
// for an empty path or one holding a NUL (the system would see only the part
// before it).
Result<std::filesystem::path> normalPath(std::string_view path);

// `path` relative to the project folder `root` ('/'-separated, never empty,
// never leaving the folder), or nothing when `path` is not inside `root`.
// The root itself gives nothing: it has no registry entry of its own.
// Both are taken as normalPath gives them.
std::optional<std::string> projectRelative(const std::filesystem::path& root, const std::filesystem::path& path);

// Replaces `file` with `bytes` whole or not at all: a temporary file with
// `mode` beside it, flushed to disk, then renamed over it. The folder must
// exist. permission_denied when the folder refuses the write.
Status replaceFile(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0644);

// Whether `root` may become a project's folder. The root folder, the
// library's home and every folder above the home may not: the marker would
// put every path below it (for "/", every path of the machine) into the
// project, the library's own files among them. Both the path as spelled and
// the folder it leads to through symbolic links are checked. Folders inside
// the home (templates) are allowed. A message error saying so otherwise.
Status checkProjectRoot(const std::filesystem::path& root);

// The hidden marker that makes a folder a project's root.
inline constexpr const char* kProjectMarkerDir = ".qv";
inline constexpr const char* kProjectMarkerFile = "project.json";
std::filesystem::path projectMarker(const std::filesystem::path& root);

struct ProjectMarker {
  std::string projectId;
  std::string workspaceId;
};

// Writes the marker atomically (a temporary file in the same folder, then a
// rename), creating the hidden folder when missing.
Status writeProjectMarker(const std::filesystem::path& root, const ProjectMarker& marker);
// Whether `root` holds a marker this user may trust: the marker, its hidden
// folder and `root` belong to this user (or to root) and no other user may
// write them. A marker that fails this is skipped as if absent, with one
// warning per process naming it and the reason.
bool hasProjectMarker(const std::filesystem::path& root);
// The marker of `root`; SyncError::not_found when there is none, it cannot
// be read as one or it may not be trusted (hasProjectMarker).
Result<ProjectMarker> readProjectMarker(const std::filesystem::path& root);
// The nearest folder at or above `path` that holds a marker this user may
// trust; SyncError::path_in_no_project when there is none.
Result<std::filesystem::path> findProjectRoot(const std::filesystem::path& path);

}  // namespace qvsync::detail
