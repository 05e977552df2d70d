#pragma once
// ObjectApi: ids of files and folders, and folder icons.
//
// A file or folder inside a project gets an id the first time it is
// identified; the id stays with it through renames and moves made by the
// library (CopyService) and is looked up by its project-relative path.

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>

namespace qvsync {

class ObjectApi {
 public:
  explicit ObjectApi(std::shared_ptr<Api> api);

  // The file at `path`. Errors: invalid_argument (empty path, NUL),
  // not_found (nothing there), not_a_file, path_in_no_project.
  Result<FileObject> identifyFile(const std::string& path);
  // The folder at `path`, with its icon. Errors as identifyFile, with
  // not_a_folder.
  Result<FolderObject> identifyFolder(const std::string& path);
  // The file or folder at `path` when it is registered, without
  // registering it; nothing when it is not, when nothing is there or when
  // it lies in no project. Errors: invalid_argument, not_a_file, not_a_folder.
  Result<std::optional<FileObject>> getFileObject(const std::string& path);
  Result<std::optional<FolderObject>> getFolderObject(const std::string& path);

  // The absolute path of the object `id` of kind `type` in a project of
  // `workspaceId` (in `project` when one is given); `file` or `folder`
  // receive its record when not null. not_found when there is none.
  Result<std::string> resolvePath(const std::optional<ProjectObject>& project, const std::string& id,
                                  const std::string& workspaceId, ObjectType type, FileObject* file,
                                  FolderObject* folder);

  // Sets the folder's icon; an icon with neither path nor colour clears it.
  // not_found when the folder is no longer registered.
  Status setFolderIcon(const FolderObject& folder, const Icon& icon);
};

}  // namespace qvsync
