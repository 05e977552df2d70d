// Writing rendered pixels as a PNG thumbnail, read back with libpng.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "png_read.h"
#include "srvc/base/testing/temp_dir.h"
#include "thumbnail.h"

namespace fs = std::filesystem;

namespace {

// Pixel (x, y) of the source: x and y in the first two channels (mod 256),
// alpha varying so that it is checked too.
std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      // Blue carries what the first two channels lose: x / 256 in the high four bits and y / 256
      // in the low four, so coordinates below 4096 stay unique. Pixel (700, 300) becomes 188, 44,
      // 33 with alpha 232.
      p[2] = uint8_t((x / 256) * 16 + (y / 256));
      p[3] = uint8_t(128 + (x + y) % 128);
    }
  return px;
}

class WriteThumbnail : public ::testing::Test {
 protected:
  // Must stay declared before dir, which is initialized from it; members are initialized in
  // declaration order.
  srvc::base::TempDir temp{"tinctorel-write"};
  const fs::path dir = temp.path();
};

TEST_F(WriteThumbnail, ScalesTheLongerSideTo256WithNearestPixels) {
  struct Case {
    int w, h;
    uint32_t outW, outH;
  };
  // Covers both orientations, the square, sizes at or under 256 that keep their size, and 257 x
  // 10, just over the limit, whose height scales to 9.96 and rounds back to 10.
  const Case cases[] = {{512, 512, 256, 256}, {1024, 512, 256, 128}, {512, 1024, 128, 256}, {256, 256, 256, 256},
                        {200, 100, 200, 100}, {257, 10, 256, 10},    {1, 1, 1, 1}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string path = (dir / (name + ".png")).string();
    const std::vector<uint8_t> px = pattern(c.w, c.h);
    Tinctorel::writeThumbnail(path, px.data(), c.w, c.h);
    pngtest::Image image;
    std::string error;
    ASSERT_TRUE(pngtest::read(path, image, error)) << name << ": " << error;
    EXPECT_EQ(image.width, c.outW) << name;
    EXPECT_EQ(image.height, c.outH) << name;
    // Every written pixel is a source pixel from the cell it stands for.
    const double fx = double(c.w) / image.width, fy = double(c.h) / image.height;
    int wrong = 0;
    for (uint32_t y = 0; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint8_t* p = image.at(x, y);
        // Undoes pattern() to find which source pixel was copied: 188 + 256 * 2 = 700 and 44 + 256
        // * 1 = 300.
        const int sx = p[0] + 256 * (p[2] / 16), sy = p[1] + 256 * (p[2] % 16);
        // Output column x stands for source columns from x * fx up to (x + 1) * fx, and adding
        // 0.999 before truncating keeps a partly covered last column. At 1024 wide, fx is 4 and x
        // = 1 accepts 4 to 7; at 257 wide, x = 0 accepts 0 and 1.
        const bool inCell =
            sx >= int(x * fx) && sx < int((x + 1) * fx + 0.999) && sy >= int(y * fy) && sy < int((y + 1) * fy + 0.999);
        // Alpha is recomputed from the decoded position, so a blended or altered pixel shows up
        // even when its position looks plausible.
        if (!inCell || p[3] != 128 + (sx + sy) % 128) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << name;
  }
}

TEST_F(WriteThumbnail, AFileThatCannotBeWrittenFails) {
  const std::vector<uint8_t> px = pattern(4, 4);
  // The folder "missing" is never created, so the output file cannot be opened.
  const std::string path = (dir / "missing" / "o.png").string();
  try {
    Tinctorel::writeThumbnail(path, px.data(), 4, 4);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to write " + path + ".");
  }
  EXPECT_FALSE(fs::exists(path));
}

// Only pixels that are really 8-bit RGBA rows are handed to the image.
TEST(ReadablePixels, RefusesOtherLayoutsAndShortBuffers) {
  // Exactly 4 x 4 pixels of 4 bytes. Cases may claim a larger byteSize, such as 128 for RGBA16,
  // because readablePixels checks the description and does not read the pixels.
  uint8_t buffer[64] = {};
  struct Case {
    const char* name;
    uint8_t format;
    uint8_t order;
    uint64_t byteSize;
    bool withBuffer;
    const char* error;  // null: accepted
  };
  // The layout is checked before the size: RGB8 with 48 bytes is also short of the 64 needed, yet
  // must report this message.
  const char* notRgba = "The rendered image is not in 8-bit RGBA.";
  const char* tooShort = "The rendered image holds fewer pixels than its size.";
  const Case cases[] = {
      {"RGBA8", DovavavadPixelFormat_RGBA8, DOVAVAVAD_CHANNEL_ORDER_RGBA, 64, true, nullptr},
      {"RGBA8 with flag bits", DovavavadPixelFormat_RGBA8 | 0x20, DOVAVAVAD_CHANNEL_ORDER_RGBA, 64, true, nullptr},
      {"RGBX8", DovavavadPixelFormat_RGBX8, DOVAVAVAD_CHANNEL_ORDER_RGBA, 64, true, nullptr},
      {"RGB8", DovavavadPixelFormat_RGB8, DOVAVAVAD_CHANNEL_ORDER_RGBA, 48, true, notRgba},
      {"RGBA16", DovavavadPixelFormat_RGBA16, DOVAVAVAD_CHANNEL_ORDER_RGBA, 128, true, notRgba},
      {"L8", DovavavadPixelFormat_L8, DOVAVAVAD_CHANNEL_ORDER_RGBA, 16, true, notRgba},
      {"DXT1", DovavavadPixelFormat_DXT1, DOVAVAVAD_CHANNEL_ORDER_RGBA, 8, true, notRgba},
      {"another channel order", DovavavadPixelFormat_RGBA8, DOVAVAVAD_CHANNEL_ORDER_RGBA + 1, 64, true, notRgba},
      {"buffer shorter than 4 x 4 x 4", DovavavadPixelFormat_RGBA8, DOVAVAVAD_CHANNEL_ORDER_RGBA, 63, true, tooShort},
      {"no buffer", DovavavadPixelFormat_RGBA8, DOVAVAVAD_CHANNEL_ORDER_RGBA, 64, false, tooShort},
  };
  for (const Case& c : cases) {
    DovavavadTexture_ t{};
    t.buffer = c.withBuffer ? buffer : nullptr;
    t.level0Width = 4;
    t.level0Height = 4;
    t.pixelFormat = c.format;
    t.channelsOrder = c.order;
    t.byteSize = c.byteSize;
    try {
      // The same object must come back, not a copy, since the caller goes on to use its buffer.
      EXPECT_EQ(&Tinctorel::readablePixels(t), &t) << c.name;
      // Reached only when nothing was thrown, so it fails for a case that expected an error.
      EXPECT_EQ(c.error, nullptr) << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      // Stops here on an unexpected error, because comparing a string with a null c.error below
      // would be undefined.
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

}  // namespace
