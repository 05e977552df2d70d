// Reads a PNG file with libpng, independently of the image library that
// wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pngtest {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows of width x 4 bytes

  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// False (with the reason in error) when the file is not a readable PNG.
bool read(const std::string& path, Image& image, std::string& error);

}  // namespace pngtest
