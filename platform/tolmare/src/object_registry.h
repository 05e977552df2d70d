#pragma once
// The registry of files and folders: ids by project-relative path.

#include "store_records.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qvsync::detail {

// `relative` ("." for the root) below the project folder `root`.
std::filesystem::path absoluteIn(const std::filesystem::path& root, const std::string& relative);
// `relative` with `suffix` appended ("" keeps it; "." as base gives suffix).
std::string joinRelative(const std::string& relative, const std::string& suffix);

// The file or folder at `path` (which must exist as one), registered when
// it was not yet.
Result<FileObject> identifyFile(Transaction& tx, const std::string& path);
Result<FolderObject> identifyFolder(Transaction& tx, const std::string& path);
// The id of the file or folder at `path` (which must exist as one) when it
// is registered; nothing otherwise. Reads only.
Result<std::optional<std::string>> registeredAt(Transaction& tx, const std::string& path, ObjectType kind);
Result<FileObject> loadFile(Transaction& tx, const std::string& id);
Result<FolderObject> loadFolder(Transaction& tx, const std::string& id);

// A registered object at or below a place, with its path below that place
// ("" for the place itself).
struct RegisteredEntry {
  std::string id;
  std::string suffix;
  ObjectType kind;
};
Result<std::vector<RegisteredEntry>> registeredBelow(Transaction& tx, const std::string& projectId,
                                                     const std::string& relative);

// Where a path lies in the registry, when it lies in a project at all: a
// path outside every project is no error here.
struct Place {
  std::string projectId;
  std::string workspaceId;
  std::string relative;
};
Result<std::optional<Place>> placeOf(Transaction& tx, const std::filesystem::path& path);

}  // namespace qvsync::detail
