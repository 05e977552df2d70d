// What a render leaves for one output: an engine texture or a value.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <dovavavad/dovavavad_engine.h>

#include "dovavavad/framework/math_types.h"
#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

// One engine texture and the platform of the engine that made it.
struct TextureAgnostic {
  DovavavadTexture_ texture{};
  uint32_t platformId = 0;
};

// The texture for direct use of its pixels. Only textures of the linked
// engine's platform (0, main memory) can be read this way; any other stops
// the program.
const DovavavadTexture_& castToConcrete(const TextureAgnostic& texture);

namespace Details {

// Where image results give their textures back: one per engine context,
// shared by the context and every result it produced. Any thread may
// enqueue; the render thread drains into the context. Once the context is
// gone the sink is closed and drops what arrives (the context freed those
// textures when it was released), so a result may outlive its renderer.
class TextureReleaseSink {
 public:
  explicit TextureReleaseSink(uint32_t engineUid) : engineUid(engineUid) {}

  void enqueue(const TextureAgnostic& texture);
  // Hands every queued record to release, in queue order, and empties the
  // queue. Skips the lock when nothing is queued.
  template <class F>
  void drain(F&& release) {
    if (!pending.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (const TextureAgnostic& t : queue) release(t);
    queue.clear();
    pending.store(false, std::memory_order_release);
  }
  void close();
  size_t queuedCount();

  const uint32_t engineUid;

 private:
  std::mutex mutex;
  std::deque<TextureAgnostic, aligned_allocator<TextureAgnostic>> queue;
  std::atomic<bool> pending{false};
  bool open = true;
};

}  // namespace Details

class RenderResultBase {
 public:
  explicit RenderResultBase(uint32_t type) : type(type) {}
  virtual ~RenderResultBase();
  RenderResultBase(const RenderResultBase&) = delete;
  RenderResultBase& operator=(const RenderResultBase&) = delete;

  // DovavavadIOType of the output it came from; 5 for images.
  uint32_t type;
};

class RenderResultImage : public RenderResultBase {
 public:
  RenderResultImage(const TextureAgnostic& texture, DovavavadContext_* context,
                    std::shared_ptr<Details::TextureReleaseSink> sink);
  // Gives the texture back through the sink unless releaseTexture took it.
  ~RenderResultImage() override;

  const TextureAgnostic& getTexture() const { return texture; }
  DovavavadContext_* getContext() const { return context; }
  // instanceUid of the engine that made the result.
  uint32_t getEngineUid() const { return sink->engineUid; }
  // The caller answers for the texture from now on.
  TextureAgnostic releaseTexture();

 private:
  TextureAgnostic texture;
  DovavavadContext_* context;
  std::shared_ptr<Details::TextureReleaseSink> sink;
  bool owns = true;
};

class RenderResultNumericalBase : public RenderResultBase {
 public:
  using RenderResultBase::RenderResultBase;
  // Components joined by "," ("%g" for floats, decimal for ints).
  virtual String getValueAsString() const = 0;
  virtual const void* getRawData() const = 0;
  virtual uint32_t getRawSize() const = 0;
};

// A value of type float, int, or Math::Vector2/3/4 of either.
template <class T>
class RenderResultNumerical : public RenderResultNumericalBase {
 public:
  RenderResultNumerical(uint32_t type, const T& value) : RenderResultNumericalBase(type), value(value) {}
  String getValueAsString() const override;
  const void* getRawData() const override { return &value; }
  uint32_t getRawSize() const override { return sizeof(T); }

  T value;
};

#define DVV_EXTERN_RESULT(T) extern template class RenderResultNumerical<T>;
DVV_FOR_EACH_NUMERICAL_TYPE(DVV_EXTERN_RESULT)
#undef DVV_EXTERN_RESULT

// A numerical result of the DovavavadIOType type from the engine's 16-byte
// value, or null for a type that is not numerical.
UniquePtr<RenderResultBase> makeNumericalResult(uint32_t type, const uint8_t (&value)[16]);

}  // namespace DovavavadAir
