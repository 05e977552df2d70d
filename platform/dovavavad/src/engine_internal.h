// The engine library's parts and what they share: the context and handle
// records behind the C entry points, the test hooks every entry point goes
// through, the memory blocks and result cache, pixel math, the resolver of
// kernel parameters and the compute loop. Nothing here is exported.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "dovavavad/dovavavad_engine.h"
#include "dovavavad/dovavavad_engine_testing.h"
#include "dovavavad/graph.h"

struct DovavavadContext_;
struct DovavavadHandle_;

namespace dovavavad::engine {

namespace gr = dovavavad::graph;

// ---- test hooks (engine_testing.cc) ------------------------------------

// Set by the first test hook: until then entry points skip the log, the
// forced failures and the gate, so a host pays nothing for them.
extern std::atomic<bool> gTesting;
extern std::atomic<int64_t> gLiveTextures;

// Counts a kernel run of an output, for dovavavadTestKernelRuns and the
// DOVAVAVAD_TEST_LOG file.
void countKernelRun(uint32_t outputUid);
// Appends "start <seconds>" to the DOVAVAVAD_TEST_LOG file, if any.
void logStart(double seconds);
// Waits at the test gate; false when the handle was stopped there.
bool passGate(DovavavadHandle_* h);
// Wakes a Start held at the gate (after its handle was told to stop).
void wakeGate();

// Logs one entry-point call when it returns; may force a failure first.
class Call {
 public:
  Call(DovavavadEntryPoint slot, std::initializer_list<uint64_t> args) : slot_(slot) {
    size_t i = 0;
    for (uint64_t a : args) args_[i++] = a;
  }
  bool injectedFailure() { return gTesting.load(std::memory_order_relaxed) && forcedFailure(); }
  // The values behind a pointer argument, for the log.
  void data(const void* p, size_t n) {
    if (p != nullptr && gTesting.load(std::memory_order_relaxed)) std::memcpy(data_, p, std::min(n, sizeof data_));
  }
  int done(int result) {
    if (!gTesting.load(std::memory_order_relaxed)) return result;
    return logged(result);
  }

 private:
  bool forcedFailure();
  int logged(int result);
  DovavavadEntryPoint slot_;
  uint64_t args_[6] = {};
  uint8_t data_[16] = {};
};

inline uint64_t addr(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// ---- memory (engine_memory.cc) -----------------------------------------

// A block from the context's allocator, released by the allocator that made
// it.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block(Block&& o) noexcept { *this = std::move(o); }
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
  bool allocate(size_t n, DovavavadCallbackMalloc m, DovavavadCallbackFree f);
  uint8_t* data() const { return static_cast<uint8_t*>(p_); }
  size_t size() const { return n_; }

 private:
  void release();
  void* p_ = nullptr;
  size_t n_ = 0;
  DovavavadCallbackFree free_ = nullptr;
};

struct Result {
  bool image = false;
  uint16_t width = 0, height = 0;
  uint32_t format = 0;
  uint8_t levels = 0;
  Block pixels;
  std::array<uint8_t, 16> value{};
};

struct CacheEntry {
  std::vector<uint8_t> key;
  std::shared_ptr<Result> result;  // null while the host keeps the bytes
  uint32_t cacheId = 0;
  // What the host was given, to check what it hands back.
  uint64_t digest = 0;
  size_t size = 0;
  uint16_t width = 0, height = 0;
  uint32_t format = 0;
  uint8_t levels = 0;
  uint64_t lastUse = 0;
};

struct Push {
  enum Kind { Input, Outputs, Label } kind = Input;
  uint32_t index = 0;
  std::array<uint8_t, 16> value{};
  std::vector<uint32_t> text;
  const DovavavadTextureInput_* image = nullptr;
  std::vector<uint32_t> outputs;
  size_t delivered = 0;
  uint64_t label = 0;
  void* userData = nullptr;
};

struct InputState {
  const gr::Input* desc = nullptr;
  std::array<uint8_t, 16> value{};
  std::vector<uint32_t> text;
  const DovavavadTextureInput_* image = nullptr;
  const DovavavadTextureInput_* lastRead = nullptr;
};

struct LiveTexture {
  Block block;
  uint64_t id = 0;
};

// The result cache of a handle, touched only by the thread that runs Start
// (or while the handle is idle).
void dropEntry(DovavavadHandle_* h, CacheEntry& e);
// Keeps the cache within the budget: least recently used entries go to the
// host (when it takes them) or are forgotten.
void trimCache(DovavavadHandle_* h, uint32_t keepUid);
// The cached result of an output for this key, fetched back from the host
// when it holds it; null on a miss.
std::shared_ptr<Result> cached(DovavavadHandle_* h, uint32_t uid, const std::vector<uint8_t>& key);
void store(DovavavadHandle_* h, uint32_t uid, std::vector<uint8_t> key, const std::shared_ptr<Result>& r);
void clearCache(DovavavadHandle_* h);

}  // namespace dovavavad::engine

struct DovavavadContext_ {
  std::mutex mutex;  // guards textures and handles
  DovavavadCallbackOutputCompleted onOutput = nullptr;
  DovavavadCallbackJobCompleted onJob = nullptr;
  DovavavadCallbackMalloc onMalloc = nullptr;
  DovavavadCallbackFree onFree = nullptr;
  DovavavadCallbackInputImageLock onLock = nullptr;
  DovavavadCallbackInputImageUnlock onUnlock = nullptr;
  DovavavadCallbackCacheEvict onCache = nullptr;
  std::map<const void*, dovavavad::engine::LiveTexture> textures;  // by buffer address
  std::set<DovavavadHandle_*> handles;
  uint64_t nextTextureId = 1;
  std::atomic<uint32_t> nextCacheId{1};
};

struct DovavavadHandle_ {
  DovavavadContext_* ctx = nullptr;
  dovavavad::graph::Graph program;
  std::vector<dovavavad::engine::InputState> inputs;
  std::map<uint32_t, size_t> inputByUid;
  std::map<uint32_t, const dovavavad::graph::Output*> outputByUid;
  std::vector<const dovavavad::graph::Output*> outputs;  // selected, by engine index
  std::vector<std::shared_ptr<dovavavad::engine::Result>> lastResult;
  void* userData = nullptr;
  std::atomic<uint64_t> label{0};

  std::mutex mutex;  // guards everything below
  std::deque<dovavavad::engine::Push> queue;
  bool computing = false;
  bool frontInProgress = false;
  std::atomic<bool> stop{false};
  bool renderNeeded = false;
  bool trimPending = false;
  DovavavadHardResources_ hard{};
  uint32_t maxWidthLog2 = 16, maxHeightLog2 = 16;

  // Touched only by the thread that runs Start (or by an idle handle).
  std::map<uint32_t, dovavavad::engine::CacheEntry> cache;
  size_t cacheBytes = 0;
  uint64_t useClock = 0;
};

namespace dovavavad::engine {

inline DovavavadContext_& ctxOf(DovavavadHandle_* h) { return *h->ctx; }

// ---- pixel math (engine_pixels.cc) -------------------------------------

struct F4 {
  float v[4];
};

// A kernel with its parameters resolved against the current input values.
struct Eval {
  gr::Kernel kernel = gr::Kernel::Solid;
  F4 a{}, b{};
  int32_t n = 0;
  uint32_t textHash = 0;
  uint32_t imageInput = gr::kNoUid;  // sample: input index
  const DovavavadTextureInput_* image = nullptr;
  // derived
  bool perComponent = false, levels = false;
  std::vector<Eval> sources;  // base, or one per component (empty: constant 0)
  std::array<gr::Component, 4> components{};
  std::array<bool, 4> constant{};
};

// FNV-1a over the code points, each as 4 little-endian bytes.
uint32_t fnv1a(const std::vector<uint32_t>& text);
// Row y of level 0 (w pixels wide, h high) into `out`.
void evalRow(const Eval& e, uint32_t y, uint32_t w, uint32_t h, F4* out);
// How many levels an output of this size has.
int levelCount(uint32_t mipmaps, uint32_t w, uint32_t h);
// Encodes `levels` levels into `dst` in the given format, starting with
// level 0 of w x h float pixels in `level`; each smaller level is reduced
// in place over the one above it.
void encodeLevels(uint32_t format, F4* level, uint32_t w, uint32_t h, int levels, uint8_t* dst);

// ---- resolver (engine_resolver.cc) -------------------------------------

class Resolver {
 public:
  explicit Resolver(DovavavadHandle_* h) : h_(h) {}

  F4 color(const gr::Param& p) const;
  int32_t integer(const gr::Param& p) const;
  // Value-kernel operand: four components as doubles.
  void value(const gr::Param& p, uint8_t outType, double out[4]) const;

  const InputState& input(uint32_t uid) const { return h_->inputs[h_->inputByUid.at(uid)]; }
  size_t inputIndex(uint32_t uid) const { return h_->inputByUid.at(uid); }

  Eval resolve(const gr::Output& o) const;

  // Key of everything an output's pixels depend on; false when they depend
  // on image content, which the engine cannot see change.
  bool key(const gr::Output& o, int w, int h, std::vector<uint8_t>& k) const;

 private:
  float component(const InputState& in, size_t i) const;
  DovavavadHandle_* h_;
};

// The image inputs an evaluation samples, as (input index, record).
void collectImages(const Eval& e, std::vector<std::pair<uint32_t, const DovavavadTextureInput_*>>& out);
// Points the sampling kernels at the inputs' current records.
void patchImages(Eval& e, DovavavadHandle_* h);

// ---- compute loop (engine_compute.cc) ----------------------------------

// Carries out the handle's queued pushes in order; a DovavavadResult.
int start(DovavavadHandle_* h);
int queuePush(DovavavadHandle_* h, Push p);

template <typename F>
int guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return DovavavadResult_OutOfMemory;
  } catch (...) {
    return DovavavadResult_CallbackFailed;
  }
}

}  // namespace dovavavad::engine
