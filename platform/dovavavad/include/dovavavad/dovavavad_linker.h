/*
 * Linker library: reads material package archives and hands their parts
 * (description XML, assembly, further files) to callbacks registered on a
 * context. All calls return 0 on success and a non-zero
 * DovavavadLinkerResult otherwise.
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
  DovavavadLinkerResult_CallbackFailed = 9
} DovavavadLinkerResult;

/* Callback identifiers for dovavavadLinkerContextSetCallback. */
typedef enum DovavavadLinkerCallbackId {
  /* DovavavadLinkerCallbackArchiveXml */
  DovavavadLinkerCallbackId_ArchiveXml = 2,
  /* DovavavadLinkerCallbackArchiveAsm */
  DovavavadLinkerCallbackId_ArchiveAsm = 3,
  /* DovavavadLinkerCallbackArchiveExtra */
  DovavavadLinkerCallbackId_ArchiveExtra = 6
} DovavavadLinkerCallbackId;

/* The archive's description XML, zero-terminated. entryIndex is the
 * position of the entry in the archive. */
typedef void (*DovavavadLinkerCallbackArchiveXml)(DovavavadLinkerHandle_* handle,
                                                  uint32_t entryIndex,
                                                  const char* xml);
/* The archive's assembly. */
typedef void (*DovavavadLinkerCallbackArchiveAsm)(DovavavadLinkerHandle_* handle,
                                                  uint32_t entryIndex,
                                                  const uint8_t* data, size_t size);
/* One further file of the archive, under its zero-terminated UTF-16 name;
 * called once per file, in archive order. */
typedef void (*DovavavadLinkerCallbackArchiveExtra)(DovavavadLinkerHandle_* handle,
                                                    const char16_t* name,
                                                    const uint8_t* data, size_t size);

/* Generic function type under which callbacks are registered; cast the
 * typed callback above to it. */
typedef void (*DovavavadLinkerCallback)(void);

/* Makes a context. apiVersion must have major part
 * DOVAVAVAD_LINKER_API_VERSION_MAJOR and must not be newer than
 * DOVAVAVAD_LINKER_API_VERSION. engineId is recorded for the engine the
 * linked output is meant for. */
DOVAVAVAD_LINKER_API int dovavavadLinkerContextInit(DovavavadLinkerContext_** context,
                                                    uint32_t apiVersion, uint32_t engineId);

/* Registers (or, with a null function, removes) the callback of the given
 * identifier. Unknown identifiers are refused. */
DOVAVAVAD_LINKER_API int dovavavadLinkerContextSetCallback(DovavavadLinkerContext_* context,
                                                           uint32_t callbackId,
                                                           DovavavadLinkerCallback function);

/* Releases a context. Its handles must have been released before. */
DOVAVAVAD_LINKER_API int dovavavadLinkerContextRelease(DovavavadLinkerContext_* context);

/* Makes a handle on a context; its user data starts as null. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleInit(DovavavadLinkerHandle_** handle,
                                                   DovavavadLinkerContext_* context);
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleSetUserData(DovavavadLinkerHandle_* handle,
                                                          void* userData);
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleGetUserData(DovavavadLinkerHandle_* handle,
                                                          void** userData);

/* Reads a package archive from memory. The whole archive is checked before
 * any callback runs; a refused archive calls no callback. On success the
 * callbacks are called in this order: the description XML (when the archive
 * has one), the assembly, then every further file in archive order. The
 * archive must hold exactly one assembly of a supported format version. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandlePushAssemblyMemory(DovavavadLinkerHandle_* handle,
                                                                 const void* data, size_t size);

/* The format version of the assembly most recently seen by this handle, 0
 * when none was seen. An assembly refused for its newer version still
 * reports that version. */
DOVAVAVAD_LINKER_API int dovavavadLinkerHandleGetLastDVVASMVersion(DovavavadLinkerHandle_* handle,
                                                                   uint32_t* version);

DOVAVAVAD_LINKER_API int dovavavadLinkerHandleRelease(DovavavadLinkerHandle_* handle);

#ifdef __cplusplus
}
#endif

#endif
