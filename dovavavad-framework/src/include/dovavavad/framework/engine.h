// The framework's binding to the engine library: the table of its 27 entry
// points (switchable to another loaded build of the library), and one
// Engine per renderer with the linker, the engine context and handle, the
// callbacks the engine calls while it computes, and the queue of textures
// to give back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <dovavavad/dovavavad_engine.h>
#include <dovavavad/dovavavad_linker.h>

#include "dovavavad/framework/callbacks.h"
#include "dovavavad/framework/graph_state.h"
#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/render_result.h"

namespace DovavavadAir {

class RenderCallbacks;

namespace Details {

class Engine;

// The version record of the engine library.
using EngineVersion = DovavavadEngineVersion_;

// The 27 entry points every engine call goes through.
class DynLoad {
 public:
  using Functions = DovavavadEntryPoint;
  static const char* const mFuncNames[DovavavadEntry_Count];

  // The entry points of the engine library linked to the program.
  DynLoad() { setDefaults(); }
  void setDefaults();
  // The same-named entry points of another loaded library (a dlopen
  // handle); null goes back to the linked library. False, with the table
  // unchanged, for a library that lacks one of the names or speaks an API
  // older than 0x10009.
  bool switchLibrary(void* library);

  void* operator[](Functions slot) const { return entryPoints[slot]; }
  // The entry point of a slot with its own signature, e.g.
  // fn<DovavavadEntry_HandleStart>()(handle, 0).
  template <DovavavadEntryPoint S>
  auto fn() const;

  const EngineVersion& getVersion() const { return version; }

 private:
  void* entryPoints[DovavavadEntry_Count] = {};
  EngineVersion version{};
};

// What the engine's completion callbacks report to: one layer of a render
// job, whose address is the user data of every push it makes.
class EnginePushTarget {
 public:
  static constexpr uint32_t kUnknownOutput = 0xFFFFFFFF;

  virtual ~EnginePushTarget();
  virtual Engine* getEngine() const = 0;
  // DovavavadIOType of the output pushed at that engine index, or
  // kUnknownOutput for an index this push did not ask for.
  virtual uint32_t getOutputType(uint32_t engineIndex) const = 0;
  // The output's result (null for none); a result not kept is released.
  virtual void callbackOutputComplete(uint32_t engineIndex, UniquePtr<RenderResultBase> result) = 0;
  virtual void callbackJobComplete() = 0;
};

class Engine {
 public:
  // An engine context and the sink its textures go back through.
  class Context {
   public:
    Context(Engine& engine, RenderCallbacks* callbacks);
    // Gives back what is queued, closes the sink, releases the context.
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Engine& engine;
    DovavavadContext_* context = nullptr;
    std::shared_ptr<TextureReleaseSink> sink;
  };

  // The entry points are those of the linked library, or of library (a
  // dlopen handle) when given.
  explicit Engine(const RenderOptions& options, void* library = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Links the graph states into one program and makes a new engine handle
  // that takes the old one's cache over; then fillIndices. Render thread.
  bool link(RenderCallbacks* callbacks, LinkGraphs& graphs);
  // The engine index of every input and output of the graph states.
  void fillIndices(LinkGraphs& graphs) const;

  // Another engine library; handle, context and results must be gone.
  bool switchLibrary(void* library);
  void flush();
  // Any thread: interrupts the computation in progress.
  void stop();
  void restoreRenderStates();
  // False when the engine asks for a new render after the change.
  bool setOptions(const RenderOptions& options);
  const EngineVersion& getVersion() const { return dynLoad.getVersion(); }
  // Handle, queued textures, context: back to the state after
  // construction (the linker and the program buffers are kept).
  void releaseEngine();
  // Render thread: gives back the textures dropped results queued.
  void releaseTextures();
  void callbackLinkerUIDCollision(uint32_t type, uint32_t previousUid, uint32_t newUid);

  static void fillHardResources(DovavavadHardResources_& resources, const RenderOptions& options);
  // The engine that made handle (current, or being made by link), looked up
  // among the live engines; null when none did.
  static Engine* findByHandle(DovavavadHandle_* handle);
  // Test-only: the next engine gets uid 0x80000001.
  static void resetUidCounterForTesting();

  const uint32_t instanceUid;
  DynLoad dynLoad;
  UniquePtr<Context> context;
  Bytes linkedBinaries[2];
  const DovavavadLinkerCacheMapping_* cacheMapping = nullptr;
  std::atomic<DovavavadHandle_*> handle{nullptr};
  std::mutex mutex;  // guards handle against replacement, stop and setOptions
  DovavavadLinkerContext_* linkerContext = nullptr;
  DovavavadLinkerHandle_* linkerHandle = nullptr;
  DovavavadHardResources_ hardResources{};
  LinkContext* currentLinkContext = nullptr;
  uint64_t maxNodeSize = 0;

 private:
  void createLinker();
  void releaseLinker();

  std::atomic<DovavavadHandle_*> incomingHandle{nullptr};  // made by link, not yet installed
  static uint32_t mLastInstanceUid;
};

}  // namespace Details
}  // namespace DovavavadAir

// Engine and linker callbacks, registered by numeric id.
extern "C" {
void dovavavadAirDetailsEngineCallbackOutputCompleted(DovavavadHandle_* handle, uint32_t outputIndex, void* userData);
void dovavavadAirDetailsEngineCallbackJobCompleted(DovavavadHandle_* handle, void* userData);
void dovavavadAirDetailsEngineCallbackInputImageLock(DovavavadHandle_* handle, void* userData, uint32_t inputIndex,
                                                     const DovavavadTextureInput_** inUse,
                                                     const DovavavadTextureInput_* previous);
void dovavavadAirDetailsEngineCallbackInputImageUnlock(DovavavadHandle_* handle, void* userData, uint32_t inputIndex,
                                                       const DovavavadTextureInput_* record);
void dovavavadAirDetailsEngineCallbackCacheEvict(DovavavadHandle_* handle, uint32_t flags, uint32_t cacheId,
                                                 void* buffer, size_t size);
void* dovavavadAirDetailsEngineCallbackMalloc(size_t size, size_t alignment);
void dovavavadAirDetailsEngineCallbackFree(void* address);
void dovavavadAirDetailsLinkerCallbackUIDCollision(DovavavadLinkerHandle_* handle, uint32_t type, uint32_t previousUid,
                                                   uint32_t newUid);
}

namespace DovavavadAir::Details {

namespace dynload_detail {
template <DovavavadEntryPoint S>
struct Signature;
#define DVV_ENTRY(slot, name)               \
  template <>                               \
  struct Signature<DovavavadEntry_##slot> { \
    using type = name##Fn;                  \
  };
DVV_ENTRY(GetCurrentVersionImpl, DovavavadGetCurrentVersionImpl)
DVV_ENTRY(ContextInitImpl, DovavavadContextInitImpl)
DVV_ENTRY(ContextRelease, DovavavadContextRelease)
DVV_ENTRY(ContextSetCallback, DovavavadContextSetCallback)
DVV_ENTRY(ContextMemoryFree, DovavavadContextMemoryFree)
DVV_ENTRY(ContextTextureRelease, DovavavadContextTextureRelease)
DVV_ENTRY(ContextRestoreStates, DovavavadContextRestoreStates)
DVV_ENTRY(HandleInit, DovavavadHandleInit)
DVV_ENTRY(HandleRelease, DovavavadHandleRelease)
DVV_ENTRY(HandlePushOutputs, DovavavadHandlePushOutputs)
DVV_ENTRY(HandleFlush, DovavavadHandleFlush)
DVV_ENTRY(HandleStart, DovavavadHandleStart)
DVV_ENTRY(HandleGetState, DovavavadHandleGetState)
DVV_ENTRY(HandleSwitchHard, DovavavadHandleSwitchHard)
DVV_ENTRY(HandleStop, DovavavadHandleStop)
DVV_ENTRY(HandleGetOutputs, DovavavadHandleGetOutputs)
DVV_ENTRY(HandlePushSetInput, DovavavadHandlePushSetInput)
DVV_ENTRY(HandleGetDesc, DovavavadHandleGetDesc)
DVV_ENTRY(HandleGetOutputDesc, DovavavadHandleGetOutputDesc)
DVV_ENTRY(HandleGetInputDesc, DovavavadHandleGetInputDesc)
DVV_ENTRY(HandleSyncSetLabel, DovavavadHandleSyncSetLabel)
DVV_ENTRY(HandleSyncGetLabel, DovavavadHandleSyncGetLabel)
DVV_ENTRY(HandleGetParentContext, DovavavadHandleGetParentContext)
DVV_ENTRY(HandleTransferCache, DovavavadHandleTransferCache)
DVV_ENTRY(HandleSetUserData, DovavavadHandleSetUserData)
DVV_ENTRY(HandleGetUserData, DovavavadHandleGetUserData)
DVV_ENTRY(HandleSetMaxNodeSize, DovavavadHandleSetMaxNodeSize)
#undef DVV_ENTRY
}  // namespace dynload_detail

template <DovavavadEntryPoint S>
auto DynLoad::fn() const {
  return reinterpret_cast<typename dynload_detail::Signature<S>::type>(entryPoints[S]);
}

}  // namespace DovavavadAir::Details
