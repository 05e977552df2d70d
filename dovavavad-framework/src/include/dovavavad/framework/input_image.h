// Content of image inputs: a shared image whose token carries the record
// the engine reads and the lock the engine holds while it reads the pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <dovavavad/dovavavad_engine.h>
#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

// A texture-input description in the engine record's layout, without the
// user-data member.
struct TextureInputAgnostic {
  DovavavadTexture_ texture;
  uint32_t level0Width;
  uint32_t level0Height;
  uint8_t pixelFormat;
  uint8_t mipmapsCount;
  uint8_t engineReserved[22];
};
// create copies it member by member into the engine record; the two must
// keep the same layout up to the record's user data.
static_assert(sizeof(TextureInputAgnostic) == offsetof(DovavavadTextureInput_, userData));
static_assert(offsetof(TextureInputAgnostic, level0Width) == offsetof(DovavavadTextureInput_, level0Width));
static_assert(offsetof(TextureInputAgnostic, engineReserved) == offsetof(DovavavadTextureInput_, engineReserved));

namespace Details {

class InputImageTokenBlend;

class InputImageToken {
 public:
  InputImageToken();
  virtual ~InputImageToken();
  InputImageToken(const InputImageToken&) = delete;
  InputImageToken& operator=(const InputImageToken&) = delete;

  virtual InputImageTokenBlend* castToImageInputTokenBlend() { return nullptr; }

  // userData holds this token, through which the engine's lock and unlock
  // callbacks find mutex.
  DovavavadTextureInput_ textureInput{};
  // Held by a ScopedAccess and by the engine while it reads the texture.
  std::mutex mutex;
};

// A token that owns a copy of the pixels.
class InputImageTokenBlend : public InputImageToken {
 public:
  InputImageTokenBlend* castToImageInputTokenBlend() override { return this; }

  Bytes buffer;             // the pixels, from the first 16-byte aligned address on
  uint64_t bufferSize = 0;  // number of pixel bytes
};

}  // namespace Details

class InputImage {
 public:
  using SPtr = std::shared_ptr<InputImage>;

  // An image over the described pixels, which are not copied and must stay
  // valid as long as the image is used.
  static SPtr create(const TextureInputAgnostic& description);
  // An image holding a copy of the texture's pixels. The byte count comes
  // from the pixel format and the level-0 size; for a format it does not
  // know, size is taken. Without any pixels (no byte count and no buffer)
  // the reference is empty.
  static SPtr create(const DovavavadTexture_& texture, uint64_t size);

  virtual ~InputImage();
  InputImage(const InputImage&) = delete;
  InputImage& operator=(const InputImage&) = delete;

  Details::InputImageToken* getToken() const { return token.get(); }
  // Whether the content changed since the last call; clears the mark.
  bool resolveDirty();

  // Exclusive access to the pixels: waits while the engine reads them and
  // keeps the engine from reading until it is destroyed; marks the image
  // changed. The lock is not recursive, and a synchronous render waits for
  // the engine, which waits for this lock: never keep a ScopedAccess alive
  // across a render run, nor take two on one image on the same thread.
  class ScopedAccess {
   public:
    explicit ScopedAccess(const SPtr& image);
    ~ScopedAccess();
    ScopedAccess(const ScopedAccess&) = delete;
    ScopedAccess& operator=(const ScopedAccess&) = delete;

    // The record the engine will read; the holder may change it and the
    // pixels it points to.
    DovavavadTextureInput_* getTextureInput() const;
    // Number of pixel bytes the image owns; 0 when it does not own them.
    uint64_t getSize() const;

   private:
    SPtr image;
  };

 protected:
  explicit InputImage(UniquePtr<Details::InputImageToken> token);

 private:
  bool dirty = true;
  UniquePtr<Details::InputImageToken> token;
};

// Pixel bytes of level 0 of a texture of that format and size, as the
// engine lays them out; 0 for a format it does not list. 64-bit, so no size
// that 16-bit dimensions allow can wrap.
uint64_t textureByteCount(uint32_t pixelFormat, uint32_t width, uint32_t height);

}  // namespace DovavavadAir
