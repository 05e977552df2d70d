/*
 * Builds the texture records that image inputs hand to the engine and guards access to them. One
 * create wraps a description of an existing texture, the other copies pixels into an aligned
 * buffer owned by the token. A ScopedAccess holds the token's mutex while it lives and marks the
 * image dirty. resolveDirty reads and clears that mark, so a content change is noticed even when
 * the image pointer stays the same.
 */
#include "dovavavad/framework/input_image.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace DovavavadAir {

namespace Details {

// The record points back at its token through userData, so a token must keep its address for life.
InputImageToken::InputImageToken() { textureInput.userData = this; }
InputImageToken::~InputImageToken() = default;

}  // namespace Details

// Bytes of level 0 alone. The bits 0x20 and 0x80 do not affect the size and are masked out. Block
// formats round each side up to whole 4x4 blocks: 5x5 at 8 bytes a block is 2 * 2 * 8 = 32. An
// unlisted format gives 0, meaning unknown.
uint64_t textureByteCount(uint32_t pixelFormat, uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t(width) * height;
  const uint64_t blocks = ((uint64_t(width) + 3) / 4) * ((uint64_t(height) + 3) / 4);
  switch (pixelFormat & ~uint32_t(0x20 | 0x80)) {
    case 0:
    case 4:
    case 76:
      return 4 * pixels;
    case 8:
      return 3 * pixels;
    case 12:
      return pixels;
    case 16:
    case 20:
    case 80:
    case 84:
      return 8 * pixels;
    case 24:
    case 88:
      return 6 * pixels;
    case 28:
    case 92:
      return 2 * pixels;
    case 64:
    case 68:
      return 16 * pixels;
    case 72:
      return 12 * pixels;
    case 1:
    case 25:
      return 8 * blocks;
    case 5:
    case 9:
    case 13:
    case 17:
    case 21:
      return 16 * blocks;
    default:
      return 0;
  }
}

InputImage::InputImage(UniquePtr<Details::InputImageToken> t) : token(std::move(t)) {}
InputImage::~InputImage() = default;

InputImage::SPtr InputImage::create(const TextureInputAgnostic& description) {
  auto token = makeUnique<Details::InputImageToken>();
  DovavavadTextureInput_& record = token->textureInput;
  // Copied field by field, since assigning a whole record would overwrite the userData link to the
  // token.
  record.texture = description.texture;
  record.level0Width = description.level0Width;
  record.level0Height = description.level0Height;
  record.pixelFormat = description.pixelFormat;
  record.mipmapsCount = description.mipmapsCount;
  std::memcpy(record.engineReserved, description.engineReserved, sizeof record.engineReserved);
  return makeShared<make_constructible<InputImage>>(std::move(token));
}

InputImage::SPtr InputImage::create(const DovavavadTexture_& texture, uint64_t size) {
  auto token = makeUnique<Details::InputImageTokenBlend>();
  DovavavadTextureInput_& record = token->textureInput;
  record.texture = texture;
  record.level0Width = texture.level0Width;
  record.level0Height = texture.level0Height;
  record.pixelFormat = texture.pixelFormat;
  record.mipmapsCount = texture.mipmapsCount;

  uint64_t n = textureByteCount(texture.pixelFormat, texture.level0Width, texture.level0Height);
  // size counts only when the format gives no size; otherwise texture.buffer, unless null, must
  // hold the n bytes computed above.
  if (n == 0) n = size;
  if (n != 0) {
    // Room for n bytes from the first 16-byte aligned address on. Checked:
    // a wrapped sum would make a buffer smaller than what is copied into it
    // and what the engine later reads.
    constexpr uint64_t kPadding = 15;
    if (n > UINT64_MAX - kPadding || n + kPadding > token->buffer.max_size()) throw std::bad_array_new_length();
    token->buffer.resize(n + kPadding);
    token->bufferSize = n;
    const auto raw = reinterpret_cast<uintptr_t>(token->buffer.data());
    // An address ending in 8 moves up by 8, an aligned one by 0 thanks to the outer modulo; 15 is
    // the most ever skipped.
    void* aligned = token->buffer.data() + ((16 - raw % 16) % 16);
    record.texture.buffer = aligned;
    if (texture.buffer != nullptr) std::memcpy(aligned, texture.buffer, n);
  }
  // Reached with null only when no size was known and the caller gave no buffer.
  if (record.texture.buffer == nullptr) return nullptr;
  return makeShared<make_constructible<InputImage>>(UniquePtr<Details::InputImageToken>(std::move(token)));
}

bool InputImage::resolveDirty() {
  const bool was = dirty;
  dirty = false;
  return was;
}

// A null image throws before anything is locked, so the destructor never runs for a lock that was
// not taken.
InputImage::ScopedAccess::ScopedAccess(const SPtr& img) : image(img) {
  if (image == nullptr) throw std::invalid_argument("ScopedAccess needs an image");
  if (image->token != nullptr) image->token->mutex.lock();
  image->dirty = true;
}

InputImage::ScopedAccess::~ScopedAccess() {
  if (image->token != nullptr) image->token->mutex.unlock();
}

DovavavadTextureInput_* InputImage::ScopedAccess::getTextureInput() const {
  return image->token != nullptr ? &image->token->textureInput : nullptr;
}

uint64_t InputImage::ScopedAccess::getSize() const {
  if (image->token == nullptr) return 0;
  const Details::InputImageTokenBlend* blend = image->token->castToImageInputTokenBlend();
  return blend != nullptr ? blend->bufferSize : 0;
}

}  // namespace DovavavadAir
