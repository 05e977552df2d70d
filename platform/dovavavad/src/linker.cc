/*
 * Implements the C interface for contexts and handles and for taking in a whole archive. A context
 * holds the engine id, the callbacks and the collision option, and a handle refers to its context
 * for all of them. Pushing an archive checks it and passes its parts to the callbacks; it doesn't
 * add the assembly to the link, which takes a separate call of
 * dovavavadLinkerHandlePushAssemblyEx. Outcomes are returned as result codes, and what an init
 * call creates is freed by the matching release call.
 */
#include "dovavavad/dovavavad_linker.h"

#include <utf8.h>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <tuple>

#include "dovavavad/archive.h"
#include "linker_internal.h"

namespace {

namespace ar = dovavavad::archive;

// Reads the archive, picks out its XML and assembly, checks the assembly's version, and only then
// runs the callbacks: XML first, then assembly, then the files in archive order.
int pushArchive(DovavavadLinkerHandle_* handle, const uint8_t* bytes, size_t size) {
  ar::ReadResult r = ar::read(bytes, size);
  if (!r.ok())
    return r.error == ar::ReadError::NotAnArchive ? DovavavadLinkerResult_NotAnArchive
                                                  : DovavavadLinkerResult_CorruptArchive;

  // These point into r.entries, which must not change while they are in use. If a kind occurs more
  // than once, the last entry counts.
  const ar::EntryView* xml = nullptr;
  const ar::EntryView* assembly = nullptr;
  uint32_t xmlIndex = 0, asmIndex = 0;
  for (size_t i = 0; i < r.entries.size(); ++i) {
    if (r.entries[i].kind == ar::EntryKind::Xml) {
      xml = &r.entries[i];
      xmlIndex = uint32_t(i);
    } else if (r.entries[i].kind == ar::EntryKind::Assembly) {
      assembly = &r.entries[i];
      asmIndex = uint32_t(i);
    }
  }
  // The assembly is required, whereas an archive without XML is accepted and just skips that
  // callback.
  if (assembly == nullptr) return DovavavadLinkerResult_MissingAssembly;
  std::optional<uint16_t> version = ar::assemblyVersion(assembly->data, assembly->size);
  if (!version) return DovavavadLinkerResult_UnsupportedAssembly;
  // Stored before the version is judged, so it can be queried after a refusal as well.
  handle->lastAsmVersion = *version;
  if (*version == 0 || *version > DOVAVAVAD_LINKER_DVVASM_VERSION) return DovavavadLinkerResult_UnsupportedAssembly;

  // Names are converted before any callback runs, so that a refusal never
  // leaves the caller with half an archive.
  std::vector<std::u16string> names;
  names.reserve(r.entries.size());
  for (const ar::EntryView& e : r.entries) {
    std::u16string name;
    // Entries of other kinds get an empty name, which keeps names[i] in line with r.entries[i] for
    // the loop below.
    if (e.kind == ar::EntryKind::File) utf8::utf8to16(e.name.begin(), e.name.end(), std::back_inserter(name));
    names.push_back(std::move(name));
  }

  const DovavavadLinkerContext_& ctx = *handle->context;
  if (xml != nullptr && ctx.onXml != nullptr) {
    // The copy adds the terminating NUL that the callback's C string needs. It ends with this
    // block, so the callback must copy what it wants to keep.
    std::string text(reinterpret_cast<const char*>(xml->data), xml->size);
    ctx.onXml(handle, xmlIndex, text.c_str());
  }
  if (ctx.onAsm != nullptr) ctx.onAsm(handle, asmIndex, assembly->data, assembly->size);
  if (ctx.onExtra != nullptr) {
    for (size_t i = 0; i < r.entries.size(); ++i) {
      const ar::EntryView& e = r.entries[i];
      if (e.kind == ar::EntryKind::File) ctx.onExtra(handle, names[i].c_str(), e.data, e.size);
    }
  }
  return DovavavadLinkerResult_Success;
}

}  // namespace

extern "C" {

int dovavavadLinkerContextInit(DovavavadLinkerContext_** context, uint32_t apiVersion, uint32_t engineId) {
  if (context == nullptr) return DovavavadLinkerResult_InvalidArgument;
  *context = nullptr;
  // The upper 16 bits must equal the library's major version, and the whole number may not be
  // newer. A library at 0x00010002 would accept 0x00010001 but refuse 0x00010003 and 0x00020000.
  if ((apiVersion >> 16) != DOVAVAVAD_LINKER_API_VERSION_MAJOR || apiVersion > DOVAVAVAD_LINKER_API_VERSION)
    return DovavavadLinkerResult_UnsupportedApiVersion;
  // The non-throwing new reports failure as null, so no exception leaves this C function.
  auto* c = new (std::nothrow) DovavavadLinkerContext_;
  if (c == nullptr) return DovavavadLinkerResult_OutOfMemory;
  c->engineId = engineId;
  *context = c;
  return DovavavadLinkerResult_Success;
}

int dovavavadLinkerContextSetCallback(DovavavadLinkerContext_* context, uint32_t callbackId,
                                      DovavavadLinkerCallback function) {
  if (context == nullptr) return DovavavadLinkerResult_InvalidArgument;
  switch (callbackId) {
    case DovavavadLinkerCallbackId_ArchiveXml:
      // The id alone decides the type the pointer is cast to, so the caller must pass a function
      // of exactly that signature. Passing null removes the callback, as each is tested before
      // use.
      context->onXml = reinterpret_cast<DovavavadLinkerCallbackArchiveXml>(function);
      return DovavavadLinkerResult_Success;
    case DovavavadLinkerCallbackId_ArchiveAsm:
      context->onAsm = reinterpret_cast<DovavavadLinkerCallbackArchiveAsm>(function);
      return DovavavadLinkerResult_Success;
    case DovavavadLinkerCallbackId_ArchiveExtra:
      context->onExtra = reinterpret_cast<DovavavadLinkerCallbackArchiveExtra>(function);
      return DovavavadLinkerResult_Success;
    case DovavavadLinkerCallbackId_UIDCollision:
      context->onCollision = reinterpret_cast<DovavavadLinkerCallbackUIDCollision>(function);
      return DovavavadLinkerResult_Success;
    default:
      return DovavavadLinkerResult_UnknownCallback;
  }
}

int dovavavadLinkerContextSetOption(DovavavadLinkerContext_* context, uint32_t option, uint32_t value) {
  if (context == nullptr) return DovavavadLinkerResult_InvalidArgument;
  if (option != DovavavadLinkerOption_UidCollisions) return DovavavadLinkerResult_UnknownOption;
  if (value > 1) return DovavavadLinkerResult_InvalidArgument;
  // With 1, a push whose uids are already taken fails with DuplicateUid; with 0 they are renamed
  // and reported.
  context->refuseCollisions = value;
  return DovavavadLinkerResult_Success;
}

int dovavavadLinkerContextRelease(DovavavadLinkerContext_* context) {
  if (context == nullptr) return DovavavadLinkerResult_InvalidArgument;
  // Handles keep a plain pointer to their context and nothing counts them, so they must not be
  // pushed to or linked after this.
  delete context;
  return DovavavadLinkerResult_Success;
}

int dovavavadLinkerHandleInit(DovavavadLinkerHandle_** handle, DovavavadLinkerContext_* context) {
  if (handle == nullptr) return DovavavadLinkerResult_InvalidArgument;
  *handle = nullptr;
  if (context == nullptr) return DovavavadLinkerResult_InvalidArgument;
  auto* h = new (std::nothrow) DovavavadLinkerHandle_;
  if (h == nullptr) return DovavavadLinkerResult_OutOfMemory;
  // The handle reads options and callbacks through this pointer at each use, so changes to the
  // context also reach handles that already exist.
  h->context = context;
  *handle = h;
  return DovavavadLinkerResult_Success;
}

int dovavavadLinkerHandleSetUserData(DovavavadLinkerHandle_* handle, void* userData) {
  if (handle == nullptr) return DovavavadLinkerResult_InvalidArgument;
  handle->userData = userData;
  return DovavavadLinkerResult_Success;
}

// Callbacks receive the handle, so this is how they get back to the caller's own state.
int dovavavadLinkerHandleGetUserData(DovavavadLinkerHandle_* handle, void** userData) {
  if (handle == nullptr || userData == nullptr) return DovavavadLinkerResult_InvalidArgument;
  *userData = handle->userData;
  return DovavavadLinkerResult_Success;
}

int dovavavadLinkerHandlePushAssemblyMemory(DovavavadLinkerHandle_* handle, const void* data, size_t size) {
  if (handle == nullptr || (data == nullptr && size != 0)) return DovavavadLinkerResult_InvalidArgument;
  // Callbacks are C functions; nothing may unwind through them or out of
  // this C interface.
  try {
    return pushArchive(handle, static_cast<const uint8_t*>(data), size);
  } catch (const std::bad_alloc&) {
    return DovavavadLinkerResult_OutOfMemory;
  } catch (...) {
    return DovavavadLinkerResult_CallbackFailed;
  }
}

// Gives the version last read by either way of pushing, even if that push was then refused.
int dovavavadLinkerHandleGetLastDVVASMVersion(DovavavadLinkerHandle_* handle, uint32_t* version) {
  if (handle == nullptr || version == nullptr) return DovavavadLinkerResult_InvalidArgument;
  *version = handle->lastAsmVersion;
  return DovavavadLinkerResult_Success;
}

int dovavavadLinkerHandleRelease(DovavavadLinkerHandle_* handle) {
  if (handle == nullptr) return DovavavadLinkerResult_InvalidArgument;
  // This also frees the linked program and all cache mappings, so pointers obtained from them end
  // here.
  delete handle;
  return DovavavadLinkerResult_Success;
}

}  // extern "C"
