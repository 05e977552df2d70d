// Helpers for tests that drive the linker and the engine through their C
// calls, the way a host does, plus pixel formulas written independently of
// the engine.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dovavavad/dovavavad_engine.h"
#include "dovavavad/dovavavad_engine_testing.h"
#include "dovavavad/dovavavad_linker.h"
#include "dovavavad/graph.h"

namespace dvvtest {

// Turns readable graph source into linked programs, runs them in an engine session and compares
// the pixels that come back with values worked out here. A test goes from assemble through a
// Linker, or linkAll, to Session::open, then calls render and looks at the deliveries and
// completions that the callbacks filled in. Callbacks find their object through the handle's user
// data, a raw pointer, so a Linker or Session must stay at one address while its handles live. The
// formula helpers call nothing in the engine, so a kernel is not checked against itself.
inline std::vector<uint8_t> assemble(const std::string& source) {
  dovavavad::graph::Graph g;
  std::string error;
  EXPECT_TRUE(dovavavad::graph::parseSource(source, g, error)) << error;
  return dovavavad::graph::encode(g, dovavavad::graph::Form::Assembly);
}

// ---- independent formulas -------------------------------------------------

struct RGBA {
  float r, g, b, a;
};

// Clamps to 0..1, then rounds halves up: 0.25 gives 63.75 + 0.5, floored to 64, and 0.5 gives
// 127.5 + 0.5, which is 128.
inline uint8_t unorm8(float v) { return uint8_t(std::floor(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f)); }
// Same rounding on the 16-bit scale: 0.5 becomes 32767.5 + 0.5, which is 32768.
inline uint16_t unorm16(float v) { return uint16_t(std::floor(std::min(std::max(v, 0.0f), 1.0f) * 65535.0f + 0.5f)); }

// The 32-bit finalizer of MurmurHash3. Its steps can each be undone, so different inputs give
// different results, and 0 stays 0.
inline uint32_t murmurFinal(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// The products and sums wrap modulo 2^32, so a negative seed is passed as its unsigned bit
// pattern. The three low bytes of the hash become red, green and blue, the top byte is dropped and
// alpha is 1.
inline RGBA hashColor(uint32_t seed, uint32_t x, uint32_t y) {
  uint32_t h = murmurFinal(seed * 0x9E3779B1u + x * 0x85EBCA77u + y * 0xC2B2AE3Du);
  return {float(h & 255) / 255.0f, float((h >> 8) & 255) / 255.0f, float((h >> 16) & 255) / 255.0f, 1.0f};
}

// FNV-1a over the four bytes of each code point, low byte first: 'a' feeds 0x61, 0, 0, 0. The
// result therefore differs from a hash of the same text in UTF-8.
inline uint32_t fnv1aCodePoints(const std::u32string& s) {
  uint32_t h = 2166136261u;
  for (char32_t c : s)
    for (int i = 0; i < 4; ++i) {
      h ^= (uint32_t(c) >> (8 * i)) & 255;
      h *= 16777619u;
    }
  return h;
}

// Exponent 0 means a subnormal, man * 2^-24; otherwise the hidden bit adds 1024. For example
// 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1. Exponent 31 gets no special
// treatment, so the input must be finite.
inline float halfToFloat(uint16_t h) {
  int exp = (h >> 10) & 31, man = h & 1023;
  float v = exp == 0 ? std::ldexp(float(man), -24) : std::ldexp(float(man + 1024), exp - 25);
  return (h & 0x8000) ? -v : v;
}

// ---- linking ----------------------------------------------------------------

struct Collision {
  uint32_t type, previous, now;
};

// A linker handle driven as a host links: select none, push each graph,
// select outputs with formats, link, take the mapping.
class Linker {
 public:
  explicit Linker(uint32_t engineId = DovavavadEngineID_CpuBlend) {
    EXPECT_EQ(dovavavadLinkerContextInit(&ctx, 0x10003, engineId), 0);
    EXPECT_EQ(dovavavadLinkerContextSetOption(ctx, 3, 0), 0);
    // The callback is a plain function pointer without captures. It finds its Linker through the
    // handle's user data, so that pointer has to be set before the first push.
    EXPECT_EQ(dovavavadLinkerContextSetCallback(
                  ctx, 4,
                  reinterpret_cast<DovavavadLinkerCallback>(
                      +[](DovavavadLinkerHandle_* h, uint32_t type, uint32_t previous, uint32_t now) {
                        void* self = nullptr;
                        dovavavadLinkerHandleGetUserData(h, &self);
                        static_cast<Linker*>(self)->collisions.push_back({type, previous, now});
                      })),
              0);
    EXPECT_EQ(dovavavadLinkerHandleInit(&handle, ctx), 0);
    EXPECT_EQ(dovavavadLinkerHandleSetUserData(handle, this), 0);
  }
  // The handle goes first because it was made from the context.
  ~Linker() {
    dovavavadLinkerHandleRelease(handle);
    dovavavadLinkerContextRelease(ctx);
  }
  // Returns the linker's code instead of checking it, so a test can also expect a refusal. Callers
  // pass temporaries, so the bytes are gone soon after this returns.
  int push(const std::vector<uint8_t>& assembly, uint32_t pushUid) {
    DovavavadLinkerPushAssembly_ rec{};
    rec.data = assembly.data();
    rec.size = assembly.size();
    rec.uid = pushUid;
    return dovavavadLinkerHandlePushAssemblyEx(handle, &rec);
  }
  int select(uint32_t uid) { return dovavavadLinkerHandleSelectOutputs(handle, 1, uid); }
  std::vector<uint8_t> link() {
    const void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(dovavavadLinkerHandleLink(handle, &data, &size), 0);
    // The program is copied because the handle keeps the original, and linkAll destroys its Linker
    // on return.
    std::vector<uint8_t> program(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // The old pointer goes in as the previous mapping while the new one is stored in the same
    // variable; the first link passes null. The mapping belongs to the handle, so it must not be
    // used after the Linker is gone.
    EXPECT_EQ(dovavavadLinkerHandleGetCacheMapping(handle, &mapping, 0, mapping), 0);
    return program;
  }
  DovavavadLinkerContext_* ctx = nullptr;
  DovavavadLinkerHandle_* handle = nullptr;
  const DovavavadLinkerCacheMapping_* mapping = nullptr;
  std::vector<Collision> collisions;
};

// Links one assembly with every output selected.
inline std::vector<uint8_t> linkAll(const std::string& source) {
  Linker l;
  EXPECT_EQ(l.push(assemble(source), 1), 0);
  EXPECT_EQ(dovavavadLinkerHandleSelectOutputs(l.handle, 3, 0), 0);
  return l.link();
}

// ---- engine -------------------------------------------------------------------

struct Delivery {
  uint32_t index = 0;
  void* userData = nullptr;
  DovavavadTexture_ texture{};
  std::vector<uint8_t> pixels;  // copy of every level
  // Raw bytes of an output that is not an image; stays zero for images.
  uint8_t value[16] = {};
};

struct Completion {
  void* userData;
};

// A context with the host callbacks; each handle's user data is the
// session, as a host keeps its own object there.
class Session {
 public:
  Session() {
    EXPECT_EQ(dovavavadContextInitImpl(&ctx, nullptr, 0x1000A, 0), 0);
    set(
        DovavavadCallbackId_OutputCompleted,
        +[](DovavavadHandle_* h, uint32_t index, void* user) { of(h)->onOutput(h, index, user); });
    set(
        DovavavadCallbackId_JobCompleted,
        +[](DovavavadHandle_* h, void* user) { of(h)->completions.push_back({user}); });
  }
  ~Session() {
    // Handles go before their context, which refuses to be released while one is open.
    for (DovavavadHandle_* h : handles) dovavavadHandleRelease(h);
    EXPECT_EQ(dovavavadContextRelease(ctx), 0);
  }
  template <typename F>
  void set(uint32_t id, F f) {
    // The cast drops the signature, so f must match what the engine calls for this id. A lambda
    // needs a leading + to become a function pointer.
    ASSERT_EQ(dovavavadContextSetCallback(ctx, id, reinterpret_cast<DovavavadCallback>(f)), 0);
  }
  // Gives null for a handle without user data, so the callbacks need handles that came from open.
  static Session* of(DovavavadHandle_* h) {
    void* p = nullptr;
    dovavavadHandleGetUserData(h, &p);
    return static_cast<Session*>(p);
  }
  // On failure the test is marked as failed and null is returned, without an entry in handles.
  // User data is set here, ahead of any Start, because both callbacks depend on it.
  DovavavadHandle_* open(const std::vector<uint8_t>& program, const DovavavadHardResources_* hard = nullptr) {
    DovavavadHandle_* h = nullptr;
    EXPECT_EQ(dovavavadHandleInit(&h, ctx, program.data(), program.size(), hard), 0);
    if (h == nullptr) return nullptr;
    dovavavadHandleSetUserData(h, this);
    handles.push_back(h);
    return h;
  }
  void close(DovavavadHandle_* h) {
    EXPECT_EQ(dovavavadHandleRelease(h), 0);
    // Taken off the list so that the destructor does not release it again. The handle must still
    // be listed, since the search result is erased unchecked.
    handles.erase(std::find(handles.begin(), handles.end(), h));
  }
  // The output's declared type decides between fetching a texture and fetching a value. Nothing
  // locks the lists, so a test that runs Start in a thread joins it before reading them.
  void onOutput(DovavavadHandle_* h, uint32_t index, void* user) {
    Delivery d;
    d.index = index;
    d.userData = user;
    DovavavadOutputDesc_ desc{};
    EXPECT_EQ(dovavavadHandleGetOutputDesc(h, index, &desc), 0);
    if (desc.type == DovavavadIOType_Image) {
      EXPECT_EQ(dovavavadHandleGetOutputs(h, DOVAVAVAD_GET_TEXTURE, index, 1, &d.texture), 0);
      const auto* p = static_cast<const uint8_t*>(d.texture.buffer);
      // Copied before the release below; afterwards d.texture still describes the image, but its
      // buffer must not be read.
      d.pixels.assign(p, p + d.texture.byteSize);
      EXPECT_EQ(dovavavadHandleGetParentContext(h), ctx);
      if (releaseTextures) {
        EXPECT_EQ(dovavavadContextTextureRelease(ctx, &d.texture), 0);
      }
    } else {
      EXPECT_EQ(dovavavadHandleGetOutputs(h, DOVAVAVAD_GET_VALUE, index, 1, d.value), 0);
    }
    deliveries.push_back(std::move(d));
  }
  // Pushes the outputs and runs Start to the end.
  void render(DovavavadHandle_* h, std::vector<uint32_t> indices, void* user = nullptr) {
    // A failed ASSERT leaves only this function, so the calling test goes on.
    ASSERT_EQ(dovavavadHandlePushOutputs(h, 0, indices.data(), uint32_t(indices.size()), user), 0);
    ASSERT_EQ(dovavavadHandleStart(h, 0), 0);
  }
  // Needs at least one delivery.
  const Delivery& last() const { return deliveries.back(); }

  DovavavadContext_* ctx = nullptr;
  std::vector<DovavavadHandle_*> handles;
  std::vector<Delivery> deliveries;
  std::vector<Completion> completions;
  // Set to false when a test wants to release the textures itself.
  bool releaseTextures = true;
};

// Index of the input or output of a uid on a handle.
inline uint32_t indexOf(DovavavadHandle_* h, uint32_t uid, bool input) {
  DovavavadHandleDesc_ d{};
  dovavavadHandleGetDesc(h, &d);
  for (uint32_t i = 0; i < (input ? d.inputCount : d.outputCount); ++i) {
    DovavavadInputDesc_ in{};
    DovavavadOutputDesc_ out{};
    if (input ? dovavavadHandleGetInputDesc(h, i, &in) == 0 && in.uid == uid
              : dovavavadHandleGetOutputDesc(h, i, &out) == 0 && out.uid == uid)
      return i;
  }
  ADD_FAILURE() << "no " << (input ? "input " : "output ") << uid;
  // This value is out of range for a real handle, so an engine call made with it is refused.
  return 0xFFFFFFFFu;
}
inline uint32_t inputIndex(DovavavadHandle_* h, uint32_t uid) { return indexOf(h, uid, true); }
inline uint32_t outputIndex(DovavavadHandle_* h, uint32_t uid) { return indexOf(h, uid, false); }

// An RGBA8 pixel of level 0.
inline RGBA pixel8(const Delivery& d, uint32_t x, uint32_t y) {
  // Rows follow each other without padding: with width 8, pixel (2, 1) starts at (1 * 8 + 2) * 4 =
  // 40. The coordinates are not checked.
  const uint8_t* p = d.pixels.data() + (size_t(y) * d.texture.level0Width + x) * 4;
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

// The wanted colour is first rounded to bytes, so the comparison is exact and needs no tolerance.
inline void expectPixel8(const Delivery& d, uint32_t x, uint32_t y, RGBA want) {
  const uint8_t* p = d.pixels.data() + (size_t(y) * d.texture.level0Width + x) * 4;
  EXPECT_EQ(p[0], unorm8(want.r)) << "R at " << x << "," << y;
  EXPECT_EQ(p[1], unorm8(want.g)) << "G at " << x << "," << y;
  EXPECT_EQ(p[2], unorm8(want.b)) << "B at " << x << "," << y;
  EXPECT_EQ(p[3], unorm8(want.a)) << "A at " << x << "," << y;
}

}  // namespace dvvtest
