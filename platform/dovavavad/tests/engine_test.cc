// The engine's behaviours: kernels and formats, completions, stop and flush
// from another thread, the result cache and its transfer, callbacks, test
// hooks and variant libraries.
#include <dlfcn.h>

#include <functional>
#include <thread>

#include "dovavavad/testing/engine_support.h"

namespace {

using namespace dvvtest;

// Runs small graphs through the linker and the engine and judges them by the delivered pixels, the
// completions and the engine's test counters. The fixture resets the test hooks before and after
// each test, because the gate, the forced failures, the call log and the kernel count are shared
// by the whole process. Tests usually link a source, open it in a Session, render by output index
// and then read the session's lists, which keep growing over several renders. Host callbacks that
// need more than the session reach their data through global pointers. The last test compares
// record sizes with those the C source reports.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { dovavavadTestReset(); }
  void TearDown() override { dovavavadTestReset(); }
};

TEST_F(Engine, KernelsComputeTheirFormulas) {
  struct Case {
    const char* name;
    std::string source;
    // Called with x, y, width and height.
    std::function<RGBA(uint32_t, uint32_t, uint32_t, uint32_t)> formula;
  };
  const RGBA a{0.25f, 0.5f, 0.75f, 1.0f}, b{1.0f, 0.0f, 0.2f, 0.6f};
  // Sizes are powers of two, so size=3,2 means 8 x 4 pixels. For the checker, x * 3 / 8 in
  // integers puts columns 0 to 2 in cell 0, 3 to 5 in cell 1, and 6 and 7 in cell 2; an odd sum of
  // column and row cell picks b.
  const std::vector<Case> cases = {
      {"solid", "output 9 image solid color=0.25,0.5,0.75,1 size=3,2", [&](auto...) { return a; }},
      {"checker", "output 9 image checker a=0.25,0.5,0.75,1 b=1,0,0.2,0.6 cells=3 size=3,2",
       [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h) { return ((x * 3 / w) + (y * 3 / h)) % 2 ? b : a; }},
      {"gradient across", "output 9 image gradient a=0.25,0.5,0.75,1 b=1,0,0.2,0.6 axis=0 size=3,2",
       [&](uint32_t x, uint32_t, uint32_t w, uint32_t) {
         // Divides by the width less one, so column 0 is exactly a and column 7 exactly b.
         float t = float(x) / float(w - 1);
         return RGBA{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
       }},
      {"gradient down", "output 9 image gradient a=0.25,0.5,0.75,1 b=1,0,0.2,0.6 axis=1 size=3,2",
       [&](uint32_t, uint32_t y, uint32_t, uint32_t h) {
         float t = float(y) / float(h - 1);
         return RGBA{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
       }},
      {"hash", "output 9 image hash seed=-5 size=3,2",
       [](uint32_t x, uint32_t y, auto...) { return hashColor(uint32_t(-5), x, y); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    DovavavadHandle_* h = s.open(linkAll(c.source));
    s.render(h, {0});
    const Delivery& d = s.last();
    ASSERT_EQ(d.texture.level0Width, 8);
    ASSERT_EQ(d.texture.level0Height, 4);
    EXPECT_EQ(d.texture.channelsOrder, DOVAVAVAD_CHANNEL_ORDER_RGBA);
    EXPECT_EQ(d.texture.mipmapsCount, 1);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 8; ++x) expectPixel8(d, x, y, c.formula(x, y, 8, 4));
  }
}

TEST_F(Engine, FormatsEncodeWithTheirByteCounts) {
  const RGBA c{0.25f, 0.5f, 0.75f, 0.4f};
  auto u8 = [](float v) { return double(unorm8(v)); };
  auto u16 = [](float v) { return double(unorm16(v)); };
  // Luminance weights of Rec. 709, with alpha left out. For this colour the result is about
  // 0.4649, which is stored as 119 in 8 bits.
  const float lum = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
  struct Case {
    uint32_t format;
    size_t bytes;                    // per pixel
    std::vector<double> components;  // expected, decoded
  };
  // Formats with four stored components but no alpha, such as 4, are expected to fill the last one
  // with 255. The one-component formats hold the luminance.
  const std::vector<Case> cases = {
      {0, 4, {u8(c.r), u8(c.g), u8(c.b), u8(c.a)}},
      {0x20, 4, {u8(c.r), u8(c.g), u8(c.b), u8(c.a)}},
      {4, 4, {u8(c.r), u8(c.g), u8(c.b), 255}},
      {8, 3, {u8(c.r), u8(c.g), u8(c.b)}},
      {12, 1, {u8(lum)}},
      {16, 8, {u16(c.r), u16(c.g), u16(c.b), u16(c.a)}},
      {24, 6, {u16(c.r), u16(c.g), u16(c.b)}},
      {28, 2, {u16(lum)}},
      {64, 16, {c.r, c.g, c.b, c.a}},
      {72, 12, {c.r, c.g, c.b}},
      {76, 4, {lum}},
      {80, 8, {c.r, c.g, c.b, c.a}},
      {88, 6, {c.r, c.g, c.b}},
      {92, 2, {lum}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("format " + std::to_string(k.format));
    Session s;
    DovavavadHandle_* h =
        s.open(linkAll("output 9 image solid color=0.25,0.5,0.75,0.4 size=2,1 format=" + std::to_string(k.format)));
    s.render(h, {0});
    const Delivery& d = s.last();
    EXPECT_EQ(d.texture.pixelFormat, k.format);
    // size=2,1 gives 4 x 2, so 8 pixels.
    ASSERT_EQ(d.pixels.size(), 8 * k.bytes);
    ASSERT_EQ(d.texture.byteSize, 8 * k.bytes);
    // Clears the bits that tell apart variants with the same component type. That leaves 0 for
    // 8-bit, 16 for 16-bit, 64 for float and 80 for half float: 28 becomes 16, and 92 becomes 80.
    uint32_t kind = k.format & ~0x2Cu;
    size_t n = k.components.size();
    for (size_t px = 0; px < 8; ++px)
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = d.pixels.data() + px * k.bytes;
        if (kind == 0) {
          EXPECT_EQ(p[i], k.components[i]);
        } else if (kind == 16) {
          uint16_t v;
          // memcpy reads the value without asking for alignment or breaking the aliasing rules.
          std::memcpy(&v, p + 2 * i, 2);
          EXPECT_EQ(v, k.components[i]);
        } else if (kind == 64) {
          float v;
          std::memcpy(&v, p + 4 * i, 4);
          EXPECT_EQ(v, float(k.components[i]));
        } else {
          uint16_t v;
          std::memcpy(&v, p + 2 * i, 2);
          // Half floats between 0.25 and 0.5 are about 0.00024 apart, so this tolerance accepts
          // rounding in either direction.
          EXPECT_NEAR(halfToFloat(v), k.components[i], 5e-4);
        }
      }
  }
}

TEST_F(Engine, InputsDriveColoursSizesAndValues) {
  Session s;
  DovavavadHandle_* h = s.open(linkAll(R"(
input 1 int2 2,1 outputsize
input 2 float3 0,0,0
input 3 int4 1,2,3,4
input 4 string "abc"
output 10 image solid color=@2 dynamic=1,0
output 11 int4 value a=@3 b=10,20,30,40
output 12 image texthash text=@4 size=0,0
)"));
  // Indices are looked up by uid, so the test does not depend on the order in which the program
  // lists its outputs.
  const uint32_t solid = outputIndex(h, 10), value = outputIndex(h, 11), text = outputIndex(h, 12);
  s.render(h, {solid, value, text});
  ASSERT_EQ(s.deliveries.size(), 3u);
  EXPECT_EQ(s.deliveries[0].texture.level0Width, 8);   // 2^(2+1)
  EXPECT_EQ(s.deliveries[0].texture.level0Height, 2);  // 2^(1+0)
  // A float3 input drives a colour with alpha 1.
  expectPixel8(s.deliveries[0], 0, 0, {0, 0, 0, 1});
  int32_t sum[4];
  std::memcpy(sum, s.deliveries[1].value, 16);
  // Component by component: 1 + 10, 2 + 20, 3 + 30 and 4 + 40.
  EXPECT_EQ((std::vector<int32_t>(sum, sum + 4)), (std::vector<int32_t>{11, 22, 33, 44}));
  uint32_t hs = fnv1aCodePoints(U"abc");
  expectPixel8(s.deliveries[2], 0, 0,
               {(hs & 255) / 255.0f, ((hs >> 8) & 255) / 255.0f, ((hs >> 16) & 255) / 255.0f, 1});

  const float colour[3] = {1.0f, 0.5f, 0.0f};
  const int32_t size[2] = {0, 2};
  // Strings are passed as 32-bit code points ending in 0, so U+1F351 takes a single element.
  const uint32_t word[] = {'x', 0x1F351, 0};
  // The argument after the index states the type of the data and must match the input: here 2 for
  // float3, 8 for int2 and 6 for string.
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, inputIndex(h, 2), 2, colour, nullptr), 0);
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, inputIndex(h, 1), 8, size, nullptr), 0);
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, inputIndex(h, 4), 6, word, nullptr), 0);
  ASSERT_EQ(dovavavadHandleSetMaxNodeSize(h, 16, 2), 0);
  s.render(h, {solid, text});
  // Deliveries add up over renders; the first render left three, so this is the fourth.
  const Delivery& d = s.deliveries[3];
  // The new size input has 0 for the width, and dynamic adds 1: 2^(0+1).
  EXPECT_EQ(d.texture.level0Width, 2);
  EXPECT_EQ(d.texture.level0Height, 4);  // 2^(2+0), not above the maximum of 2
  expectPixel8(d, 1, 3, {1.0f, 0.5f, 0.0f, 1.0f});
  hs = fnv1aCodePoints(U"x\U0001F351");
  expectPixel8(s.deliveries[4], 0, 0,
               {(hs & 255) / 255.0f, ((hs >> 8) & 255) / 255.0f, ((hs >> 16) & 255) / 255.0f, 1});
}

TEST_F(Engine, EveryAcceptedPushCompletesOnceInOrder) {
  Session s;
  DovavavadHandle_* h = s.open(linkAll("input 1 float 0\ninput 2 image\noutput 3 image solid color=@1 size=0,0"));
  // Their addresses serve as tags that tell the pushes apart; the values are not used.
  int u1 = 0, u2 = 0, u3 = 0, u4 = 0;
  const float v = 0.5f;
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 0, &v, &u1), 0);
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, 1, 5, nullptr, &u2), 0);  // no image
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 0, &v, &u3), 0);
  // Refused pushes: not queued, never completed.
  EXPECT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 4, &v, &u4), DovavavadResult_TypeMismatch);
  EXPECT_EQ(dovavavadHandlePushSetInput(h, 0, 2, 0, &v, &u4), DovavavadResult_IndexOutOfRange);
  EXPECT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 0, nullptr, &u4), DovavavadResult_InvalidArgument);
  const uint32_t bad = 1;
  EXPECT_EQ(dovavavadHandlePushOutputs(h, 0, &bad, 1, &u4), DovavavadResult_IndexOutOfRange);
  // Hints: accepted, no completion.
  EXPECT_EQ(dovavavadHandlePushSetInput(h, DOVAVAVAD_PUSH_HINT, 0, 0, nullptr, nullptr), 0);
  ASSERT_EQ(dovavavadHandleSyncSetLabel(h, 77), 0);
  s.render(h, {0}, &u4);
  // The log holds the values pushed.
  std::vector<float> logged;
  for (size_t i = 0; i < dovavavadTestCallCount(); ++i) {
    DovavavadTestCall_ c{};
    ASSERT_EQ(dovavavadTestCallAt(i, &c), 0);
    // Keeps the accepted float pushes: the result test drops refused calls, args[3] is the type
    // and drops the image push, and args[1] holds the flags and drops the hint. Two pushes of 0.5
    // remain.
    if (c.entryPoint != DovavavadEntry_HandlePushSetInput || c.result != 0 || c.args[3] != 0 || c.args[1] != 0)
      continue;
    float f;
    std::memcpy(&f, c.data, 4);
    logged.push_back(f);
  }
  EXPECT_EQ(logged, (std::vector<float>{0.5f, 0.5f}));
  // Three input pushes and one push of outputs. The tags below show that they completed in the
  // order they were queued.
  ASSERT_EQ(s.completions.size(), 4u);
  EXPECT_EQ(s.completions[0].userData, &u1);
  EXPECT_EQ(s.completions[1].userData, &u2);
  EXPECT_EQ(s.completions[2].userData, &u3);
  EXPECT_EQ(s.completions[3].userData, &u4);
  ASSERT_EQ(s.deliveries.size(), 1u);
  EXPECT_EQ(s.deliveries[0].userData, &u4);
  uint64_t label = 0;
  ASSERT_EQ(dovavavadHandleSyncGetLabel(h, &label), 0);
  // The label set before the render reads back once the queue has been worked off.
  EXPECT_EQ(label, 77u);
  // Nothing queued: Start completes nothing again.
  ASSERT_EQ(dovavavadHandleStart(h, 0), 0);
  EXPECT_EQ(s.completions.size(), 4u);
}

TEST_F(Engine, StopAndFlushFromAnotherThread) {
  Session s;
  DovavavadHandle_* h =
      s.open(linkAll("input 1 float 0\noutput 2 image solid color=@1 size=2,2\n"
                     "output 3 image hash seed=1 size=2,2"));
  const float v = 1.0f;
  int user = 0;
  // Queues three jobs: an input, both outputs, and another input. The counts below follow from
  // this.
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 0, &v, &user), 0);
  const uint32_t both[] = {0, 1};
  ASSERT_EQ(dovavavadHandlePushOutputs(h, 0, both, 2, &user), 0);
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 0, &v, &user), 0);

  // The first push passes the gate, the second is held there until the
  // other thread stops the handle.
  dovavavadTestGateSet(1);
  int result = -1;
  std::thread render([&] { result = dovavavadHandleStart(h, 0); });
  // Waits until the render thread really is held. Without this, the stop could arrive before Start
  // had begun, and a stop while idle has no effect on the next Start.
  ASSERT_EQ(dovavavadTestGateAwaitHeld(30000), 1);
  uint32_t state = 0;
  ASSERT_EQ(dovavavadHandleGetState(h, nullptr, &state), 0);
  EXPECT_EQ(state & (DOVAVAVAD_STATE_COMPUTING | DOVAVAVAD_STATE_QUEUED),
            DOVAVAVAD_STATE_COMPUTING | DOVAVAVAD_STATE_QUEUED);
  ASSERT_EQ(dovavavadHandleStop(h, DOVAVAVAD_STOP_NOW), 0);
  // Joined before result and the session's lists are read, since the other thread writes them.
  render.join();
  EXPECT_EQ(result, DovavavadResult_Stopped);
  // Only the first input push got through; the held push of outputs delivered nothing and stays
  // queued.
  EXPECT_EQ(s.completions.size(), 1u);
  EXPECT_TRUE(s.deliveries.empty());

  // Going on delivers the outputs once, with one completion for their push.
  dovavavadTestGateSet(-1);
  std::thread again([&] { result = dovavavadHandleStart(h, 0); });
  again.join();
  EXPECT_EQ(result, 0);
  // The first completion plus those for the push of outputs and the last input. Two delivered
  // outputs still count as one completion.
  EXPECT_EQ(s.completions.size(), 3u);
  ASSERT_EQ(s.deliveries.size(), 2u);
  EXPECT_EQ(s.deliveries[0].index, 0u);
  EXPECT_EQ(s.deliveries[1].index, 1u);

  // Flush from another thread drops what is queued, without completions.
  ASSERT_EQ(dovavavadHandlePushOutputs(h, 0, both, 2, &user), 0);
  // The temporary thread is joined in the same statement, so the flush has finished before the
  // state is read.
  std::thread([&] { EXPECT_EQ(dovavavadHandleFlush(h), 0); }).join();
  ASSERT_EQ(dovavavadHandleGetState(h, nullptr, &state), 0);
  EXPECT_EQ(state, 0u);
  ASSERT_EQ(dovavavadHandleStart(h, 0), 0);
  EXPECT_EQ(s.completions.size(), 3u);
  EXPECT_EQ(s.deliveries.size(), 2u);
  // A stop while nothing runs does not touch the next Start.
  ASSERT_EQ(dovavavadHandleStop(h, DOVAVAVAD_STOP_NOW), 0);
  s.render(h, {1});
  EXPECT_EQ(s.deliveries.size(), 3u);
}

TEST_F(Engine, ResultsComeFromTheCacheUntilAnInputChanges) {
  Session s;
  DovavavadHandle_* h = s.open(linkAll("input 1 float4 1,0,0,1\noutput 2 image solid color=@1 size=2,2"));
  s.render(h, {0});
  s.render(h, {0});
  // Two renders but one kernel run: the second delivery came from the cache and has the same
  // pixels.
  EXPECT_EQ(dovavavadTestKernelRuns(), 1u);
  EXPECT_EQ(s.deliveries[0].pixels, s.deliveries[1].pixels);
  const float blue[4] = {0, 0, 1, 1};
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 3, blue, nullptr), 0);
  s.render(h, {0});
  // The changed input makes the stored result unusable, so the kernel runs again.
  EXPECT_EQ(dovavavadTestKernelRuns(), 2u);
  expectPixel8(s.last(), 3, 3, {0, 0, 1, 1});
  // Freeing the context's memory drops the cached result, so the next render computes it anew
  // although no input changed.
  ASSERT_EQ(dovavavadContextMemoryFree(s.ctx), 0);
  s.render(h, {0});
  EXPECT_EQ(dovavavadTestKernelRuns(), 3u);
}

TEST_F(Engine, TransferCacheCarriesResultsAndInputsToTheNextLink) {
  const std::string source = "input 1 float4 1,0,0,1\noutput 2 image solid color=@1 size=2,2";
  Linker l;
  Session s;
  // The same graph is pushed twice under different push uids. The first keeps uids 1 and 2, while
  // the second collides and becomes 3 and 4.
  ASSERT_EQ(l.push(assemble(source), 100), 0);
  ASSERT_EQ(l.push(assemble(source), 200), 0);
  ASSERT_EQ(dovavavadLinkerHandleSelectOutputs(l.handle, 3, 0), 0);
  DovavavadHandle_* first = s.open(l.link());
  const float green[4] = {0, 1, 0, 1};
  ASSERT_EQ(dovavavadHandlePushSetInput(first, 0, inputIndex(first, 3), 3, green, nullptr), 0);  // push 200's
  s.render(first, {outputIndex(first, 2), outputIndex(first, 4)});
  // One kernel run per graph; the count must still be 2 after the transfer.
  EXPECT_EQ(dovavavadTestKernelRuns(), 2u);

  // The other order swaps the uids of the two graphs.
  ASSERT_EQ(l.push(assemble(source), 200), 0);
  ASSERT_EQ(l.push(assemble(source), 100), 0);
  ASSERT_EQ(dovavavadLinkerHandleSelectOutputs(l.handle, 3, 0), 0);
  DovavavadHandle_* second = s.open(l.link());
  // The mapping from the second link pairs uids by push: old 3 and 4 of push 200 are now 1 and 2,
  // and those of push 100 moved the other way. Matching by plain uid would swap the red and the
  // green image.
  ASSERT_EQ(dovavavadHandleTransferCache(second, first, l.mapping), 0);
  EXPECT_EQ(dovavavadHandleTransferCache(nullptr, first, l.mapping), 0) << "null new handle";
  // Closed before the render, so what was carried over must not depend on the old handle.
  s.close(first);
  s.render(second, {outputIndex(second, 2), outputIndex(second, 4)});
  EXPECT_EQ(dovavavadTestKernelRuns(), 2u) << "both outputs came over";
  expectPixel8(s.deliveries[2], 0, 0, {0, 1, 0, 1});  // uid 2 is push 200 now: its green input came over
  // uid 4 now belongs to push 100, whose input kept its red default.
  expectPixel8(s.deliveries[3], 0, 0, {1, 0, 0, 1});
}

// Plays the host's storage for evicted results, keyed by the id the engine passes. With corrupt
// set, a fetch hands back one changed bit.
struct HostCache {
  std::map<uint32_t, std::vector<uint8_t>> kept;
  std::vector<uint32_t> calls;  // flags
  bool corrupt = false;
};
// The callback has no captures and the handle's user data already holds the session, so the host
// is reached through this pointer. It must be set while a handle can still evict, fetch or remove.
HostCache* gCache = nullptr;

TEST_F(Engine, CacheOverBudgetGoesToTheHostAndComesBack) {
  HostCache host;
  gCache = &host;
  Session s;
  s.set(
      DovavavadCallbackId_CacheEvict, +[](DovavavadHandle_*, uint32_t flags, uint32_t id, void* buf, size_t size) {
        gCache->calls.push_back(flags);
        // One call may carry several flags, so they are tested one by one. Fetching has to come
        // before removing, which erases the bytes.
        auto* p = static_cast<uint8_t*>(buf);
        if (flags & DOVAVAVAD_CACHE_EVICT) gCache->kept[id].assign(p, p + size);
        if (flags & DOVAVAVAD_CACHE_FETCH) {
          const auto& k = gCache->kept.at(id);
          ASSERT_EQ(k.size(), size);
          std::memcpy(buf, k.data(), size);
          if (gCache->corrupt) p[0] ^= 1;
        }
        if (flags & DOVAVAVAD_CACHE_REMOVE) gCache->kept.erase(id);
      });
  DovavavadHardResources_ hard{};
  // size=5,5 is 32 x 32, and at four bytes per pixel that is 4096 bytes. One result fills the
  // budget, so a second one pushes the first out.
  hard.memoryBudget = hard.memoryBudgetAlt = 4096 | DOVAVAVAD_MEMORY_BUDGET_FLAG;  // one 32x32 RGBA8 image
  DovavavadHandle_* h =
      s.open(linkAll("output 1 image hash seed=1 size=5,5\noutput 2 image hash seed=2 size=5,5"), &hard);
  s.render(h, {0});
  s.render(h, {1});
  EXPECT_EQ(host.calls, (std::vector<uint32_t>{DOVAVAVAD_CACHE_EVICT}));
  EXPECT_EQ(host.kept.size(), 1u);
  s.render(h, {0});  // fetched back; output 1 goes to the host in turn
  // Still two runs: the first image came back from the host and was not computed again.
  EXPECT_EQ(dovavavadTestKernelRuns(), 2u);
  EXPECT_EQ(s.deliveries[2].pixels, s.deliveries[0].pixels);
  // 1 is the evict flag; 6 is a single call with two flags set, which brings the image back. The
  // final 1 is the other image leaving to make room.
  EXPECT_EQ(host.calls, (std::vector<uint32_t>{1, 6, 1}));
  host.corrupt = true;  // bytes that differ from what was handed over are recomputed
  s.render(h, {1});
  // The changed bit was noticed and the kernel ran a third time, so the delivered pixels are right
  // all the same.
  EXPECT_EQ(dovavavadTestKernelRuns(), 3u);
  EXPECT_EQ(s.deliveries[3].pixels, s.deliveries[1].pixels);
  // Closed by hand while gCache is still set, because the release calls back to remove entries.
  s.close(h);
  EXPECT_TRUE(host.kept.empty()) << "released handles remove what the host keeps";
  gCache = nullptr;
}

struct ImageHost {
  std::vector<std::string> events;
};
// Reaches the test's host from callbacks without captures, as gCache does above.
ImageHost* gImages = nullptr;

TEST_F(Engine, ImageInputsAreReadOnlyBetweenLockAndUnlock) {
  ImageHost host;
  gImages = &host;
  Session s;
  s.set(
      DovavavadCallbackId_InputImageLock, +[](DovavavadHandle_*, void*, uint32_t index,
                                              const DovavavadTextureInput_** inUse, const DovavavadTextureInput_*) {
        // Takes the width from the record in use, which shows that the callback received the
        // pushed image.
        gImages->events.push_back("lock " + std::to_string(index) + " " + std::to_string((*inUse)->level0Width));
      });
  s.set(
      DovavavadCallbackId_InputImageUnlock,
      +[](DovavavadHandle_*, void*, uint32_t index, const DovavavadTextureInput_*) {
        gImages->events.push_back("unlock " + std::to_string(index));
      });
  DovavavadHandle_* h = s.open(linkAll("input 1 image\noutput 2 image sample image=@1 fallback=0,1,0,1 size=3,2"));
  s.render(h, {0});
  expectPixel8(s.last(), 5, 3, {0, 1, 0, 1});  // no image yet: the fallback
  // Without an image there is nothing to lock, so neither callback runs.
  EXPECT_TRUE(host.events.empty());

  // A 3 x 2 RGBA8 image.
  std::vector<uint8_t> pixels(3 * 2 * 4);
  // The last byte is 23 * 10 = 230, so no value wraps and all 24 bytes differ.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 10);
  DovavavadTextureInput_ image{};
  image.texture.buffer = pixels.data();
  image.level0Width = 3;
  image.level0Height = 2;
  image.pixelFormat = 0;
  ASSERT_EQ(dovavavadHandlePushSetInput(h, 0, 0, 5, &image, nullptr), 0);
  s.render(h, {0});
  EXPECT_EQ(host.events, (std::vector<std::string>{"lock 0 3", "unlock 0"}));
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      // Nearest texel to the pixel's centre: (x + 0.5) * 3 / 8, doubled to stay in integers. For x
      // = 2 that is 15 / 16 = 0, for x = 3 it is 21 / 16 = 1 and for x = 7 it is 45 / 16 = 2. min
      // keeps the index inside the image.
      uint32_t sx = std::min(2u, (2 * x + 1) * 3 / 16), sy = std::min(1u, (2 * y + 1) * 2 / 8);
      const uint8_t* p = pixels.data() + (sy * 3 + sx) * 4;
      expectPixel8(s.last(), x, y, {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f});
    }
  s.render(h, {0});
  // Nothing changed between the renders, yet a second lock and unlock pair was recorded, so the
  // image was read again.
  EXPECT_EQ(host.events.size(), 4u) << "image outputs are never served from the cache";
  gImages = nullptr;
}

TEST_F(Engine, ResourceChangesSetTheRenderBit) {
  Session s;
  DovavavadHandle_* h = s.open(linkAll("output 1 image hash seed=1 size=1,1"));
  DovavavadHardResources_ hard{};
  // Starts at a value that none of the checks expects, so a call that fails to write the state is
  // noticed.
  uint32_t state = 99;
  // An all-zero record counts as the same resources as the null passed at open, so nothing
  // changes.
  ASSERT_EQ(dovavavadHandleSwitchHard(h, 1, &hard, nullptr, 0), 0);
  ASSERT_EQ(dovavavadHandleGetState(h, nullptr, &state), 0);
  EXPECT_EQ(state, 0u) << "same resources";
  // One disabled core is enough of a difference to ask for a new render; the bit stays until a
  // render has run.
  hard.coreDisabled[3] = 1;
  ASSERT_EQ(dovavavadHandleSwitchHard(h, 1, &hard, nullptr, 0), 0);
  ASSERT_EQ(dovavavadHandleGetState(h, nullptr, &state), 0);
  EXPECT_EQ(state, DOVAVAVAD_STATE_RENDER_NEEDED);
  s.render(h, {0});
  ASSERT_EQ(dovavavadHandleGetState(h, nullptr, &state), 0);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(dovavavadHandleSwitchHard(h, 2, &hard, nullptr, 0), DovavavadResult_InvalidArgument);
  // The second argument must be null, even though the call has a valid place for the state.
  EXPECT_EQ(dovavavadHandleGetState(h, &state, &state), DovavavadResult_InvalidArgument);
}

TEST_F(Engine, TexturesAndHandlesAreAccountedFor) {
  // The count covers the whole process, so the test compares with its starting value and does not
  // assume 0.
  const int64_t before = dovavavadTestLiveTextures();
  Session s;
  // Stops the session from releasing the texture on delivery, so the test can watch it live and
  // release it itself.
  s.releaseTextures = false;
  DovavavadHandle_* h = s.open(linkAll("output 1 image hash seed=1 size=1,1"));
  s.render(h, {0});
  EXPECT_EQ(dovavavadTestLiveTextures(), before + 1);
  DovavavadTexture_ t = s.last().texture;
  ASSERT_EQ(dovavavadContextTextureRelease(s.ctx, &t), 0);
  // The second release is refused and does not lower the count again.
  EXPECT_EQ(dovavavadContextTextureRelease(s.ctx, &t), DovavavadResult_UnknownTexture);
  EXPECT_EQ(dovavavadTestLiveTextures(), before);
  // The refusal leaves the context usable, and the session's destructor still releases it after
  // closing the handle.
  EXPECT_EQ(dovavavadContextRelease(s.ctx), DovavavadResult_InvalidArgument) << "a handle is still open";
  uint8_t value[16];
  EXPECT_EQ(dovavavadHandleGetOutputs(h, DOVAVAVAD_GET_VALUE, 0, 1, value), DovavavadResult_TypeMismatch);
  // Asks for two outputs starting at index 0 while the program has one.
  EXPECT_EQ(dovavavadHandleGetOutputs(h, DOVAVAVAD_GET_TEXTURE, 0, 2, &t), DovavavadResult_IndexOutOfRange);
}

TEST_F(Engine, ForcedFailuresAndTheCallLog) {
  Session s;
  const std::vector<uint8_t> program = linkAll("output 1 image hash seed=1 size=1,1");
  dovavavadTestFailNext(DovavavadEntry_HandleInit, 1);
  // Starts out non-null to show that a failed init sets the handle to null.
  DovavavadHandle_* h = reinterpret_cast<DovavavadHandle_*>(1);
  EXPECT_EQ(dovavavadHandleInit(&h, s.ctx, program.data(), program.size(), nullptr), DovavavadResult_InjectedFailure);
  EXPECT_EQ(h, nullptr);
  h = s.open(program);
  ASSERT_NE(h, nullptr);
  std::vector<uint32_t> slots;
  std::vector<int32_t> results;
  for (size_t i = 0; i < dovavavadTestCallCount(); ++i) {
    DovavavadTestCall_ c{};
    ASSERT_EQ(dovavavadTestCallAt(i, &c), 0);
    slots.push_back(c.entryPoint);
    results.push_back(c.result);
    if (c.entryPoint == DovavavadEntry_HandleInit) {
      // args[3] is the fourth argument of the call, the program size. The forced failure was
      // logged with its arguments as well.
      EXPECT_EQ(c.args[3], program.size());
    }
  }
  // The session's context and callbacks, the forced failure, the handle.
  EXPECT_EQ(slots, (std::vector<uint32_t>{DovavavadEntry_ContextInitImpl, DovavavadEntry_ContextSetCallback,
                                          DovavavadEntry_ContextSetCallback, DovavavadEntry_HandleInit,
                                          DovavavadEntry_HandleInit, DovavavadEntry_HandleSetUserData}));
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, DovavavadResult_InjectedFailure, 0, 0}));
}

TEST_F(Engine, RefusesOtherApisPlatformsAndPrograms) {
  // A non-null start value again, so the check for null proves that the refusal cleared it.
  DovavavadContext_* ctx = reinterpret_cast<DovavavadContext_*>(1);
  DovavavadDevice_ gpu{};
  gpu.deviceKind = 1;
  EXPECT_EQ(dovavavadContextInitImpl(&ctx, nullptr, 0x20000, 0), DovavavadResult_UnsupportedApiVersion);
  EXPECT_EQ(ctx, nullptr);
  // Even one step above the accepted 0x1000A is refused.
  EXPECT_EQ(dovavavadContextInitImpl(&ctx, nullptr, 0x1000B, 0), DovavavadResult_UnsupportedApiVersion);
  EXPECT_EQ(dovavavadContextInitImpl(&ctx, nullptr, 0x1000A, 1), DovavavadResult_WrongPlatform);
  EXPECT_EQ(dovavavadContextInitImpl(&ctx, &gpu, 0x1000A, 0), DovavavadResult_WrongPlatform);
  Session s;
  EXPECT_EQ(dovavavadContextSetCallback(s.ctx, 3, nullptr), DovavavadResult_UnknownCallback);
  // A program linked for another engine id is well formed but must not open here.
  Linker other(DovavavadEngineID_CpuBlendAlt);
  ASSERT_EQ(other.push(assemble("output 1 image hash seed=1 size=1,1"), 1), 0);
  std::vector<uint8_t> program = other.link();
  DovavavadHandle_* h = nullptr;
  EXPECT_EQ(dovavavadHandleInit(&h, s.ctx, program.data(), program.size(), nullptr), DovavavadResult_WrongEngine);
  // The engine id is still the wrong one, yet the cut program is reported as invalid: whether the
  // program is whole is decided before the engine is compared.
  program.resize(program.size() - 1);
  EXPECT_EQ(dovavavadHandleInit(&h, s.ctx, program.data(), program.size(), nullptr), DovavavadResult_InvalidProgram);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Engine, VariantLibrariesReportOtherIdentities) {
  struct Case {
    const char* file;
    uint32_t engineId, platformId, apiVersion;
    // Tells whether the library exports the size limit call; the incomplete variant lacks it.
    bool hasMaxNodeSize;
  };
  const std::vector<Case> cases = {
      {"libdovavavad_neon_blend_alt.so", DovavavadEngineID_CpuBlendAlt, 1, 0x1000A, true},
      {"libdovavavad_neon_blend_api8.so", DovavavadEngineID_CpuBlend, 0, 0x10008, true},
      {"libdovavavad_neon_blend_api9.so", DovavavadEngineID_CpuBlend, 0, 0x10009, true},
      {"libdovavavad_neon_blend_incomplete.so", DovavavadEngineID_CpuBlend, 0, 0x1000A, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The variants export the same names as the engine linked into the test. RTLD_LOCAL keeps
    // their symbols from being used to resolve those of libraries loaded later.
    void* lib = dlopen((std::string(DOVAVAVAD_TEST_LIB_DIR) + "/" + c.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto version = reinterpret_cast<DovavavadGetCurrentVersionImplFn>(dlsym(lib, "dovavavadGetCurrentVersionImpl"));
    ASSERT_NE(version, nullptr);
    // Makes sure the lookup found the variant's own function and not the engine already in the
    // process; otherwise the identities below would be those of the wrong library.
    EXPECT_NE(reinterpret_cast<void*>(version), reinterpret_cast<void*>(&dovavavadGetCurrentVersionImpl));
    DovavavadEngineVersion_ v{};
    ASSERT_EQ(version(&v, 0x1000A), 0);
    EXPECT_EQ(v.engineId, c.engineId);
    EXPECT_EQ(v.platformId, c.platformId);
    EXPECT_EQ(v.apiVersion, c.apiVersion);
    EXPECT_EQ(dlsym(lib, "dovavavadHandleSetMaxNodeSize") != nullptr, c.hasMaxNodeSize);
    EXPECT_NE(dlsym(lib, "dovavavadHandleGetUserData"), nullptr);
    // Comes last, because version points into the library.
    dlclose(lib);
  }
}

}  // namespace

// C linkage keeps the name unmangled, so the call reaches the definition compiled as C.
extern "C" size_t dovavavadCRecordSizes(size_t* sizes);

namespace {

TEST(EngineHeader, RecordsHaveTheSameLayoutInC) {
  size_t c[9];
  ASSERT_EQ(dovavavadCRecordSizes(c), 9u);
  // Same order as the slots filled in C. The numbers repeat the sizes asserted there; the last two
  // records have no fixed size and are compared with what C++ computes.
  EXPECT_EQ(std::vector<size_t>(c, c + 9),
            (std::vector<size_t>{64, 32, 72, 128, 112, 32, 96, sizeof(DovavavadLinkerCacheMapping_),
                                 sizeof(DovavavadTestCall_)}));
  // Offsets the host reads in the hardware record and the texture record.
  EXPECT_EQ(offsetof(DovavavadHardResources_, coreDisabled), 4u);
  EXPECT_EQ(offsetof(DovavavadHardResources_, memoryBudgetAlt), 80u);
  EXPECT_EQ(offsetof(DovavavadTexture_, mipmapsCount), 14u);
  EXPECT_EQ(offsetof(DovavavadLinkerOutputFormat_, levels), 92u);
}

}  // namespace
