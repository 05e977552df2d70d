// The engine library: a CPU renderer of linked programs.
#include "dovavavad/dovavavad_engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "dovavavad/dovavavad_engine_testing.h"
#include "dovavavad/graph.h"

// Variant builds for library-switching tests override these.
#ifndef DVV_ENGINE_ID
#define DVV_ENGINE_ID DovavavadEngineID_CpuBlend
#endif
#ifndef DVV_PLATFORM_ID
#define DVV_PLATFORM_ID DOVAVAVAD_PLATFORM_MAIN_MEMORY
#endif
#ifndef DVV_API_VERSION
#define DVV_API_VERSION DOVAVAVAD_ENGINE_API_VERSION
#endif

namespace gr = dovavavad::graph;

namespace {

// Cache budget of a handle that sets none: 256 * 2^20 = 268435456 bytes of pixels.
constexpr uint64_t kDefaultBudget = 256ull << 20;

// ---- test hooks: process-wide state -------------------------------------

struct TestState {
  // Guards calls, failSlot and failCount. The gate has a mutex of its own, so a thread held there
  // does not block the call log.
  std::mutex mutex;
  std::vector<DovavavadTestCall_> calls;
  uint32_t failSlot = 0xFFFFFFFFu;
  // Calls to failSlot still to be failed; 0 turns this off whatever failSlot holds.
  uint32_t failCount = 0;
  std::mutex gateMutex;
  std::condition_variable gateCv;
  // Pushes that may still pass the gate: negative leaves it open, 0 closes it, and a positive
  // number is counted down by passGate.
  int64_t permits = -1;
  // Threads waiting at the closed gate, which dovavavadTestGateAwaitHeld watches.
  int held = 0;
};
TestState& tests() {
  static TestState* s = new TestState;  // leaked: outlives every thread
  return *s;
}
// Set by the first test hook: until then entry points skip the log, the
// forced failures and the gate, so a host pays nothing for them.
std::atomic<bool> gTesting{false};
// Textures handed out and not yet released, over all contexts of the process.
std::atomic<int64_t> gLiveTextures{0};
// Outputs really computed; a cache hit does not count.
std::atomic<uint64_t> gKernelRuns{0};

// A log for tests and benchmarks that run a host program as a process:
// when DOVAVAVAD_TEST_LOG names a file, every output a kernel computes
// appends "kernel <uid>" to it, and every Start "start <seconds>", the
// time the computation took.
int testLogFd() {
  // Set once, at the first attempt to log, so a later change of the environment variable has no
  // effect. -1 means no log, also when the file could not be opened.
  static const int fd = [] {
    const char* path = getenv("DOVAVAVAD_TEST_LOG");
    return path != nullptr && *path != '\0' ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

// A line has to stay below 64 characters, because snprintf returns the untruncated length and that
// is the count passed to write. The longest kernel line, with uid 4294967295, takes 18.
template <class... Args>
void testLog(const char* format, Args... args) {
  if (testLogFd() < 0) return;
  char line[64];
  const int n = snprintf(line, sizeof line, format, args...);
  // One write per line, so that lines of several threads do not mix; a
  // failed write shows as a wrong count in the test.
  [[maybe_unused]] const ssize_t written = write(testLogFd(), line, size_t(n));
}

void countKernelRun(uint32_t outputUid) {
  gKernelRuns++;
  testLog("kernel %u\n", outputUid);
}

// Logs one entry-point call when it returns; may force a failure first.
class Call {
 public:
  // args_ has six slots, the length of the longest argument list used below; an entry point with
  // more arguments needs a larger array. Unused slots stay 0.
  Call(DovavavadEntryPoint slot, std::initializer_list<uint64_t> args) : slot_(slot) {
    size_t i = 0;
    for (uint64_t a : args) args_[i++] = a;
  }
  // Says whether this call must fail and uses up one pending failure, so an entry point asks only
  // once.
  bool injectedFailure() {
    if (!gTesting.load(std::memory_order_relaxed)) return false;
    TestState& t = tests();
    std::lock_guard<std::mutex> l(t.mutex);
    if (t.failSlot != uint32_t(slot_) || t.failCount == 0) return false;
    --t.failCount;
    return true;
  }
  // The values behind a pointer argument, for the log.
  void data(const void* p, size_t n) {
    // Takes at most the 16 bytes that data_ holds, whatever n says.
    if (p != nullptr && gTesting.load(std::memory_order_relaxed)) std::memcpy(data_, p, std::min(n, sizeof data_));
  }
  // Returns result unchanged, so an entry point can end with it, and while testing appends the
  // call to the log. A return that bypasses it leaves the call out of the log.
  int done(int result) {
    if (!gTesting.load(std::memory_order_relaxed)) return result;
    DovavavadTestCall_ c{};
    c.entryPoint = slot_;
    c.result = result;
    std::memcpy(c.args, args_, sizeof args_);
    std::memcpy(c.data, data_, sizeof data_);
    TestState& t = tests();
    std::lock_guard<std::mutex> l(t.mutex);
    t.calls.push_back(c);
    return result;
  }

 private:
  DovavavadEntryPoint slot_;
  uint64_t args_[6] = {};
  uint8_t data_[16] = {};
};

uint64_t addr(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// ---- memory ---------------------------------------------------------------

// A block from the context's allocator, released by the allocator that made
// it.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // Assigns to a block that is still empty, so the release inside the assignment finds nothing to
  // free.
  Block(Block&& o) noexcept { *this = std::move(o); }
  // Frees what this block held, then takes the memory together with the function that must free
  // it. The source ends up empty, so there is one owner, and the address does not change.
  Block& operator=(Block&& o) noexcept {
    release();
    p_ = o.p_;
    n_ = o.n_;
    free_ = o.free_;
    o.p_ = nullptr;
    o.n_ = 0;
    return *this;
  }
  ~Block() { release(); }
  // Frees earlier memory first. Zero bytes are rounded up to one, so success gives a non-null
  // pointer while size() still reports 0. On failure the block is empty.
  bool allocate(size_t n, DovavavadCallbackMalloc m, DovavavadCallbackFree f) {
    release();
    size_t size = n == 0 ? 1 : n;
    // The host's allocator serves only when both functions are set, since memory from one
    // allocator must not go to another's free. With just one set, the system allocator is used.
    if (m != nullptr && f != nullptr) {
      p_ = m(size, 16);
      // Kept per block, so a later change of the context's callbacks does not alter how this
      // memory is freed.
      free_ = f;
    } else {
      void* q = nullptr;
      p_ = posix_memalign(&q, 16, size) == 0 ? q : nullptr;
      free_ = nullptr;
    }
    n_ = p_ ? n : 0;
    return p_ != nullptr;
  }
  uint8_t* data() const { return static_cast<uint8_t*>(p_); }
  size_t size() const { return n_; }

 private:
  void release() {
    if (p_ == nullptr) return;
    if (free_ != nullptr)
      free_(p_);
    else
      ::free(p_);
    p_ = nullptr;
    n_ = 0;
  }
  void* p_ = nullptr;
  size_t n_ = 0;
  DovavavadCallbackFree free_ = nullptr;
};

struct Result {
  // Tells which half of the record is filled: pixels with size, format and levels for an image, or
  // value for numbers.
  bool image = false;
  uint16_t width = 0, height = 0;
  uint32_t format = 0;
  uint8_t levels = 0;
  // The levels lie one after another, largest first, with no padding between rows or levels.
  Block pixels;
  std::array<uint8_t, 16> value{};
};

struct CacheEntry {
  // Compared in full on lookup, so a hit means equal dependencies and not merely an equal hash.
  std::vector<uint8_t> key;
  std::shared_ptr<Result> result;  // null while the host keeps the bytes
  // Names the entry in onCache calls. A fetch gives it a new number, because the host's copy under
  // the old one has been removed.
  uint32_t cacheId = 0;
  // What the host was given, to check what it hands back.
  uint64_t digest = 0;
  size_t size = 0;
  uint16_t width = 0, height = 0;
  uint32_t format = 0;
  uint8_t levels = 0;
  // The handle's useClock at the last store or hit; trimCache evicts the smallest first.
  uint64_t lastUse = 0;
};

struct Push {
  enum Kind { Input, Outputs, Label } kind = Input;
  uint32_t index = 0;
  std::array<uint8_t, 16> value{};
  std::vector<uint32_t> text;
  // Borrowed from the host, not copied; null clears the input's image.
  const DovavavadTextureInput_* image = nullptr;
  std::vector<uint32_t> outputs;
  // Outputs already handled. The count survives a stopped Start, so the next run goes on at the
  // first output not yet delivered.
  size_t delivered = 0;
  uint64_t label = 0;
  void* userData = nullptr;
};

struct InputState {
  const gr::Input* desc = nullptr;
  std::array<uint8_t, 16> value{};
  std::vector<uint32_t> text;
  const DovavavadTextureInput_* image = nullptr;
  // The record read by the latest computation, handed to onLock beside the current one.
  const DovavavadTextureInput_* lastRead = nullptr;
};

struct LiveTexture {
  // Owns the pixels the host sees, so destroying the entry frees them.
  Block block;
  uint64_t id = 0;
};

}  // namespace

// Shared by the handles made in it, which it must outlive: release is refused while handles is not
// empty. The mutex does not cover the callback fields, and a computation reads them without a
// lock, so they have to be set while no Start runs.
struct DovavavadContext_ {
  std::mutex mutex;  // guards textures and handles
  DovavavadCallbackOutputCompleted onOutput = nullptr;
  DovavavadCallbackJobCompleted onJob = nullptr;
  DovavavadCallbackMalloc onMalloc = nullptr;
  DovavavadCallbackFree onFree = nullptr;
  DovavavadCallbackInputImageLock onLock = nullptr;
  DovavavadCallbackInputImageUnlock onUnlock = nullptr;
  DovavavadCallbackCacheEvict onCache = nullptr;
  std::map<const void*, LiveTexture> textures;  // by buffer address
  std::set<DovavavadHandle_*> handles;
  uint64_t nextTextureId = 1;
  // Atomic because handles of one context may compute on several threads and draw ids at the same
  // time.
  std::atomic<uint32_t> nextCacheId{1};
};

// One program with its inputs, results, queue and cache. dovavavadHandleInit lays out the input
// and output tables once, and they point into program, which therefore has to stay unchanged for
// the handle's life.
struct DovavavadHandle_ {
  DovavavadContext_* ctx = nullptr;
  gr::Graph program;
  std::vector<InputState> inputs;
  std::map<uint32_t, size_t> inputByUid;
  std::map<uint32_t, const gr::Output*> outputByUid;
  std::vector<const gr::Output*> outputs;  // selected, by engine index
  // Latest delivered result by engine index; null before the first delivery and after a failed
  // computation.
  std::vector<std::shared_ptr<Result>> lastResult;
  void* userData = nullptr;
  std::atomic<uint64_t> label{0};

  std::mutex mutex;  // guards everything below
  std::deque<Push> queue;
  bool computing = false;
  // True while Start works on queue.front() outside the lock, which tells Flush to spare that
  // entry.
  bool frontInProgress = false;
  // Atomic so that the pixel loop can poll it without taking the mutex.
  std::atomic<bool> stop{false};
  // Raised when the resources change and lowered when Start has drained the queue.
  bool renderNeeded = false;
  bool trimPending = false;
  DovavavadHardResources_ hard{};
  uint32_t maxWidthLog2 = 16, maxHeightLog2 = 16;

  // Touched only by the thread that runs Start (or by an idle handle).
  std::map<uint32_t, CacheEntry> cache;
  // Pixel bytes of the entries that still hold a result; entries kept by the host count as 0.
  size_t cacheBytes = 0;
  uint64_t useClock = 0;
};

namespace {

// ---- pixels ---------------------------------------------------------------

struct F4 {
  // Red, green, blue and alpha in 16 packed bytes; computeImage lays an array of these over a raw
  // block.
  float v[4];
};

// Mixes the bits so that neighbouring inputs give unrelated outputs. Each step can be undone, so
// distinct inputs stay distinct; 0 maps to 0.
uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// Hashes the four bytes of each code point, low byte first, using shifts, so the result does not
// depend on the machine's byte order. Empty text returns the starting value.
uint32_t fnv1a(const std::vector<uint32_t>& text) {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t cp : text)
    for (int i = 0; i < 4; ++i) {
      h ^= (cp >> (8 * i)) & 0xFF;
      h *= 0x01000193u;
    }
  return h;
}

// The low three bytes become red, green and blue, and the top byte is ignored: 0x000000FF gives
// opaque red.
F4 bytesColor(uint32_t h) {
  return {{float(h & 0xFF) / 255.0f, float((h >> 8) & 0xFF) / 255.0f, float((h >> 16) & 0xFF) / 255.0f, 1.0f}};
}

float halfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h >> 15) << 31, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      // A subnormal half has no implicit leading bit and is worth man * 2^-24, so 0x0001 gives
      // 2^-24, which a float holds as a normal number.
      float f = std::ldexp(float(man), -24);
      return sign ? -f : f;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    // Moves the exponent bias from 15 to 127, hence 112. For 0x3C00 the exponent 15 becomes 127,
    // which is 1.0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Rounds to the nearest half, with ties going to the even one. Values too large become infinity,
// and values too small become a zero that keeps its sign.
uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000;
  uint32_t exp = (x >> 23) & 0xFF;
  uint32_t man = x & 0x7FFFFF;
  // A NaN gets a fixed mantissa bit, because shortening its own bits could leave 0, which reads as
  // infinity.
  if (exp == 0xFF) return uint16_t(sign | 0x7C00 | (man ? 0x200 : 0));
  int e = int(exp) - 127 + 15;
  if (e >= 31) return uint16_t(sign | 0x7C00);
  if (e <= 0) {
    if (e < -10) return uint16_t(sign);
    // The result is subnormal, so the implicit leading 1 is written out and shifted down with the
    // rest. For 2^-24, e is -9 and shift is 23, and 0x800000 >> 23 gives 1.
    man |= 0x800000;
    int shift = 14 - e;
    uint32_t half = man >> shift;
    uint32_t rest = man & ((1u << shift) - 1), mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return uint16_t(sign | half);
  }
  uint32_t half = sign | (uint32_t(e) << 10) | (man >> 13);
  uint32_t rest = man & 0x1FFF;
  // The carry may run from the mantissa into the exponent, as it should: 65520 is an exact tie at
  // 0x7BFF, and the increment gives 0x7C00, infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return uint16_t(half);
}

// Maps 0..1 to 0..scale, clamping outside values. With scale 255, 0.5 gives floor(127.5 + 0.5) =
// 128.
uint32_t unorm(float v, float scale) {
  if (!(v > 0.0f)) return 0;  // NaN too
  float c = std::min(v, 1.0f);
  return uint32_t(std::floor(c * scale + 0.5f));
}

// One pixel into `dst` in the given format.
void encodePixel(uint32_t format, const F4& c, uint8_t* dst) {
  // The 0xA0 bits do not change how a pixel is stored here and are masked off. Of the rest, 0x0C
  // picks the channels and the others the number type: 72 is 64 + 8, three 32-bit floats.
  uint32_t f = format & ~0xA0u;
  uint32_t layout = f & 0x0C, kind = f & ~0x0Cu;
  float comps[4];
  size_t n;
  if (layout == 12) {
    // One-channel formats store a weighted brightness. The weights add up to 1, so white stays 1.
    comps[0] = 0.2126f * c.v[0] + 0.7152f * c.v[1] + 0.0722f * c.v[2];
    n = 1;
  } else {
    comps[0] = c.v[0];
    comps[1] = c.v[1];
    comps[2] = c.v[2];
    // Layout 4 stores a fourth channel of 1, whatever the colour's alpha is.
    comps[3] = layout == 4 ? 1.0f : c.v[3];
    n = layout == 8 ? 3 : 4;
  }
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: dst[i] = uint8_t(unorm(comps[i], 255.0f)); break;
      case 16: {
        uint16_t v = uint16_t(unorm(comps[i], 65535.0f));
        std::memcpy(dst + 2 * i, &v, 2);
        break;
      }
      case 64: std::memcpy(dst + 4 * i, &comps[i], 4); break;
      default: {
        uint16_t v = floatToHalf(comps[i]);
        std::memcpy(dst + 2 * i, &v, 2);
      }
    }
  }
}

// One pixel of an input image, as linear RGBA.
F4 decodePixel(uint32_t format, const uint8_t* p) {
  uint32_t f = format & ~0xA0u;
  uint32_t layout = f & 0x0C, kind = f & ~0x0Cu;
  // Follows the layout rules of encodePixel, so both must change together. Channels that are not
  // stored come back as grey copies for layout 12, and alpha as 1.
  size_t n = layout == 12 ? 1 : layout == 8 ? 3 : 4;
  float comps[4] = {0, 0, 0, 1};
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: comps[i] = float(p[i]) / 255.0f; break;
      case 16: {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        comps[i] = float(v) / 65535.0f;
        break;
      }
      case 64: std::memcpy(&comps[i], p + 4 * i, 4); break;
      default: {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        comps[i] = halfToFloat(v);
      }
    }
  }
  if (layout == 12) return {{comps[0], comps[0], comps[0], 1.0f}};
  if (layout == 4) comps[3] = 1.0f;
  return {{comps[0], comps[1], comps[2], comps[3]}};
}

// A kernel with its parameters resolved against the current input values.
struct Eval {
  gr::Kernel kernel = gr::Kernel::Solid;
  F4 a{}, b{};
  // Cell count for Checker, direction for Gradient with 0 as horizontal, and seed for Hash.
  int32_t n = 0;
  uint32_t textHash = 0;
  // Kept beside the record so that patchImages can read the input again after the host's lock.
  uint32_t imageInput = gr::kNoUid;  // sample: input index
  const DovavavadTextureInput_* image = nullptr;
  // derived
  bool perComponent = false, levels = false;
  std::vector<Eval> sources;  // base, or one per component (empty: constant 0)
  std::array<gr::Component, 4> components{};
  std::array<bool, 4> constant{};
};

class Resolver {
 public:
  explicit Resolver(DovavavadHandle_* h) : h_(h) {}

  // A literal is four floats. An input with one component becomes a grey with alpha 1; with more,
  // missing green and blue are 0 and missing alpha is 1, so (0.2, 0.4) gives (0.2, 0.4, 0, 1).
  F4 color(const gr::Param& p) const {
    if (p.kind == gr::ParamKind::Literal) {
      F4 c;
      std::memcpy(c.v, p.value.data(), 16);
      return c;
    }
    const InputState& in = input(p.uid);
    size_t n = gr::componentCount(in.desc->type);
    float comps[4];
    for (size_t i = 0; i < 4; ++i) comps[i] = component(in, i);
    if (n == 1) return {{comps[0], comps[0], comps[0], 1.0f}};
    return {{comps[0], n > 1 ? comps[1] : 0.0f, n > 2 ? comps[2] : 0.0f, n > 3 ? comps[3] : 1.0f}};
  }

  int32_t integer(const gr::Param& p) const {
    if (p.kind == gr::ParamKind::Literal) {
      int32_t v;
      std::memcpy(&v, p.value.data(), 4);
      return v;
    }
    const InputState& in = input(p.uid);
    if (gr::isFloatType(in.desc->type)) {
      float f = component(in, 0);
      // Casting a float outside the int32 range is undefined, so such values take the nearest
      // limit. The negated test also catches NaN, which gives INT32_MIN. Others are cut toward
      // zero: -1.7 gives -1.
      if (!(f > -2147483648.0f)) return INT32_MIN;
      if (!(f < 2147483648.0f)) return INT32_MAX;
      return int32_t(f);
    }
    int32_t v;
    std::memcpy(&v, in.value.data(), 4);
    return v;
  }

  // Value-kernel operand: four components as doubles.
  void value(const gr::Param& p, uint8_t outType, double out[4]) const {
    bool isFloat;
    const uint8_t* bytes;
    // A literal carries no type and is read as the output's type, an input as its declared one.
    // Doubles hold an int32 exactly, so integer operands lose nothing.
    if (p.kind == gr::ParamKind::Literal) {
      isFloat = gr::isFloatType(outType);
      bytes = p.value.data();
    } else {
      const InputState& in = input(p.uid);
      isFloat = gr::isFloatType(in.desc->type);
      bytes = in.value.data();
    }
    for (int i = 0; i < 4; ++i) {
      if (isFloat) {
        float f;
        std::memcpy(&f, bytes + 4 * i, 4);
        out[i] = f;
      } else {
        int32_t v;
        std::memcpy(&v, bytes + 4 * i, 4);
        out[i] = v;
      }
    }
  }

  // at() throws on an unknown uid instead of adding an entry, and guarded() turns that into a
  // result code.
  const InputState& input(uint32_t uid) const { return h_->inputs[h_->inputByUid.at(uid)]; }
  size_t inputIndex(uint32_t uid) const { return h_->inputByUid.at(uid); }

  // Reads the inputs once, so that evalPixel runs without map lookups. A derived output resolves
  // its sources recursively into e.sources.
  Eval resolve(const gr::Output& o) const {
    Eval e;
    e.kernel = o.kernel;
    switch (o.kernel) {
      case gr::Kernel::Solid: e.a = color(o.params[0]); break;
      case gr::Kernel::Checker:
      case gr::Kernel::Gradient:
        e.a = color(o.params[0]);
        e.b = color(o.params[1]);
        e.n = integer(o.params[2]);
        break;
      case gr::Kernel::Hash: e.n = integer(o.params[0]); break;
      case gr::Kernel::Sample: {
        size_t idx = inputIndex(o.params[0].uid);
        e.imageInput = uint32_t(idx);
        e.image = h_->inputs[idx].image;
        e.b = color(o.params[1]);
        break;
      }
      case gr::Kernel::TextHash: e.textHash = fnv1a(input(o.params[0].uid).text); break;
      case gr::Kernel::Derived:
        e.perComponent = o.perComponent;
        e.levels = o.levels;
        e.components = o.components;
        if (!o.perComponent) {
          e.sources.push_back(resolve(*h_->outputByUid.at(o.base)));
        } else {
          for (int i = 0; i < 4; ++i) {
            e.constant[i] = o.components[i].outputUid == 0;
            // A constant component still gets an empty Eval, so that sources[i] and components[i]
            // keep the same index.
            e.sources.push_back(e.constant[i] ? Eval{} : resolve(*h_->outputByUid.at(o.components[i].outputUid)));
          }
        }
        break;
      case gr::Kernel::Value: break;
    }
    return e;
  }

  // Key of everything an output's pixels depend on; false when they depend
  // on image content, which the engine cannot see change.
  bool key(const gr::Output& o, int w, int h, std::vector<uint8_t>& k) const {
    auto put = [&](const void* p, size_t n) {
      const auto* b = static_cast<const uint8_t*>(p);
      k.insert(k.end(), b, b + n);
    };
    put(&o.type, 1);
    put(&o.kernel, 1);
    put(&o.format, 4);
    put(&o.mipmaps, 4);
    // These are the final logarithms, after the size input and the handle's limits, so a changed
    // limit that alters the size misses the cache by itself.
    put(&w, 4);
    put(&h, 4);
    for (const gr::Param& p : o.params) {
      if (p.kind == gr::ParamKind::Literal) {
        put(p.value.data(), 16);
        continue;
      }
      const InputState& in = input(p.uid);
      if (in.desc->type == 5) return false;
      put(in.value.data(), 16);
      // The length precedes the text, so the bytes of one parameter cannot run into those of the
      // next and form an equal key for different inputs.
      uint32_t n = uint32_t(in.text.size());
      put(&n, 4);
      if (n) put(in.text.data(), 4 * n);
    }
    if (o.kernel == gr::Kernel::Derived) {
      put(&o.perComponent, 1);
      put(&o.levels, 1);
      put(o.components.data(), sizeof o.components);
      // Sources are keyed at the derived output's size, because evalPixel runs them at that size.
      // One image anywhere below makes the whole output uncacheable.
      auto source = [&](uint32_t uid) { return key(*h_->outputByUid.at(uid), w, h, k); };
      if (!o.perComponent) return source(o.base);
      for (const gr::Component& c : o.components)
        if (c.outputUid != 0 && !source(c.outputUid)) return false;
    }
    return true;
  }

 private:
  float component(const InputState& in, size_t i) const {
    if (i >= gr::componentCount(in.desc->type)) return 0.0f;
    if (gr::isFloatType(in.desc->type)) {
      float f;
      std::memcpy(&f, in.value.data() + 4 * i, 4);
      return f;
    }
    int32_t v;
    std::memcpy(&v, in.value.data() + 4 * i, 4);
    return float(v);
  }
  DovavavadHandle_* h_;
};

// Colour of one pixel of the largest level. Sample reads the host's image memory, so calls belong
// between lock and unlock.
F4 evalPixel(const Eval& e, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  switch (e.kernel) {
    case gr::Kernel::Solid: return e.a;
    case gr::Kernel::Checker: {
      // The clamp keeps at least one cell, and 64 bits hold the products. With 2 cells on a width
      // of 4, x = 0 and 1 fall in cell 0, and 2 and 3 in cell 1.
      uint64_t cells = uint64_t(std::clamp(e.n, 1, 65536));
      uint64_t cx = uint64_t(x) * cells / w, cy = uint64_t(y) * cells / h;
      return (cx + cy) % 2 == 0 ? e.a : e.b;
    }
    case gr::Kernel::Gradient: {
      // Dividing by w - 1 brings the last pixel to exactly 1; with width 5, x = 1 gives 0.25. A
      // side of one pixel would divide by 0 and takes 0 instead.
      float t = e.n == 0 ? (w > 1 ? float(x) / float(w - 1) : 0.0f) : (h > 1 ? float(y) / float(h - 1) : 0.0f);
      F4 c;
      for (int i = 0; i < 4; ++i) c.v[i] = e.a.v[i] + (e.b.v[i] - e.a.v[i]) * t;
      return c;
    }
    case gr::Kernel::Hash:
      return bytesColor(fmix32(uint32_t(e.n) * 0x9E3779B1u + x * 0x85EBCA77u + y * 0xC2B2AE3Du));
    case gr::Kernel::Sample: {
      const DovavavadTextureInput_* img = e.image;
      // No record, no buffer, an empty size or a format that cannot be computed gives the fallback
      // colour.
      if (img == nullptr || img->texture.buffer == nullptr || img->level0Width == 0 || img->level0Height == 0 ||
          !gr::computableFormat(img->pixelFormat))
        return e.b;
      uint64_t sw = img->level0Width, sh = img->level0Height;
      // Takes the source pixel under the centre of the target pixel. From 4 source pixels to 2, x
      // = 0 gives 1 * 4 / 4 = 1 and x = 1 gives 3 * 4 / 4 = 3.
      uint64_t sx = std::min(sw - 1, (2 * uint64_t(x) + 1) * sw / (2 * uint64_t(w)));
      uint64_t sy = std::min(sh - 1, (2 * uint64_t(y) + 1) * sh / (2 * uint64_t(h)));
      const auto* base = static_cast<const uint8_t*>(img->texture.buffer);
      return decodePixel(img->pixelFormat, base + (sy * sw + sx) * gr::bytesPerPixel(img->pixelFormat));
    }
    case gr::Kernel::TextHash: return bytesColor(e.textHash);
    case gr::Kernel::Derived: {
      if (!e.perComponent) return evalPixel(e.sources[0], x, y, w, h);
      F4 c;
      for (int i = 0; i < 4; ++i) {
        float v = e.constant[i] ? 0.0f : evalPixel(e.sources[i], x, y, w, h).v[e.components[i].index];
        if (e.levels) {
          float lo = e.components[i].levelMin, hi = e.components[i].levelMax;
          // Maps lo..hi to 0..1 and clamps. Limits in reverse order invert: lo 1, hi 0 and v 0.25
          // give -0.75 / -1 = 0.75. Equal limits would divide by zero, so they act as a threshold.
          v = hi != lo ? std::min(std::max((v - lo) / (hi - lo), 0.0f), 1.0f) : (v >= lo ? 1.0f : 0.0f);
        }
        c.v[i] = v;
      }
      return c;
    }
    case gr::Kernel::Value: break;
  }
  return {};
}

// Lists the image of each Sample in the tree, duplicates included: an input sampled by two sources
// is locked and unlocked twice.
void collectImages(const Eval& e, std::vector<std::pair<uint32_t, const DovavavadTextureInput_*>>& out) {
  if (e.kernel == gr::Kernel::Sample) out.emplace_back(e.imageInput, e.image);
  for (const Eval& s : e.sources) collectImages(s, out);
}

// onLock can replace a record through the pointer it gets, so the resolved tree is refreshed after
// the locks and before the first pixel.
void patchImages(Eval& e, DovavavadHandle_* h) {
  if (e.kernel == gr::Kernel::Sample) e.image = h->inputs[e.imageInput].image;
  for (Eval& s : e.sources) patchImages(s, h);
}

// Halves the larger side down to 1: 4 x 2 has the levels 4 x 2, 2 x 1 and 1 x 1, so 3. Zero asks
// for the full chain, and a larger request is cut to it.
int levelCount(uint32_t mipmaps, uint32_t w, uint32_t h) {
  int full = 1;
  for (uint32_t m = std::max(w, h); m > 1; m >>= 1) ++full;
  return mipmaps == 0 ? full : std::min<int>(int(mipmaps), full);
}

// ---- computing ------------------------------------------------------------

enum class Outcome { Done, Stopped, Failed };

DovavavadContext_& ctxOf(DovavavadHandle_* h) { return *h->ctx; }

// Settles an entry that is about to go: takes its bytes off the total, or tells the host to drop
// its copy. The caller still has to erase it from the map.
void dropEntry(DovavavadHandle_* h, CacheEntry& e) {
  if (e.result) {
    h->cacheBytes -= e.result->pixels.size();
  } else if (h->ctx->onCache != nullptr) {
    h->ctx->onCache(h, DOVAVAVAD_CACHE_REMOVE, e.cacheId, nullptr, 0);
  }
}

uint64_t budgetOf(DovavavadHandle_* h) {
  std::lock_guard<std::mutex> l(h->mutex);
  // The flag is masked off before the test for 0, so a budget with only the flag set gets the
  // default too.
  uint64_t b = h->hard.memoryBudget & ~DOVAVAVAD_MEMORY_BUDGET_FLAG;
  return b == 0 ? kDefaultBudget : b;
}

// Keeps the cache within the budget: least recently used entries go to the
// host (when it takes them) or are forgotten.
void trimCache(DovavavadHandle_* h, uint32_t keepUid) {
  uint64_t budget = budgetOf(h);
  while (h->cacheBytes > budget) {
    CacheEntry* victim = nullptr;
    uint32_t victimUid = 0;
    // Entries already with the host have no result and are skipped. keepUid spares the entry in
    // use; if it is the last one left, the cache stays over budget.
    for (auto& [uid, e] : h->cache)
      if (e.result && uid != keepUid && (victim == nullptr || e.lastUse < victim->lastUse)) {
        victim = &e;
        victimUid = uid;
      }
    if (victim == nullptr) return;
    size_t size = victim->result->pixels.size();
    h->cacheBytes -= size;
    if (h->ctx->onCache != nullptr && victim->result->image) {
      // The digest and the description stay in the entry, as they are needed to check and rebuild
      // the result when the host returns the bytes.
      victim->digest = XXH3_64bits(victim->result->pixels.data(), size);
      victim->size = size;
      // The local pointer keeps the pixels alive through the callback, after the entry has let go
      // of them.
      std::shared_ptr<Result> r = std::move(victim->result);
      victim->width = r->width;
      victim->height = r->height;
      victim->format = r->format;
      victim->levels = r->levels;
      h->ctx->onCache(h, DOVAVAVAD_CACHE_EVICT, victim->cacheId, r->pixels.data(), size);
    } else {
      h->cache.erase(victimUid);
    }
  }
}

// The cached result of an output for this key, fetched back from the host
// when it holds it; null on a miss.
std::shared_ptr<Result> cached(DovavavadHandle_* h, uint32_t uid, const std::vector<uint8_t>& key) {
  auto it = h->cache.find(uid);
  if (it == h->cache.end()) return nullptr;
  CacheEntry& e = it->second;
  // The output's dependencies have changed. The old entry stays until store() replaces it.
  if (e.key != key) return nullptr;
  e.lastUse = ++h->useClock;
  if (e.result) return e.result;
  DovavavadContext_& c = ctxOf(h);
  if (c.onCache == nullptr) {
    h->cache.erase(it);
    return nullptr;
  }
  auto r = std::make_shared<Result>();
  if (!r->pixels.allocate(e.size, c.onMalloc, c.onFree)) return nullptr;
  // Cleared so that a host that writes nothing or too little leaves defined bytes for the digest
  // to judge.
  std::memset(r->pixels.data(), 0, e.size);
  c.onCache(h, DOVAVAVAD_CACHE_FETCH | DOVAVAVAD_CACHE_REMOVE, e.cacheId, r->pixels.data(), e.size);
  if (XXH3_64bits(r->pixels.data(), e.size) != e.digest) {
    h->cache.erase(it);  // the host copy is gone either way
    return nullptr;
  }
  r->image = true;
  r->width = e.width;
  r->height = e.height;
  r->format = e.format;
  r->levels = e.levels;
  e.result = r;
  // The fetch also removed the host's copy, so a later eviction has to go out under a new id.
  e.cacheId = c.nextCacheId++;
  h->cacheBytes += e.size;
  trimCache(h, uid);
  return r;
}

// Keeps one entry per output. The old one is settled by dropEntry before it is erased, so that the
// byte total and the host's copies stay in step.
void store(DovavavadHandle_* h, uint32_t uid, std::vector<uint8_t> key, const std::shared_ptr<Result>& r) {
  auto it = h->cache.find(uid);
  if (it != h->cache.end()) {
    dropEntry(h, it->second);
    h->cache.erase(it);
  }
  CacheEntry e;
  e.key = std::move(key);
  e.result = r;
  e.cacheId = ctxOf(h).nextCacheId++;
  e.lastUse = ++h->useClock;
  h->cacheBytes += r->pixels.size();
  h->cache.emplace(uid, std::move(e));
  trimCache(h, uid);
}

// Works out the size, tries the cache, and otherwise resolves the kernel, locks its images,
// computes float pixels and encodes the levels. out is set only on Done; Failed means that a block
// could not be allocated.
Outcome computeImage(DovavavadHandle_* h, const gr::Output& o, void* userData, std::shared_ptr<Result>& out) {
  Resolver res(h);
  int wl, hl;
  if (o.dynamic) {
    int32_t size[2];
    std::memcpy(size, res.input(o.sizeInput).value.data(), 8);
    // The input holds logarithms, and the output's own are added as offsets: 3 and 1 give 4, or 16
    // pixels, if the limits allow it. Adding in 64 bits keeps extreme inputs from overflowing
    // before the clamp.
    wl = int(std::clamp<int64_t>(int64_t(size[0]) + o.widthLog2, 0, gr::kMaxSizeLog2));
    hl = int(std::clamp<int64_t>(int64_t(size[1]) + o.heightLog2, 0, gr::kMaxSizeLog2));
  } else {
    wl = o.widthLog2;
    hl = o.heightLog2;
  }
  {
    std::lock_guard<std::mutex> l(h->mutex);
    wl = std::min<int>(wl, int(h->maxWidthLog2));
    hl = std::min<int>(hl, int(h->maxHeightLog2));
  }
  std::vector<uint8_t> key;
  bool cacheable = res.key(o, wl, hl, key);
  if (cacheable) {
    if (auto r = cached(h, o.uid, key)) {
      out = r;
      return Outcome::Done;
    }
  }
  Eval e = res.resolve(o);
  std::vector<std::pair<uint32_t, const DovavavadTextureInput_*>> images;
  collectImages(e, images);
  DovavavadContext_& c = ctxOf(h);
  // Image inputs are read only between the host's lock and unlock.
  std::vector<std::pair<uint32_t, const DovavavadTextureInput_*>> locked;
  auto unlockAll = [&]() {
    for (auto& [idx, rec] : locked)
      if (c.onUnlock != nullptr) c.onUnlock(h, userData, idx, rec);
    locked.clear();
  };
  // Unlocks on each way out, be it a stop, a failed allocation or an exception. unlockAll empties
  // the list, so running again after the explicit call does nothing.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{unlockAll};
  for (auto& [idx, rec] : images) {
    InputState& in = h->inputs[idx];
    if (in.image == nullptr) continue;  // nothing to read: the fallback
    // The host may change in.image here, and the record it leaves is the one read, remembered and
    // later unlocked.
    if (c.onLock != nullptr) c.onLock(h, userData, idx, &in.image, in.lastRead);
    in.lastRead = in.image;
    locked.emplace_back(idx, in.image);
  }
  patchImages(e, h);

  uint32_t w = 1u << wl, ht = 1u << hl;
  int levels = levelCount(o.mipmaps, w, ht);
  size_t bpp = gr::bytesPerPixel(o.format);
  size_t total = 0;
  // Bytes of all levels together: 4 x 2 at 4 bytes per pixel takes (8 + 2 + 1) * 4 = 44.
  for (int i = 0; i < levels; ++i) total += size_t(std::max(1u, w >> i)) * std::max(1u, ht >> i) * bpp;
  auto r = std::make_shared<Result>();
  if (!r->pixels.allocate(total, c.onMalloc, c.onFree)) return Outcome::Failed;
  // Float working pixels, also from the context's allocator. Each smaller
  // level is written over the one above it: sizes are powers of two, so a
  // pixel is written only after every pixel that reads its slot.
  Block work;
  if (!work.allocate(size_t(w) * ht * sizeof(F4), c.onMalloc, c.onFree)) return Outcome::Failed;
  F4* level = reinterpret_cast<F4*>(work.data());
  for (uint32_t y = 0; y < ht; ++y) {
    // Checked once per row, so a stop waits for at most one row of this loop.
    if (h->stop.load()) return Outcome::Stopped;
    for (uint32_t x = 0; x < w; ++x) level[size_t(y) * w + x] = evalPixel(e, x, y, w, ht);
  }
  // The host's pixels are not read past this point, so the images are released before the
  // encoding.
  unlockAll();
  uint8_t* dst = r->pixels.data();
  uint32_t lw = w, lh = ht;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) {
      uint32_t nw = std::max(1u, lw >> 1), nh = std::max(1u, lh >> 1);
      for (uint32_t y = 0; y < nh; ++y)
        for (uint32_t x = 0; x < nw; ++x) {
          // A side that is already 1 has no second pixel; the min repeats the first, so the
          // average stays right. From 2 x 1, the four reads take each pixel twice.
          uint32_t x0 = std::min(2 * x, lw - 1), x1 = std::min(2 * x + 1, lw - 1);
          uint32_t y0 = std::min(2 * y, lh - 1), y1 = std::min(2 * y + 1, lh - 1);
          F4 s;
          for (int k = 0; k < 4; ++k)
            s.v[k] = (level[size_t(y0) * lw + x0].v[k] + level[size_t(y0) * lw + x1].v[k] +
                      level[size_t(y1) * lw + x0].v[k] + level[size_t(y1) * lw + x1].v[k]) *
                     0.25f;
          level[size_t(y) * nw + x] = s;
        }
      lw = nw;
      lh = nh;
    }
    // Levels are averaged from float pixels and not from encoded ones, so rounding does not build
    // up from level to level.
    for (size_t k = 0; k < size_t(lw) * lh; ++k) {
      encodePixel(o.format, level[k], dst);
      dst += bpp;
    }
  }
  r->image = true;
  r->width = uint16_t(w);
  r->height = uint16_t(ht);
  r->format = o.format;
  r->levels = uint8_t(levels);
  countKernelRun(o.uid);
  if (cacheable) store(h, o.uid, std::move(key), r);
  out = r;
  return Outcome::Done;
}

// Adds two parameters component by component. Values are not cached, so each request computes them
// again, and bytes beyond the type's components stay 0.
std::shared_ptr<Result> computeValue(DovavavadHandle_* h, const gr::Output& o) {
  Resolver res(h);
  double a[4], b[4];
  res.value(o.params[0], o.type, a);
  res.value(o.params[1], o.type, b);
  auto r = std::make_shared<Result>();
  size_t n = gr::componentCount(o.type);
  for (size_t i = 0; i < n; ++i) {
    double s = a[i] + b[i];
    if (gr::isFloatType(o.type)) {
      float f = float(s);
      std::memcpy(r->value.data() + 4 * i, &f, 4);
    } else {
      // Integer sums are exact in double and then clamped: 2147483647 + 1 gives 2147483647. A NaN
      // from float inputs becomes 0, as converting it would be undefined.
      int32_t v = std::isnan(s) ? 0 : int32_t(std::clamp(s, double(INT32_MIN), double(INT32_MAX)));
      std::memcpy(r->value.data() + 4 * i, &v, 4);
    }
  }
  countKernelRun(o.uid);
  return r;
}

// Runs when the push's turn comes, so outputs queued before it still see the old value. The text
// is moved out, which leaves the push spent.
void applyInput(DovavavadHandle_* h, Push& p) {
  InputState& in = h->inputs[p.index];
  switch (in.desc->type) {
    case 5: in.image = p.image; break;
    case 6: in.text = std::move(p.text); break;
    default: in.value = p.value;
  }
}

// Waits at the test gate; false when the handle was stopped there.
bool passGate(DovavavadHandle_* h) {
  if (!gTesting.load(std::memory_order_relaxed)) return !h->stop.load();
  TestState& t = tests();
  std::unique_lock<std::mutex> l(t.gateMutex);
  // Tested again after each wake-up, as the condition variable is shared and may wake for no
  // reason. held is raised before the notify, so that dovavavadTestGateAwaitHeld sees this thread.
  while (t.permits == 0 && !h->stop.load()) {
    ++t.held;
    t.gateCv.notify_all();
    t.gateCv.wait(l);
    --t.held;
  }
  if (h->stop.load()) return false;
  // A permit is spent per push, not per output.
  if (t.permits > 0) --t.permits;
  return true;
}

// Works through the queue on the calling thread; a second Start on the same handle is refused. The
// mutex is held only for short bookkeeping, and callbacks and computing run without it, so the
// host may push, flush or stop meanwhile.
int start(DovavavadHandle_* h) {
  {
    std::lock_guard<std::mutex> l(h->mutex);
    if (h->computing) return DovavavadResult_InvalidArgument;
    h->computing = true;
    // Clears a request left from an earlier run, which would otherwise end this one at once.
    h->stop = false;
  }
  // Lowers the running flags on each way out, exceptions included; otherwise the handle would
  // refuse Start and release from then on.
  struct Done {
    DovavavadHandle_* h;
    ~Done() {
      std::lock_guard<std::mutex> l(h->mutex);
      h->computing = false;
      h->frontInProgress = false;
    }
  } done{h};
  bool trim;
  {
    std::lock_guard<std::mutex> l(h->mutex);
    trim = h->trimPending;
    h->trimPending = false;
  }
  if (trim) trimCache(h, 0);
  DovavavadContext_& c = ctxOf(h);
  for (;;) {
    Push* p;
    {
      std::lock_guard<std::mutex> l(h->mutex);
      if (h->stop.load()) return DovavavadResult_Stopped;
      if (h->queue.empty()) {
        h->renderNeeded = false;
        return DovavavadResult_Success;
      }
      // The pointer stays valid outside the lock: push_back on a deque does not move existing
      // elements, and Flush spares the front while frontInProgress is set.
      p = &h->queue.front();
      h->frontInProgress = true;
    }
    // A push stopped here stays at the front, not yet begun, for the next Start.
    if (!passGate(h)) return DovavavadResult_Stopped;
    switch (p->kind) {
      case Push::Label:
        h->label = p->label;
        break;
      case Push::Input:
        applyInput(h, *p);
        if (c.onJob != nullptr) c.onJob(h, p->userData);
        break;
      case Push::Outputs:
        while (p->delivered < p->outputs.size()) {
          if (h->stop.load()) return DovavavadResult_Stopped;
          uint32_t idx = p->outputs[p->delivered];
          const gr::Output& o = *h->outputs[idx];
          std::shared_ptr<Result> r;
          if (o.type == 5) {
            Outcome oc = computeImage(h, o, p->userData, r);
            // delivered is not raised, so the next Start computes this output from the beginning.
            if (oc == Outcome::Stopped) return DovavavadResult_Stopped;
            // The output counts as handled but gets no onOutput call. The batch goes on, and
            // GetOutputs reports the output as not available.
            if (oc == Outcome::Failed) r = nullptr;  // delivered without a result
          } else {
            r = computeValue(h, o);
          }
          h->lastResult[idx] = r;
          // Raised before the callback, so an exception thrown there does not make the next Start
          // compute the output again.
          ++p->delivered;
          if (r && c.onOutput != nullptr) c.onOutput(h, idx, p->userData);
        }
        if (c.onJob != nullptr) c.onJob(h, p->userData);
        break;
    }
    std::lock_guard<std::mutex> l(h->mutex);
    // Removed only once the push is finished, so an interrupted one keeps its place.
    h->queue.pop_front();
    h->frontInProgress = false;
  }
}

// Also tells the host to drop the copies it keeps. The handle must not be computing, since the
// cache is used without a lock.
void clearCache(DovavavadHandle_* h) {
  for (auto& [uid, e] : h->cache) dropEntry(h, e);
  h->cache.clear();
  h->cacheBytes = 0;
}

// May be called during a run; Start picks the push up unless it has already found the queue empty.
int queuePush(DovavavadHandle_* h, Push p) {
  std::lock_guard<std::mutex> l(h->mutex);
  h->queue.push_back(std::move(p));
  return DovavavadResult_Success;
}

template <typename F>
int guarded(F&& f) {
  // Keeps exceptions from leaving the C entry points. Whatever is not a memory failure counts as a
  // failed callback, a failed uid lookup included.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return DovavavadResult_OutOfMemory;
  } catch (...) {
    return DovavavadResult_CallbackFailed;
  }
}

}  // namespace

extern "C" {

// Works without a context, so a host can ask before creating one. A different major version is
// refused.
int dovavavadGetCurrentVersionImpl(DovavavadEngineVersion_* version, uint32_t apiVersion) {
  Call call(DovavavadEntry_GetCurrentVersionImpl, {addr(version), apiVersion});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (version == nullptr) return call.done(DovavavadResult_InvalidArgument);
  if ((apiVersion >> 16) != DOVAVAVAD_ENGINE_API_VERSION_MAJOR) return call.done(DovavavadResult_UnsupportedApiVersion);
  std::memset(version, 0, sizeof *version);
  version->engineId = DVV_ENGINE_ID;
  version->recordSize = sizeof *version;
  std::strncpy(version->name, "dovavavad cpu blend", sizeof version->name - 1);
  version->versionMajor = 1;
  version->versionMinor = 0;
  version->versionPatch = 0;
  version->platformId = DVV_PLATFORM_ID;
  version->apiVersion = DVV_API_VERSION;
  return call.done(DovavavadResult_Success);
}

// The caller's pointer is nulled before the forced failure is consulted, so a test sees null there
// as well.
int dovavavadContextInitImpl(DovavavadContext_** context, const DovavavadDevice_* device, uint32_t apiVersion,
                             uint32_t platformId) {
  Call call(DovavavadEntry_ContextInitImpl, {addr(context), addr(device), apiVersion, platformId});
  if (context == nullptr) return call.done(DovavavadResult_InvalidArgument);
  *context = nullptr;
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if ((apiVersion >> 16) != DOVAVAVAD_ENGINE_API_VERSION_MAJOR || apiVersion > DVV_API_VERSION)
    return call.done(DovavavadResult_UnsupportedApiVersion);
  if (platformId != DVV_PLATFORM_ID || (device != nullptr && device->deviceKind != 0))
    return call.done(DovavavadResult_WrongPlatform);
  // The nothrow form reports exhaustion as null, which becomes a result code without guarded().
  auto* c = new (std::nothrow) DovavavadContext_;
  if (c == nullptr) return call.done(DovavavadResult_OutOfMemory);
  *context = c;
  return call.done(DovavavadResult_Success);
}

// Refused while handles exist, since each holds a plain pointer to the context. Textures not yet
// released are freed with it.
int dovavavadContextRelease(DovavavadContext_* context) {
  Call call(DovavavadEntry_ContextRelease, {addr(context)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr) return call.done(DovavavadResult_InvalidArgument);
  {
    std::lock_guard<std::mutex> l(context->mutex);
    if (!context->handles.empty()) return call.done(DovavavadResult_InvalidArgument);
    gLiveTextures -= int64_t(context->textures.size());
  }
  delete context;
  return call.done(DovavavadResult_Success);
}

// The fields are written without a lock, and blocks already allocated keep the free function they
// were made with.
int dovavavadContextSetCallback(DovavavadContext_* context, uint32_t callbackId, DovavavadCallback function) {
  Call call(DovavavadEntry_ContextSetCallback, {addr(context), callbackId, addr(reinterpret_cast<void*>(function))});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr) return call.done(DovavavadResult_InvalidArgument);
  switch (callbackId) {
    case DovavavadCallbackId_OutputCompleted:
      context->onOutput = reinterpret_cast<DovavavadCallbackOutputCompleted>(function);
      break;
    case DovavavadCallbackId_JobCompleted:
      context->onJob = reinterpret_cast<DovavavadCallbackJobCompleted>(function);
      break;
    case DovavavadCallbackId_Malloc: context->onMalloc = reinterpret_cast<DovavavadCallbackMalloc>(function); break;
    case DovavavadCallbackId_Free: context->onFree = reinterpret_cast<DovavavadCallbackFree>(function); break;
    case DovavavadCallbackId_InputImageLock:
      context->onLock = reinterpret_cast<DovavavadCallbackInputImageLock>(function);
      break;
    case DovavavadCallbackId_InputImageUnlock:
      context->onUnlock = reinterpret_cast<DovavavadCallbackInputImageUnlock>(function);
      break;
    case DovavavadCallbackId_CacheEvict:
      context->onCache = reinterpret_cast<DovavavadCallbackCacheEvict>(function);
      break;
    default:
      return call.done(DovavavadResult_UnknownCallback);
  }
  return call.done(DovavavadResult_Success);
}

// Skips handles that are computing, as their cache belongs to the thread inside Start.
int dovavavadContextMemoryFree(DovavavadContext_* context) {
  Call call(DovavavadEntry_ContextMemoryFree, {addr(context)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr) return call.done(DovavavadResult_InvalidArgument);
  std::vector<DovavavadHandle_*> handles;
  {
    std::lock_guard<std::mutex> l(context->mutex);
    handles.assign(context->handles.begin(), context->handles.end());
  }
  return call.done(guarded([&] {
    for (DovavavadHandle_* h : handles) {
      {
        std::lock_guard<std::mutex> l(h->mutex);
        if (h->computing) continue;
      }
      clearCache(h);
    }
    return DovavavadResult_Success;
  }));
}

int dovavavadContextTextureRelease(DovavavadContext_* context, const DovavavadTexture_* texture) {
  Call call(DovavavadEntry_ContextTextureRelease, {addr(context), addr(texture)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr || texture == nullptr) return call.done(DovavavadResult_InvalidArgument);
  // Its destructor may call the host's free function, which thus runs after the context lock is
  // released.
  LiveTexture gone;
  {
    std::lock_guard<std::mutex> l(context->mutex);
    auto it = context->textures.find(texture->buffer);
    if (it == context->textures.end() || it->second.id != texture->textureId)
      return call.done(DovavavadResult_UnknownTexture);
    gone = std::move(it->second);
    context->textures.erase(it);
  }
  gLiveTextures--;
  return call.done(DovavavadResult_Success);
}

int dovavavadContextRestoreStates(DovavavadContext_* context) {
  Call call(DovavavadEntry_ContextRestoreStates, {addr(context)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  return call.done(context == nullptr ? DovavavadResult_InvalidArgument : DovavavadResult_Success);
}

// Decodes the program into the new handle and starts each input at its default. Nothing is
// registered until decoding and the engine check have passed.
int dovavavadHandleInit(DovavavadHandle_** handle, DovavavadContext_* context, const void* program, size_t size,
                        const DovavavadHardResources_* resources) {
  Call call(DovavavadEntry_HandleInit, {addr(handle), addr(context), addr(program), size, addr(resources)});
  if (handle == nullptr) return call.done(DovavavadResult_InvalidArgument);
  *handle = nullptr;
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr || (program == nullptr && size != 0)) return call.done(DovavavadResult_InvalidArgument);
  return call.done(guarded([&] {
    auto h = std::make_unique<DovavavadHandle_>();
    std::string error;
    if (!gr::decode(static_cast<const uint8_t*>(program), size, gr::Form::Program, h->program, error))
      return int(DovavavadResult_InvalidProgram);
    if (h->program.engineId != uint32_t(DVV_ENGINE_ID)) return int(DovavavadResult_WrongEngine);
    h->ctx = context;
    if (resources != nullptr) h->hard = *resources;
    for (size_t i = 0; i < h->program.inputs.size(); ++i) {
      const gr::Input& in = h->program.inputs[i];
      InputState s;
      s.desc = &in;
      s.value = in.defaultValue;
      s.text = in.defaultString;
      h->inputs.push_back(std::move(s));
      h->inputByUid[in.uid] = i;
    }
    for (const gr::Output& o : h->program.outputs) {
      h->outputByUid[o.uid] = &o;
      if (o.selected) h->outputs.push_back(&o);
    }
    h->lastResult.resize(h->outputs.size());
    {
      std::lock_guard<std::mutex> l(context->mutex);
      context->handles.insert(h.get());
    }
    *handle = h.release();
    return int(DovavavadResult_Success);
  }));
}

// The cache goes first, while ctx and its onCache callback can still be reached through the
// handle, so the host hears about the copies it should drop.
int dovavavadHandleRelease(DovavavadHandle_* handle) {
  Call call(DovavavadEntry_HandleRelease, {addr(handle)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr) return call.done(DovavavadResult_InvalidArgument);
  {
    std::lock_guard<std::mutex> l(handle->mutex);
    if (handle->computing) return call.done(DovavavadResult_InvalidArgument);
  }
  guarded([&] {
    clearCache(handle);
    return 0;
  });
  {
    std::lock_guard<std::mutex> l(handle->ctx->mutex);
    handle->ctx->handles.erase(handle);
  }
  delete handle;
  return call.done(DovavavadResult_Success);
}

// A count of 0 is accepted: the empty batch computes nothing, but Start still calls onJob for it.
int dovavavadHandlePushOutputs(DovavavadHandle_* handle, uint32_t options, const uint32_t* outputIndices,
                               uint32_t count, void* userData) {
  Call call(DovavavadEntry_HandlePushOutputs, {addr(handle), options, addr(outputIndices), count, addr(userData)});
  call.data(outputIndices, 4 * size_t(std::min<uint32_t>(count, 4)));
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || (outputIndices == nullptr && count != 0) ||
      (options != 0 && options != DOVAVAVAD_PUSH_HINT))
    return call.done(DovavavadResult_InvalidArgument);
  for (uint32_t i = 0; i < count; ++i)
    if (outputIndices[i] >= handle->outputs.size()) return call.done(DovavavadResult_IndexOutOfRange);
  if (options == DOVAVAVAD_PUSH_HINT) return call.done(DovavavadResult_Success);
  return call.done(guarded([&] {
    Push p;
    p.kind = Push::Outputs;
    p.outputs.assign(outputIndices, outputIndices + count);
    p.userData = userData;
    return queuePush(handle, std::move(p));
  }));
}

int dovavavadHandleFlush(DovavavadHandle_* handle) {
  Call call(DovavavadEntry_HandleFlush, {addr(handle)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr) return call.done(DovavavadResult_InvalidArgument);
  std::lock_guard<std::mutex> l(handle->mutex);
  // Start holds a pointer to the front push while it works, so that entry must stay in the deque.
  size_t keep = handle->frontInProgress ? 1 : 0;
  handle->queue.erase(handle->queue.begin() + std::ptrdiff_t(std::min(keep, handle->queue.size())),
                      handle->queue.end());
  return call.done(DovavavadResult_Success);
}

// Takes a clock reading on both sides of start(); the log line carries seconds with six decimals.
int dovavavadHandleStart(DovavavadHandle_* handle, uint32_t flags) {
  Call call(DovavavadEntry_HandleStart, {addr(handle), flags});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || flags != 0) return call.done(DovavavadResult_InvalidArgument);
  const auto begin = std::chrono::steady_clock::now();
  const int result = guarded([&] { return start(handle); });
  testLog("start %.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  return call.done(result);
}

// Computing and queued can both be set, because the push in progress stays in the queue until it
// is finished.
int dovavavadHandleGetState(DovavavadHandle_* handle, void* reserved, uint32_t* state) {
  Call call(DovavavadEntry_HandleGetState, {addr(handle), addr(reserved), addr(state)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || reserved != nullptr || state == nullptr) return call.done(DovavavadResult_InvalidArgument);
  std::lock_guard<std::mutex> l(handle->mutex);
  *state = (handle->computing ? DOVAVAVAD_STATE_COMPUTING : 0u) | (handle->queue.empty() ? 0u : DOVAVAVAD_STATE_QUEUED) |
           (handle->renderNeeded ? DOVAVAVAD_STATE_RENDER_NEEDED : 0u);
  return call.done(DovavavadResult_Success);
}

int dovavavadHandleSwitchHard(DovavavadHandle_* handle, uint32_t mode, const DovavavadHardResources_* resources,
                              void* reserved, uint32_t reservedSize) {
  Call call(DovavavadEntry_HandleSwitchHard, {addr(handle), mode, addr(resources), addr(reserved), reservedSize});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || mode != DOVAVAVAD_SWITCH_REPLACE || resources == nullptr || reserved != nullptr ||
      reservedSize != 0)
    return call.done(DovavavadResult_InvalidArgument);
  std::lock_guard<std::mutex> l(handle->mutex);
  // The new limits are stored at once, but the trim waits for Start, whose thread owns the cache.
  if (std::memcmp(&handle->hard, resources, sizeof *resources) != 0) {
    handle->hard = *resources;
    handle->renderNeeded = true;
    handle->trimPending = true;  // the thread that runs Start trims
  }
  return call.done(DovavavadResult_Success);
}

// Start notices the request at the gate, before the next push or output, or at the next row of
// pixels. The push stays queued for a later run.
int dovavavadHandleStop(DovavavadHandle_* handle, uint32_t mode) {
  Call call(DovavavadEntry_HandleStop, {addr(handle), mode});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || mode != DOVAVAVAD_STOP_NOW) return call.done(DovavavadResult_InvalidArgument);
  {
    std::lock_guard<std::mutex> l(handle->mutex);
    if (!handle->computing) return call.done(DovavavadResult_Success);
    handle->stop = true;
  }
  TestState& t = tests();
  {
    // Taking the gate mutex once closes a gap: a thread that has just tested stop but does not
    // wait yet would miss the notify. After this lock it is either waiting or will see the flag.
    std::lock_guard<std::mutex> l(t.gateMutex);
  }
  t.gateCv.notify_all();
  return call.done(DovavavadResult_Success);
}

// The textures are copies registered in the context, so they outlive both the cached result and
// the handle, until they are released.
int dovavavadHandleGetOutputs(DovavavadHandle_* handle, uint32_t flags, uint32_t outputIndex, uint32_t count,
                              void* out) {
  Call call(DovavavadEntry_HandleGetOutputs, {addr(handle), flags, outputIndex, count, addr(out)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || out == nullptr || count == 0 ||
      (flags != DOVAVAVAD_GET_TEXTURE && flags != DOVAVAVAD_GET_VALUE))
    return call.done(DovavavadResult_InvalidArgument);
  // The first test keeps the subtraction in the second from going below 0.
  if (outputIndex >= handle->outputs.size() || count > handle->outputs.size() - outputIndex)
    return call.done(DovavavadResult_IndexOutOfRange);
  bool wantTexture = flags == DOVAVAVAD_GET_TEXTURE;
  for (uint32_t i = 0; i < count; ++i) {
    const auto& r = handle->lastResult[outputIndex + i];
    if (!r) return call.done(DovavavadResult_NotAvailable);
    if (r->image != wantTexture) return call.done(DovavavadResult_TypeMismatch);
  }
  if (!wantTexture) {
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(static_cast<uint8_t*>(out) + 16 * size_t(i), handle->lastResult[outputIndex + i]->value.data(), 16);
    return call.done(DovavavadResult_Success);
  }
  return call.done(guarded([&] {
    DovavavadContext_& c = *handle->ctx;
    // If an allocation fails, the blocks made so far are freed by this vector.
    std::vector<LiveTexture> made(count);
    for (uint32_t i = 0; i < count; ++i) {
      const Result& r = *handle->lastResult[outputIndex + i];
      if (!made[i].block.allocate(r.pixels.size(), c.onMalloc, c.onFree)) return int(DovavavadResult_OutOfMemory);
      std::memcpy(made[i].block.data(), r.pixels.data(), r.pixels.size());
    }
    auto* records = static_cast<DovavavadTexture_*>(out);
    std::lock_guard<std::mutex> l(c.mutex);
    for (uint32_t i = 0; i < count; ++i) {
      const Result& r = *handle->lastResult[outputIndex + i];
      DovavavadTexture_ t{};
      t.buffer = made[i].block.data();
      t.level0Width = r.width;
      t.level0Height = r.height;
      t.pixelFormat = uint8_t(r.format);
      t.channelsOrder = DOVAVAVAD_CHANNEL_ORDER_RGBA;
      t.mipmapsCount = r.levels;
      t.byteSize = r.pixels.size();
      t.textureId = c.nextTextureId++;
      made[i].id = t.textureId;
      // The address was read into t.buffer beforehand, because the move empties made[i]; the bytes
      // themselves stay where they are.
      c.textures.emplace(t.buffer, std::move(made[i]));
      records[i] = t;
      gLiveTextures++;
    }
    return int(DovavavadResult_Success);
  }));
}

// Numeric values and text are copied into the push, so the caller may reuse that memory after the
// call. Start applies them in queue order.
int dovavavadHandlePushSetInput(DovavavadHandle_* handle, uint32_t options, uint32_t inputIndex, uint8_t type,
                                const void* value, void* userData) {
  Call call(DovavavadEntry_HandlePushSetInput, {addr(handle), options, inputIndex, type, addr(value), addr(userData)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || (options != 0 && options != DOVAVAVAD_PUSH_HINT))
    return call.done(DovavavadResult_InvalidArgument);
  if (inputIndex >= handle->inputs.size()) return call.done(DovavavadResult_IndexOutOfRange);
  const gr::Input& in = *handle->inputs[inputIndex].desc;
  if (type != in.type) return call.done(DovavavadResult_TypeMismatch);
  if (gr::isNumericalType(type)) call.data(value, 4 * gr::componentCount(type));
  if (options == DOVAVAVAD_PUSH_HINT)
    return call.done(value == nullptr ? DovavavadResult_Success : DovavavadResult_InvalidArgument);
  return call.done(guarded([&] {
    Push p;
    p.kind = Push::Input;
    p.index = inputIndex;
    p.userData = userData;
    if (type == 5) {
      p.image = static_cast<const DovavavadTextureInput_*>(value);
    } else if (type == 6) {
      const auto* cps = static_cast<const uint32_t*>(value);
      if (cps != nullptr) {
        size_t n = 0;
        while (cps[n] != 0) {
          if (++n > DOVAVAVAD_MAX_STRING) return int(DovavavadResult_InvalidArgument);
        }
        p.text.assign(cps, cps + n);
      }
    } else {
      if (value == nullptr) return int(DovavavadResult_InvalidArgument);
      std::memcpy(p.value.data(), value, 4 * gr::componentCount(type));
    }
    return queuePush(handle, std::move(p));
  }));
}

int dovavavadHandleGetDesc(DovavavadHandle_* handle, DovavavadHandleDesc_* desc) {
  Call call(DovavavadEntry_HandleGetDesc, {addr(handle), addr(desc)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || desc == nullptr) return call.done(DovavavadResult_InvalidArgument);
  *desc = {};
  desc->outputCount = uint32_t(handle->outputs.size());
  desc->inputCount = uint32_t(handle->inputs.size());
  desc->engineId = handle->program.engineId;
  return call.done(DovavavadResult_Success);
}

// With dynamicSize set, the two size fields are offsets added to the size input and not the final
// size.
int dovavavadHandleGetOutputDesc(DovavavadHandle_* handle, uint32_t outputIndex, DovavavadOutputDesc_* desc) {
  Call call(DovavavadEntry_HandleGetOutputDesc, {addr(handle), outputIndex, addr(desc)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || desc == nullptr) return call.done(DovavavadResult_InvalidArgument);
  if (outputIndex >= handle->outputs.size()) return call.done(DovavavadResult_IndexOutOfRange);
  const gr::Output& o = *handle->outputs[outputIndex];
  *desc = {};
  desc->uid = o.uid;
  desc->type = o.type;
  desc->format = o.format;
  desc->mipmaps = o.mipmaps;
  desc->widthLog2 = o.widthLog2;
  desc->heightLog2 = o.heightLog2;
  desc->dynamicSize = o.dynamic ? 1 : 0;
  return call.done(DovavavadResult_Success);
}

int dovavavadHandleGetInputDesc(DovavavadHandle_* handle, uint32_t inputIndex, DovavavadInputDesc_* desc) {
  Call call(DovavavadEntry_HandleGetInputDesc, {addr(handle), inputIndex, addr(desc)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || desc == nullptr) return call.done(DovavavadResult_InvalidArgument);
  if (inputIndex >= handle->inputs.size()) return call.done(DovavavadResult_IndexOutOfRange);
  const gr::Input& in = *handle->inputs[inputIndex].desc;
  *desc = {};
  desc->uid = in.uid;
  desc->type = in.type;
  desc->isOutputSize = in.outputSize ? 1 : 0;
  std::memcpy(desc->defaultValue, in.defaultValue.data(), 16);
  return call.done(DovavavadResult_Success);
}

// The label becomes readable when Start reaches it, so a host that sees it knows the pushes queued
// before it have been handled.
int dovavavadHandleSyncSetLabel(DovavavadHandle_* handle, uint64_t label) {
  Call call(DovavavadEntry_HandleSyncSetLabel, {addr(handle), label});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr) return call.done(DovavavadResult_InvalidArgument);
  return call.done(guarded([&] {
    Push p;
    p.kind = Push::Label;
    p.label = label;
    return queuePush(handle, std::move(p));
  }));
}

int dovavavadHandleSyncGetLabel(DovavavadHandle_* handle, uint64_t* label) {
  Call call(DovavavadEntry_HandleSyncGetLabel, {addr(handle), addr(label)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || label == nullptr) return call.done(DovavavadResult_InvalidArgument);
  *label = handle->label.load();
  return call.done(DovavavadResult_Success);
}

DovavavadContext_* dovavavadHandleGetParentContext(DovavavadHandle_* handle) {
  Call call(DovavavadEntry_HandleGetParentContext, {addr(handle)});
  call.done(handle == nullptr ? DovavavadResult_InvalidArgument : DovavavadResult_Success);
  return handle == nullptr ? nullptr : handle->ctx;
}

// Runs on two idle handles of one context. Cache ids come from the context's counter, so an id
// that moves over does not meet the same id in next unless the counter has wrapped.
int dovavavadHandleTransferCache(DovavavadHandle_* next, DovavavadHandle_* previous,
                                 const DovavavadLinkerCacheMapping_* mapping) {
  Call call(DovavavadEntry_HandleTransferCache, {addr(next), addr(previous), addr(mapping)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (next == nullptr || mapping == nullptr) return call.done(DovavavadResult_Success);
  if (previous == nullptr || previous == next || previous->ctx != next->ctx ||
      (mapping->count != 0 && mapping->pairs == nullptr))
    return call.done(DovavavadResult_InvalidArgument);
  {
    std::scoped_lock l(next->mutex, previous->mutex);
    if (next->computing || previous->computing) return call.done(DovavavadResult_InvalidArgument);
  }
  return call.done(guarded([&] {
    for (uint32_t i = 0; i < mapping->count; ++i) {
      const DovavavadLinkerUidPair_& pair = mapping->pairs[i];
      if (pair.kind == DovavavadLinkerUIDCollision_Output) {
        auto it = previous->cache.find(pair.previousUid);
        if (it == previous->cache.end() || next->outputByUid.count(pair.uid) == 0) continue;
        auto old = next->cache.find(pair.uid);
        if (old != next->cache.end()) {
          dropEntry(next, old->second);
          next->cache.erase(old);
        }
        if (it->second.result) {
          // An entry whose pixels are with the host has no result and adds no bytes on either
          // side.
          size_t n = it->second.result->pixels.size();
          previous->cacheBytes -= n;
          next->cacheBytes += n;
        }
        next->cache.emplace(pair.uid, std::move(it->second));
        previous->cache.erase(it);
      } else if (pair.kind == DovavavadLinkerUIDCollision_Input) {
        auto from = previous->inputByUid.find(pair.previousUid);
        auto to = next->inputByUid.find(pair.uid);
        if (from == previous->inputByUid.end() || to == next->inputByUid.end()) continue;
        InputState& src = previous->inputs[from->second];
        InputState& dst = next->inputs[to->second];
        if (src.desc->type != dst.desc->type) continue;
        dst.value = src.value;
        dst.text = src.text;
        dst.image = src.image;
      }
    }
    clearCache(previous);
    // The entries moved in may exceed the budget of next. Uid 0 spares none, as it marks a
    // constant and not an output.
    trimCache(next, 0);
    return int(DovavavadResult_Success);
  }));
}

int dovavavadHandleSetUserData(DovavavadHandle_* handle, void* userData) {
  Call call(DovavavadEntry_HandleSetUserData, {addr(handle), addr(userData)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr) return call.done(DovavavadResult_InvalidArgument);
  handle->userData = userData;
  return call.done(DovavavadResult_Success);
}

int dovavavadHandleGetUserData(DovavavadHandle_* handle, void** userData) {
  Call call(DovavavadEntry_HandleGetUserData, {addr(handle), addr(userData)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || userData == nullptr) return call.done(DovavavadResult_InvalidArgument);
  *userData = handle->userData;
  return call.done(DovavavadResult_Success);
}

#ifndef DVV_OMIT_SET_MAX_NODE_SIZE
// Read when an output is computed, so a change affects outputs computed later. Cached images need
// no clearing, because the capped size is part of their key.
int dovavavadHandleSetMaxNodeSize(DovavavadHandle_* handle, uint32_t widthLog2, uint32_t heightLog2) {
  Call call(DovavavadEntry_HandleSetMaxNodeSize, {addr(handle), widthLog2, heightLog2});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || widthLog2 > 16 || heightLog2 > 16) return call.done(DovavavadResult_InvalidArgument);
  std::lock_guard<std::mutex> l(handle->mutex);
  handle->maxWidthLog2 = widthLog2;
  handle->maxHeightLog2 = heightLog2;
  return call.done(DovavavadResult_Success);
}
#endif

// Turns the hooks on for the rest of the process, empties the log, cancels forced failures and
// opens the gate, which frees held threads. The live texture count is kept, as those textures
// still exist.
void dovavavadTestReset(void) {
  gTesting = true;
  TestState& t = tests();
  {
    std::lock_guard<std::mutex> l(t.mutex);
    t.calls.clear();
    t.failSlot = 0xFFFFFFFFu;
    t.failCount = 0;
  }
  {
    std::lock_guard<std::mutex> l(t.gateMutex);
    t.permits = -1;
  }
  t.gateCv.notify_all();
  gKernelRuns = 0;
}

size_t dovavavadTestCallCount(void) {
  std::lock_guard<std::mutex> l(tests().mutex);
  return tests().calls.size();
}

// Copies the entry out under the lock, since the log may grow and move its elements afterwards.
int dovavavadTestCallAt(size_t index, DovavavadTestCall_* call) {
  std::lock_guard<std::mutex> l(tests().mutex);
  if (call == nullptr || index >= tests().calls.size()) return DovavavadResult_IndexOutOfRange;
  *call = tests().calls[index];
  return DovavavadResult_Success;
}

int64_t dovavavadTestLiveTextures(void) { return gLiveTextures.load(); }
uint64_t dovavavadTestKernelRuns(void) { return gKernelRuns.load(); }

// With 0 the next push waits, with 3 three pushes pass and the fourth waits, and a negative number
// opens the gate. Waiting threads are woken to test the new value.
void dovavavadTestGateSet(int64_t permits) {
  gTesting = true;
  TestState& t = tests();
  {
    std::lock_guard<std::mutex> l(t.gateMutex);
    t.permits = permits < 0 ? -1 : permits;
  }
  t.gateCv.notify_all();
}

// Returns 1 as soon as a thread is held at the gate, and 0 when the time runs out first.
int dovavavadTestGateAwaitHeld(uint32_t timeoutMs) {
  TestState& t = tests();
  std::unique_lock<std::mutex> l(t.gateMutex);
  return t.gateCv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return t.held > 0; }) ? 1 : 0;
}

// Replaces an earlier request instead of adding to it. With count 2, the next two calls of that
// entry point that ask for a forced failure get one, and the third runs normally.
void dovavavadTestFailNext(uint32_t entryPoint, uint32_t count) {
  gTesting = true;
  std::lock_guard<std::mutex> l(tests().mutex);
  tests().failSlot = entryPoint;
  tests().failCount = count;
}

}  // extern "C"
