// Hooks a host can give the framework: per-renderer progress hooks, and one
// process-wide object through which all framework memory is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <dovavavad/dovavavad_engine.h>

namespace DovavavadAir {

class GraphInstance;
class OutputInstance;
class InputInstanceImage;
class InputImage;

// Engine configuration of a renderer.
struct RenderOptions {
  uint64_t memoryBudget = 0;  // bytes
  uint64_t coresCount = 0;    // 0 counts as 1; only the first 32 cores are distinguished
  uint64_t maxNodeSize = 0;   // for both dimensions
};

enum class ProfileEvent : uint32_t { LinkingStart = 0, LinkingEnd = 1, ComputationStart = 2, ComputationEnd = 3 };

// Per-renderer hooks. Every operation has a default; derive and override
// what you need. Progress hooks arrive on the render thread.
class RenderCallbacks {
 public:
  virtual ~RenderCallbacks();
  // Once per computed output, after its result is in the output's token.
  virtual void outputComputed(uint32_t jobUid, uint64_t userData, const GraphInstance* graphInstance,
                              OutputInstance* outputInstance);
  virtual void jobComputed(uint32_t jobUid, uint64_t userData);
  // Return true after arranging for process(data) to run on a thread of the
  // host's; false (the default) makes the renderer start its own thread.
  virtual bool runRenderProcess(void (*process)(void*), void* data);
  virtual void fillDovavavadDevice(DovavavadEngineIDEnum engineId, DovavavadDevice_* device);
  virtual void profileEvent(ProfileEvent event);
};

// Process-wide hooks: memory for the whole framework and the engine, and the
// engine's render cache. The current instance is read without a lock by
// every allocation on every thread.
class GlobalCallbacks {
 public:
  virtual ~GlobalCallbacks();
  // Bit 0: route the engine's render cache to the three cache hooks.
  virtual uint32_t getEnabledMask() const;
  virtual void renderCacheEvict(uint64_t key, const void* buffer, size_t size);
  virtual void renderCacheFetch(uint64_t key, void* buffer, size_t size);
  virtual void renderCacheRemove(uint64_t key);
  // Default: aligned to max(alignment, 16); null when the system refuses.
  virtual void* memoryAlloc(size_t size, size_t alignment);
  virtual void memoryFree(void* ptr);
  virtual void loadInputImage(InputInstanceImage& input, const std::string& path);
  virtual std::string getImageFilepath(const InputImage& image);

  // Replaces the current instance. The object must outlive every framework
  // object, since all framework memory goes through it. Not synchronised:
  // call it before any framework object exists. Null restores the built-in
  // default.
  static void setInstance(GlobalCallbacks* instance);
  static GlobalCallbacks* getInstance();

 private:
  static GlobalCallbacks* mInstance;
};

// Framework allocation through the current GlobalCallbacks; nothing added.
void* alignedMalloc(size_t size, size_t alignment);
void alignedFree(void* ptr);

}  // namespace DovavavadAir
