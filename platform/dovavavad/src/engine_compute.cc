// The compute loop: Start carries out a handle's queued pushes in order
// (labels, input values, outputs to compute), computing each output or
// taking it from the cache, with the host's image inputs locked only while
// they are read.
#include <cmath>
#include <functional>

#include "engine_internal.h"

namespace dovavavad::engine {

namespace {

// Runs one handle's queue on the calling thread. start takes the front push, applies it to the
// handle's label or inputs, or computes its outputs, and pops it only once it is finished, so
// later pushes see the state earlier ones left. Image outputs go through computeImage, which tries
// the cache before running a kernel; value outputs are recomputed each time. The handle's mutex is
// held just for queue, flag and size-limit access, not while pixels are computed or host callbacks
// run from here.
enum class Outcome { Done, Stopped, Failed };

Outcome computeImage(DovavavadHandle_* h, const gr::Output& o, void* userData, std::shared_ptr<Result>& out) {
  Resolver res(h);
  int wl, hl;
  if (o.dynamic) {
    int32_t size[2];
    std::memcpy(size, res.input(o.sizeInput).value.data(), 8);
    // Sizes are log2 and the output's own log2 is an offset: an input of 10 with an offset of -1
    // gives 9, or 512 pixels. Adding in 64 bits keeps an extreme input from overflowing before the
    // clamp.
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
  // The key is built from the capped size, so a changed limit that alters the size cannot match an
  // entry of the old size.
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
  // Covers the early returns and exceptions below. After the explicit unlockAll the list is empty,
  // so this second call does nothing.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{unlockAll};
  for (auto& [idx, rec] : images) {
    InputState& in = h->inputs[idx];
    if (in.image == nullptr) continue;  // nothing to read: the fallback
    // The host gets the address of the record pointer and may replace it, so the pointer is read
    // again afterwards and patchImages has to run after this loop.
    if (c.onLock != nullptr) c.onLock(h, userData, idx, &in.image, in.lastRead);
    in.lastRead = in.image;
    locked.emplace_back(idx, in.image);
  }
  patchImages(e, h);

  uint32_t w = 1u << wl, ht = 1u << hl;
  int levels = levelCount(o.mipmaps, w, ht);
  size_t bpp = gr::bytesPerPixel(o.format);
  size_t total = 0;
  // The shorter side stays at 1 once it is used up: 8x2 with four levels takes 16 + 4 + 2 + 1 = 23
  // pixels.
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
    if (h->stop.load()) return Outcome::Stopped;
    evalRow(e, y, w, ht, level + size_t(y) * w);
  }
  // Encoding reads just the float pixels, so the host gets its images back before it starts.
  unlockAll();
  encodeLevels(o.format, level, w, ht, levels, r->pixels.data());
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

// Adds the two operands per component in double, where an int32 sum cannot overflow, then
// saturates: 2147483647 + 1 stays 2147483647. NaN becomes 0 because clamp would let it through to
// an undefined cast.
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
      int32_t v = std::isnan(s) ? 0 : int32_t(std::clamp(s, double(INT32_MIN), double(INT32_MAX)));
      std::memcpy(r->value.data() + 4 * i, &v, 4);
    }
  }
  countKernelRun(o.uid);
  return r;
}

void applyInput(DovavavadHandle_* h, Push& p) {
  InputState& in = h->inputs[p.index];
  switch (in.desc->type) {
    case 5:
      in.image = p.image;
      break;
    case 6:
      in.text = std::move(p.text);
      break;
    default:
      in.value = p.value;
  }
}

}  // namespace

int start(DovavavadHandle_* h) {
  {
    std::lock_guard<std::mutex> l(h->mutex);
    if (h->computing) return DovavavadResult_InvalidArgument;
    h->computing = true;
    h->stop = false;
  }
  // Declared after the busy check, so a refused call does not clear the flags of the run in
  // progress.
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
      // The pointer outlives the lock because push_back on a deque leaves references to its
      // elements valid.
      p = &h->queue.front();
      h->frontInProgress = true;
    }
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
        // Progress is kept in the push: stopped after two of three outputs, it stays at the front
        // and the next start resumes with the third.
        while (p->delivered < p->outputs.size()) {
          if (h->stop.load()) return DovavavadResult_Stopped;
          uint32_t idx = p->outputs[p->delivered];
          const gr::Output& o = *h->outputs[idx];
          std::shared_ptr<Result> r;
          if (o.type == 5) {
            Outcome oc = computeImage(h, o, p->userData, r);
            if (oc == Outcome::Stopped) return DovavavadResult_Stopped;
            if (oc == Outcome::Failed) r = nullptr;  // delivered without a result
          } else {
            r = computeValue(h, o);
          }
          h->lastResult[idx] = r;
          // Counted before the callback, so an exception thrown there does not make this output
          // run again.
          ++p->delivered;
          if (r && c.onOutput != nullptr) c.onOutput(h, idx, p->userData);
        }
        if (c.onJob != nullptr) c.onJob(h, p->userData);
        break;
    }
    std::lock_guard<std::mutex> l(h->mutex);
    h->queue.pop_front();
    h->frontInProgress = false;
  }
}

int queuePush(DovavavadHandle_* h, Push p) {
  std::lock_guard<std::mutex> l(h->mutex);
  h->queue.push_back(std::move(p));
  return DovavavadResult_Success;
}

}  // namespace dovavavad::engine
