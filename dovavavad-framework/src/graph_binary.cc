/*
 * Keeps, for one graph, a table from the uids in its description to the uids in use after linking.
 * The constructor copies the description's uids and builds pointer lists sorted by them.
 * LinkContext searches those lists, storing a new uid when the linker reports a collision and
 * reading it back in translateUid. Link data hands its assembly to the linker under the context's
 * uid.
 */
#include "dovavavad/framework/graph_binary.h"

#include <algorithm>

#include "dovavavad/framework/link_data.h"

namespace DovavavadAir {

bool LinkDataAssembly::push(Details::LinkContext& context) const {
  DovavavadLinkerPushAssembly_ record{};
  record.kind = 0;
  record.data = assembly.data();
  record.size = assembly.size();
  record.uid = context.uid;
  return dovavavadLinkerHandlePushAssemblyEx(context.linkerHandle, &record) == 0;
}

namespace Details {

GraphBinary::GraphBinary(const GraphInstance& instance) {
  inputs.reserve(instance.inputs.size());
  for (const auto& in : instance.inputs) {
    Entry e;
    e.uidInitial = e.uidTranslated = in->desc.uid;
    inputs.push_back(e);
  }
  outputs.reserve(instance.outputs.size());
  for (const auto& out : instance.outputs) {
    Output o;
    o.uidInitial = o.uidTranslated = out->desc.uid;
    o.descFormat = static_cast<uint32_t>(out->desc.format);
    o.descMipmaps = out->desc.mipmaps;
    o.descForceFormat = out->desc.forceFormat;
    outputs.push_back(o);
  }
  sortedInputs.reserve(inputs.size());
  for (Entry& e : inputs) sortedInputs.push_back(&e);
  sortedOutputs.reserve(outputs.size());
  for (Output& o : outputs) sortedOutputs.push_back(&o);
  // The key is the initial uid, which linking leaves alone, so the order holds while translated
  // uids change. The pointers aim into inputs and outputs, so neither vector may reallocate
  // afterwards.
  std::stable_sort(sortedInputs.begin(), sortedInputs.end(), InitialUidOrder());
  std::stable_sort(sortedOutputs.begin(), sortedOutputs.end(), InitialUidOrder());
}

void GraphBinary::resetTranslatedUids() {
  for (Entry& e : inputs) {
    e.uidTranslated = e.uidInitial;
    e.index = kNoIndex;
  }
  for (Output& o : outputs) {
    o.uidTranslated = o.uidInitial;
    o.index = kNoIndex;
  }
}

void GraphBinary::resetLinked() {
  isLinked = false;
  for (Output& o : outputs) o.enqueued = false;
}

uint32_t* LinkContext::getTranslated(bool isOutput, uint32_t uid) const {
  const Vector<GraphBinary::Entry*>& sorted = isOutput ? graphBinary.sortedOutputs : graphBinary.sortedInputs;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), uid,
                             [](const GraphBinary::Entry* e, uint32_t u) { return e->uidInitial < u; });
  if (it == sorted.end() || (*it)->uidInitial != uid) return nullptr;
  return &(*it)->uidTranslated;
}

// An unknown uid comes back unchanged with false, which sets it apart from a known uid that was
// never renamed.
std::pair<bool, uint32_t> LinkContext::translateUid(bool isOutput, uint32_t uid) const {
  if (const uint32_t* translated = getTranslated(isOutput, uid)) return {true, *translated};
  return {false, uid};
}

// Type 0 means an output, other values an input. previousUid is matched against initial uids, and
// an unknown one is ignored.
void LinkContext::notifyLinkerUIDCollision(uint32_t type, uint32_t previousUid, uint32_t newUid) {
  if (uint32_t* translated = getTranslated(type == 0, previousUid)) *translated = newUid;
}

}  // namespace Details
}  // namespace DovavavadAir
