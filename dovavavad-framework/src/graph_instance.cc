/*
 * Builds the live counterpart of a graph description: its inputs, its outputs, and further outputs
 * created at run time with a format derived from existing ones. An output keeps a queue of render
 * tokens, oldest first, and a dirty flag that invalidate sets and queueRender takes. A format
 * override links the output to the sources of its components, so that invalidating a source marks
 * its dependents too. States objects plugged into an instance are told its uid when it is
 * destroyed, so they keep no pointer to a dead graph.
 */
#include "dovavavad/framework/graph_instance.h"

#include <algorithm>

#include "dovavavad/framework/graph_state.h"

namespace DovavavadAir {

namespace {

// Process-wide; instances and created outputs are made from one thread at
// a time.
uint32_t gInstanceUid = 0;
uint32_t sDynamicOutputUid = 0;

// Set in instance uids and in those made by createOutput, which keeps both in the upper half of
// the range.
constexpr uint32_t kRuntimeUidBit = 0x80000000u;
constexpr int32_t kImageType = 5;

}  // namespace

bool OutputFormat::operator==(const OutputFormat& o) const {
  if (format != o.format || mipmaps != o.mipmaps || linkerOption1 != o.linkerOption1 ||
      linkerOption2 != o.linkerOption2 || linkerOption3 != o.linkerOption3)
    return false;
  for (int i = 0; i < 4; ++i) {
    const Component& a = perComponent[i];
    const Component& b = o.perComponent[i];
    if (a.outputUid != b.outputUid || a.componentIndex != b.componentIndex || !(a.levelMin == b.levelMin) ||
        !(a.levelMax == b.levelMax))
      return false;
  }
  return true;
}

// ---- OutputInstance ----

OutputInstance::OutputInstance(const OutputDesc& d, GraphInstance& parent, bool dynamic)
    : desc(d), parentGraph(parent), isDynamic(dynamic) {}

void OutputInstance::overrideFormat(const OutputFormat& newFormat) {
  if (desc.type != kImageType) return;
  uint32_t previous[4];
  for (int i = 0; i < 4; ++i) previous[i] = format.perComponent[i].outputUid;
  format = newFormat;
  for (int i = 0; i < 4; ++i) {
    // Links to sources are made only by an override, so the first override has nothing to undo.
    if (formatOverridden && previous[i] != OutputFormat::kNoSource && previous[i] != OutputFormat::kSelf) {
      if (OutputInstance* old = parentGraph.findOutput(previous[i])) {
        auto& list = old->dependentOutputs;
        auto it = std::find(list.begin(), list.end(), this);
        if (it != list.end()) list.erase(it);
      }
    }
    uint32_t& uid = format.perComponent[i].outputUid;
    if (uid == OutputFormat::kNoSource || uid == OutputFormat::kSelf) continue;
    OutputInstance* source = parentGraph.findOutput(uid);
    if (source == nullptr) {
      // The stored format can differ from the one passed in: a source that findOutput does not
      // know becomes "no source".
      uid = OutputFormat::kNoSource;
      continue;
    }
    if (source->dependentOutputs.empty() || source->dependentOutputs.back() != this)
      source->dependentOutputs.push_back(this);
  }
  formatOverridden = true;
  dirty = true;
}

// Tokens are dropped only from the front, so a removable one behind a token that must stay waits
// for a later call. The oldest available result is returned, or null when no token has one to
// give.
UniquePtr<RenderResultBase> OutputInstance::grabResult() {
  while (!renderTokens.empty() && renderTokens.front()->canRemove()) renderTokens.pop_front();
  for (const RenderToken::SPtr& token : renderTokens) {
    if (UniquePtr<RenderResultBase> result = token->grabResult()) return result;
  }
  return nullptr;
}

void OutputInstance::push(const RenderToken::SPtr& token) { renderTokens.push_back(token); }

void OutputInstance::releaseTokensOwnedByEngine(uint32_t engineUid) {
  for (auto it = renderTokens.begin(); it != renderTokens.end();) {
    if ((*it)->releaseOwnedByEngine(engineUid))
      it = renderTokens.erase(it);
    else
      ++it;
  }
}

// Reads and clears the flag in one step: after an invalidate, the first call returns true and the
// next one false.
bool OutputInstance::queueRender() {
  const bool was = dirty;
  dirty = false;
  return was;
}

// Reaches one level only: the dependents of a dependent are not marked.
void OutputInstance::invalidate() {
  dirty = true;
  for (OutputInstance* dependent : dependentOutputs) dependent->dirty = true;
}

// ---- GraphInstance ----

GraphInstance::GraphInstance(const GraphDesc& d) : desc(d), instanceUid(++gInstanceUid | kRuntimeUidBit) {
  // A constructor that throws gets no destructor call, so the catch block below has to take this
  // count back itself.
  if (desc.parent != nullptr) ++desc.parent->instancesCount;
  try {
    outputs.reserve(desc.outputs.size());
    for (const OutputDesc& out : desc.outputs) outputs.push_back(makeUnique<OutputInstance>(out, *this, false));
    // These lists borrow pointers. The outputs are held by UniquePtr, so growth of the owning
    // vector does not move them.
    for (const auto& out : outputs)
      (out->desc.type == kImageType ? imageOutputs : numericalOutputs).push_back(out.get());
    inputs.reserve(desc.inputs.size());
    for (const auto& in : desc.inputs) inputs.push_back(in->instantiate(*this));
  } catch (...) {
    if (desc.parent != nullptr) --desc.parent->instancesCount;
    throw;
  }
}

// The parent's count is written here, so the package must outlive its instances.
GraphInstance::~GraphInstance() {
  // Each States forgets the instance (and unplugs itself) on notice.
  const Vector<States*> plugged = pluggedStates;
  for (States* states : plugged) states->notifyDeleted(instanceUid);
  pluggedStates.clear();
  if (desc.parent != nullptr) --desc.parent->instancesCount;
  // Outputs (with their token shares) go before the inputs, and both before
  // the created outputs' descriptions they may refer to.
  outputs.clear();
  inputs.clear();
}

// Created outputs are appended past the description's index, so this lookup does not find them.
// The second bound covers a call made while the constructor is still filling outputs.
OutputInstance* GraphInstance::findOutput(uint32_t uid) const {
  const uint64_t pos = desc.findOutput(uid);
  return pos < desc.outputUidIndex.size() && pos < outputs.size() ? outputs[pos].get() : nullptr;
}

InputInstanceBase* GraphInstance::findInput(uint32_t uid) const {
  const uint64_t pos = desc.findInput(uid);
  return pos < desc.inputUidIndex.size() && pos < inputs.size() ? inputs[pos].get() : nullptr;
}

namespace {

// The lowest run-time uid that no output of the instance has. Used when the
// counter would pass the top of the uid range: wrapping would give 0, which
// component sources read as "no source".
uint32_t lowestFreeRuntimeUid(const Vector<UniquePtr<OutputInstance>>& outputs) {
  Vector<uint32_t> taken;
  taken.reserve(outputs.size());
  for (const auto& out : outputs) taken.push_back(out->desc.uid);
  std::sort(taken.begin(), taken.end());
  // Walks the sorted uids and stops at the first gap: with 5, 0x80000001, 0x80000002 and
  // 0x80000004 taken, 5 is skipped, two steps follow, and 0x80000003 is returned.
  uint32_t candidate = kRuntimeUidBit | 1u;
  for (uint32_t uid : taken) {
    if (uid < candidate) continue;
    if (uid > candidate) break;
    ++candidate;
  }
  return candidate;
}

}  // namespace

OutputInstance* GraphInstance::createOutput(const OutputFormat& format, const OutputDesc& templateDesc) {
  // The counter is only a floor, and a higher uid already present wins. With no such uid, the
  // first call starts from 0x80000000 and yields 0x80000001; the second starts from 0x80000001 and
  // yields 0x80000002.
  uint32_t highest = sDynamicOutputUid++ | kRuntimeUidBit;
  for (const auto& out : outputs) highest = std::max(highest, out->desc.uid);
  const uint32_t uid = highest < OutputFormat::kSelf - 1 ? highest + 1 : lowestFreeRuntimeUid(outputs);

  OutputDesc& copy = dynamicOutputDescs.emplace_back(templateDesc);
  copy.uid = uid;
  auto output = makeUnique<OutputInstance>(copy, *this, true);

  OutputFormat derived = format;
  // In the new output kSelf would mean the new output, so it is replaced by the template's uid:
  // with template uid 7, such a component reads from 7. This has to precede overrideFormat, which
  // makes no link for kSelf.
  for (auto& component : derived.perComponent)
    if (component.outputUid == OutputFormat::kSelf) component.outputUid = templateDesc.uid;
  output->overrideFormat(derived);

  // Without a list of its own, the output is altered by whatever alters its sources: {3, 1} and
  // {1, 4} give {1, 3, 4}. The sort is needed because unique drops only neighbouring duplicates.
  if (copy.alteringInputUids.empty()) {
    Vector<uint32_t> altering;
    for (const auto& component : output->format.perComponent) {
      auto it = std::find_if(outputs.begin(), outputs.end(),
                             [&](const auto& o) { return o->desc.uid == component.outputUid; });
      if (it != outputs.end())
        altering.insert(altering.end(), (*it)->desc.alteringInputUids.begin(), (*it)->desc.alteringInputUids.end());
    }
    std::sort(altering.begin(), altering.end());
    altering.erase(std::unique(altering.begin(), altering.end()), altering.end());
    copy.alteringInputUids = std::move(altering);
  }

  OutputInstance* result = output.get();
  outputs.push_back(std::move(output));
  (copy.type == kImageType ? imageOutputs : numericalOutputs).push_back(result);
  return result;
}

void GraphInstance::plugState(States* states) { pluggedStates.push_back(states); }

void GraphInstance::unplugState(States* states) {
  auto it = std::find(pluggedStates.begin(), pluggedStates.end(), states);
  if (it != pluggedStates.end()) pluggedStates.erase(it);
}

// Uids start over, so an instance still alive could share its uid with a new one.
void GraphInstance::resetUidCountersForTesting() {
  gInstanceUid = 0;
  sDynamicOutputUid = 0;
}

// Appends one instance per graph in package order and keeps those already in the vector.
void instantiate(Vector<std::shared_ptr<GraphInstance>>& instances, const PackageDesc& package) {
  instances.reserve(instances.size() + package.graphs.size());
  for (const GraphDesc& graph : package.graphs) instances.push_back(makeShared<GraphInstance>(graph));
}

}  // namespace DovavavadAir
