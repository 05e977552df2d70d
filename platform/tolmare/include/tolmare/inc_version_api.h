#pragma once
// IncVersionServiceHelperApi: comments on files, incremental versions and
// version control of folders.
//
// Version names: the last run of digits in a file's name (before its
// extension) is its version; the next version adds one and keeps the
// number's width ("shot_v009.blend" -> "shot_v010.blend", "v999" ->
// "v1000"). A name without digits gets "_v001" before its extension.
// Names that already exist are passed over.

#include "tolmare/api.h"
#include "tolmare/result.h"

#include <memory>
#include <optional>
#include <string>

namespace qvsync {

class IncVersionServiceHelperApi {
 public:
  explicit IncVersionServiceHelperApi(std::shared_ptr<Api> api);

  // Adds a comment by the handle's account user (not_authenticated without
  // one) to the file; an absent comment is stored as a comment without text.
  // Errors of identifying the file: not_found, not_a_file, path_in_no_project.
  Status commentFile(const std::string& path, const std::optional<std::string>& comment);

  // The path createNextVersion would create for `path`.
  Result<std::string> getNextVersionName(const std::string& path);

  // Copies the file, with what the library keeps of it, to its next version
  // name; returns the new path.
  Result<std::string> createNextVersion(const std::string& path);

  // Switches version control of the folder on or off (not_a_folder for
  // anything but a folder).
  Status toggleVersionControl(const std::string& path, bool enable);

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
