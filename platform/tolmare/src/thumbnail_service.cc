/*
 * Stores, generates and looks up PNG thumbnails, and derives the hashes that name them. The cache
 * has two parts: "attached" holds images given through setThumbnails, filed by file id, and
 * "generated" holds those made from source images, named by a hash of path, size, modification
 * time and colour settings. generateThumbnails writes under that hash and the getters look it up,
 * so a caller needs a hash made from the same path and colour hash. Once a source file's size or
 * time changes, its hash differs and the old entry is no longer found.
 */
#include "tolmare/thumbnail_service.h"

#include "object_registry.h"
#include "operation_names.h"
#include "paths.h"
#include "privacy.h"
#include "store.h"
#include "store_records.h"
#include "tolmare/config_service.h"
#include "tolmare/home.h"

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvsync {

namespace fs = std::filesystem;
using detail::Access;
using detail::Transaction;

namespace {

std::string sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

Result<fs::path> cacheFolder() {
  TOLMARE_ASSIGN_OR_RETURN(auto home, homeDirectory());
  return detail::Store::thumbnailsIn(home);
}

// The image in the file; a null image when it is none. Only a regular file
// is read: the open does not wait (a FIFO would block it until a writer
// came), and what it opened is checked before anything is read, so a
// directory, a FIFO or a device gives no image.
QImage readImage(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  QFile in;
  // On success the QFile owns fd and closes it when it goes out of scope; after a failed open it
  // is closed here.
  if (!in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return {};
  }
  QImageReader reader(&in);
  // Applies the orientation stored in the image (EXIF), which a PNG made from the raw pixels would
  // otherwise lose.
  reader.setAutoTransform(true);
  return reader.read();
}

// Where a PNG goes: the caller's output folder, or the library's cache,
// which is the user's alone (folders 0700, files 0600).
enum class Place { output, cache };

// Writes the image as PNG, whole or not at all (a temporary file, then a
// rename), creating the folder when missing.
Status writePng(const QImage& image, const fs::path& file, Place place) {
  // The PNG is encoded in memory first, so an image that cannot be encoded touches neither folder
  // nor file.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return make_error_code(SyncError::internal);
  const std::string_view data(bytes.constData(), static_cast<size_t>(bytes.size()));
  if (place == Place::cache) {
    TOLMARE_RETURN_IF_ERROR(detail::makePrivateFolder(file.parent_path()));
    return detail::replaceFile(file, data, 0600);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return detail::replaceFile(file, data);
}

QImage scaledDown(const QImage& image, int size) {
  // Small images are not enlarged. Otherwise the longer side is brought to `size`: 2000 x 1000 at
  // size 500 gives 500 x 250, while 300 x 200 stays as it is.
  if (image.width() <= size && image.height() <= size) return image;
  return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

std::optional<std::string> existing(const fs::path& file) {
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return file.string();
  return std::nullopt;
}

std::optional<std::string> cached(const std::optional<FileObject>& file, const std::optional<std::string>& hash,
                                  const char* attachedName, const char* generatedSuffix) {
  auto folder = cacheFolder();
  if (!folder) return std::nullopt;
  // The id becomes one folder name below "attached". An empty id, a dot name or one with a slash
  // would lead to a different folder, so it is skipped and only the hash is tried.
  if (file && !file->id.empty() && file->id.find('/') == std::string::npos && file->id != "." && file->id != "..")
    if (auto found = existing(folder.value() / "attached" / file->id / attachedName)) return found;
  // An attached image wins over a generated one. For the hash "ab12" the preview is looked for at
  // generated/ab12_pt.png.
  if (hash) return existing(folder.value() / "generated" / (*hash + generatedSuffix));
  return std::nullopt;
}

}  // namespace

ColorApi::ColorApi(std::shared_ptr<Api> /*api*/) {}

Result<ColorConfig> ColorApi::getConfig(const std::string& workspaceId, const std::optional<ProjectObject>& project) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kGetColorConfig));
  ColorConfig config{workspaceId, project ? std::optional<std::string>(project->id) : std::nullopt, {}};
  // Without a project, or with one that has no path, the settings stay empty and the call still
  // succeeds.
  if (project && project->path) {
    ConfigService ini(*project->path);
    for (const auto& key : ini.keys("color")) config.settings[key] = ini.get(key, "color", "");
  }
  return config;
}

Result<std::string> ColorApi::getConfigHash(const ColorConfig& config) {
  try {
    // nlohmann::json keeps object keys sorted, so equal settings give equal text and one hash. The
    // workspace and project ids are not part of it. dump() throws type_error for text that is not
    // valid UTF-8, which the catch turns into invalid_argument.
    std::string text = nlohmann::json(config.settings).dump();
    return sha256(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
  } catch (const nlohmann::json::type_error&) {
    return make_error_code(SyncError::invalid_argument);
  }
}

ThumbnailService::ThumbnailService(std::shared_ptr<Api> api) : api_(std::move(api)) {}

Status ThumbnailService::setThumbnails(const std::optional<ProjectObject>&, const FileObject& file,
                                       const std::optional<std::string>& previewImage,
                                       const std::optional<std::string>& detailImage) {
  TOLMARE_RETURN_IF_ERROR(detail::enterOperation(detail::op::kSetThumbnails));
  // The file must be known to the store. The lookup has a transaction of its own, so none is held
  // while images are decoded.
  TOLMARE_RETURN_IF_ERROR(detail::inTransaction(Access::read, [&](Transaction& tx) -> Status {
    TOLMARE_RETURN_IF_ERROR(detail::loadFile(tx, file.id));
    return outcome::success();
  }));
  TOLMARE_ASSIGN_OR_RETURN(auto folder, cacheFolder());
  // Every image is read before any is written: a bad second image leaves
  // the first one as it was.
  std::vector<std::pair<QImage, fs::path>> images;
  for (const auto& [source, name] : {std::pair{previewImage, "preview.png"}, std::pair{detailImage, "detail.png"}}) {
    // An image not given is skipped, and the one stored before stays in place.
    if (!source) continue;
    TOLMARE_ASSIGN_OR_RETURN(auto path, detail::normalPath(*source));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return make_error_code(SyncError::not_found);
    QImage image = readImage(path);
    if (image.isNull()) return make_error_code(SyncError::invalid_argument);
    images.emplace_back(std::move(image), folder / "attached" / file.id / name);
  }
  for (const auto& [image, target] : images) TOLMARE_RETURN_IF_ERROR(writePng(image, target, Place::cache));
  return outcome::success();
}

std::optional<std::string> ThumbnailService::computeSimpleFileHash(const std::string& path,
                                                                   const std::optional<std::string>& colorConfigHash) {
  auto normal = detail::normalPath(path);
  if (!normal) return std::nullopt;
  struct stat st {};
  if (::stat(normal.value().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Built from metadata, not contents: path, then size and time, then colour hash. A file of 1200
  // bytes modified at second 50 and 7 ns adds "1200:50.7". The zero bytes keep the parts apart, as
  // a path cannot contain one.
  std::string key = normal.value().string();
  key += '\0';
  key +=
      std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  key += '\0';
  key += colorConfigHash.value_or("");
  return sha256(QByteArray(key.data(), static_cast<qsizetype>(key.size())));
}

std::optional<std::string> ThumbnailService::getPreviewImage(const std::optional<FileObject>& file, const std::string&,
                                                             const std::optional<std::string>& hash) {
  return cached(file, hash, "preview.png", "_pt.png");
}

std::optional<std::string> ThumbnailService::getDetailImage(const std::optional<FileObject>& file, const std::string&,
                                                            const std::optional<std::string>& hash) {
  return cached(file, hash, "detail.png", "_dt.png");
}

std::vector<std::string> ThumbnailService::generateThumbnails(const std::optional<ProjectObject>& project,
                                                              const std::string& workspaceId,
                                                              const std::vector<std::string>& paths,
                                                              const std::string& outputFolder, bool withPreview,
                                                              bool withDetail) {
  std::vector<std::string> done;
  auto output = detail::normalPath(outputFolder);
  auto cache = cacheFolder();
  if (!output || !cache) return done;
  std::error_code ec;
  fs::create_directories(output.value(), ec);
  if (!fs::is_directory(output.value(), ec)) return done;
  std::optional<std::string> colorHash;
  ColorApi colors(api_);
  // If the configuration or its hash fails, colorHash stays unset and the key is built with an
  // empty colour part.
  if (auto config = colors.getConfig(workspaceId, project))
    if (auto hash = colors.getConfigHash(config.value())) colorHash = hash.value();

  for (const auto& path : paths) {
    auto normal = detail::normalPath(path);
    if (!normal) continue;
    QImage image = readImage(normal.value());
    if (image.isNull()) continue;
    auto hash = computeSimpleFileHash(path, colorHash);
    // The extension is kept: photo.jpg becomes photo.jpg_pt.png.
    std::string name = normal.value().filename().string();
    bool ok = true;
    for (const auto& [wanted, size, suffix] :
         {std::tuple{withPreview, kPreviewSize, "_pt.png"}, std::tuple{withDetail, kDetailSize, "_dt.png"}}) {
      if (!wanted || !ok) continue;
      QImage scaled = scaledDown(image, size);
      ok = bool(writePng(scaled, output.value() / (name + suffix), Place::output));
      // Without a hash the output file is still written and only the cache copy is left out.
      if (ok && hash) ok = bool(writePng(scaled, cache.value() / "generated" / (*hash + suffix), Place::cache));
    }
    // A path is reported only if no write failed for it; after a failure the remaining sizes are
    // skipped. Paths whose image could not be read are absent from the result.
    if (ok) done.push_back(path);
  }
  return done;
}

}  // namespace qvsync
