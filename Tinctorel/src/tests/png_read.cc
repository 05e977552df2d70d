/*
 * Decodes a PNG with libpng's simplified API, header first and pixels second, letting libpng
 * convert whatever the file stores into 8-bit RGBA.
 */
#include "png_read.h"

#include <png.h>

#include <cstring>

namespace pngtest {

bool read(const std::string& path, Image& image, std::string& error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    error = png.message;
    return false;
  }
  png.format = PNG_FORMAT_RGBA;
  image.width = png.width;
  image.height = png.height;
  image.rgba.assign(PNG_IMAGE_SIZE(png), 0);
  // Row stride 0 means tightly packed rows, as Image::at expects.
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    error = png.message;
    png_image_free(&png);
    return false;
  }
  return true;
}

}  // namespace pngtest
