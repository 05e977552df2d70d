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
  // This build has no renderer, so no output of the graph can hold an image
  // result to write.
  throw std::runtime_error("No suitable output found.");
}

}  // namespace Tinctorel
