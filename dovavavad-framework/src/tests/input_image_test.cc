/*
 * Checks where an input image's pixels live and who may touch them. Creating from a plain texture
 * copies the pixels into an aligned buffer owned by the image, sized from the format or, if that
 * is unlisted, from the caller's number; creating from a full description only borrows the
 * caller's buffer. Code that changes pixels goes through ScopedAccess, which holds the token's
 * mutex, keeps the image alive and marks it dirty until resolveDirty reads and clears the mark.
 * The last test counts allocations and frees through the memory hooks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "dovavavad/framework/input_image.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;

namespace {

DovavavadTexture_ texture(uint8_t format, uint16_t width, uint16_t height, void* buffer = nullptr) {
  DovavavadTexture_ t{};
  t.buffer = buffer;
  t.level0Width = width;
  t.level0Height = height;
  t.pixelFormat = format;
  t.mipmapsCount = 1;
  return t;
}

// Zero means the image owns no pixels. The temporary access is released at the end of the
// statement, but it leaves the image marked dirty.
uint64_t ownedSize(const InputImage::SPtr& image) { return InputImage::ScopedAccess(image).getSize(); }

TEST(InputImage, PixelByteCountsByFormat) {
  struct Case {
    uint32_t format, width, height;
    uint64_t bytes;
  };
  // Formats 1, 5, 21 and 25 are counted in 4x4 blocks, rounded up: format 1 at 5 x 5 takes 2 x 2
  // blocks of 8 bytes, so 32; format 21 at 9 x 1 takes 3 blocks of 16, so 48. Adding 0x20 or 0x80
  // to a format leaves its size alone. Unlisted formats and empty sides give 0.
  const std::vector<Case> cases = {
      {0, 256, 256, 262144},
      {4, 3, 5, 60},
      {76, 2, 2, 16},
      {8, 3, 3, 27},
      {12, 7, 3, 21},
      {16, 2, 2, 32},
      {84, 1, 1, 8},
      {24, 2, 1, 12},
      {88, 2, 1, 12},
      {28, 3, 1, 6},
      {92, 1, 1, 2},
      {64, 1, 1, 16},
      {68, 2, 1, 32},
      {72, 1, 1, 12},
      {1, 5, 5, 32},
      {25, 4, 4, 8},
      {5, 4, 4, 16},
      {21, 9, 1, 48},
      {0x20, 2, 2, 16},
      {0xA0, 2, 2, 16},
      {0x80 | 8, 1, 1, 3},
      {2, 100, 100, 0},
      {93, 1, 1, 0},
      {0, 0, 9, 0},
      {1, 0, 4, 0},
      // Past 32 bits: 65535 x 65535 pixels of 16 bytes.
      {64, 65535, 65535, 16ull * 65535 * 65535},
      {5, 65535, 65535, 16ull * 16384 * 16384},
  };
  for (const Case& c : cases)
    EXPECT_EQ(textureByteCount(c.format, c.width, c.height), c.bytes) << c.format << " " << c.width << "x" << c.height;
}

TEST(InputImage, CopiesThePixelsToAnAlignedBuffer) {
  std::vector<uint8_t> pixels(256 * 256 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
  InputImage::SPtr image = InputImage::create(texture(0, 256, 256, pixels.data()), 0);
  ASSERT_NE(image, nullptr);
  const DovavavadTextureInput_& record = image->getToken()->textureInput;
  // The image has its own copy, so the caller may free the pixels after create.
  EXPECT_NE(record.texture.buffer, pixels.data());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record.texture.buffer) % 16, 0u);
  EXPECT_EQ(std::memcmp(record.texture.buffer, pixels.data(), pixels.size()), 0);
  EXPECT_EQ(record.level0Width, 256u);
  EXPECT_EQ(record.level0Height, 256u);
  EXPECT_EQ(record.pixelFormat, 0u);
  EXPECT_EQ(record.mipmapsCount, 1u);
  // Code that is handed only the record finds its way back to the token through userData.
  EXPECT_EQ(record.userData, image->getToken());
  EXPECT_EQ(ownedSize(image), 262144u);
}

TEST(InputImage, SizesWithoutAKnownFormatOrBuffer) {
  // A listed format without pixels: a zero-filled buffer of the computed size.
  InputImage::SPtr zeros = InputImage::create(texture(16, 2, 2), 999);
  ASSERT_NE(zeros, nullptr);
  // The 999 is ignored because format 16 is listed: 2 x 2 pixels of 8 bytes make 32.
  EXPECT_EQ(ownedSize(zeros), 32u);
  const auto* p = static_cast<const uint8_t*>(zeros->getToken()->textureInput.texture.buffer);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 32), std::vector<uint8_t>(32, 0));

  // An unlisted format takes the caller's size.
  std::vector<uint8_t> raw(10, 0xAB);
  InputImage::SPtr sized = InputImage::create(texture(2, 100, 100, raw.data()), raw.size());
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(ownedSize(sized), 10u);

  // No size and no buffer: no image. A zero size with a buffer keeps the
  // caller's buffer.
  EXPECT_EQ(InputImage::create(texture(2, 4, 4), 0), nullptr);
  // Format 0 is listed, but a width of 0 still gives no bytes.
  EXPECT_EQ(InputImage::create(texture(0, 0, 4), 0), nullptr);
  InputImage::SPtr borrowed = InputImage::create(texture(2, 4, 4, raw.data()), 0);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(borrowed->getToken()->textureInput.texture.buffer, raw.data());
  EXPECT_EQ(ownedSize(borrowed), 0u);
}

TEST(InputImage, PaddedSizeNeverWraps) {
  // Sizes whose 16-byte alignment padding would wrap 64 bits are refused as
  // impossible allocations, never turned into a tiny buffer.
  uint8_t one = 1;
  // UINT64_MAX - 14 plus 15 wraps to 0, while UINT64_MAX - 15 plus 15 just fits, so both sides of
  // that edge are tried. The source is a single byte, so the throw must come before any copying.
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - 14, UINT64_MAX - 15, UINT64_MAX / 2})
    EXPECT_THROW(InputImage::create(texture(2, 1, 1, &one), size), std::bad_alloc) << size;
}

TEST(InputImage, DescribedPixelsAreNotCopied) {
  std::vector<uint8_t> pixels(64);
  TextureInputAgnostic d{};
  d.texture = texture(0, 4, 4, pixels.data());
  d.level0Width = 4;
  d.level0Height = 4;
  d.engineReserved[3] = 9;
  // The record is taken over as it is, engineReserved included; only userData is replaced. The
  // pixels must outlive the image.
  InputImage::SPtr image = InputImage::create(d);
  ASSERT_NE(image, nullptr);
  const DovavavadTextureInput_& record = image->getToken()->textureInput;
  EXPECT_EQ(record.texture.buffer, pixels.data());
  EXPECT_EQ(record.engineReserved[3], 9);
  EXPECT_EQ(record.userData, image->getToken());
  EXPECT_EQ(image->getToken()->castToImageInputTokenBlend(), nullptr);
  EXPECT_EQ(ownedSize(image), 0u);
}

TEST(InputImage, DirtyMarkAndScopedAccess) {
  InputImage::SPtr image = InputImage::create(texture(0, 1, 1), 0);
  ASSERT_NE(image, nullptr);
  // A new image starts out dirty, and asking clears the mark.
  EXPECT_TRUE(image->resolveDirty());
  EXPECT_FALSE(image->resolveDirty());
  std::weak_ptr<InputImage> weak = image;
  {
    InputImage::ScopedAccess access(image);
    image.reset();
    EXPECT_FALSE(weak.expired()) << "the access keeps the image alive";
    auto* record = access.getTextureInput();
    static_cast<uint8_t*>(record->texture.buffer)[0] = 0x7F;
    // The engine's lock callback takes the same mutex: it must wait now.
    auto* token = static_cast<Details::InputImageToken*>(record->userData);
    // Tried from another thread, because a thread must not try a non-recursive mutex it already
    // holds. The get() waits for the answer while the access is still open.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                   const bool got = token->mutex.try_lock();
                   if (got) token->mutex.unlock();
                   return got;
                 }).get());
    // Takes a strong pointer again before the access ends; otherwise the image would die with it.
    image = weak.lock();
  }
  EXPECT_TRUE(image->resolveDirty());
  EXPECT_EQ(static_cast<uint8_t*>(image->getToken()->textureInput.texture.buffer)[0], 0x7F);
  EXPECT_TRUE(image->getToken()->mutex.try_lock()) << "released with the access";
  image->getToken()->mutex.unlock();
  EXPECT_THROW(InputImage::ScopedAccess{InputImage::SPtr()}, std::invalid_argument);
}

TEST(InputImage, MemoryComesBackThroughTheHooks) {
  dvvtest::CountingScope scope;
  {
    std::vector<uint8_t> pixels(4 * 3 * 3, 1);
    InputImage::SPtr a = InputImage::create(texture(0, 3, 3, pixels.data()), 0);
    InputImage::SPtr b = InputImage::create(TextureInputAgnostic{});
    // Declared last, so it is released before a and b are destroyed. The counts are read only
    // after the block has freed everything.
    InputImage::ScopedAccess access(a);
  }
  EXPECT_EQ(scope.counting.allocs, 5u) << "two tokens, one pixel buffer, two shared blocks";
  EXPECT_EQ(scope.counting.frees, scope.counting.allocs);
}

}  // namespace
