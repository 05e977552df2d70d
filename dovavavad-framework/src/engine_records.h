// Records exchanged with the engine library, in its own layout.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One engine texture. The buffer holds the mip levels one after another,
// level 0 first, each packed without row gaps.
struct DovavavadTexture_ {
  void* buffer;
  uint16_t level0Width;
  uint16_t level0Height;
  uint8_t pixelFormat;
  uint8_t channelsOrder;
  uint8_t mipmapsCount;
  uint8_t engineReserved0;
  uint64_t byteSize;  // bytes of all levels in buffer
  uint8_t engineReserved[8];  // the engine's own members
};
static_assert(sizeof(DovavavadTexture_) == 32);
static_assert(offsetof(DovavavadTexture_, byteSize) == 16);

// What the engine reads for an image input. userData is the last member;
// the framework stores there the token whose lock guards the pixels.
struct DovavavadTextureInput_ {
  DovavavadTexture_ texture;
  uint32_t level0Width;
  uint32_t level0Height;
  uint8_t pixelFormat;
  uint8_t mipmapsCount;
  uint8_t engineReserved[22];
  void* userData;
};
static_assert(sizeof(DovavavadTextureInput_) == 72);
static_assert(offsetof(DovavavadTextureInput_, userData) == 64);

}  // extern "C"
