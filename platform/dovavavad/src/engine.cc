// The engine library: a CPU renderer of linked programs. This file holds
// the C entry points; the parts they share are in engine_internal.h.
#include <chrono>
#include <cstring>
#include <string>

#include "engine_internal.h"

// Variant builds for library-switching tests override these.
#ifndef DVV_ENGINE_ID
#define DVV_ENGINE_ID DovavavadEngineID_CpuBlend
#endif
#ifndef DVV_PLATFORM_ID
// Compared with the platformId a host passes to context init and written to the version record, so
// an override changes both together.
#define DVV_PLATFORM_ID DOVAVAVAD_PLATFORM_MAIN_MEMORY
#endif
#ifndef DVV_API_VERSION
// The highest API version that context init accepts, and the one the version query reports.
#define DVV_API_VERSION DOVAVAVAD_ENGINE_API_VERSION
#endif

namespace gr = dovavavad::graph;
using namespace dovavavad::engine;

extern "C" {

// Fills a caller-owned version record. Only the major half of apiVersion is compared, so a caller
// with another minor version still gets an answer and can read the library's exact apiVersion from
// the record.
int dovavavadGetCurrentVersionImpl(DovavavadEngineVersion_* version, uint32_t apiVersion) {
  Call call(DovavavadEntry_GetCurrentVersionImpl, {addr(version), apiVersion});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (version == nullptr) return call.done(DovavavadResult_InvalidArgument);
  if ((apiVersion >> 16) != DOVAVAVAD_ENGINE_API_VERSION_MAJOR) return call.done(DovavavadResult_UnsupportedApiVersion);
  // Clearing the whole record first also supplies the terminating zero, which strncpy omits when
  // the text fills its limit.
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

// Creates a context, which the caller gives back through dovavavadContextRelease. The out pointer
// is nulled before the later checks, so a failure after that point leaves it null instead of
// stale.
int dovavavadContextInitImpl(DovavavadContext_** context, const DovavavadDevice_* device, uint32_t apiVersion,
                             uint32_t platformId) {
  Call call(DovavavadEntry_ContextInitImpl, {addr(context), addr(device), apiVersion, platformId});
  if (context == nullptr) return call.done(DovavavadResult_InvalidArgument);
  *context = nullptr;
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  // The high 16 bits must match and the whole number must not exceed this library's. With a
  // library at 0x00010002, a caller asking for 0x00010001 is accepted, while 0x00010003 and
  // 0x00020000 are refused.
  if ((apiVersion >> 16) != DOVAVAVAD_ENGINE_API_VERSION_MAJOR || apiVersion > DVV_API_VERSION)
    return call.done(DovavavadResult_UnsupportedApiVersion);
  // A null device is accepted; a device that is given must have kind 0.
  if (platformId != DVV_PLATFORM_ID || (device != nullptr && device->deviceKind != 0))
    return call.done(DovavavadResult_WrongPlatform);
  auto* c = new (std::nothrow) DovavavadContext_;
  if (c == nullptr) return call.done(DovavavadResult_OutOfMemory);
  *context = c;
  return call.done(DovavavadResult_Success);
}

// Destroys a context once no handle is registered in it. Textures still registered do not block
// the release: they are taken off the live count and go away with the context's map.
int dovavavadContextRelease(DovavavadContext_* context) {
  Call call(DovavavadEntry_ContextRelease, {addr(context)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr) return call.done(DovavavadResult_InvalidArgument);
  {
    // The lock has a block of its own because the mutex is a member of the context: it must be
    // unlocked before delete destroys it.
    std::lock_guard<std::mutex> l(context->mutex);
    if (!context->handles.empty()) return call.done(DovavavadResult_InvalidArgument);
    gLiveTextures -= int64_t(context->textures.size());
  }
  delete context;
  return call.done(DovavavadResult_Success);
}

// Stores the host's function in the field its id selects. The pointer arrives under one general
// function type and is cast back to its real signature here, since a call through another type
// would be undefined. Null clears the field, and an unknown id changes nothing.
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
    case DovavavadCallbackId_Malloc:
      context->onMalloc = reinterpret_cast<DovavavadCallbackMalloc>(function);
      break;
    case DovavavadCallbackId_Free:
      context->onFree = reinterpret_cast<DovavavadCallbackFree>(function);
      break;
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

// Clears the caches of the context's idle handles and keeps the handles themselves. A handle that
// is computing is passed over, so success does not mean that its cache was emptied.
int dovavavadContextMemoryFree(DovavavadContext_* context) {
  Call call(DovavavadEntry_ContextMemoryFree, {addr(context)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr) return call.done(DovavavadResult_InvalidArgument);
  // The list is copied so that the loop below runs without the context lock.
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

// Takes back a texture handed out by dovavavadHandleGetOutputs. The buffer address finds the
// entry, but the id must match too: a later allocation can reuse an address, and the id tells a
// stale record from the current one.
int dovavavadContextTextureRelease(DovavavadContext_* context, const DovavavadTexture_* texture) {
  Call call(DovavavadEntry_ContextTextureRelease, {addr(context), addr(texture)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (context == nullptr || texture == nullptr) return call.done(DovavavadResult_InvalidArgument);
  // Declared outside the locked block, so the texture moved into it is destroyed at return, after
  // the context lock is gone.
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

// There is no state to restore here, so only the pointer is checked.
int dovavavadContextRestoreStates(DovavavadContext_* context) {
  Call call(DovavavadEntry_ContextRestoreStates, {addr(context)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  return call.done(context == nullptr ? DovavavadResult_InvalidArgument : DovavavadResult_Success);
}

// Builds a handle from a serialized program. The work happens on a handle owned by a unique_ptr,
// so an early return or an exception frees it, and the caller's pointer stays null until the end.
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
    // A null program of size 0 gets this far, and the decoder decides whether it is valid.
    if (!gr::decode(static_cast<const uint8_t*>(program), size, gr::Form::Program, h->program, error))
      return int(DovavavadResult_InvalidProgram);
    if (h->program.engineId != uint32_t(DVV_ENGINE_ID)) return int(DovavavadResult_WrongEngine);
    h->ctx = context;
    if (resources != nullptr) h->hard = *resources;
    for (size_t i = 0; i < h->program.inputs.size(); ++i) {
      const gr::Input& in = h->program.inputs[i];
      InputState s;
      // Points into h->program.inputs, so that vector must not be resized or replaced while the
      // handle lives. The output tables below hold pointers into program.outputs under the same
      // rule.
      s.desc = &in;
      s.value = in.defaultValue;
      s.text = in.defaultString;
      h->inputs.push_back(std::move(s));
      h->inputByUid[in.uid] = i;
    }
    for (const gr::Output& o : h->program.outputs) {
      h->outputByUid[o.uid] = &o;
      // Only selected outputs get an index a host can use, while the uid map holds the others too.
      // With A and C selected out of A, B and C, index 0 is A and index 1 is C.
      if (o.selected) h->outputs.push_back(&o);
    }
    h->lastResult.resize(h->outputs.size());
    {
      std::lock_guard<std::mutex> l(context->mutex);
      // If the insertion throws, the unique_ptr still owns the handle and frees it.
      context->handles.insert(h.get());
    }
    *handle = h.release();
    return int(DovavavadResult_Success);
  }));
}

// Unregisters and frees a handle. One that is computing is refused, so the host has to let Start
// return first. The handle leaves the context's set before it is deleted, so the set keeps no
// dangling pointer.
int dovavavadHandleRelease(DovavavadHandle_* handle) {
  Call call(DovavavadEntry_HandleRelease, {addr(handle)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr) return call.done(DovavavadResult_InvalidArgument);
  {
    std::lock_guard<std::mutex> l(handle->mutex);
    if (handle->computing) return call.done(DovavavadResult_InvalidArgument);
  }
  // The result is ignored: even when clearing the cache fails, the handle is still unregistered
  // and deleted.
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

// Queues a batch of outputs; computing them is left to Start. The indices are checked before
// anything is queued, so one bad index refuses the whole batch.
int dovavavadHandlePushOutputs(DovavavadHandle_* handle, uint32_t options, const uint32_t* outputIndices,
                               uint32_t count, void* userData) {
  Call call(DovavavadEntry_HandlePushOutputs, {addr(handle), options, addr(outputIndices), count, addr(userData)});
  // Up to four indices, 16 bytes, go to the log. This comes before the argument checks, so refused
  // calls carry them as well.
  call.data(outputIndices, 4 * size_t(std::min<uint32_t>(count, 4)));
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || (outputIndices == nullptr && count != 0) || (options != 0 && options != DOVAVAVAD_PUSH_HINT))
    return call.done(DovavavadResult_InvalidArgument);
  for (uint32_t i = 0; i < count; ++i)
    if (outputIndices[i] >= handle->outputs.size()) return call.done(DovavavadResult_IndexOutOfRange);
  // A hint passes the same checks as a real push and ends here without touching the queue.
  if (options == DOVAVAVAD_PUSH_HINT) return call.done(DovavavadResult_Success);
  return call.done(guarded([&] {
    Push p;
    p.kind = Push::Outputs;
    p.outputs.assign(outputIndices, outputIndices + count);
    p.userData = userData;
    return queuePush(handle, std::move(p));
  }));
}

// Empties the queue except for a push in progress. With three pushes queued and the first in
// progress, keep is 1 and the last two go; with none in progress all three go.
int dovavavadHandleFlush(DovavavadHandle_* handle) {
  Call call(DovavavadEntry_HandleFlush, {addr(handle)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr) return call.done(DovavavadResult_InvalidArgument);
  std::lock_guard<std::mutex> l(handle->mutex);
  size_t keep = handle->frontInProgress ? 1 : 0;
  // The min covers an empty queue, where stepping past begin would be invalid.
  handle->queue.erase(handle->queue.begin() + std::ptrdiff_t(std::min(keep, handle->queue.size())),
                      handle->queue.end());
  return call.done(DovavavadResult_Success);
}

// Runs the queued work on the calling thread. The time taken is logged for failed and stopped runs
// too.
int dovavavadHandleStart(DovavavadHandle_* handle, uint32_t flags) {
  Call call(DovavavadEntry_HandleStart, {addr(handle), flags});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || flags != 0) return call.done(DovavavadResult_InvalidArgument);
  const auto begin = std::chrono::steady_clock::now();
  const int result = guarded([&] { return start(handle); });
  logStart(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  return call.done(result);
}

// Builds the state word from three independent bits, read under one lock so that they describe the
// same moment.
int dovavavadHandleGetState(DovavavadHandle_* handle, void* reserved, uint32_t* state) {
  Call call(DovavavadEntry_HandleGetState, {addr(handle), addr(reserved), addr(state)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || reserved != nullptr || state == nullptr) return call.done(DovavavadResult_InvalidArgument);
  std::lock_guard<std::mutex> l(handle->mutex);
  *state = (handle->computing ? DOVAVAVAD_STATE_COMPUTING : 0u) |
           (handle->queue.empty() ? 0u : DOVAVAVAD_STATE_QUEUED) |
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
  // A byte compare: passing the current limits again raises neither a render nor a trim.
  if (std::memcmp(&handle->hard, resources, sizeof *resources) != 0) {
    handle->hard = *resources;
    handle->renderNeeded = true;
    handle->trimPending = true;  // the thread that runs Start trims
  }
  return call.done(DovavavadResult_Success);
}

// Asks a running computation to stop and returns without waiting for it. With nothing running the
// call succeeds and leaves no request behind.
int dovavavadHandleStop(DovavavadHandle_* handle, uint32_t mode) {
  Call call(DovavavadEntry_HandleStop, {addr(handle), mode});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || mode != DOVAVAVAD_STOP_NOW) return call.done(DovavavadResult_InvalidArgument);
  {
    std::lock_guard<std::mutex> l(handle->mutex);
    if (!handle->computing) return call.done(DovavavadResult_Success);
    handle->stop = true;
  }
  // The wake-up follows the store, so a thread it wakes can see the request.
  wakeGate();
  return call.done(DovavavadResult_Success);
}

// Copies results to the caller, either as textures the caller must release or as 16-byte values. A
// missing result, or one of the other kind, refuses the whole range before anything is written.
int dovavavadHandleGetOutputs(DovavavadHandle_* handle, uint32_t flags, uint32_t outputIndex, uint32_t count,
                              void* out) {
  Call call(DovavavadEntry_HandleGetOutputs, {addr(handle), flags, outputIndex, count, addr(out)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || out == nullptr || count == 0 ||
      (flags != DOVAVAVAD_GET_TEXTURE && flags != DOVAVAVAD_GET_VALUE))
    return call.done(DovavavadResult_InvalidArgument);
  // Written as a subtraction because outputIndex + count could wrap. With 4 outputs, index 3 and
  // count 0xFFFFFFFF the 32-bit sum would be 2 and pass; here the count is compared with 4 - 3 =
  // 1.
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
    // The pixel blocks are allocated and filled before a texture is registered, so when an
    // allocation fails the caller's records are still untouched.
    std::vector<LiveTexture> made(count);
    for (uint32_t i = 0; i < count; ++i) {
      const Result& r = *handle->lastResult[outputIndex + i];
      if (!made[i].block.allocate(r.pixels.size(), c.onMalloc, c.onFree)) return int(DovavavadResult_OutOfMemory);
      std::memcpy(made[i].block.data(), r.pixels.data(), r.pixels.size());
    }
    auto* records = static_cast<DovavavadTexture_*>(out);
    // Taken only for ids and registration, after the pixel copies, so that large copies do not
    // hold up other users of the context.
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
      c.textures.emplace(t.buffer, std::move(made[i]));
      records[i] = t;
      gLiveTextures++;
    }
    return int(DovavavadResult_Success);
  }));
}

// Queues a new value for one input. The type must equal the declared one, as it decides how value
// is read: an image record, a zero-terminated run of code points, or raw components.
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
  // A hint must come without a value and queues nothing.
  if (options == DOVAVAVAD_PUSH_HINT)
    return call.done(value == nullptr ? DovavavadResult_Success : DovavavadResult_InvalidArgument);
  return call.done(guarded([&] {
    Push p;
    p.kind = Push::Input;
    p.index = inputIndex;
    p.userData = userData;
    if (type == 5) {
      // Only the pointer is queued, so the image record must stay valid for as long as the input
      // uses it.
      p.image = static_cast<const DovavavadTextureInput_*>(value);
    } else if (type == 6) {
      const auto* cps = static_cast<const uint32_t*>(value);
      if (cps != nullptr) {
        size_t n = 0;
        while (cps[n] != 0) {
          // Exactly DOVAVAVAD_MAX_STRING units pass and one more is refused, which bounds the scan
          // when no terminator comes.
          if (++n > DOVAVAVAD_MAX_STRING) return int(DovavavadResult_InvalidArgument);
        }
        p.text.assign(cps, cps + n);
      }
    } else {
      // For the two types above null means no image or empty text; a numeric input has no such
      // empty form.
      if (value == nullptr) return int(DovavavadResult_InvalidArgument);
      std::memcpy(p.value.data(), value, 4 * gr::componentCount(type));
    }
    return queuePush(handle, std::move(p));
  }));
}

// Reports the counts that bound the indices of the other calls. outputCount covers selected
// outputs only.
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

// Describes an output by its engine index. The sizes are exponents, so 8 stands for 256 pixels.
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

// Describes an input from the program, so defaultValue stays the same after pushes have changed
// the current value.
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

// Queues a label behind the work already pushed, so it takes its turn like any other push.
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

// Reads the label without the handle lock, so it can be polled while a computation runs.
int dovavavadHandleSyncGetLabel(DovavavadHandle_* handle, uint64_t* label) {
  Call call(DovavavadEntry_HandleSyncGetLabel, {addr(handle), addr(label)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (handle == nullptr || label == nullptr) return call.done(DovavavadResult_InvalidArgument);
  *label = handle->label.load();
  return call.done(DovavavadResult_Success);
}

// Returns a pointer where the other calls return a code, so the code goes only to done() and
// forced failures are not consulted.
DovavavadContext_* dovavavadHandleGetParentContext(DovavavadHandle_* handle) {
  Call call(DovavavadEntry_HandleGetParentContext, {addr(handle)});
  call.done(handle == nullptr ? DovavavadResult_InvalidArgument : DovavavadResult_Success);
  return handle == nullptr ? nullptr : handle->ctx;
}

// Carries cached outputs and input values from one handle to another along a list of uid pairs.
// Without a next handle or a mapping there is nothing to carry, which counts as success.
int dovavavadHandleTransferCache(DovavavadHandle_* next, DovavavadHandle_* previous,
                                 const DovavavadLinkerCacheMapping_* mapping) {
  Call call(DovavavadEntry_HandleTransferCache, {addr(next), addr(previous), addr(mapping)});
  if (call.injectedFailure()) return call.done(DovavavadResult_InjectedFailure);
  if (next == nullptr || mapping == nullptr) return call.done(DovavavadResult_Success);
  if (previous == nullptr || previous == next || previous->ctx != next->ctx ||
      (mapping->count != 0 && mapping->pairs == nullptr))
    return call.done(DovavavadResult_InvalidArgument);
  {
    // Takes both mutexes without deadlocking against a call that has the handles swapped. The
    // previous == next check above matters here, as one mutex must not be locked twice.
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
          // The byte counts move with the entry, or both handles would trim against wrong totals.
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
        // Values are raw bytes, so carrying them to an input of another type would change their
        // meaning.
        if (src.desc->type != dst.desc->type) continue;
        dst.value = src.value;
        dst.text = src.text;
        dst.image = src.image;
      }
    }
    // Entries that found no place in next are still in previous and are disposed of here.
    clearCache(previous);
    trimCache(next, 0);
    return int(DovavavadResult_Success);
  }));
}

// Keeps a host pointer without following it; callbacks get the pointer given with the push.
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
// Caps the side lengths of computed images by exponent: 8 allows 256 pixels, 16 allows 65536. A
// value above 16 is refused and leaves both limits as they were.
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

}  // extern "C"
