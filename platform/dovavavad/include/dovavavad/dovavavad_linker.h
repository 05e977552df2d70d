/*
 * Linker library. Two sides:
 * - Archive side: reads material package archives and hands their parts
 *   (description XML, assembly, further files) to callbacks registered on a
 *   context.
 * - Link side: takes the assemblies of several graphs
 *   (dovavavadLinkerHandlePushAssemblyEx, one per graph, each under the
 *   graph's own push uid), lets the caller choose outputs, their formats and
 *   derived outputs, and links them into one program for the engine
 *   (dovavavad_engine.h). Uids are one space for inputs and outputs of a
 *   link: an assembly uid already taken by an earlier push of the same link
 *   gets a new one (the highest uid in use plus one), reported through the
 *   uid-collision callback (id 4). Link then starts a new link: the next
 *   push begins an empty set again. The cache mapping pairs the uids of the
 *   previous link's program with those of the latest one, for the inputs and
 *   outputs that both hold (same push uid, same assembly uid).
 * All calls return 0 on success and a non-zero DovavavadLinkerResult
 * otherwise.
 *
 * Lifetime: a handle belongs to the context it was made on; release every
 * handle before its context. Callbacks run synchronously, on the calling
 * thread, inside dovavavadLinkerHandlePushAssemblyMemory; the pointers they
 * receive are valid only for the duration of the callback.
 */
#ifndef DOVAVAVAD_LINKER_H
#define DOVAVAVAD_LINKER_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(_WIN32)
#define DOVAVAVAD_LINKER_API
#else
#define DOVAVAVAD_LINKER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DovavavadLinkerContext_ DovavavadLinkerContext_;
typedef struct DovavavadLinkerHandle_ DovavavadLinkerHandle_;

/* Major part (upper 16 bits) of the API version a caller may ask for. */
#define DOVAVAVAD_LINKER_API_VERSION_MAJOR 1u
/* Newest API version this library implements. */
#define DOVAVAVAD_LINKER_API_VERSION 0x10003u

/* Newest assembly format version this library reads. */
#define DOVAVAVAD_LINKER_DVVASM_VERSION 1u

typedef enum DovavavadLinkerResult {
  DovavavadLinkerResult_Success = 0,
  DovavavadLinkerResult_InvalidArgument = 1,
  DovavavadLinkerResult_UnsupportedApiVersion = 2,
  DovavavadLinkerResult_UnknownCallback = 3,
  DovavavadLinkerResult_NotAnArchive = 4,
  DovavavadLinkerResult_CorruptArchive = 5,
  DovavavadLinkerResult_MissingAssembly = 6,
  DovavavadLinkerResult_UnsupportedAssembly = 7,
  DovavavadLinkerResult_OutOfMemory = 8,
  /* A callback raised a C++ exception; the push stopped there. */
  DovavavadLinkerResult_CallbackFailed = 9,
  DovavavadLinkerResult_UnknownOption = 10,
  /* The assembly's body is malformed. */
  DovavavadLinkerResult_InvalidAssembly = 11,
  /* The push uid was pushed already in this link, or a collision was
   * refused (option DovavavadLinkerOption_UidCollisions 1). */
  DovavavadLinkerResult_DuplicateUid = 12,
  /* No input or output of that uid in the current link. */
  DovavavadLinkerResult_UnknownUid = 13,
  /* A format the engine does not compute, or a format for a non-image. */
  DovavavadLinkerResult_UnsupportedFormat = 14,
  /* Link with nothing pushed. */
  DovavavadLinkerResult_NothingToLink = 15
} DovavavadLinkerResult;

/* Callback identifiers for dovavavadLinkerContextSetCallback. */
typedef enum DovavavadLinkerCallbackId {
  /* DovavavadLinkerCallbackArchiveXml */
  DovavavadLinkerCallbackId_ArchiveXml = 2,
  /* DovavavadLinkerCallbackArchiveAsm */
  DovavavadLinkerCallbackId_ArchiveAsm = 3,
  /* DovavavadLinkerCallbackUIDCollision */
  DovavavadLinkerCallbackId_UIDCollision = 4,
  /* DovavavadLinkerCallbackArchiveExtra */
  DovavavadLinkerCallbackId_ArchiveExtra = 6
} DovavavadLinkerCallbackId;

/* Options of dovavavadLinkerContextSetOption. */
typedef enum DovavavadLinkerOption {
  /* 0 (default): a colliding uid gets a new one and is reported; 1: the
   * push is refused with DovavavadLinkerResult_DuplicateUid. */
  DovavavadLinkerOption_UidCollisions = 3
} DovavavadLinkerOption;

typedef enum DovavavadLinkerUIDCollisionType {
  DovavavadLinkerUIDCollision_Output = 0,
  DovavavadLinkerUIDCollision_Input = 1
} DovavavadLinkerUIDCollisionType;

/* Selection modes of dovavavadLinkerHandleSelectOutputs. */
typedef enum DovavavadLinkerSelect {
  DovavavadLinkerSelect_Deselect = 0, /* the output of the uid */
  DovavavadLinkerSelect_Select = 1,   /* the output of the uid */
  DovavavadLinkerSelect_None = 2,     /* every output; uid 0 */
  DovavavadLinkerSelect_All = 3       /* every output; uid 0 */
} DovavavadLinkerSelect;

/* Record of dovavavadLinkerHandlePushAssemblyEx (32 bytes). */
typedef struct DovavavadLinkerPushAssembly_ {
  uint32_t kind; /* 0: an assembly in memory */
  uint32_t reserved0;
  const void* data; /* the assembly, header included */
  uint64_t size;
  uint32_t uid; /* the push uid: names this graph across links */
  uint32_t reserved1;
} DovavavadLinkerPushAssembly_;

/* One component of a derived output: component `componentIndex` (0 to 3:
 * R, G, B, A) of output `outputUid` (0: the constant 0), remapped from
 * [levelMin, levelMax] to [0, 1] when the record's levels flag is set. */
typedef struct DovavavadLinkerComponentSource_ {
  uint32_t outputUid;
  uint32_t componentIndex;
  float levelMin;
  float levelMax;
} DovavavadLinkerComponentSource_;

/* Record of dovavavadLinkerHandleCreateOutputEx (96 bytes): a new image
 * output derived from the output `baseUid`. */
typedef struct DovavavadLinkerOutputFormat_ {
  uint32_t format;        /* pixel format code */
  uint32_t mipmaps;       /* levels, 0 for the full chain */
  uint32_t linkerOption1; /* reserved for the caller's own marks; not read */
  uint32_t linkerOption2; /* width log2 of the new output, 0xFFFFFFFF: the base's */
  uint32_t linkerOption3; /* height log2 of the new output, 0xFFFFFFFF: the base's */
  uint32_t perComponent;  /* 1: the components below; 0: the base's pixels */
  uint32_t baseUid;
  DovavavadLinkerComponentSource_ components[4];
  uint32_t levels; /* 1: apply the components' levels */
} DovavavadLinkerOutputFormat_;

/* Uid pairs of two successive links. */
typedef struct DovavavadLinkerUidPair_ {
  uint32_t previousUid;
  uint32_t uid;
  uint32_t kind; /* DovavavadLinkerUIDCollisionType: 0 output, 1 input */
  uint32_t reserved;
} DovavavadLinkerUidPair_;

typedef struct DovavavadLinkerCacheMapping_ {
  uint32_t count;
  uint32_t reserved;
  const DovavavadLinkerUidPair_* pairs;
} DovavavadLinkerCacheMapping_;

/* The archive's description XML, zero-terminated. entryIndex is the
 * position of the entry in the archive. */
typedef void (*DovavavadLinkerCallbackArchiveXml)(DovavavadLinkerHandle_* handle, uint32_t entryIndex, const char* xml);
/* The archive's assembly. */
typedef void (*DovavavadLinkerCallbackArchiveAsm)(DovavavadLinkerHandle_* handle, uint32_t entryIndex,
                                                  const uint8_t* data, size_t size);
/* One further file of the archive, under its zero-terminated UTF-16 name;
 * called once per file, in archive order. */
typedef void (*DovavavadLinkerCallbackArchiveExtra)(DovavavadLinkerHandle_* handle, const char16_t* name,
                                                    const uint8_t* data, size_t size);

/* An input or output of the assembly pushed last took a new uid. */
typedef void (*DovavavadLinkerCallbackUIDCollision)(DovavavadLinkerHandle_* handle, uint32_t type, uint32_t previousUid,
                                                    uint32_t newUid);

/* Generic function type under which callbacks are registered; cast the
 * typed callback above to it. */
typedef void (*DovavavadLinkerCallback)(void);

/* Makes a context. apiVersion must have major part
 * DOVAVAVAD_LINKER_API_VERSION_MAJOR and must not be newer than
 * DOVAVAVAD_LINKER_API_VERSION. engineId is recorded for the engine the
 * linked output is meant for. */
DOVAVAVAD_LINKER_API int dovavavadLinkerContextInit(DovavavadLinkerContext_** context, uint32_t apiVersion,
                                                    uint32_t engineId);

/* Registers (or, with a null function, removes) the callback of the given
 * identifier. Unknown identifiers are refused. */
DOVAVAVAD_LINKER_API int dovavavadLinkerContextSetCallback(DovavavadLinkerContext_* context, uint32_t callbackId,
                                                           DovavavadLinkerCallback function);

/* Sets a context option (DovavavadLinkerOption). */
DOVAVAVAD_LINKER_API int dovavavadLinkerContextSetOption(DovavavadLinkerContext_* context, uint32_t option,
                                                         uint32_t value);

/* Releases a context. Its handles must have been released before. */
DOVAVAVAD_LINKER_API int dovavavadLinkerContextRelease(DovavavadLinkerContext_* context);

/* Makes a handle on a context; its user data starts as null. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleInit(DovavavadLinkerHandle_** handle, DovavavadLinkerContext_* context);
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleSetUserData(DovavavadLinkerHandle_* handle, void* userData);
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleGetUserData(DovavavadLinkerHandle_* handle, void** userData);

/* Reads a package archive from memory. The whole archive is checked before
 * any callback runs; a refused archive calls no callback. On success the
 * callbacks are called in this order: the description XML (when the archive
 * has one), the assembly, then every further file in archive order. The
 * archive must hold exactly one assembly of a supported format version. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandlePushAssemblyMemory(DovavavadLinkerHandle_* handle, const void* data,
                                                                 size_t size);

/* The format version of the assembly most recently seen by this handle, 0
 * when none was seen. An assembly refused for its newer version still
 * reports that version. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleGetLastDVVASMVersion(DovavavadLinkerHandle_* handle, uint32_t* version);

/* Releases a handle with everything it handed out (programs, mappings). */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleRelease(DovavavadLinkerHandle_* handle);

/* Adds one graph's assembly to the current link. The whole assembly is
 * checked first; a refused push changes nothing and reports nothing. Its
 * outputs start deselected. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandlePushAssemblyEx(DovavavadLinkerHandle_* handle,
                                                             const DovavavadLinkerPushAssembly_* push);
/* Changes which outputs of the current link go into the program
 * (DovavavadLinkerSelect); an unknown uid gives UnknownUid. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleSelectOutputs(DovavavadLinkerHandle_* handle, uint32_t mode,
                                                            uint32_t uid);
/* Sets the pixel format and level count of an image output of the current
 * link. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleSetOutputFormat(DovavavadLinkerHandle_* handle, uint32_t uid,
                                                              uint32_t format, uint32_t mipmaps);
/* Adds a selected output derived from an image output (record above) and
 * writes its new uid to *uid. Sources must be image outputs of the current
 * link that are not derived themselves. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleCreateOutputEx(DovavavadLinkerHandle_* handle, uint32_t* uid,
                                                             const DovavavadLinkerOutputFormat_* format);
/* Links the current set into a program for the context's engine. *data and
 * *size stay valid until the next Link or the handle's release. The set is
 * emptied afterwards; the result of a failed Link is null and 0. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleLink(DovavavadLinkerHandle_* handle, const void** data, size_t* size);
/* The mapping from the uids of the previous Link's program to those of the
 * latest (empty after the first Link). flags must be 0. `previous`, when it
 * is a mapping this handle handed out, is released; every mapping is
 * released with the handle at the latest. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleGetCacheMapping(DovavavadLinkerHandle_* handle,
                                                              const DovavavadLinkerCacheMapping_** mapping,
                                                              uint32_t flags,
                                                              const DovavavadLinkerCacheMapping_* previous);

#ifdef __cplusplus
}

static_assert(sizeof(DovavavadLinkerPushAssembly_) == 32, "push record");
static_assert(offsetof(DovavavadLinkerPushAssembly_, data) == 8, "push record");
static_assert(offsetof(DovavavadLinkerPushAssembly_, size) == 16, "push record");
static_assert(offsetof(DovavavadLinkerPushAssembly_, uid) == 24, "push record");
static_assert(sizeof(DovavavadLinkerComponentSource_) == 16, "component source");
static_assert(sizeof(DovavavadLinkerOutputFormat_) == 96, "output-creation record");
static_assert(offsetof(DovavavadLinkerOutputFormat_, perComponent) == 20, "output-creation record");
static_assert(offsetof(DovavavadLinkerOutputFormat_, baseUid) == 24, "output-creation record");
static_assert(offsetof(DovavavadLinkerOutputFormat_, components) == 28, "output-creation record");
static_assert(offsetof(DovavavadLinkerOutputFormat_, levels) == 92, "output-creation record");
#endif

#endif
