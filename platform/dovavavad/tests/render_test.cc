// Two graphs linked into one program and rendered through the calls a host
// makes, in its order; every pixel is checked against formulas written here.
#include <map>

#include "dovavavad/testing/engine_support.h"

namespace {

using namespace dvvtest;

// Sizes are log2, so 3,2 is 8 x 4 pixels, and mipmaps=0 asks for the full chain. The test sets
// inputs 1 and 2 but not 3, so output 12 is computed from the default 1.5.
const char kGraphA[] = R"(
input 1 float4 1,0,0,1
input 2 int 2
input 3 float 1.5
output 10 image solid color=@1 size=3,2
output 11 image checker a=@1 b=0,0,0,1 cells=@2 size=4,4 mipmaps=0
output 12 float value a=@3 b=0.25
)";

// Shares uids 1, 2, 10 and 11 with graph A on purpose, while 4 and 13 are free and stay as they
// are. Input 1 carries the output size, which the hash output follows through dynamic, an offset
// per axis in powers of two.
const char kGraphB[] = R"(
input 1 int2 3,3 outputsize
input 2 string "plain"
input 4 int 7
output 10 image hash seed=@4 dynamic=0,-1 format=16
output 11 image texthash text=@2 size=2,1 format=12
output 13 image gradient a=1,0,0,1 b=0,0,1,1 axis=0 size=3,0 format=80
)";

// What the callbacks report back to the test. Counters and deliveries are checked after the start
// call and again after the releases.
struct Host {
  std::vector<Collision> collisions;
  std::map<uint32_t, Delivery> byUid;  // by output uid
  int completions = 0;
  int locks = 0;
  size_t allocations = 0, frees = 0;
};
// The callbacks are lambdas without captures and find the test's state here. It must be set before
// the first call that can run one and is cleared once both libraries are released.
Host* gHost = nullptr;

TEST(Render, TwoLinkedGraphsGiveThePixelsOfTheirFormulas) {
  dovavavadTestReset();
  Host host;
  gHost = &host;
  // Taken as a base count, so textures alive from elsewhere do not disturb the comparison at the
  // end.
  const int64_t texturesBefore = dovavavadTestLiveTextures();

  DovavavadEngineVersion_ version{};
  ASSERT_EQ(dovavavadGetCurrentVersionImpl(&version, 0x1000A), 0);
  EXPECT_EQ(version.engineId, uint32_t(DovavavadEngineID_CpuBlend));
  EXPECT_EQ(version.platformId, 0u);
  EXPECT_EQ(version.apiVersion, 0x1000Au);

  // The linker, as the host makes it.
  DovavavadLinkerContext_* lctx = nullptr;
  DovavavadLinkerHandle_* lh = nullptr;
  ASSERT_EQ(dovavavadLinkerContextInit(&lctx, 0x10003, version.engineId), 0);
  // With option 3 at 0 colliding uids are renamed and reported; with 1 the push would be refused.
  ASSERT_EQ(dovavavadLinkerContextSetOption(lctx, 3, 0), 0);
  ASSERT_EQ(
      dovavavadLinkerContextSetCallback(lctx, 4,
                                        reinterpret_cast<DovavavadLinkerCallback>(
                                            +[](DovavavadLinkerHandle_*, uint32_t type, uint32_t prev, uint32_t now) {
                                              gHost->collisions.push_back({type, prev, now});
                                            })),
      0);
  ASSERT_EQ(dovavavadLinkerHandleInit(&lh, lctx), 0);

  // Link: select none, push each graph under its state uid, then choose
  // outputs and formats by translated uid.
  const std::vector<uint8_t> asmA = assemble(kGraphA), asmB = assemble(kGraphB);
  ASSERT_EQ(dovavavadLinkerHandleSelectOutputs(lh, 2, 0), 0);
  DovavavadLinkerPushAssembly_ push{0, 0, asmA.data(), asmA.size(), 0x80000001u, 0};
  ASSERT_EQ(dovavavadLinkerHandlePushAssemblyEx(lh, &push), 0);
  EXPECT_TRUE(host.collisions.empty());
  push = {0, 0, asmB.data(), asmB.size(), 0x80000002u, 0};
  ASSERT_EQ(dovavavadLinkerHandlePushAssemblyEx(lh, &push), 0);
  // Graph B's uids 1, 2, 10 and 11 are taken by graph A: they become the
  // highest uid in use (13) plus one, and so on.
  ASSERT_EQ(host.collisions.size(), 4u);
  EXPECT_EQ((std::vector<uint32_t>{host.collisions[0].type, host.collisions[0].previous, host.collisions[0].now}),
            (std::vector<uint32_t>{1, 1, 14}));
  EXPECT_EQ(host.collisions[1].now, 15u);
  EXPECT_EQ((std::vector<uint32_t>{host.collisions[2].type, host.collisions[2].previous, host.collisions[2].now}),
            (std::vector<uint32_t>{0, 10, 16}));
  EXPECT_EQ(host.collisions[3].now, 17u);

  // 16 and 17 are graph B's renamed outputs 10 and 11. Uid 13 did not collide and keeps its
  // number.
  for (uint32_t uid : {10u, 11u, 12u, 16u, 17u, 13u}) ASSERT_EQ(dovavavadLinkerHandleSelectOutputs(lh, 1, uid), 0);
  ASSERT_EQ(dovavavadLinkerHandleSetOutputFormat(lh, 10, 8, 1), 0);  // graph A's solid as RGB8
  // A derived output of graph A: R and B of the solid swapped.
  DovavavadLinkerOutputFormat_ derived{};
  derived.format = 0;
  derived.mipmaps = 1;
  // This value leaves width and height to the base output, so the result is 8 x 4 like output 10.
  derived.linkerOption2 = derived.linkerOption3 = 0xFFFFFFFFu;
  derived.perComponent = 1;
  derived.baseUid = 10;
  // Entry i says where channel i comes from, as source output and source channel: red reads
  // channel 2 of output 10, which is blue.
  derived.components[0] = {10, 2, 0.0f, 1.0f};
  derived.components[1] = {10, 1, 0.0f, 1.0f};
  derived.components[2] = {10, 0, 0.0f, 1.0f};
  derived.components[3] = {10, 3, 0.0f, 1.0f};
  uint32_t derivedUid = 0;
  ASSERT_EQ(dovavavadLinkerHandleCreateOutputEx(lh, &derivedUid, &derived), 0);
  // The highest uid after both pushes is 17, so the new output gets 18.
  EXPECT_EQ(derivedUid, 18u);
  const void* programData = nullptr;
  size_t programSize = 0;
  ASSERT_EQ(dovavavadLinkerHandleLink(lh, &programData, &programSize), 0);
  // Copied, so the engine's input does not depend on how long the linker keeps its own buffer.
  std::vector<uint8_t> program(static_cast<const uint8_t*>(programData),
                               static_cast<const uint8_t*>(programData) + programSize);
  const DovavavadLinkerCacheMapping_* mapping = nullptr;
  ASSERT_EQ(dovavavadLinkerHandleGetCacheMapping(lh, &mapping, 0, nullptr), 0);
  EXPECT_EQ(mapping->count, 0u);  // first link

  // The engine context with the host's callbacks.
  DovavavadDevice_ device{};
  DovavavadContext_* ctx = nullptr;
  ASSERT_EQ(dovavavadContextInitImpl(&ctx, &device, 0x1000A, version.platformId), 0);
  // Takes a plain function pointer, hence the plus sign before the lambdas. The cast drops the
  // signature, so each lambda must match by hand what the engine calls for its id.
  auto set = [&](uint32_t id, auto f) {
    ASSERT_EQ(dovavavadContextSetCallback(ctx, id, reinterpret_cast<DovavavadCallback>(f)), 0);
  };
  set(
      2, +[](DovavavadHandle_* h, uint32_t index, void*) {
        // Runs once an output is ready. The index is the engine's own, so the uid is looked up in
        // the description and used as the key for the later checks.
        DovavavadOutputDesc_ desc{};
        ASSERT_EQ(dovavavadHandleGetOutputDesc(h, index, &desc), 0);
        Delivery d;
        d.index = index;
        // Type 5 is an image and comes as a texture; the other outputs are fetched as a plain
        // value.
        if (desc.type == 5) {
          ASSERT_EQ(dovavavadHandleGetOutputs(h, 0, index, 1, &d.texture), 0);
          const auto* p = static_cast<const uint8_t*>(d.texture.buffer);
          // The pixels must be copied before the texture is released in the next statement.
          d.pixels.assign(p, p + d.texture.byteSize);
          EXPECT_EQ(dovavavadContextTextureRelease(dovavavadHandleGetParentContext(h), &d.texture), 0);
        } else {
          ASSERT_EQ(dovavavadHandleGetOutputs(h, 16, index, 1, d.value), 0);
        }
        gHost->byUid[desc.uid] = std::move(d);
      });
  set(
      4, +[](DovavavadHandle_*, void* user) {
        // Counts just the pushes that passed a user pointer, which leaves out the two hint pushes
        // below.
        if (user != nullptr) gHost->completions++;
      });
  set(
      9, +[](DovavavadHandle_*, void*, uint32_t, const DovavavadTextureInput_**, const DovavavadTextureInput_*) {
        gHost->locks++;
      });
  set(
      10, +[](DovavavadHandle_*, void*, uint32_t, const DovavavadTextureInput_*) {});
  set(
      5, +[](size_t size, size_t alignment) -> void* {
        gHost->allocations++;
        void* p = nullptr;
        // posix_memalign needs an alignment that is a power of two and a multiple of the pointer
        // size; raising it to at least 16 covers small requests.
        return posix_memalign(&p, std::max<size_t>(alignment, 16), size) == 0 ? p : nullptr;
      });
  set(
      6, +[](void* p) {
        gHost->frees++;
        free(p);
      });

  DovavavadHardResources_ hard{};
  hard.memoryBudget = hard.memoryBudgetAlt = (512ull << 20) | 0x4000;
  DovavavadHandle_* h = nullptr;
  ASSERT_EQ(dovavavadHandleInit(&h, ctx, program.data(), program.size(), &hard), 0);
  ASSERT_EQ(dovavavadHandleSetMaxNodeSize(h, 15, 15), 0);
  ASSERT_EQ(dovavavadHandleSetUserData(h, &host), 0);

  // Engine indices by uid, as the host fills them.
  DovavavadHandleDesc_ desc{};
  ASSERT_EQ(dovavavadHandleGetDesc(h, &desc), 0);
  // Three outputs from each graph plus the derived one; the six inputs are three from each graph.
  EXPECT_EQ(desc.outputCount, 7u);
  EXPECT_EQ(desc.inputCount, 6u);
  // The engine's calls take indices while the linker speaks in uids, so these maps join the two.
  std::map<uint32_t, uint32_t> in, out;
  for (uint32_t i = 0; i < desc.inputCount; ++i) {
    DovavavadInputDesc_ d{};
    ASSERT_EQ(dovavavadHandleGetInputDesc(h, i, &d), 0);
    in[d.uid] = i;
  }
  for (uint32_t i = 0; i < desc.outputCount; ++i) {
    DovavavadOutputDesc_ d{};
    ASSERT_EQ(dovavavadHandleGetOutputDesc(h, i, &d), 0);
    out[d.uid] = i;
  }
  ASSERT_EQ(in.size(), 6u);
  ASSERT_EQ(out.size(), 7u);

  // Input pushes (one layer of a job), output pushes, hints, start.
  int layer = 0;
  const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  const int32_t cells = 4, outputSize[2] = {4, 3};
  // Holds an accented letter and a character beyond 16 bits, so the text hash is checked on whole
  // code points.
  const std::u32string text = U"p\u00e9ach\U0001F351";
  std::vector<uint32_t> codePoints(text.begin(), text.end());
  // The string input is passed without a length and ends at this zero.
  codePoints.push_back(0);
  // The number before the value is its type: 3 for four floats, 4 for an int, 8 for two ints, 6
  // for text. Uids 14 and 15 are graph B's renamed inputs 1 and 2. Its input 4 is not set, so the
  // hash uses the default seed 7.
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, in.at(1), 3, colour, &layer), 0);
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, in.at(2), 4, &cells, &layer), 0);
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, in.at(14), 8, outputSize, &layer), 0);
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, in.at(15), 6, codePoints.data(), &layer), 0);
  std::vector<uint32_t> wanted;
  for (auto& [uid, index] : out) wanted.push_back(index);
  ASSERT_EQ(dovavavadHandlePushOutputs(h, 0, wanted.data(), uint32_t(wanted.size()), &layer), 0);
  // Flag 2048 marks a hint: no value and no user pointer, so the colour pushed above stays in
  // force and no completion is counted.
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 2048, in.at(1), 3, nullptr, nullptr), 0);
  ASSERT_EQ(dovavavadHandlePushOutputs(h, 2048, wanted.data(), uint32_t(wanted.size()), nullptr), 0);
  // The checks that follow read the host's results at once, so the callbacks must have run by the
  // time this returns.
  ASSERT_EQ(dovavavadHandleStart(h, 0), 0);
  EXPECT_EQ(host.completions, 5);  // four input pushes and one output push
  ASSERT_EQ(host.byUid.size(), 7u);

  // The same numbers as the pushed colour, not the red that is graph A's default.
  const RGBA c{0.2f, 0.4f, 0.6f, 1.0f}, black{0, 0, 0, 1};
  {  // A 10: solid colour as RGB8, 8 x 4
    const Delivery& d = host.byUid.at(10);
    ASSERT_EQ(d.texture.level0Width, 8);
    ASSERT_EQ(d.texture.level0Height, 4);
    EXPECT_EQ(d.texture.pixelFormat, 8);
    // Three bytes per pixel without row padding: 8 x 4 x 3 = 96 bytes.
    ASSERT_EQ(d.pixels.size(), 8u * 4 * 3);
    for (size_t i = 0; i < d.pixels.size(); i += 3)
      EXPECT_EQ((std::vector<uint8_t>(d.pixels.begin() + i, d.pixels.begin() + i + 3)),
                (std::vector<uint8_t>{unorm8(c.r), unorm8(c.g), unorm8(c.b)}));
  }
  {  // A 11: 16 x 16 checker of 4 cells, full chain of 2x2 means
    const Delivery& d = host.byUid.at(11);
    ASSERT_EQ(d.texture.level0Width, 16);
    // Sizes 16, 8, 4, 2 and 1 make five levels.
    ASSERT_EQ(d.texture.mipmapsCount, 5);
    std::vector<RGBA> level(256);
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) {
        // Integer division gives the cell: x = 5 lies in column 5 * 4 / 16 = 1, so with row 0 the
        // sum is odd and the pixel black, while with row 1 it is even and takes the colour.
        level[y * 16 + x] = ((x * 4 / 16) + (y * 4 / 16)) % 2 == 0 ? c : black;
        expectPixel8(d, x, y, level[y * 16 + x]);
      }
    // Levels lie one after another in the buffer; level 0 takes 256 pixels of 4 bytes, or 1024
    // bytes.
    size_t offset = 256 * 4;
    for (uint32_t size = 8; size >= 1; size /= 2) {
      std::vector<RGBA> next(size * size);
      for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x) {
          // Reads the level above, whose rows are twice as long as those of the level being made.
          auto at = [&](uint32_t xx, uint32_t yy) { return level[yy * size * 2 + xx]; };
          RGBA s[4] = {at(2 * x, 2 * y), at(2 * x + 1, 2 * y), at(2 * x, 2 * y + 1), at(2 * x + 1, 2 * y + 1)};
          RGBA m{(s[0].r + s[1].r + s[2].r + s[3].r) * 0.25f, (s[0].g + s[1].g + s[2].g + s[3].g) * 0.25f,
                 (s[0].b + s[1].b + s[2].b + s[3].b) * 0.25f, (s[0].a + s[1].a + s[2].a + s[3].a) * 0.25f};
          next[y * size + x] = m;
          const uint8_t* p = d.pixels.data() + offset + (y * size + x) * 4;
          EXPECT_EQ(p[0], unorm8(m.r)) << "level of size " << size;
          EXPECT_EQ(p[2], unorm8(m.b)) << "level of size " << size;
        }
      offset += size * size * 4;
      // The unrounded floats go on to the next level, so rounding to 8 bits does not add up along
      // the chain.
      level = std::move(next);
    }
    // The five levels hold 256 + 64 + 16 + 4 + 1 = 341 pixels, or 1364 bytes, with nothing left
    // over.
    EXPECT_EQ(offset, d.pixels.size());
  }
  {  // A 12: 1.5 + 0.25
    // Copied out as bytes because the value arrives in untyped storage.
    float v;
    std::memcpy(&v, host.byUid.at(12).value, 4);
    EXPECT_EQ(v, 1.75f);
  }
  {  // derived: R and B of A 10 swapped, RGBA8 at A 10's size
    const Delivery& d = host.byUid.at(derivedUid);
    ASSERT_EQ(d.texture.level0Width, 8);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 8; ++x) expectPixel8(d, x, y, {c.b, c.g, c.r, c.a});
  }
  {  // B 10 (now 16): hash of seed 7, RGBA16, size 2^(4+0) x 2^(3-1)
    const Delivery& d = host.byUid.at(16);
    ASSERT_EQ(d.texture.level0Width, 16);
    ASSERT_EQ(d.texture.level0Height, 4);
    EXPECT_EQ(d.texture.pixelFormat, 16);
    // Four channels of two bytes make 8 bytes per pixel, 512 in total.
    ASSERT_EQ(d.pixels.size(), 16u * 4 * 8);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 16; ++x) {
        RGBA want = hashColor(7, x, y);
        uint16_t px[4];
        std::memcpy(px, d.pixels.data() + (y * 16 + x) * 8, 8);
        EXPECT_EQ(px[0], unorm16(want.r));
        EXPECT_EQ(px[1], unorm16(want.g));
        EXPECT_EQ(px[2], unorm16(want.b));
        EXPECT_EQ(px[3], 65535);
      }
  }
  {  // B 11 (now 17): luminance of the text's colour, 4 x 2
    const Delivery& d = host.byUid.at(17);
    // One byte per pixel for 4 x 2 pixels.
    ASSERT_EQ(d.pixels.size(), 8u);
    uint32_t hsh = fnv1aCodePoints(text);
    // The low three bytes of the hash are red, green and blue. The weights are the Rec. 709
    // luminance weights and add up to 1, so the result stays within 0 to 1.
    float lum = 0.2126f * float(hsh & 255) / 255.0f + 0.7152f * float((hsh >> 8) & 255) / 255.0f +
                0.0722f * float((hsh >> 16) & 255) / 255.0f;
    for (uint8_t v : d.pixels) EXPECT_EQ(v, unorm8(lum));
  }
  {  // B 13: horizontal gradient red to blue, half floats, 8 x 1
    const Delivery& d = host.byUid.at(13);
    ASSERT_EQ(d.pixels.size(), 8u * 8);
    for (uint32_t x = 0; x < 8; ++x) {
      // Divided by 7, not 8, so the first pixel is fully red and the last fully blue. Half floats
      // cannot hold the sevenths in between exactly, hence the tolerance; 0 and 1 are exact and
      // compared directly.
      float t = float(x) / 7.0f;
      uint16_t px[4];
      std::memcpy(px, d.pixels.data() + x * 8, 8);
      EXPECT_NEAR(halfToFloat(px[0]), 1.0f - t, 1e-3);
      EXPECT_EQ(halfToFloat(px[1]), 0.0f);
      EXPECT_NEAR(halfToFloat(px[2]), t, 1e-3);
      EXPECT_EQ(halfToFloat(px[3]), 1.0f);
    }
  }

  EXPECT_EQ(host.locks, 0);  // no image inputs here
  // Releasing the texture inside the output callback is what brings this count back.
  EXPECT_EQ(dovavavadTestLiveTextures(), texturesBefore);
  ASSERT_EQ(dovavavadHandleRelease(h), 0);
  ASSERT_EQ(dovavavadContextRelease(ctx), 0);
  // Compared after both engine objects are released, since until then they may still hold blocks.
  // The check for more than zero keeps the equality from passing on an allocator that was not
  // used.
  EXPECT_GT(host.allocations, 0u);
  EXPECT_EQ(host.allocations, host.frees);  // every engine block went back through the host
  ASSERT_EQ(dovavavadLinkerHandleRelease(lh), 0);
  ASSERT_EQ(dovavavadLinkerContextRelease(lctx), 0);
  gHost = nullptr;
}

}  // namespace
