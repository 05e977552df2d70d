/*
 * Engine library: renders a linked material program (made by the linker,
 * dovavavad_linker.h) on the CPU, into textures in main memory.
 *
 * The library exports exactly the 27 entry points declared below, under
 * these names, so that a host can call them directly or look all of them up
 * with dlsym in another build of the library. Every entry point returns 0
 * (DovavavadResult_Success) or a DovavavadResult code, except
 * dovavavadHandleGetParentContext, which returns a pointer.
 *
 * Objects
 * - A context (DovavavadContext_) stands for one device and carries the
 *   callbacks. Its textures and its own large buffers are allocated through
 *   the registered memory callbacks (ids 5 and 6) when they are registered,
 *   otherwise with posix_memalign and free; a block is always released by
 *   the allocator that made it. Release every handle of a context before the
 *   context, and give every texture back with dovavavadContextTextureRelease.
 * - A handle (DovavavadHandle_) is one linked program on a context: its
 *   inputs (with their current values) and its selected outputs, each known
 *   by a uid and by an index (its position among the handle's inputs or
 *   outputs, see dovavavadHandleGetDesc).
 *
 * Work
 * Input pushes, output pushes and labels are queued in call order and
 * carried out by dovavavadHandleStart on the calling thread, in queue order.
 * Every accepted input push and every accepted output push is completed
 * exactly once, by one call of the job-completed callback (id 4) with the
 * push's user data, after the push's work is done; an output push first
 * delivers each of its outputs through the output-completed callback (id 2),
 * during which dovavavadHandleGetOutputs reads that output. A push that
 * dovavavadHandleFlush discards gets no completion. Pushes with the hint
 * option (DOVAVAVAD_PUSH_HINT) set no value, compute nothing and get no
 * completion.
 * dovavavadHandleStop may be called from any thread: the Start in progress
 * returns DovavavadResult_Stopped at its next check (between rows of
 * pixels and between pushes), keeping the unfinished pushes queued; the next
 * Start goes on where it stopped without delivering an output twice. A Stop
 * while no Start runs has no effect.
 *
 * Image inputs: the engine keeps the DovavavadTextureInput_ pointer that was
 * pushed and reads its pixels only between the input-image lock callback
 * (id 9) and the unlock callback (id 10), on the thread that runs Start.
 * The record and its pixels must stay valid while the handle may read them.
 * String inputs are copied at the push: up to the first 0 code point, at
 * most DOVAVAVAD_MAX_STRING code points.
 *
 * Results and the cache: each handle keeps the computed pixels of its
 * outputs, keyed by output uid and by everything the pixels depend on, within
 * the memory budget of its hardware resources; an output asked for again
 * with the same inputs is delivered from there. Entries over the budget are
 * handed to the cache callback (id 11) when it is registered (flags
 * DOVAVAVAD_CACHE_EVICT), fetched back when needed (DOVAVAVAD_CACHE_FETCH |
 * DOVAVAVAD_CACHE_REMOVE, checked against a digest and recomputed when the
 * bytes differ), and dropped on the host side with DOVAVAVAD_CACHE_REMOVE
 * when the handle forgets them. dovavavadHandleTransferCache moves a
 * handle's cache and input values to the handle of a newer link through the
 * linker's mapping.
 *
 * Pixels: kernels compute linear RGBA floats per pixel of level 0; the
 * formulas are listed in the README of this library. Levels below 0 are 2x2
 * box filters of the level above (float values, edge pixels clamped), then
 * every level is encoded into the output's pixel format; the texture buffer
 * holds the levels one after another, level 0 first, rows without gaps.
 */
#ifndef DOVAVAVAD_ENGINE_H
#define DOVAVAVAD_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "dovavavad/dovavavad_linker.h"

#if defined(_WIN32)
#define DOVAVAVAD_ENGINE_API
#else
#define DOVAVAVAD_ENGINE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DovavavadContext_ DovavavadContext_;
typedef struct DovavavadHandle_ DovavavadHandle_;

/* Major part (upper 16 bits) of the API versions this library speaks, and
 * the newest version it implements (what the version record reports). */
#define DOVAVAVAD_ENGINE_API_VERSION_MAJOR 1u
#define DOVAVAVAD_ENGINE_API_VERSION 0x1000Au

/* Longest string input, in code points. */
#define DOVAVAVAD_MAX_STRING 65536u

typedef enum DovavavadResult {
  DovavavadResult_Success = 0,
  DovavavadResult_InvalidArgument = 1,
  DovavavadResult_UnsupportedApiVersion = 2,
  DovavavadResult_UnknownCallback = 3,
  DovavavadResult_OutOfMemory = 4,
  /* The linked program is malformed or was not made by our linker. */
  DovavavadResult_InvalidProgram = 5,
  /* The program was linked for another engine. */
  DovavavadResult_WrongEngine = 6,
  /* The context was asked for another platform or device kind. */
  DovavavadResult_WrongPlatform = 7,
  DovavavadResult_IndexOutOfRange = 8,
  /* A value or read that does not fit the input's or output's type. */
  DovavavadResult_TypeMismatch = 9,
  /* Start returned early after a Stop; work is still queued. */
  DovavavadResult_Stopped = 10,
  /* GetOutputs: the output has not been computed on this handle. */
  DovavavadResult_NotAvailable = 11,
  /* A texture that this context did not hand out, or gave back already. */
  DovavavadResult_UnknownTexture = 12,
  /* A callback raised a C++ exception; the Start stopped there. */
  DovavavadResult_CallbackFailed = 13,
  /* Failure forced through the test hooks (dovavavad_engine_testing.h). */
  DovavavadResult_InjectedFailure = 14
} DovavavadResult;

/* Engines. A program linked for one engine is refused by another. */
typedef enum DovavavadEngineIDEnum {
  DovavavadEngineID_Unknown = 0,
  DovavavadEngineID_CpuBlend = 0x10,
  DovavavadEngineID_CpuBlendAlt = 0x11
} DovavavadEngineIDEnum;

/* Platforms: 0 is main memory, the platform of this library's textures. */
#define DOVAVAVAD_PLATFORM_MAIN_MEMORY 0u

/* Value types of inputs and outputs. */
typedef enum DovavavadIOType {
  DovavavadIOType_Float = 0,
  DovavavadIOType_Float2 = 1,
  DovavavadIOType_Float3 = 2,
  DovavavadIOType_Float4 = 3,
  DovavavadIOType_Integer = 4,
  DovavavadIOType_Image = 5,
  DovavavadIOType_String = 6,
  DovavavadIOType_Font = 7,
  DovavavadIOType_Integer2 = 8,
  DovavavadIOType_Integer3 = 9,
  DovavavadIOType_Integer4 = 10
} DovavavadIOType;

/* Pixel formats: channel layout (bits 2-3) plus component kind (bits 4-6).
 * Bits 0x20 and 0x80 are flags without meaning to the pixel layout. The
 * engine computes every uncompressed code below; the block-compressed codes
 * (1, 5, 9, 13, 17, 21, 25) are named for the records that carry them but
 * are not produced. */
typedef enum DovavavadPixelFormat {
  DovavavadPixelFormat_RGBA8 = 0,
  DovavavadPixelFormat_RGBX8 = 4, /* fourth byte without meaning (written as 255) */
  DovavavadPixelFormat_RGB8 = 8,
  DovavavadPixelFormat_L8 = 12,
  DovavavadPixelFormat_RGBA16 = 16,
  DovavavadPixelFormat_RGBX16 = 20,
  DovavavadPixelFormat_RGB16 = 24,
  DovavavadPixelFormat_L16 = 28,
  DovavavadPixelFormat_RGBA32F = 64,
  DovavavadPixelFormat_RGBX32F = 68,
  DovavavadPixelFormat_RGB32F = 72,
  DovavavadPixelFormat_L32F = 76,
  DovavavadPixelFormat_RGBA16F = 80,
  DovavavadPixelFormat_RGBX16F = 84,
  DovavavadPixelFormat_RGB16F = 88,
  DovavavadPixelFormat_L16F = 92,
  DovavavadPixelFormat_DXT1 = 1,
  DovavavadPixelFormat_DXT2 = 5,
  DovavavadPixelFormat_DXT3 = 9,
  DovavavadPixelFormat_DXT4 = 13,
  DovavavadPixelFormat_DXT5 = 17,
  DovavavadPixelFormat_BC5 = 21,
  DovavavadPixelFormat_BC4 = 25
} DovavavadPixelFormat;
#define DOVAVAVAD_PIXEL_FORMAT_FLAGS 0xA0u

/* Channel order of 4-byte pixels; the engine writes RGBA. */
#define DOVAVAVAD_CHANNEL_ORDER_RGBA 0xE4u

/* The engine's version record. */
typedef struct DovavavadEngineVersion_ {
  uint32_t engineId;   /* DovavavadEngineIDEnum */
  uint32_t recordSize; /* 64 */
  char name[32];       /* zero-terminated */
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t versionPatch;
  uint32_t platformId; /* offset 52 */
  uint32_t apiVersion; /* offset 56 */
  uint32_t reserved;
} DovavavadEngineVersion_;

/* One texture: level 0 size, format, and all levels in one buffer. */
typedef struct DovavavadTexture_ {
  void* buffer; /* the pixels (64-bit address) */
  uint16_t level0Width;
  uint16_t level0Height;
  uint8_t pixelFormat;   /* DovavavadPixelFormat */
  uint8_t channelsOrder; /* DOVAVAVAD_CHANNEL_ORDER_RGBA */
  uint8_t mipmapsCount;  /* number of levels in the buffer */
  uint8_t reserved0;
  uint64_t byteSize;  /* bytes of all levels */
  uint64_t textureId; /* the engine's own number for this texture */
} DovavavadTexture_;

/* An image handed to an image input. The engine reads `texture.buffer`,
 * `level0Width`, `level0Height` and `pixelFormat` (uncompressed codes, one
 * level, rows without gaps, RGBA order for 4-channel formats); the engine
 * does not read `engineReserved`; `userData` belongs to the host and reaches
 * the lock callbacks through the record. */
typedef struct DovavavadTextureInput_ {
  DovavavadTexture_ texture;
  uint32_t level0Width;
  uint32_t level0Height;
  uint8_t pixelFormat;
  uint8_t mipmapsCount;
  uint8_t engineReserved[22];
  void* userData;
} DovavavadTextureInput_;

/* The device a context runs on. All zero: the CPU with main memory, the
 * only kind this library drives; `deviceKind` values other than 0 are
 * refused. */
typedef struct DovavavadDevice_ {
  uint32_t deviceKind;
  uint32_t reserved0;
  uint8_t reserved[120];
} DovavavadDevice_;

/* Hardware resources of a handle. */
typedef struct DovavavadHardResources_ {
  uint32_t reserved0;
  uint8_t coreDisabled[32]; /* offset 4: byte i is 1 when core i may not be used */
  uint8_t reserved1[36];
  uint64_t memoryBudget;    /* offset 72: cache budget in bytes; bit 0x4000 is a flag, not part of the size */
  uint64_t memoryBudgetAlt; /* offset 80: same value */
  uint8_t reserved2[24];
} DovavavadHardResources_;
#define DOVAVAVAD_MEMORY_BUDGET_FLAG 0x4000ull

/* dovavavadHandleGetDesc. */
typedef struct DovavavadHandleDesc_ {
  uint32_t outputCount;
  uint32_t inputCount;
  uint32_t engineId;
  uint32_t reserved;
} DovavavadHandleDesc_;

/* dovavavadHandleGetOutputDesc. Sizes are base-2 logarithms; a dynamic
 * output's are relative to its graph's "$outputsize" input. */
typedef struct DovavavadOutputDesc_ {
  uint32_t uid;
  uint32_t type;    /* DovavavadIOType */
  uint32_t format;  /* image outputs: DovavavadPixelFormat */
  uint32_t mipmaps; /* image outputs: levels, 0 for the full chain */
  int32_t widthLog2;
  int32_t heightLog2;
  uint32_t dynamicSize;
  uint32_t reserved;
} DovavavadOutputDesc_;

/* dovavavadHandleGetInputDesc. */
typedef struct DovavavadInputDesc_ {
  uint32_t uid;
  uint32_t type;         /* DovavavadIOType */
  uint32_t isOutputSize; /* 1 for the graph's "$outputsize" input */
  uint32_t reserved;
  uint8_t defaultValue[16]; /* numerical inputs: components, 4 bytes each */
} DovavavadInputDesc_;

/* Callback ids for dovavavadContextSetCallback. */
typedef enum DovavavadCallbackId {
  DovavavadCallbackId_OutputCompleted = 2,
  DovavavadCallbackId_JobCompleted = 4,
  DovavavadCallbackId_Malloc = 5,
  DovavavadCallbackId_Free = 6,
  DovavavadCallbackId_InputImageLock = 9,
  DovavavadCallbackId_InputImageUnlock = 10,
  DovavavadCallbackId_CacheEvict = 11
} DovavavadCallbackId;

typedef void (*DovavavadCallbackOutputCompleted)(DovavavadHandle_* handle, uint32_t outputIndex, void* userData);
typedef void (*DovavavadCallbackJobCompleted)(DovavavadHandle_* handle, void* userData);
typedef void* (*DovavavadCallbackMalloc)(size_t size, size_t alignment);
typedef void (*DovavavadCallbackFree)(void* address);
/* `inUse` points at the engine's pointer to the record about to be read;
 * `previous` is the record read the last time (or null). */
typedef void (*DovavavadCallbackInputImageLock)(DovavavadHandle_* handle, void* userData, uint32_t inputIndex,
                                                const DovavavadTextureInput_** inUse,
                                                const DovavavadTextureInput_* previous);
typedef void (*DovavavadCallbackInputImageUnlock)(DovavavadHandle_* handle, void* userData, uint32_t inputIndex,
                                                  const DovavavadTextureInput_* record);
/* flags: DOVAVAVAD_CACHE_*; cacheId is unique within the context. EVICT
 * hands `size` bytes at `buffer` over for keeping; FETCH asks for them to be
 * copied into `buffer`; REMOVE says the entry will not be asked for again. */
typedef void (*DovavavadCallbackCacheEvict)(DovavavadHandle_* handle, uint32_t flags, uint32_t cacheId, void* buffer,
                                            size_t size);
#define DOVAVAVAD_CACHE_EVICT 1u
#define DOVAVAVAD_CACHE_FETCH 2u
#define DOVAVAVAD_CACHE_REMOVE 4u

/* Generic type under which callbacks are registered. */
typedef void (*DovavavadCallback)(void);

/* Options of dovavavadHandlePushSetInput and dovavavadHandlePushOutputs. */
#define DOVAVAVAD_PUSH_HINT 2048u
/* Flags of dovavavadHandleGetOutputs. */
#define DOVAVAVAD_GET_TEXTURE 0u
#define DOVAVAVAD_GET_VALUE 16u
/* Mode of dovavavadHandleStop. */
#define DOVAVAVAD_STOP_NOW 1u
/* Mode of dovavavadHandleSwitchHard: replace the whole record. */
#define DOVAVAVAD_SWITCH_REPLACE 1u
/* Bits of the state word of dovavavadHandleGetState. */
#define DOVAVAVAD_STATE_COMPUTING 1u
#define DOVAVAVAD_STATE_QUEUED 2u
/* The hardware resources changed since the last completed Start: the host
 * should render again. */
#define DOVAVAVAD_STATE_RENDER_NEEDED 8u

/* Slots of the entry points, in the order a host's table keeps them. */
typedef enum DovavavadEntryPoint {
  DovavavadEntry_GetCurrentVersionImpl = 0,
  DovavavadEntry_ContextInitImpl,
  DovavavadEntry_ContextRelease,
  DovavavadEntry_ContextSetCallback,
  DovavavadEntry_ContextMemoryFree,
  DovavavadEntry_ContextTextureRelease,
  DovavavadEntry_ContextRestoreStates,
  DovavavadEntry_HandleInit,
  DovavavadEntry_HandleRelease,
  DovavavadEntry_HandlePushOutputs,
  DovavavadEntry_HandleFlush,
  DovavavadEntry_HandleStart,
  DovavavadEntry_HandleGetState,
  DovavavadEntry_HandleSwitchHard,
  DovavavadEntry_HandleStop,
  DovavavadEntry_HandleGetOutputs,
  DovavavadEntry_HandlePushSetInput,
  DovavavadEntry_HandleGetDesc,
  DovavavadEntry_HandleGetOutputDesc,
  DovavavadEntry_HandleGetInputDesc,
  DovavavadEntry_HandleSyncSetLabel,
  DovavavadEntry_HandleSyncGetLabel,
  DovavavadEntry_HandleGetParentContext,
  DovavavadEntry_HandleTransferCache,
  DovavavadEntry_HandleSetUserData,
  DovavavadEntry_HandleGetUserData,
  DovavavadEntry_HandleSetMaxNodeSize,
  DovavavadEntry_Count
} DovavavadEntryPoint;

/* 0. Fills the version record; apiVersion is the version the caller speaks
 * (its major part must be ours). */
DOVAVAVAD_ENGINE_API int dovavavadGetCurrentVersionImpl(DovavavadEngineVersion_* version, uint32_t apiVersion);
/* 1. Makes a context on a device (null: the default device). apiVersion as
 * above, not newer than ours; platformId must be this library's. */
DOVAVAVAD_ENGINE_API int dovavavadContextInitImpl(DovavavadContext_** context, const DovavavadDevice_* device,
                                                  uint32_t apiVersion, uint32_t platformId);
/* 2. Releases a context; its handles must be gone. Textures not given back
 * are freed with it. */
DOVAVAVAD_ENGINE_API int dovavavadContextRelease(DovavavadContext_* context);
/* 3. Registers (or removes, with null) the callback of an id. */
DOVAVAVAD_ENGINE_API int dovavavadContextSetCallback(DovavavadContext_* context, uint32_t callbackId,
                                                     DovavavadCallback function);
/* 4. Drops the cached results of every handle of the context. Call it on
 * the thread that starts the context's handles. */
DOVAVAVAD_ENGINE_API int dovavavadContextMemoryFree(DovavavadContext_* context);
/* 5. Gives back a texture that dovavavadHandleGetOutputs handed out. */
DOVAVAVAD_ENGINE_API int dovavavadContextTextureRelease(DovavavadContext_* context, const DovavavadTexture_* texture);
/* 6. Restores the device state after the host used the device itself. The
 * CPU device keeps no state outside the engine, so this only checks the
 * context. */
DOVAVAVAD_ENGINE_API int dovavavadContextRestoreStates(DovavavadContext_* context);
/* 7. Makes a handle from a linked program (copied) with hardware resources
 * (copied; null: no limits beyond the default budget of 256 MiB). */
DOVAVAVAD_ENGINE_API int dovavavadHandleInit(DovavavadHandle_** handle, DovavavadContext_* context, const void* program,
                                             size_t size, const DovavavadHardResources_* resources);
/* 8. Releases a handle; queued pushes are dropped without completion. */
DOVAVAVAD_ENGINE_API int dovavavadHandleRelease(DovavavadHandle_* handle);
/* 9. Queues the computation of outputs (indices); one completion for the
 * whole push. Every index is checked before anything is queued. */
DOVAVAVAD_ENGINE_API int dovavavadHandlePushOutputs(DovavavadHandle_* handle, uint32_t options,
                                                    const uint32_t* outputIndices, uint32_t count, void* userData);
/* 10. Discards the queued pushes that no Start is working on, without
 * completion. */
DOVAVAVAD_ENGINE_API int dovavavadHandleFlush(DovavavadHandle_* handle);
/* 11. Carries out the queue on the calling thread (flags: 0). */
DOVAVAVAD_ENGINE_API int dovavavadHandleStart(DovavavadHandle_* handle, uint32_t flags);
/* 12. The state word (DOVAVAVAD_STATE_*); `reserved` must be null. */
DOVAVAVAD_ENGINE_API int dovavavadHandleGetState(DovavavadHandle_* handle, void* reserved, uint32_t* state);
/* 13. Replaces the hardware resources (mode DOVAVAVAD_SWITCH_REPLACE);
 * `reserved` null and `reservedSize` 0. A change sets
 * DOVAVAVAD_STATE_RENDER_NEEDED and trims the cache to the new budget. */
DOVAVAVAD_ENGINE_API int dovavavadHandleSwitchHard(DovavavadHandle_* handle, uint32_t mode,
                                                   const DovavavadHardResources_* resources, void* reserved,
                                                   uint32_t reservedSize);
/* 14. Interrupts the Start in progress (mode DOVAVAVAD_STOP_NOW); any
 * thread. */
DOVAVAVAD_ENGINE_API int dovavavadHandleStop(DovavavadHandle_* handle, uint32_t mode);
/* 15. Reads `count` outputs from `outputIndex` on: with DOVAVAVAD_GET_TEXTURE
 * into `count` DovavavadTexture_ records (image outputs; each a new texture
 * owned by the caller until dovavavadContextTextureRelease), with
 * DOVAVAVAD_GET_VALUE into `count` 16-byte values (numerical outputs). */
DOVAVAVAD_ENGINE_API int dovavavadHandleGetOutputs(DovavavadHandle_* handle, uint32_t flags, uint32_t outputIndex,
                                                   uint32_t count, void* out);
/* 16. Queues a new value for an input. `type` must be the input's type.
 * value: numerical types, the components (4 bytes each); image, a
 * DovavavadTextureInput_ or null for none; string, 0-terminated code points
 * or null for the empty string. With DOVAVAVAD_PUSH_HINT: a hint, no value. */
DOVAVAVAD_ENGINE_API int dovavavadHandlePushSetInput(DovavavadHandle_* handle, uint32_t options, uint32_t inputIndex,
                                                     uint8_t type, const void* value, void* userData);
DOVAVAVAD_ENGINE_API int dovavavadHandleGetDesc(DovavavadHandle_* handle, DovavavadHandleDesc_* desc); /* 17 */
DOVAVAVAD_ENGINE_API int dovavavadHandleGetOutputDesc(DovavavadHandle_* handle, uint32_t outputIndex,
                                                      DovavavadOutputDesc_* desc); /* 18 */
DOVAVAVAD_ENGINE_API int dovavavadHandleGetInputDesc(DovavavadHandle_* handle, uint32_t inputIndex,
                                                     DovavavadInputDesc_* desc); /* 19 */
/* 20. Queues a label; Start passes it in queue order. 21. The last label
 * Start passed (0 before any). */
DOVAVAVAD_ENGINE_API int dovavavadHandleSyncSetLabel(DovavavadHandle_* handle, uint64_t label);
DOVAVAVAD_ENGINE_API int dovavavadHandleSyncGetLabel(DovavavadHandle_* handle, uint64_t* label);
/* 22. The handle's context, or null for a null handle. */
DOVAVAVAD_ENGINE_API DovavavadContext_* dovavavadHandleGetParentContext(DovavavadHandle_* handle);
/* 23. Moves the cached results and the input values of `previous` to
 * `next` through the linker's mapping (old uid to new uid); entries the
 * mapping does not name are dropped from `previous`. A null `next` or a null
 * mapping transfers nothing and succeeds. Both handles must be idle. */
DOVAVAVAD_ENGINE_API int dovavavadHandleTransferCache(DovavavadHandle_* next, DovavavadHandle_* previous,
                                                      const DovavavadLinkerCacheMapping_* mapping);
DOVAVAVAD_ENGINE_API int dovavavadHandleSetUserData(DovavavadHandle_* handle, void* userData);  /* 24 */
DOVAVAVAD_ENGINE_API int dovavavadHandleGetUserData(DovavavadHandle_* handle, void** userData); /* 25 */
/* 26. Largest output size, as base-2 logarithms (0 to 16); larger outputs
 * are computed at this size. The engine's own limit is 12 (4096 pixels). */
DOVAVAVAD_ENGINE_API int dovavavadHandleSetMaxNodeSize(DovavavadHandle_* handle, uint32_t widthLog2,
                                                       uint32_t heightLog2);

/* Function types of the entry points, for hosts that keep a table. */
typedef int (*DovavavadGetCurrentVersionImplFn)(DovavavadEngineVersion_*, uint32_t);
typedef int (*DovavavadContextInitImplFn)(DovavavadContext_**, const DovavavadDevice_*, uint32_t, uint32_t);
typedef int (*DovavavadContextReleaseFn)(DovavavadContext_*);
typedef int (*DovavavadContextSetCallbackFn)(DovavavadContext_*, uint32_t, DovavavadCallback);
typedef int (*DovavavadContextMemoryFreeFn)(DovavavadContext_*);
typedef int (*DovavavadContextTextureReleaseFn)(DovavavadContext_*, const DovavavadTexture_*);
typedef int (*DovavavadContextRestoreStatesFn)(DovavavadContext_*);
typedef int (*DovavavadHandleInitFn)(DovavavadHandle_**, DovavavadContext_*, const void*, size_t,
                                     const DovavavadHardResources_*);
typedef int (*DovavavadHandleReleaseFn)(DovavavadHandle_*);
typedef int (*DovavavadHandlePushOutputsFn)(DovavavadHandle_*, uint32_t, const uint32_t*, uint32_t, void*);
typedef int (*DovavavadHandleFlushFn)(DovavavadHandle_*);
typedef int (*DovavavadHandleStartFn)(DovavavadHandle_*, uint32_t);
typedef int (*DovavavadHandleGetStateFn)(DovavavadHandle_*, void*, uint32_t*);
typedef int (*DovavavadHandleSwitchHardFn)(DovavavadHandle_*, uint32_t, const DovavavadHardResources_*, void*,
                                           uint32_t);
typedef int (*DovavavadHandleStopFn)(DovavavadHandle_*, uint32_t);
typedef int (*DovavavadHandleGetOutputsFn)(DovavavadHandle_*, uint32_t, uint32_t, uint32_t, void*);
typedef int (*DovavavadHandlePushSetInputFn)(DovavavadHandle_*, uint32_t, uint32_t, uint8_t, const void*, void*);
typedef int (*DovavavadHandleGetDescFn)(DovavavadHandle_*, DovavavadHandleDesc_*);
typedef int (*DovavavadHandleGetOutputDescFn)(DovavavadHandle_*, uint32_t, DovavavadOutputDesc_*);
typedef int (*DovavavadHandleGetInputDescFn)(DovavavadHandle_*, uint32_t, DovavavadInputDesc_*);
typedef int (*DovavavadHandleSyncSetLabelFn)(DovavavadHandle_*, uint64_t);
typedef int (*DovavavadHandleSyncGetLabelFn)(DovavavadHandle_*, uint64_t*);
typedef DovavavadContext_* (*DovavavadHandleGetParentContextFn)(DovavavadHandle_*);
typedef int (*DovavavadHandleTransferCacheFn)(DovavavadHandle_*, DovavavadHandle_*,
                                              const DovavavadLinkerCacheMapping_*);
typedef int (*DovavavadHandleSetUserDataFn)(DovavavadHandle_*, void*);
typedef int (*DovavavadHandleGetUserDataFn)(DovavavadHandle_*, void**);
typedef int (*DovavavadHandleSetMaxNodeSizeFn)(DovavavadHandle_*, uint32_t, uint32_t);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(DovavavadEngineVersion_) == 64, "version record");
static_assert(offsetof(DovavavadEngineVersion_, engineId) == 0, "version record");
static_assert(offsetof(DovavavadEngineVersion_, platformId) == 52, "version record");
static_assert(offsetof(DovavavadEngineVersion_, apiVersion) == 56, "version record");
static_assert(sizeof(DovavavadTexture_) == 32, "texture record");
static_assert(offsetof(DovavavadTexture_, level0Width) == 8, "texture record");
static_assert(offsetof(DovavavadTexture_, level0Height) == 10, "texture record");
static_assert(offsetof(DovavavadTexture_, pixelFormat) == 12, "texture record");
static_assert(offsetof(DovavavadTexture_, channelsOrder) == 13, "texture record");
static_assert(offsetof(DovavavadTexture_, mipmapsCount) == 14, "texture record");
static_assert(sizeof(DovavavadTextureInput_) == 72, "texture input record");
static_assert(offsetof(DovavavadTextureInput_, level0Width) == 32, "texture input record");
static_assert(offsetof(DovavavadTextureInput_, pixelFormat) == 40, "texture input record");
static_assert(offsetof(DovavavadTextureInput_, mipmapsCount) == 41, "texture input record");
static_assert(offsetof(DovavavadTextureInput_, userData) == 64, "texture input record: user data last");
static_assert(sizeof(DovavavadDevice_) == 128, "device record");
static_assert(sizeof(DovavavadHardResources_) == 112, "hardware record");
static_assert(offsetof(DovavavadHardResources_, coreDisabled) == 4, "hardware record");
static_assert(offsetof(DovavavadHardResources_, memoryBudget) == 72, "hardware record");
static_assert(offsetof(DovavavadHardResources_, memoryBudgetAlt) == 80, "hardware record");
static_assert(sizeof(DovavavadHandleDesc_) == 16, "handle description");
static_assert(sizeof(DovavavadOutputDesc_) == 32, "output description");
static_assert(sizeof(DovavavadInputDesc_) == 32, "input description");
#endif

#endif
