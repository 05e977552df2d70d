/*
 * Links graphs into a single engine binary, runs it through a table of entry points that can come
 * from the linked library or a loaded one, and routes the engine's C callbacks back to the objects
 * that asked for the work. A link pushes the graph states into the linker, builds a new handle
 * from the result, moves the old handle's cache across and swaps the handles under the engine's
 * mutex. Each graph entry then gets the index the engine gave its uid. The context is made at the
 * first link and outlives individual handles, so teardown goes handle, textures, context, linker.
 * Callbacks find their engine through user data or through a global list guarded by its own mutex.
 */
#include "dovavavad/framework/engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "dovavavad/framework/callbacks.h"
#include "dovavavad/framework/input_image.h"

namespace DovavavadAir::Details {

namespace {

constexpr uint32_t kApiVersion = 0x1000A;
// A loaded library reporting 0x10009 is accepted and one reporting 0x10008 is refused, although
// requests are made with kApiVersion.
constexpr uint32_t kOldestAcceptedApi = 0x10009;
constexpr uint32_t kLinkerApiVersion = 0x10003;
// Marks a uid or format field as not set. It differs from 0, which linkOutput passes on as a
// source uid in its own right.
constexpr uint32_t kNoUid = 0xFFFFFFFF;

// Live engines, so that a callback that only has an engine handle finds
// the engine (and its table) that made it.
std::mutex gEnginesMutex;
// Callers hold gEnginesMutex for as long as they use the list. The vector is never deleted, so an
// engine destroyed during static destruction can still remove itself from it.
Vector<Engine*>& liveEngines() {
  static auto* engines = new Vector<Engine*>;
  return *engines;
}

// The cast drops the real signature, so the compiler cannot check that a function fits the
// callback id it is registered under. Each pair has to be matched by hand, because calling a
// function through the wrong type is undefined.
template <class F>
DovavavadCallback asCallback(F* f) {
  return reinterpret_cast<DovavavadCallback>(f);
}

}  // namespace

// ---- DynLoad ----

const char* const DynLoad::mFuncNames[DovavavadEntry_Count] = {
    "dovavavadGetCurrentVersionImpl",
    "dovavavadContextInitImpl",
    "dovavavadContextRelease",
    "dovavavadContextSetCallback",
    "dovavavadContextMemoryFree",
    "dovavavadContextTextureRelease",
    "dovavavadContextRestoreStates",
    "dovavavadHandleInit",
    "dovavavadHandleRelease",
    "dovavavadHandlePushOutputs",
    "dovavavadHandleFlush",
    "dovavavadHandleStart",
    "dovavavadHandleGetState",
    "dovavavadHandleSwitchHard",
    "dovavavadHandleStop",
    "dovavavadHandleGetOutputs",
    "dovavavadHandlePushSetInput",
    "dovavavadHandleGetDesc",
    "dovavavadHandleGetOutputDesc",
    "dovavavadHandleGetInputDesc",
    "dovavavadHandleSyncSetLabel",
    "dovavavadHandleSyncGetLabel",
    "dovavavadHandleGetParentContext",
    "dovavavadHandleTransferCache",
    "dovavavadHandleSetUserData",
    "dovavavadHandleGetUserData",
    "dovavavadHandleSetMaxNodeSize",
};

// Fills the table from the functions linked into the program, then asks that same table for its
// version, so the entry points and the version describe one library.
void DynLoad::setDefaults() {
  // The order must follow the DovavavadEntry enumeration and mFuncNames exactly, since all three
  // are used by index. The casts hide a swapped pair from the compiler, which would show up only
  // as a call with the wrong arguments.
  void* const linked[DovavavadEntry_Count] = {
      reinterpret_cast<void*>(&dovavavadGetCurrentVersionImpl),
      reinterpret_cast<void*>(&dovavavadContextInitImpl),
      reinterpret_cast<void*>(&dovavavadContextRelease),
      reinterpret_cast<void*>(&dovavavadContextSetCallback),
      reinterpret_cast<void*>(&dovavavadContextMemoryFree),
      reinterpret_cast<void*>(&dovavavadContextTextureRelease),
      reinterpret_cast<void*>(&dovavavadContextRestoreStates),
      reinterpret_cast<void*>(&dovavavadHandleInit),
      reinterpret_cast<void*>(&dovavavadHandleRelease),
      reinterpret_cast<void*>(&dovavavadHandlePushOutputs),
      reinterpret_cast<void*>(&dovavavadHandleFlush),
      reinterpret_cast<void*>(&dovavavadHandleStart),
      reinterpret_cast<void*>(&dovavavadHandleGetState),
      reinterpret_cast<void*>(&dovavavadHandleSwitchHard),
      reinterpret_cast<void*>(&dovavavadHandleStop),
      reinterpret_cast<void*>(&dovavavadHandleGetOutputs),
      reinterpret_cast<void*>(&dovavavadHandlePushSetInput),
      reinterpret_cast<void*>(&dovavavadHandleGetDesc),
      reinterpret_cast<void*>(&dovavavadHandleGetOutputDesc),
      reinterpret_cast<void*>(&dovavavadHandleGetInputDesc),
      reinterpret_cast<void*>(&dovavavadHandleSyncSetLabel),
      reinterpret_cast<void*>(&dovavavadHandleSyncGetLabel),
      reinterpret_cast<void*>(&dovavavadHandleGetParentContext),
      reinterpret_cast<void*>(&dovavavadHandleTransferCache),
      reinterpret_cast<void*>(&dovavavadHandleSetUserData),
      reinterpret_cast<void*>(&dovavavadHandleGetUserData),
      reinterpret_cast<void*>(&dovavavadHandleSetMaxNodeSize),
  };
  std::copy(std::begin(linked), std::end(linked), entryPoints);
  version = {};
  fn<DovavavadEntry_GetCurrentVersionImpl>()(&version, kApiVersion);
}

// Replaces the whole table or nothing: symbols and version go into scratch storage, and the live
// table is written only after both checks pass. On false the previous entry points and version
// still work. The pointers lead into the library, so it must stay loaded while the table is in
// use.
bool DynLoad::switchLibrary(void* library) {
  // Null means going back to the linked functions. It is handled before dlsym because some
  // platforms read a null handle as a search of the whole program.
  if (library == nullptr) {
    setDefaults();
    return true;
  }
  void* scratch[DovavavadEntry_Count];
  for (int i = 0; i < DovavavadEntry_Count; ++i) {
    scratch[i] = dlsym(library, mFuncNames[i]);
    if (scratch[i] == nullptr) return false;
  }
  EngineVersion scratchVersion{};
  // Index 0 is the version function in mFuncNames. It is called from scratch because the live
  // table still belongs to the previous library.
  reinterpret_cast<DovavavadGetCurrentVersionImplFn>(scratch[0])(&scratchVersion, kApiVersion);
  if (scratchVersion.apiVersion < kOldestAcceptedApi) return false;
  std::copy(std::begin(scratch), std::end(scratch), entryPoints);
  version = scratchVersion;
  return true;
}

EnginePushTarget::~EnginePushTarget() = default;

// ---- Engine::Context ----

Engine::Context::Context(Engine& e, RenderCallbacks* callbacks)
    : engine(e), sink(makeShared<TextureReleaseSink>(e.instanceUid)) {
  // Zeroed first, so that without callbacks the engine receives an empty device rather than stack
  // contents.
  DovavavadDevice_ device{};
  const EngineVersion& version = engine.dynLoad.getVersion();
  if (callbacks != nullptr) callbacks->fillDovavavadDevice(DovavavadEngineIDEnum(version.engineId), &device);
  const DynLoad& t = engine.dynLoad;
  t.fn<DovavavadEntry_ContextInitImpl>()(&context, &device, kApiVersion, version.platformId);
  // Callbacks are registered on the context, so every handle later made from it shares them.
  auto set = [&](uint32_t id, DovavavadCallback f) { t.fn<DovavavadEntry_ContextSetCallback>()(context, id, f); };
  set(DovavavadCallbackId_OutputCompleted, asCallback(&dovavavadAirDetailsEngineCallbackOutputCompleted));
  set(DovavavadCallbackId_JobCompleted, asCallback(&dovavavadAirDetailsEngineCallbackJobCompleted));
  set(DovavavadCallbackId_InputImageLock, asCallback(&dovavavadAirDetailsEngineCallbackInputImageLock));
  set(DovavavadCallbackId_InputImageUnlock, asCallback(&dovavavadAirDetailsEngineCallbackInputImageUnlock));
  // The mask is read once, while the context is built. Turning the cache hooks on later has no
  // effect on a context that already exists.
  if (GlobalCallbacks::getInstance()->getEnabledMask() & 1u)
    set(DovavavadCallbackId_CacheEvict, asCallback(&dovavavadAirDetailsEngineCallbackCacheEvict));
  set(DovavavadCallbackId_Malloc, asCallback(&dovavavadAirDetailsEngineCallbackMalloc));
  set(DovavavadCallbackId_Free, asCallback(&dovavavadAirDetailsEngineCallbackFree));
}

// The order matters: textures waiting in the sink are released while the context they belong to
// still exists, then the sink is closed, then the context goes. Render results share ownership of
// the sink and can outlive this object, which is why the sink has to be told.
Engine::Context::~Context() {
  const DynLoad& t = engine.dynLoad;
  sink->drain([&](const TextureAgnostic& tex) { t.fn<DovavavadEntry_ContextTextureRelease>()(context, &tex.texture); });
  sink->close();
  if (context != nullptr) t.fn<DovavavadEntry_ContextRelease>()(context);
}

// ---- Engine ----

uint32_t Engine::mLastInstanceUid = 0;

// Engines made after this repeat the uids of earlier ones, and with them the upper half of their
// render cache keys.
void Engine::resetUidCounterForTesting() { mLastInstanceUid = 0; }

// The library is switched before createLinker, which asks the table for the engine id. A refused
// library leaves the table as it was, and construction goes on with it. The top bit is always set
// in instanceUid, so the first engine gets 0x80000001 and the value is never 0. Registration comes
// last, so callbacks cannot find a half-built engine.
Engine::Engine(const RenderOptions& options, void* library)
    : instanceUid(++mLastInstanceUid | 0x80000000u), maxNodeSize(options.maxNodeSize) {
  if (library != nullptr) dynLoad.switchLibrary(library);
  fillHardResources(hardResources, options);
  createLinker();
  std::lock_guard<std::mutex> lock(gEnginesMutex);
  liveEngines().push_back(this);
}

Engine::~Engine() {
  // The renderer releases the engine first; a handle still here would
  // outlive its context otherwise. Its release may still report cache
  // entries, so the engine stays findable until then.
  releaseEngine();
  releaseLinker();
  std::lock_guard<std::mutex> lock(gEnginesMutex);
  auto& engines = liveEngines();
  engines.erase(std::remove(engines.begin(), engines.end(), this), engines.end());
}

// Overwrites the whole record, so nothing set in it earlier survives a change of options.
void Engine::fillHardResources(DovavavadHardResources_& resources, const RenderOptions& options) {
  std::memset(&resources, 0, sizeof resources);
  // Zero cores counts as one, because otherwise every core would be marked disabled.
  const uint64_t cores = options.coresCount == 0 ? 1 : options.coresCount;
  // The flags are inverted: with coresCount 4, entries 0 to 3 become 0 and entries 4 to 31 become
  // 1. A count of 32 or more disables none.
  for (uint64_t i = 0; i < 32; ++i) resources.coreDisabled[i] = i >= cores ? 1 : 0;
  resources.memoryBudget = options.memoryBudget | DOVAVAVAD_MEMORY_BUDGET_FLAG;
  resources.memoryBudgetAlt = options.memoryBudget | DOVAVAVAD_MEMORY_BUDGET_FLAG;
}

// The linker functions are called directly and not through the table, but the engine id they are
// given comes from it. That is why a change of library needs a new linker.
void Engine::createLinker() {
  EngineVersion version{};
  dynLoad.fn<DovavavadEntry_GetCurrentVersionImpl>()(&version, kApiVersion);
  dovavavadLinkerContextInit(&linkerContext, kLinkerApiVersion, version.engineId);
  dovavavadLinkerContextSetOption(linkerContext, DovavavadLinkerOption_UidCollisions, 0);
  dovavavadLinkerContextSetCallback(
      linkerContext, DovavavadLinkerCallbackId_UIDCollision,
      reinterpret_cast<DovavavadLinkerCallback>(&dovavavadAirDetailsLinkerCallbackUIDCollision));
  dovavavadLinkerHandleInit(&linkerHandle, linkerContext);
  // The collision callback receives only a linker handle and gets back to this engine through this
  // pointer.
  dovavavadLinkerHandleSetUserData(linkerHandle, this);
}

// The handle was made from the context and so goes first. Clearing the pointers makes a second
// call harmless and lets createLinker start afresh.
void Engine::releaseLinker() {
  if (linkerHandle != nullptr) dovavavadLinkerHandleRelease(linkerHandle);
  if (linkerContext != nullptr) dovavavadLinkerContextRelease(linkerContext);
  linkerHandle = nullptr;
  linkerContext = nullptr;
  cacheMapping = nullptr;  // released with the linker handle
}

// The linker is rebuilt and the linked binaries are dropped even when the library is refused, so a
// new link is needed whatever the result. The render handle and context are not released here.
// They must be gone beforehand, since later calls on them would go through the new table.
bool Engine::switchLibrary(void* library) {
  releaseLinker();
  linkedBinaries[0].clear();
  linkedBinaries[1].clear();
  const bool switched = dynLoad.switchLibrary(library);
  createLinker();
  return switched;
}

void Engine::flush() {
  if (DovavavadHandle_* h = handle.load()) dynLoad.fn<DovavavadEntry_HandleFlush>()(h);
}

void Engine::stop() {
  // link swaps and releases the old handle under this mutex, so the handle loaded here cannot be
  // released before the stop call returns.
  std::lock_guard<std::mutex> lock(mutex);
  if (DovavavadHandle_* h = handle.load()) dynLoad.fn<DovavavadEntry_HandleStop>()(h, DOVAVAVAD_STOP_NOW);
}

// Does nothing before the first link or after releaseEngine, when there is no context.
void Engine::restoreRenderStates() {
  if (context != nullptr) dynLoad.fn<DovavavadEntry_ContextRestoreStates>()(context->context);
}

// Returns true when the engine does not report that a render is needed after the switch, which
// includes the case of no handle. The new resources are stored either way, and the next link
// creates its handle with them.
bool Engine::setOptions(const RenderOptions& options) {
  uint32_t state = 0;
  std::lock_guard<std::mutex> lock(mutex);
  fillHardResources(hardResources, options);
  DovavavadHandle_* h = handle.load();
  if (h != nullptr) {
    dynLoad.fn<DovavavadEntry_HandleSwitchHard>()(h, DOVAVAVAD_SWITCH_REPLACE, &hardResources, nullptr, 0);
    // Has to follow the switch, since the switch is what may change the state being asked about.
    dynLoad.fn<DovavavadEntry_HandleGetState>()(h, nullptr, &state);
  }
  if (options.maxNodeSize != maxNodeSize) {
    maxNodeSize = options.maxNodeSize;
    if (h != nullptr)
      dynLoad.fn<DovavavadEntry_HandleSetMaxNodeSize>()(h, uint32_t(maxNodeSize), uint32_t(maxNodeSize));
  }
  return (state & DOVAVAVAD_STATE_RENDER_NEEDED) == 0;
}

// The handle pointer is cleared only after the release call, because that call can still report
// cache entries and findByHandle must recognise the handle meanwhile. Textures are drained next,
// while the context is alive. A later link makes a new context.
void Engine::releaseEngine() {
  if (DovavavadHandle_* h = handle.load()) {
    dynLoad.fn<DovavavadEntry_HandleRelease>()(h);
    handle.store(nullptr);
  }
  releaseTextures();
  context.reset();
}

// Gives back the textures that dropped results left in the sink. The context and its sink stay
// usable.
void Engine::releaseTextures() {
  if (context == nullptr) return;
  DovavavadContext_* ctx = context->context;
  context->sink->drain(
      [&](const TextureAgnostic& t) { dynLoad.fn<DovavavadEntry_ContextTextureRelease>()(ctx, &t.texture); });
}

void Engine::callbackLinkerUIDCollision(uint32_t type, uint32_t previousUid, uint32_t newUid) {
  // Set only while link is handling one graph state, so a collision reported at another time is
  // ignored.
  if (currentLinkContext != nullptr) currentLinkContext->notifyLinkerUIDCollision(type, previousUid, newUid);
}

Engine* Engine::findByHandle(DovavavadHandle_* h) {
  // An engine without a handle stores null in both fields, so a null argument would otherwise
  // match the first idle engine.
  if (h == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gEnginesMutex);
  for (Engine* e : liveEngines())
    if (e->handle.load() == h || e->incomingHandle.load() == h) return e;
  return nullptr;
}

// ---- linking ----

namespace {

// True when channel i simply takes channel i of the same output over the full range 0 to 1. One
// channel that differs makes linkOutput describe all four.
bool isIdentityComponent(const OutputFormat::Component& c, uint32_t i) {
  return c.outputUid == kNoUid && c.componentIndex == i && c.levelMin == 0.0f && c.levelMax == 1.0f;
}

uint32_t orDesc(uint32_t value, uint32_t descValue) { return value == kNoUid ? descValue : value; }

// Either creates a derived output or selects the existing one, with a different format if needed.
// The uid must already be translated, so this runs after the graph's link data has been pushed.
void linkOutput(const LinkContext& ctx, GraphBinary::Output& out) {
  out.enqueued = false;
  DovavavadLinkerHandle_* linker = ctx.linkerHandle;
  const OutputFormat& f = out.format;
  bool perComponent = false;
  bool create = false;
  if (out.formatOverridden) {
    for (uint32_t i = 0; i < 4; ++i) perComponent = perComponent || !isIdentityComponent(f.perComponent[i], i);
    // A changed format or mipmap count alone does not need a derived output, as it can be set on
    // the existing one below. Channel remapping and the linker options need the extended record.
    create = perComponent || f.linkerOption1 != 0 || f.linkerOption2 != kNoUid || f.linkerOption3 != kNoUid;
  }
  if (create) {
    DovavavadLinkerOutputFormat_ record{};
    record.format = orDesc(f.format, out.descFormat);
    record.mipmaps = orDesc(f.mipmaps, out.descMipmaps);
    record.linkerOption1 = f.linkerOption1;
    record.linkerOption2 = f.linkerOption2;
    record.linkerOption3 = f.linkerOption3;
    record.perComponent = perComponent ? 1 : 0;
    // Read before the create call, which receives uidTranslated by address and may replace it.
    // fillIndices later matches on whatever value is left there.
    record.baseUid = out.uidTranslated;
    if (perComponent) {
      for (int i = 0; i < 4; ++i) {
        const OutputFormat::Component& c = f.perComponent[i];
        uint32_t source = c.outputUid;
        // An unset source means this output itself, 0 is passed through unchanged, and other uids
        // are translated to the ones used in this link. For example, channel 3 with an unset
        // source and range 0 to 0.5 keeps baseUid as its source and sets levels to 1 for the whole
        // record.
        if (source == kNoUid)
          source = record.baseUid;
        else if (source != 0)
          source = ctx.translateUid(true, source).second;
        record.components[i] = {source, c.componentIndex, c.levelMin, c.levelMax};
        if (c.levelMin != 0.0f || c.levelMax != 1.0f) record.levels = 1;
      }
    }
    dovavavadLinkerHandleCreateOutputEx(linker, &out.uidTranslated, &record);
    return;
  }
  // An output the linker will not select gets no format call either.
  if (dovavavadLinkerHandleSelectOutputs(linker, DovavavadLinkerSelect_Select, out.uidTranslated) != 0) return;
  if (out.formatOverridden)
    dovavavadLinkerHandleSetOutputFormat(linker, out.uidTranslated, orDesc(f.format, out.descFormat),
                                         orDesc(f.mipmaps, out.descMipmaps));
  else if (out.descForceFormat)
    dovavavadLinkerHandleSetOutputFormat(linker, out.uidTranslated, out.descFormat, out.descMipmaps);
}

}  // namespace

// Uses callbacks only when there is no context yet, so a later link with different callbacks keeps
// the device from the first. If no handle can be made, the old one is still released and the
// engine is left with none, and flush and stop then do nothing.
bool Engine::link(RenderCallbacks* callbacks, LinkGraphs& graphs) {
  // Clears the selection left by the previous link, so that outputs of graphs no longer in the
  // list are not carried over.
  dovavavadLinkerHandleSelectOutputs(linkerHandle, DovavavadLinkerSelect_None, 0);
  for (const GraphState::SPtr& state : graphs.graphStates) {
    LinkContext ctx(linkerHandle, state->binary, state->uid);
    // Translations from an earlier link must go before the push, during which collisions can give
    // uids new values. linkOutput then reads the final ones.
    state->binary.resetTranslatedUids();
    // Points to a local object, so it has to be cleared again before the loop body ends.
    currentLinkContext = &ctx;
    if (state->linkData != nullptr) state->linkData->push(ctx);
    for (GraphBinary::Output& out : state->binary.outputs) linkOutput(ctx, out);
    currentLinkContext = nullptr;
  }

  const int receiving = linkedBinaries[0].empty() ? 0 : 1;
  Bytes& buffer = linkedBinaries[receiving];
  const void* data = nullptr;
  size_t size = 0;
  dovavavadLinkerHandleLink(linkerHandle, &data, &size);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Reused unless it is more than twice the size needed.
  if (size < buffer.capacity() / 2) buffer = Bytes();
  if (bytes != nullptr)
    buffer.assign(bytes, bytes + size);
  else
    buffer.clear();
  // The previous mapping is passed in as well as replaced. It belongs to the linker handle, which
  // is why releaseLinker resets it.
  dovavavadLinkerHandleGetCacheMapping(linkerHandle, &cacheMapping, 0, cacheMapping);

  if (context == nullptr) context = makeUnique<Context>(*this, callbacks);

  DovavavadHandle_* made = nullptr;
  dynLoad.fn<DovavavadEntry_HandleInit>()(&made, context->context, buffer.data(), buffer.size(), &hardResources);
  // Makes the new handle findable before it becomes current, so cache callbacks raised while it is
  // set up or receives the old cache still reach this engine.
  incomingHandle.store(made);
  if (made != nullptr) {
    dynLoad.fn<DovavavadEntry_HandleSetMaxNodeSize>()(made, uint32_t(maxNodeSize), uint32_t(maxNodeSize));
    dynLoad.fn<DovavavadEntry_HandleSetUserData>()(made, this);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (DovavavadHandle_* old = handle.load()) {
      // A failed handle creation still hands the old cache on (to nothing)
      // before the old handle goes.
      dynLoad.fn<DovavavadEntry_HandleTransferCache>()(made, old, cacheMapping);
      // Follows the transfer, which needs both handles alive.
      dynLoad.fn<DovavavadEntry_HandleRelease>()(old);
      linkedBinaries[1 - receiving].clear();
    }
    // Stored before incomingHandle is cleared, so at every moment at least one of the two fields
    // holds the new handle and findByHandle has no gap.
    handle.store(made);
    incomingHandle.store(nullptr);
  }
  fillIndices(graphs);
  return true;
}

// Sorts the graph entries and the engine's entries by uid and walks both lists once. An entry
// whose uid the engine does not have keeps the index it had. With no handle the engine lists are
// empty, so no index changes.
void Engine::fillIndices(LinkGraphs& graphs) const {
  struct UidIndex {
    uint32_t uid;
    uint32_t index;
  };
  struct UidEntry {
    uint32_t uid;
    // Points into the graph binaries, so their input and output lists must not be resized until
    // matching is done.
    GraphBinary::Entry* entry;
  };
  DovavavadHandle_* h = handle.load();
  DovavavadHandleDesc_ desc{};
  Vector<UidIndex> engineInputs, engineOutputs;
  if (h != nullptr) {
    dynLoad.fn<DovavavadEntry_HandleGetDesc>()(h, &desc);
    engineInputs.reserve(desc.inputCount);
    for (uint32_t i = 0; i < desc.inputCount; ++i) {
      DovavavadInputDesc_ in{};
      dynLoad.fn<DovavavadEntry_HandleGetInputDesc>()(h, i, &in);
      engineInputs.push_back({in.uid, i});
    }
    engineOutputs.reserve(desc.outputCount);
    for (uint32_t i = 0; i < desc.outputCount; ++i) {
      DovavavadOutputDesc_ out{};
      dynLoad.fn<DovavavadEntry_HandleGetOutputDesc>()(h, i, &out);
      engineOutputs.push_back({out.uid, i});
    }
  }
  Vector<UidEntry> inputs, outputs;
  for (const GraphState::SPtr& state : graphs.graphStates) {
    for (GraphBinary::Entry& e : state->binary.inputs) inputs.push_back({e.uidTranslated, &e});
    for (GraphBinary::Output& o : state->binary.outputs) outputs.push_back({o.uidTranslated, &o});
    state->binary.linked();
  }
  // If the engine lists uid 9 at index 0 and uid 4 at index 1, sorting gives 4, 9, and the entries
  // with those uids receive 1 and 0. An entry with uid 6 stops at 9 and is skipped, leaving 9 for
  // the next one.
  auto match = [](Vector<UidEntry>& entries, Vector<UidIndex>& engine) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const UidEntry& a, const UidEntry& b) { return a.uid < b.uid; });
    std::stable_sort(engine.begin(), engine.end(), [](const UidIndex& a, const UidIndex& b) { return a.uid < b.uid; });
    size_t j = 0;
    for (UidEntry& e : entries) {
      while (j < engine.size() && engine[j].uid < e.uid) ++j;
      // Taking the engine entry with j++ means two graph entries with the same uid get two
      // different engine indices when the engine lists the uid twice. The stable sorts pair them
      // in their original order.
      if (j < engine.size() && engine[j].uid == e.uid) e.entry->index = engine[j++].index;
    }
  };
  match(inputs, engineInputs);
  match(outputs, engineOutputs);
}

}  // namespace DovavavadAir::Details

// ---- callbacks ----

using DovavavadAir::RenderResultImage;
using DovavavadAir::TextureAgnostic;
using DovavavadAir::UniquePtr;
using DovavavadAir::Details::Engine;
using DovavavadAir::Details::EnginePushTarget;

extern "C" {

// Turns a finished output into a result and passes it to the push target. The user data must have
// been stored as an EnginePushTarget pointer, not as a derived type, because the cast from void
// does not adjust it.
void dovavavadAirDetailsEngineCallbackOutputCompleted(DovavavadHandle_* handle, uint32_t outputIndex, void* userData) {
  auto* target = static_cast<EnginePushTarget*>(userData);
  if (target == nullptr) return;
  Engine* engine = target->getEngine();
  const uint32_t type = target->getOutputType(outputIndex);
  if (engine == nullptr || type == EnginePushTarget::kUnknownOutput) return;
  const auto& table = engine->dynLoad;
  UniquePtr<DovavavadAir::RenderResultBase> result;
  if (type == DovavavadIOType_Image) {
    Engine::Context* context = engine->context.get();
    if (context == nullptr) return;
    TextureAgnostic texture;
    texture.platformId = engine->getVersion().platformId;
    // A failed fetch clears the texture, so no result is made, yet the target is still notified
    // below with a null result.
    if (table.fn<DovavavadEntry_HandleGetOutputs>()(handle, DOVAVAVAD_GET_TEXTURE, outputIndex, 1, &texture.texture) !=
        0)
      texture.texture = {};
    DovavavadContext_* parent = table.fn<DovavavadEntry_HandleGetParentContext>()(handle);
    // Even a texture the job does not keep goes back to the engine: the
    // result gives it to the context's sink when it is dropped.
    if (texture.texture.buffer != nullptr)
      result = DovavavadAir::makeUnique<RenderResultImage>(texture, parent, context->sink);
  } else {
    // Sixteen bytes hold the largest numerical value, four components of four bytes. They start at
    // zero, so the result is defined even if the call writes nothing.
    uint8_t value[16] = {};
    table.fn<DovavavadEntry_HandleGetOutputs>()(handle, DOVAVAVAD_GET_VALUE, outputIndex, 1, value);
    result = DovavavadAir::makeNumericalResult(type, value);
  }
  target->callbackOutputComplete(outputIndex, std::move(result));
}

void dovavavadAirDetailsEngineCallbackJobCompleted(DovavavadHandle_*, void* userData) {
  if (userData != nullptr) static_cast<EnginePushTarget*>(userData)->callbackJobComplete();
}

// Returns with the token's mutex held. It stays locked until the unlock callback arrives with a
// record carrying the same user data, so the two callbacks must keep the same null checks.
void dovavavadAirDetailsEngineCallbackInputImageLock(DovavavadHandle_*, void*, uint32_t,
                                                     const DovavavadTextureInput_** inUse,
                                                     const DovavavadTextureInput_*) {
  if (inUse == nullptr || *inUse == nullptr || (*inUse)->userData == nullptr) return;
  static_cast<DovavavadAir::Details::InputImageToken*>((*inUse)->userData)->mutex.lock();
}

void dovavavadAirDetailsEngineCallbackInputImageUnlock(DovavavadHandle_*, void*, uint32_t,
                                                       const DovavavadTextureInput_* record) {
  if (record == nullptr || record->userData == nullptr) return;
  static_cast<DovavavadAir::Details::InputImageToken*>(record->userData)->mutex.unlock();
}

void dovavavadAirDetailsEngineCallbackCacheEvict(DovavavadHandle_* handle, uint32_t flags, uint32_t cacheId,
                                                 void* buffer, size_t size) {
  // The handle may come from a switched library: its user data is read
  // through the table of the engine that made it.
  Engine* engine = Engine::findByHandle(handle);
  if (engine == nullptr) return;
  void* userData = nullptr;
  engine->dynLoad.fn<DovavavadEntry_HandleGetUserData>()(handle, &userData);
  // link stores the handle as incoming before it sets the user data, so an early callback can find
  // the engine while this is still null. Such a call is ignored.
  if (userData != engine) return;
  // The upper half keeps engines apart in a cache shared by all of them: instance 0x80000001 with
  // cacheId 5 gives 0x8000000100000005.
  const uint64_t key = (uint64_t(engine->instanceUid) << 32) | cacheId;
  DovavavadAir::GlobalCallbacks* hooks = DovavavadAir::GlobalCallbacks::getInstance();
  // Evict and fetch exclude each other, with evict taking precedence. Remove is tested separately,
  // so one call can fetch an entry and then remove it.
  if (flags & DOVAVAVAD_CACHE_EVICT)
    hooks->renderCacheEvict(key, buffer, size);
  else if (flags & DOVAVAVAD_CACHE_FETCH)
    hooks->renderCacheFetch(key, buffer, size);
  if (flags & DOVAVAVAD_CACHE_REMOVE) hooks->renderCacheRemove(key);
}

// Paired with the free callback below: a block from alignedMalloc has to go back through
// alignedFree, so the two must be changed together.
void* dovavavadAirDetailsEngineCallbackMalloc(size_t size, size_t alignment) {
  return DovavavadAir::alignedMalloc(size, alignment);
}

void dovavavadAirDetailsEngineCallbackFree(void* address) { DovavavadAir::alignedFree(address); }

void dovavavadAirDetailsLinkerCallbackUIDCollision(DovavavadLinkerHandle_* handle, uint32_t type, uint32_t previousUid,
                                                   uint32_t newUid) {
  void* userData = nullptr;
  dovavavadLinkerHandleGetUserData(handle, &userData);
  if (userData != nullptr) static_cast<Engine*>(userData)->callbackLinkerUIDCollision(type, previousUid, newUid);
}

}  // extern "C"
