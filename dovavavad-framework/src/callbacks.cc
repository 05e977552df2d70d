#include "dovavavad/framework/callbacks.h"

#include <algorithm>
#include <cstdlib>

namespace DovavavadAir {

RenderCallbacks::~RenderCallbacks() = default;
void RenderCallbacks::outputComputed(uint32_t, uint64_t, const GraphInstance*, OutputInstance*) {}
void RenderCallbacks::jobComputed(uint32_t, uint64_t) {}
bool RenderCallbacks::runRenderProcess(void (*)(void*), void*) { return false; }
void RenderCallbacks::fillDovavavadDevice(DovavavadEngineIDEnum, DovavavadDevice_*) {}
void RenderCallbacks::profileEvent(ProfileEvent) {}

GlobalCallbacks::~GlobalCallbacks() = default;
uint32_t GlobalCallbacks::getEnabledMask() const { return 0; }
void GlobalCallbacks::renderCacheEvict(uint64_t, const void*, size_t) {}
void GlobalCallbacks::renderCacheFetch(uint64_t, void*, size_t) {}
void GlobalCallbacks::renderCacheRemove(uint64_t) {}

void* GlobalCallbacks::memoryAlloc(size_t size, size_t alignment) {
  alignment = std::max<size_t>(alignment, 16);
  // posix_memalign wants a power of two; round odd requests up rather than
  // failing them.
  if ((alignment & (alignment - 1)) != 0) {
    size_t p = 16;
    while (p < alignment && p <= (SIZE_MAX >> 1)) p <<= 1;
    if (p < alignment) return nullptr;
    alignment = p;
  }
  void* ptr = nullptr;
  if (posix_memalign(&ptr, alignment, size) != 0) return nullptr;
  return ptr;
}

void GlobalCallbacks::memoryFree(void* ptr) { std::free(ptr); }
void GlobalCallbacks::loadInputImage(InputInstanceImage&, const std::string&) {}
std::string GlobalCallbacks::getImageFilepath(const InputImage&) { return {}; }

namespace {
// Leaked on purpose: framework objects may be freed during static
// destruction, after a non-leaked default would be gone.
GlobalCallbacks& defaultInstance() {
  static GlobalCallbacks* gDefaultGlobalCallbackInstance = new GlobalCallbacks;
  return *gDefaultGlobalCallbackInstance;
}
}  // namespace

// Constant-initialised, so allocations made while other translation units
// are still being initialised already find the default.
constinit GlobalCallbacks* GlobalCallbacks::mInstance = nullptr;

void GlobalCallbacks::setInstance(GlobalCallbacks* instance) { mInstance = instance; }

GlobalCallbacks* GlobalCallbacks::getInstance() { return mInstance != nullptr ? mInstance : &defaultInstance(); }

void* alignedMalloc(size_t size, size_t alignment) {
  return GlobalCallbacks::getInstance()->memoryAlloc(size, alignment);
}
void alignedFree(void* ptr) { GlobalCallbacks::getInstance()->memoryFree(ptr); }

}  // namespace DovavavadAir
