#include "thumbnail.h"

#include <fstream>
#include <stdexcept>

#include <QFile>
#include <QImage>
#include <QString>

#include "package_desc.h"
#include "renderer.h"

namespace Tinctorel {

std::vector<char> loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open file " + path + ".");
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size == 0) throw std::runtime_error("File " + path + " is empty.");
  // A size that cannot be determined (-1) fails here as an impossible
  // allocation.
  std::vector<char> bytes(static_cast<size_t>(size));
  in.seekg(0, std::ios::beg);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

namespace {

constexpr int kLongestSide = 256;

}  // namespace

const DovavavadTexture_& readablePixels(const DovavavadTexture_& texture) {
  // Only rows of width x 4 bytes in R, G, B, A order can be wrapped; the
  // fourth byte of RGBX is written as full alpha, so it reads the same.
  const uint32_t format = texture.pixelFormat & ~DOVAVAVAD_PIXEL_FORMAT_FLAGS;
  const bool fourBytes = format == DovavavadPixelFormat_RGBA8 || format == DovavavadPixelFormat_RGBX8;
  const uint64_t needed = uint64_t(texture.level0Width) * texture.level0Height * 4;
  if (!fourBytes || texture.channelsOrder != DOVAVAVAD_CHANNEL_ORDER_RGBA)
    throw std::runtime_error("The rendered image is not in 8-bit RGBA.");
  if (texture.buffer == nullptr || needed == 0 || texture.byteSize < needed)
    throw std::runtime_error("The rendered image holds fewer pixels than its size.");
  return texture;
}

void writeThumbnail(const std::string& outputPath, const uint8_t* rgba, int width, int height) {
  // Wraps the pixels in place: they stay alive until the PNG is written.
  QImage image(rgba, width, height, width * 4, QImage::Format_RGBA8888);
  if (width > kLongestSide || height > kLongestSide) {
    image = width > height ? image.scaledToWidth(kLongestSide, Qt::FastTransformation)
                           : image.scaledToHeight(kLongestSide, Qt::FastTransformation);
  }
  QFile file(QString::fromUtf8(outputPath.data(), qsizetype(outputPath.size())));
  const bool saved = file.open(QIODevice::WriteOnly) && image.save(&file, "PNG", -1);
  file.close();
  if (!saved || file.error() != QFileDevice::NoError) {
    if (file.exists() && file.size() == 0) file.remove();
    throw std::runtime_error("Failed to write " + outputPath + ".");
  }
}

void generateThumbnail(const std::string& outputPath, const std::vector<char>& input) {
  // Only 8-bit RGBA (the first format of the list) and one mipmap level, so
  // that a rendered texture can be written without conversion.
  const DovavavadAir::OutputOptions options{1, 2};
  DovavavadAir::PackageDesc package(input.data(), input.size(), options);
  if (package.graphs.empty()) throw std::runtime_error("Invalid package.");
  DovavavadAir::GraphInstance graph(package.graphs.front());
  DovavavadAir::Renderer renderer(DovavavadAir::RenderOptions{512ull << 20, 32, 15});
  renderer.push(graph);
  renderer.run(0, 0);
  if (!renderer.takeFailedJobs().empty()) throw std::runtime_error("The engine stopped making progress on the render.");
  // The result's pixels live in the renderer's engine context: written
  // before the renderer goes.
  Result result = selectOutput(graph.imageOutputs);
  if (result == nullptr) throw std::runtime_error("No suitable output found.");
  const auto& image = static_cast<const DovavavadAir::RenderResultImage&>(*result);
  const DovavavadTexture_& texture = readablePixels(DovavavadAir::castToConcrete(image.getTexture()));
  writeThumbnail(outputPath, static_cast<const uint8_t*>(texture.buffer), texture.level0Width, texture.level0Height);
}

namespace {

constexpr uint32_t kImageResult = 5;

// The output's first result, if it is an image; a result of another kind
// is dropped.
Result takeImage(DovavavadAir::OutputInstance& output) {
  Result result = output.grabResult();
  return result != nullptr && result->type == kImageResult ? std::move(result) : nullptr;
}

}  // namespace

Result grabOutputByName(const ImageOutputs& outputs, const char* name) {
  for (DovavavadAir::OutputInstance* output : outputs) {
    if (output->desc.identifier != name) continue;
    if (Result result = takeImage(*output)) return result;
  }
  return nullptr;
}

Result selectOutput(const ImageOutputs& outputs) {
  for (const char* name : {"basecolor", "diffuse", "output"}) {
    if (Result result = grabOutputByName(outputs, name)) return result;
  }
  for (DovavavadAir::OutputInstance* output : outputs) {
    if (Result result = takeImage(*output)) return result;
  }
  return nullptr;
}

}  // namespace Tinctorel
