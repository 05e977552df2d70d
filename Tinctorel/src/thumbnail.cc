#include "thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <QFile>
#include <QImage>

#include <dovavavad/archive.h>

#include "descriptor.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/renderer.h"
#include "output_file.h"

namespace Tinctorel {

namespace {

[[noreturn]] void cannotOpen(const std::string& path) { throw std::runtime_error("Failed to open file " + path + "."); }

// Up to n bytes from the current offset; fewer only at the end of the file
// or on a read error.
size_t readUpTo(int fd, char* to, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, to + got, std::min<size_t>(n - got, size_t(1) << 30));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

std::vector<char> load(const std::string& path, std::string_view signature) {
  // Only regular files: a directory or a device has no content to read, and
  // a FIFO would block the run until someone writes to it. Checked before
  // opening (opening some devices does something) and again on the open
  // file, which may have been replaced in between; opened without blocking
  // so that a FIFO put there meanwhile is refused too.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) cannotOpen(path);
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) cannotOpen(path);
  if (st.st_size <= 0) throw std::runtime_error("File " + path + " is empty.");
  const size_t size = size_t(st.st_size);
  // The signature first: a file that is not an archive is refused without
  // reading (or allocating) the rest of it.
  std::vector<char> head(signature.size());
  if (!head.empty() && (readUpTo(file.get(), head.data(), head.size()) != head.size() ||
                        std::memcmp(head.data(), signature.data(), head.size()) != 0))
    throw std::runtime_error("Invalid package.");
  // A file that has grown since it was measured is read up to its size
  // then; one that shrank leaves zeros at the end, which the archive reader
  // refuses.
  std::vector<char> bytes(std::max(size, head.size()));
  std::copy(head.begin(), head.end(), bytes.begin());
  readUpTo(file.get(), bytes.data() + head.size(), bytes.size() - head.size());
  return bytes;
}

}  // namespace

std::vector<char> loadFile(const std::string& path) { return load(path, {}); }

std::vector<char> loadPackage(const std::string& path) {
  return load(path, std::string_view(reinterpret_cast<const char*>(dovavavad::archive::kMagic),
                                     sizeof dovavavad::archive::kMagic));
}

namespace {

constexpr int kLongestSide = 256;

QImage scaledDown(const QImage& image) {
  const bool wide = image.width() > image.height();
  QImage scaled = wide ? image.scaledToWidth(kLongestSide, Qt::FastTransformation)
                       : image.scaledToHeight(kLongestSide, Qt::FastTransformation);
  // Qt rounds the shorter side of a picture of 1024:1 or thinner to 0 and
  // gives no image: such a side keeps one pixel.
  if (scaled.isNull())
    scaled = wide ? image.scaled(kLongestSide, 1, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                  : image.scaled(1, kLongestSide, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  return scaled;
}

// Encodes the image as PNG into an open file.
bool savePng(const QImage& image, int fd) {
  QFile file;
  const bool saved = file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle) &&
                     image.save(&file, "PNG", -1) && file.flush() && file.error() == QFileDevice::NoError;
  file.close();
  return saved;
}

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
  if (width > kLongestSide || height > kLongestSide) image = scaledDown(image);
  // The path is used as the bytes given, not through a text encoding: a
  // name that is not UTF-8 would otherwise be written under another name.
  const bool written = !image.isNull() && writeOutputFile(outputPath, [&image](int fd) { return savePng(image, fd); });
  if (!written) throw std::runtime_error("Failed to write " + outputPath + ".");
}

namespace {

constexpr uint32_t kImageResult = 5;

// The output's first result, if it is an image; a result of another kind
// is dropped.
Result takeImage(DovavavadAir::OutputInstance& output) {
  Result result = output.grabResult();
  return result != nullptr && result->type == kImageResult ? std::move(result) : nullptr;
}

// Renders the candidates one at a time, each alone, and stops at the first
// that gives an image: the picture selectOutput would take had everything
// been rendered, for the cost of that output (and of those before it that
// gave nothing). Every other output stays disabled.
Result renderPreferredOutput(DovavavadAir::Renderer& renderer, DovavavadAir::GraphInstance& graph) {
  std::unordered_map<const DovavavadAir::OutputInstance*, size_t> positions;
  for (size_t i = 0; i < graph.outputs.size(); ++i) {
    graph.outputs[i]->enabled = false;
    positions.emplace(graph.outputs[i].get(), i);
  }
  // Each push and run walks every output of the graph; a candidate the
  // linked program does not hold would give nothing, and trying thousands
  // of them would cost the square of their number.
  const DovavavadAir::Details::GraphBinary& binary = renderer.impl().states[graph].binary;
  for (DovavavadAir::OutputInstance* output : preferredOutputs(graph.imageOutputs)) {
    if (binary.isLinked && binary.outputs.at(positions.at(output)).index == binary.kNoIndex) continue;
    output->enabled = true;
    if (renderer.push(graph)) renderer.run(0, 0);
    output->enabled = false;
    if (!renderer.takeFailedJobs().empty())
      throw std::runtime_error("The engine stopped making progress on the render.");
    if (Result result = takeImage(*output)) return result;
  }
  return nullptr;
}

}  // namespace

void generateThumbnail(const std::string& outputPath, const std::vector<char>& input) {
  // Only 8-bit RGBA (the first format of the list) and one mipmap level, so
  // that a rendered texture can be written without conversion.
  const DovavavadAir::OutputOptions options{1, 2};
  DovavavadAir::PackageDesc package(input.data(), input.size(), options);
  if (package.graphs.empty()) throw std::runtime_error("Invalid package.");
  DovavavadAir::GraphInstance graph(package.graphs.front());
  DovavavadAir::Renderer renderer(DovavavadAir::RenderOptions{512ull << 20, 32, 15});
  // The result's pixels live in the renderer's engine context: written
  // before the renderer goes.
  Result result = renderPreferredOutput(renderer, graph);
  if (result == nullptr) throw std::runtime_error("No suitable output found.");
  const auto& image = static_cast<const DovavavadAir::RenderResultImage&>(*result);
  const DovavavadTexture_& texture = readablePixels(DovavavadAir::castToConcrete(image.getTexture()));
  writeThumbnail(outputPath, static_cast<const uint8_t*>(texture.buffer), texture.level0Width, texture.level0Height);
}

std::vector<DovavavadAir::OutputInstance*> preferredOutputs(const ImageOutputs& outputs) {
  static constexpr std::string_view kNames[] = {"basecolor", "diffuse", "output"};
  std::vector<DovavavadAir::OutputInstance*> order;
  order.reserve(outputs.size());
  for (std::string_view name : kNames)
    for (DovavavadAir::OutputInstance* output : outputs)
      if (output->desc.identifier == name) order.push_back(output);
  for (DovavavadAir::OutputInstance* output : outputs)
    if (std::find(std::begin(kNames), std::end(kNames), output->desc.identifier) == std::end(kNames))
      order.push_back(output);
  return order;
}

Result grabOutputByName(const ImageOutputs& outputs, const char* name) {
  for (DovavavadAir::OutputInstance* output : outputs) {
    if (output->desc.identifier != name) continue;
    if (Result result = takeImage(*output)) return result;
  }
  return nullptr;
}

Result selectOutput(const ImageOutputs& outputs) {
  for (DovavavadAir::OutputInstance* output : preferredOutputs(outputs))
    if (Result result = takeImage(*output)) return result;
  return nullptr;
}

}  // namespace Tinctorel
