#include "thumbnail.h"

#include <fstream>
#include <stdexcept>

#include "package_desc.h"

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

void generateThumbnail(const std::string& outputPath, const std::vector<char>& input) {
  (void)outputPath;
  // Only 8-bit RGBA (the first format of the list) and one mipmap level, so
  // that a rendered texture can be written without conversion.
  const DovavavadAir::OutputOptions options{1, 2};
  DovavavadAir::PackageDesc package(input.data(), input.size(), options);
  if (package.graphs.empty()) throw std::runtime_error("Invalid package.");
  DovavavadAir::GraphInstance graph(package.graphs.front());
  // This build has no renderer yet, so the outputs hold results only once
  // one has rendered them.
  Result result = selectOutput(graph.imageOutputs);
  if (result == nullptr) throw std::runtime_error("No suitable output found.");
  throw std::runtime_error("No renderer in this build to write the image.");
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
