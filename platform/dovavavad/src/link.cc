// The linker's link side: pushes of assemblies, output selection and
// formats, derived outputs, the link itself and the cache mapping.
#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <string>

#include "dovavavad/archive.h"
#include "linker_internal.h"

namespace {

namespace ar = dovavavad::archive;

// Searches the pushed graphs first, then the derived outputs, and returns null if neither has the
// uid. The pointer goes into the handle's vectors, so a later push, created output or link can
// invalidate it.
gr::Output* findOutput(DovavavadLinkerHandle_* h, uint32_t uid) {
  for (Pushed& p : h->pushes)
    for (gr::Output& o : p.graph.outputs)
      if (o.uid == uid) return &o;
  for (gr::Output& o : h->created)
    if (o.uid == uid) return &o;
  return nullptr;
}

// True for image outputs that came with a push. Derived outputs are excluded, so a derived output
// can't be built on another one.
bool isSourceOutput(DovavavadLinkerHandle_* h, uint32_t uid) {
  gr::Output* o = findOutput(h, uid);
  return o != nullptr && o->type == 5 && o->kernel != gr::Kernel::Derived;
}

// Adds an assembly to the pending link in three stages: check and decode into a local Pushed, plan
// new uids for those already taken, then apply the plan and store the result. Apart from
// lastAsmVersion, a refusal in the first two stages changes nothing in the handle.
int pushAssemblyEx(DovavavadLinkerHandle_* h, const DovavavadLinkerPushAssembly_& rec) {
  // Null data is accepted only with size 0. The SIZE_MAX test keeps the casts to size_t below from
  // cutting off a larger size.
  if (rec.kind != 0 || (rec.data == nullptr && rec.size != 0) || rec.size > SIZE_MAX)
    return DovavavadLinkerResult_InvalidArgument;
  // The push uid is part of the key under which link() recognises inputs and outputs again, so two
  // pending pushes may not share one.
  for (const Pushed& p : h->pushes)
    if (p.pushUid == rec.uid) return DovavavadLinkerResult_DuplicateUid;
  const auto* bytes = static_cast<const uint8_t*>(rec.data);
  std::optional<uint16_t> version = ar::assemblyVersion(bytes, size_t(rec.size));
  if (!version) return DovavavadLinkerResult_UnsupportedAssembly;
  // Recorded before the range check, so that the caller can still ask for the version of an
  // assembly refused for it.
  h->lastAsmVersion = *version;
  if (*version == 0 || *version > DOVAVAVAD_LINKER_DVVASM_VERSION) return DovavavadLinkerResult_UnsupportedAssembly;
  Pushed p;
  p.pushUid = rec.uid;
  std::string error;
  if (!gr::decode(bytes, size_t(rec.size), gr::Form::Assembly, p.graph, error))
    return DovavavadLinkerResult_InvalidAssembly;

  // Translate every uid before anything changes, so that a refused push
  // leaves the link as it was.
  uint32_t highest = h->highest;
  // New uids must lie above those of this assembly too, not just those in the handle. With 1 taken
  // and an assembly using 1 and 5, highest becomes 5 and the 1 is renamed to 6, clear of the 5.
  for (const gr::Input& in : p.graph.inputs) highest = std::max(highest, in.uid);
  for (const gr::Output& o : p.graph.outputs) highest = std::max(highest, o.uid);
  std::map<uint32_t, uint32_t> renamed;
  struct Report {
    uint32_t type, previous, now;
  };
  std::vector<Report> reports;
  auto translate = [&](uint32_t uid, uint32_t type) -> bool {
    // A uid that is still free is kept. Only a taken one needs a new number.
    if (h->taken.count(uid) == 0) return true;
    // Fails when the context refuses collisions, or when counting up would reach kNoUid, which
    // stands for no uid.
    if (h->context->refuseCollisions != 0 || highest >= gr::kNoUid - 1) return false;
    renamed[uid] = ++highest;
    reports.push_back({type, uid, highest});
    return true;
  };
  for (const gr::Input& in : p.graph.inputs)
    if (!translate(in.uid, DovavavadLinkerUIDCollision_Input)) return DovavavadLinkerResult_DuplicateUid;
  for (const gr::Output& o : p.graph.outputs)
    if (!translate(o.uid, DovavavadLinkerUIDCollision_Output)) return DovavavadLinkerResult_DuplicateUid;
  // Gives the new uid, or the same one if it was not renamed. Inputs and outputs share this one
  // map, so their uids form a single space.
  auto mapped = [&](uint32_t uid) {
    auto it = renamed.find(uid);
    return it == renamed.end() ? uid : it->second;
  };
  for (gr::Input& in : p.graph.inputs) {
    // The uid from the assembly is kept before it is overwritten. link() uses it to match this
    // input with the same one in the previous link; the loop below does so for outputs.
    p.originalInputs.push_back(in.uid);
    in.uid = mapped(in.uid);
  }
  for (gr::Output& o : p.graph.outputs) {
    p.originalOutputs.push_back(o.uid);
    o.uid = mapped(o.uid);
    // References have to follow the renaming, or they would point at the object of another push
    // that holds the old uid. kNoUid means no size input and is left alone.
    if (o.sizeInput != gr::kNoUid) o.sizeInput = mapped(o.sizeInput);
    for (gr::Param& prm : o.params)
      if (prm.kind == gr::ParamKind::Input) prm.uid = mapped(prm.uid);
  }
  for (const gr::Input& in : p.graph.inputs) h->taken.insert(in.uid);
  for (const gr::Output& o : p.graph.outputs) h->taken.insert(o.uid);
  h->highest = highest;
  h->pushes.push_back(std::move(p));
  // Collisions are reported last, when the handle already holds the renamed graph, so a callback
  // can use the new uid at once.
  if (h->context->onCollision != nullptr)
    for (const Report& r : reports) h->context->onCollision(h, r.type, r.previous, r.now);
  return DovavavadLinkerResult_Success;
}

// Makes an output computed from an image output already pushed. All checks come before the first
// change to the handle. The size is inherited from the base unless the record overrides it.
int createOutput(DovavavadLinkerHandle_* h, uint32_t* uid, const DovavavadLinkerOutputFormat_& rec) {
  if (!isSourceOutput(h, rec.baseUid)) return DovavavadLinkerResult_UnknownUid;
  if (!gr::computableFormat(rec.format)) return DovavavadLinkerResult_UnsupportedFormat;
  // 0xFFFFFFFF means that the base's size is kept; any other value must be a log2 size up to
  // kMaxSizeLog2.
  auto validLog2 = [](uint32_t v) { return v == 0xFFFFFFFFu || v <= uint32_t(gr::kMaxSizeLog2); };
  if (rec.mipmaps > gr::kMaxMipmaps || rec.perComponent > 1 || rec.levels > 1 || !validLog2(rec.linkerOption2) ||
      !validLog2(rec.linkerOption3))
    return DovavavadLinkerResult_InvalidArgument;
  for (const DovavavadLinkerComponentSource_& c : rec.components) {
    if (c.componentIndex > 3 || !std::isfinite(c.levelMin) || !std::isfinite(c.levelMax))
      return DovavavadLinkerResult_InvalidArgument;
    // The sources matter only in per-component mode. There, outputUid 0 names no output and skips
    // the lookup; any other uid must be a pushed image output. The index and level checks above
    // apply in both modes.
    if (rec.perComponent == 1 && c.outputUid != 0 && !isSourceOutput(h, c.outputUid))
      return DovavavadLinkerResult_UnknownUid;
  }
  if (h->highest >= gr::kNoUid - 1) return DovavavadLinkerResult_DuplicateUid;
  const gr::Output base = *findOutput(h, rec.baseUid);
  gr::Output o;
  // Counting up from the highest uid can't hit one in use, since highest covers all uids pushed or
  // created since the last link.
  o.uid = ++h->highest;
  o.type = 5;
  o.selected = true;
  o.kernel = gr::Kernel::Derived;
  o.format = rec.format;
  o.mipmaps = rec.mipmaps;
  o.dynamic = base.dynamic;
  o.sizeInput = base.sizeInput;
  o.widthLog2 = base.widthLog2;
  o.heightLog2 = base.heightLog2;
  if (rec.linkerOption2 != 0xFFFFFFFFu || rec.linkerOption3 != 0xFFFFFFFFu) {
    // A size of its own makes the output fixed-size.
    int8_t fallback = 8;
    // Each axis falls back on its own. A fixed base of 9,9 with only linkerOption2=10 gives 10,9.
    // A dynamic base gives 10,8, because its stored height is relative and would be wrong as an
    // absolute size.
    o.widthLog2 = rec.linkerOption2 != 0xFFFFFFFFu ? int8_t(rec.linkerOption2)
                  : base.dynamic                   ? fallback
                                                   : base.widthLog2;
    o.heightLog2 = rec.linkerOption3 != 0xFFFFFFFFu ? int8_t(rec.linkerOption3)
                   : base.dynamic                   ? fallback
                                                    : base.heightLog2;
    o.dynamic = false;
    o.sizeInput = gr::kNoUid;
  }
  o.base = rec.baseUid;
  o.perComponent = rec.perComponent == 1;
  // levels has an effect only together with perComponent; otherwise it is dropped, and the
  // component sources are not copied.
  o.levels = o.perComponent && rec.levels == 1;
  if (o.perComponent)
    for (int i = 0; i < 4; ++i)
      o.components[i] = {rec.components[i].outputUid, rec.components[i].componentIndex, rec.components[i].levelMin,
                         rec.components[i].levelMax};
  h->taken.insert(o.uid);
  h->created.push_back(std::move(o));
  *uid = h->created.back().uid;
  return DovavavadLinkerResult_Success;
}

// Merges the pushed graphs and derived outputs into one program, validates and encodes it, and
// then resets the handle for the next round of pushes. If it fails, the pushes stay in place. The
// returned bytes belong to the handle and last until its next successful link or its release.
int link(DovavavadLinkerHandle_* h, const void** data, size_t* size) {
  if (h->pushes.empty()) return DovavavadLinkerResult_NothingToLink;
  gr::Graph program;
  program.engineId = h->context->engineId;
  // Maps (1 for input or 0 for output, push uid, uid in the assembly) to the uid in this link. The
  // key doesn't depend on renaming, so it can be compared from one link to the next.
  std::map<Identity, uint32_t> identity;
  for (const Pushed& p : h->pushes) {
    for (size_t i = 0; i < p.graph.inputs.size(); ++i) {
      program.inputs.push_back(p.graph.inputs[i]);
      identity[{1, p.pushUid, p.originalInputs[i]}] = p.graph.inputs[i].uid;
    }
    for (size_t i = 0; i < p.graph.outputs.size(); ++i) {
      program.outputs.push_back(p.graph.outputs[i]);
      identity[{0, p.pushUid, p.originalOutputs[i]}] = p.graph.outputs[i].uid;
    }
  }
  // Derived outputs have no uid from an assembly. They get no identity and never appear in the
  // cache mapping.
  program.outputs.insert(program.outputs.end(), h->created.begin(), h->created.end());
  std::string error;
  if (!gr::validate(program, gr::Form::Program, error)) return DovavavadLinkerResult_InvalidAssembly;
  std::vector<uint8_t> bytes = gr::encode(program, gr::Form::Program);
  std::vector<DovavavadLinkerUidPair_> pairs;
  if (h->linkedBefore)
    for (const auto& [key, uid] : identity) {
      // Pairs the uid of the previous link with the current one. If an input with uid 1 was linked
      // as 1 before and is 6 now, the pair starts with 1, 6. Objects missing from the previous
      // link are left out, and the first link gives no pairs.
      auto it = h->lastIdentity.find(key);
      if (it != h->lastIdentity.end()) pairs.push_back({it->second, uid, std::get<0>(key) == 0 ? 0u : 1u, 0});
    }
  // Everything that may run out of memory for the link is done by now. The state is replaced from
  // here on only, so a failure above leaves the previous program and mapping usable.
  h->program = std::move(bytes);
  h->latestPairs = std::move(pairs);
  h->lastIdentity = std::move(identity);
  h->linkedBefore = true;
  h->pushes.clear();
  h->taken.clear();
  // uids start afresh after a link, so a later push may use the same ones without a collision.
  h->highest = 0;
  h->created.clear();
  *data = h->program.data();
  *size = h->program.size();
  return DovavavadLinkerResult_Success;
}

}  // namespace

extern "C" {

int dovavavadLinkerHandlePushAssemblyEx(DovavavadLinkerHandle_* handle, const DovavavadLinkerPushAssembly_* push) {
  if (handle == nullptr || push == nullptr) return DovavavadLinkerResult_InvalidArgument;
  // Exceptions must not cross the C interface. Besides running out of memory, a collision callback
  // may throw, which the last handler turns into CallbackFailed.
  try {
    return pushAssemblyEx(handle, *push);
  } catch (const std::bad_alloc&) {
    return DovavavadLinkerResult_OutOfMemory;
  } catch (...) {
    return DovavavadLinkerResult_CallbackFailed;
  }
}

int dovavavadLinkerHandleSelectOutputs(DovavavadLinkerHandle_* handle, uint32_t mode, uint32_t uid) {
  if (handle == nullptr) return DovavavadLinkerResult_InvalidArgument;
  switch (mode) {
    case DovavavadLinkerSelect_None:
    case DovavavadLinkerSelect_All: {
      // These modes address all outputs at once, so a uid other than 0 is refused rather than
      // ignored.
      if (uid != 0) return DovavavadLinkerResult_InvalidArgument;
      bool on = mode == DovavavadLinkerSelect_All;
      // Only outputs present now are changed; a later push brings its own selection state.
      for (Pushed& p : handle->pushes)
        for (gr::Output& o : p.graph.outputs) o.selected = on;
      for (gr::Output& o : handle->created) o.selected = on;
      return DovavavadLinkerResult_Success;
    }
    case DovavavadLinkerSelect_Select:
    case DovavavadLinkerSelect_Deselect: {
      gr::Output* o = findOutput(handle, uid);
      if (o == nullptr) return DovavavadLinkerResult_UnknownUid;
      o->selected = mode == DovavavadLinkerSelect_Select;
      return DovavavadLinkerResult_Success;
    }
    default:
      return DovavavadLinkerResult_InvalidArgument;
  }
}

int dovavavadLinkerHandleSetOutputFormat(DovavavadLinkerHandle_* handle, uint32_t uid, uint32_t format,
                                         uint32_t mipmaps) {
  if (handle == nullptr) return DovavavadLinkerResult_InvalidArgument;
  gr::Output* o = findOutput(handle, uid);
  if (o == nullptr) return DovavavadLinkerResult_UnknownUid;
  // Works on pushed and derived outputs alike, but only on images, as other types have no pixel
  // format. Both values are checked before either is stored.
  if (o->type != 5 || !gr::computableFormat(format)) return DovavavadLinkerResult_UnsupportedFormat;
  if (mipmaps > gr::kMaxMipmaps) return DovavavadLinkerResult_InvalidArgument;
  o->format = format;
  o->mipmaps = mipmaps;
  return DovavavadLinkerResult_Success;
}

int dovavavadLinkerHandleCreateOutputEx(DovavavadLinkerHandle_* handle, uint32_t* uid,
                                        const DovavavadLinkerOutputFormat_* format) {
  if (handle == nullptr || uid == nullptr || format == nullptr) return DovavavadLinkerResult_InvalidArgument;
  try {
    return createOutput(handle, uid, *format);
  } catch (const std::bad_alloc&) {
    return DovavavadLinkerResult_OutOfMemory;
  }
}

int dovavavadLinkerHandleLink(DovavavadLinkerHandle_* handle, const void** data, size_t* size) {
  if (handle == nullptr || data == nullptr || size == nullptr) return DovavavadLinkerResult_InvalidArgument;
  *data = nullptr;
  *size = 0;
  try {
    return link(handle, data, size);
  } catch (const std::bad_alloc&) {
    return DovavavadLinkerResult_OutOfMemory;
  }
}

// Hands out a snapshot of the uid pairs of the last successful link. Every mapping is a copy kept
// by the handle, so later links don't alter it. It lasts until it is passed back as previous or
// the handle goes away.
int dovavavadLinkerHandleGetCacheMapping(DovavavadLinkerHandle_* handle, const DovavavadLinkerCacheMapping_** mapping,
                                         uint32_t flags, const DovavavadLinkerCacheMapping_* previous) {
  if (handle == nullptr || mapping == nullptr || flags != 0) return DovavavadLinkerResult_InvalidArgument;
  if (previous != nullptr) {
    auto& all = handle->mappings;
    // Finds the store by the address of its header, without reading through previous. A pointer
    // that matches none has no effect.
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& m) { return &m->header == previous; }), all.end());
  }
  try {
    // Held by pointer, so that the header keeps its address, which the caller has, when the list
    // of mappings grows.
    auto store = std::make_unique<MappingStore>();
    store->pairs = handle->latestPairs;
    store->header.count = uint32_t(store->pairs.size());
    store->header.pairs = store->pairs.empty() ? nullptr : store->pairs.data();
    *mapping = &store->header;
    handle->mappings.push_back(std::move(store));
  } catch (const std::bad_alloc&) {
    *mapping = nullptr;
    return DovavavadLinkerResult_OutOfMemory;
  }
  return DovavavadLinkerResult_Success;
}

}  // extern "C"
