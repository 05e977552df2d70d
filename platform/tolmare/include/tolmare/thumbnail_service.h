#pragma once
// Thumbnails of files: a preview image for browsing and a detail image.
//
// Images attached to a file are kept, as PNG, in the library's cache below
// its home (`<home>/tolmare/thumbnails/attached/<file id>/`); generated
// images are kept there too, under the file's thumbnail hash
// (`generated/<hash>_pt.png`, `_dt.png`), and written to the folder asked
// for. Any image format the image library reads is accepted.

#include "tolmare/api.h"
#include "tolmare/records.h"
#include "tolmare/result.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvsync {

// The colour configuration of a workspace or project: the "color" section
// of the project's config.ini (empty for a workspace, or a project without
// one). Thumbnails made under one configuration are not reused under
// another.
struct ColorConfig {
  std::string workspaceId;
  std::optional<std::string> projectId;
  std::map<std::string, std::string> settings;
};

class ColorApi {
 public:
  explicit ColorApi(std::shared_ptr<Api> api);
  Result<ColorConfig> getConfig(const std::string& workspaceId, const std::optional<ProjectObject>& project);
  // A text that differs between configurations with different settings.
  Result<std::string> getConfigHash(const ColorConfig& config);
};

class ThumbnailService {
 public:
  // Longest side of generated images, in pixels (smaller images keep their
  // size).
  static constexpr int kPreviewSize = 256;
  static constexpr int kDetailSize = 1024;

  explicit ThumbnailService(std::shared_ptr<Api> api);

  // Attaches the images (either may be absent) to the registered file:
  // not_found when the file is not registered or an image is missing,
  // invalid_argument when an image cannot be read as one.
  Status setThumbnails(const std::optional<ProjectObject>& project, const FileObject& file,
                       const std::optional<std::string>& previewImage, const std::optional<std::string>& detailImage);

  // A hash of the file at `path` (its place, size and time of change) and
  // of `colorConfigHash`; nothing when there is no such file.
  static std::optional<std::string> computeSimpleFileHash(const std::string& path,
                                                          const std::optional<std::string>& colorConfigHash);

  // The cached image: the one attached to `file` when there is one, else the
  // one generated under `hash`; nothing when neither exists.
  std::optional<std::string> getPreviewImage(const std::optional<FileObject>& file, const std::string& path,
                                             const std::optional<std::string>& hash);
  std::optional<std::string> getDetailImage(const std::optional<FileObject>& file, const std::string& path,
                                            const std::optional<std::string>& hash);

  // For each file that reads as an image: "<name>_pt.png" (preview) and
  // "<name>_dt.png" (detail) in `outputFolder` (created when missing), `name`
  // being the file's name, cached under the file's hash for the colour
  // configuration of `project` (else of `workspaceId`). Returns the paths,
  // as given, whose images were all written.
  std::vector<std::string> generateThumbnails(const std::optional<ProjectObject>& project,
                                              const std::string& workspaceId, const std::vector<std::string>& paths,
                                              const std::string& outputFolder, bool withPreview, bool withDetail);

 private:
  std::shared_ptr<Api> api_;
};

}  // namespace qvsync
