/*
 * Turns pushed graph instances into engine work and follows it until it is done. RenderJob is a
 * node in a linked chain and holds an ordered list of RenderPushIO layers; a layer keeps input
 * changes and a token for each requested output. The driving side calls push, then activate. The
 * render side calls ProcessJobs::enqueue, ProcessJobs::pull and Computation::run in that order,
 * and engine callbacks fill the tokens and advance the layer's atomic state bits, which isComplete
 * reads. Cancelled jobs are rebuilt through DuplicateJob, which carries their input changes over
 * to the copies.
 */
#include "dovavavad/framework/render_job.h"

#include <algorithm>

#include "dovavavad/framework/callbacks.h"

namespace DovavavadAir {

namespace {

constexpr uint32_t kNoIndex = Details::GraphBinary::kNoIndex;

void sortUnique(Vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

namespace Details {

// ---- Computation ----

Computation::Computation(Engine& e, bool flush) : engine(e) {
  if (flush) engine.flush();
}

// True means the engine accepted the value, which RenderPushIO::pull counts as one more callback
// to wait for. An unmodified input is not sent, but its hint is still recorded.
bool Computation::pushInput(uint32_t index, const InputState& input, const void* value) {
  // The type sits in the low byte: image type 5 at index 3 becomes 3 * 256 + 5 = 773. Equal pairs
  // become equal numbers, which sortUnique folds before run unpacks them.
  if (input.flags & InputState::HintInput) hintInputs.push_back((index << 8) | input.type());
  if (input.flags & InputState::Unmodified) return false;
  DovavavadHandle_* h = engine.handle.load();
  return engine.dynLoad.fn<DovavavadEntry_HandlePushSetInput>()(h, 0, index, uint8_t(input.type()), value,
                                                                currentPushIO) == 0;
}

void Computation::pushOutputs(const Vector<uint32_t>& indices) {
  DovavavadHandle_* h = engine.handle.load();
  engine.dynLoad.fn<DovavavadEntry_HandlePushOutputs>()(h, 0, indices.data(), uint32_t(indices.size()), currentPushIO);
  pushedOutputs.insert(pushedOutputs.end(), indices.begin(), indices.end());
}

// Hints go out after the layers' real inputs and outputs but before the start call. They carry a
// null push object, so they are not tied to a layer.
int Computation::run() {
  DovavavadHandle_* h = engine.handle.load();
  const DynLoad& t = engine.dynLoad;
  sortUnique(hintInputs);
  for (uint32_t hint : hintInputs)
    t.fn<DovavavadEntry_HandlePushSetInput>()(h, DOVAVAVAD_PUSH_HINT, hint >> 8, uint8_t(hint & 0xFF), nullptr,
                                              nullptr);
  if (!pushedOutputs.empty()) {
    sortUnique(pushedOutputs);
    t.fn<DovavavadEntry_HandlePushOutputs>()(h, DOVAVAVAD_PUSH_HINT, pushedOutputs.data(),
                                             uint32_t(pushedOutputs.size()), nullptr);
  }
  return t.fn<DovavavadEntry_HandleStart>()(h, 0);
}

// ---- DuplicateJob ----

void DuplicateJob::prepend(uint32_t uid, const DeltaState& delta) {
  pendingDeltas[uid].append(delta, DeltaState::AppendRevertedBefore);
}

// Keeps the changes of a copied instance that has no output left, so that a later copy of the same
// instance can take them in fix.
void DuplicateJob::append(uint32_t uid, const DeltaState& delta) {
  auto it = pendingDeltas.find(uid);
  if (it == pendingDeltas.end()) {
    pendingDeltas.emplace(uid, delta);
    return;
  }
  it->second.append(delta, DeltaState::AppendAfter);
  if (it->second.isEmpty()) pendingDeltas.erase(it);
}

void DuplicateJob::fix(uint32_t uid, DeltaState& delta) {
  auto it = pendingDeltas.find(uid);
  if (it == pendingDeltas.end()) return;
  // The copy's own items win over what the cancelled jobs left pending.
  delta.append(it->second, DeltaState::AppendMerge);
  // Taken once: the next layer of the same instance must not receive these changes again.
  pendingDeltas.erase(it);
}

// ---- OutputsFilter ----

OutputsFilter::OutputsFilter(const RenderJob& job) { job.fill(*this); }

bool OutputsFilter::contains(uint32_t instanceUid, uint32_t index) const {
  auto it = outputsByInstance.find(instanceUid);
  return it != outputsByInstance.end() && std::binary_search(it->second.begin(), it->second.end(), index);
}

}  // namespace Details

// ---- RenderPushIO ----

RenderPushIO::Instance::~Instance() = default;

// Builds a cancelled layer's replacement. Outputs already filled, or rendered by the superseding
// job through the filter, are left out; the others keep their token, so its holder still gets the
// result.
RenderPushIO::RenderPushIO(RenderJob& owner, const RenderPushIO& source, Details::DuplicateJob& context) : job(owner) {
  for (const UniquePtr<Instance>& from : source.instances) {
    GraphInstance* graph = context.states.getInstanceFromUid(from->instanceUid);
    if (graph == nullptr) continue;  // destroyed since: left out
    UniquePtr<Instance> copy = makeUnique<Instance>(*from);
    for (const Output& o : from->outputs) {
      if (o.token->isFilled()) continue;
      if (context.filter != nullptr && context.filter->contains(from->instanceUid, o.index)) continue;
      copy->outputs.push_back(o);
      // Cancelling lowered renderCount and this raises it again, for example 1, 0, 1. pushCount
      // goes from 1 to 2 because the token is queued in the output a second time, which lets
      // canRemove drop one entry.
      o.token->incrRef();
      graph->outputs.at(o.index)->push(o.token);
    }
    // Nothing is left to render here, yet later pushes were diffed against a state that includes
    // these changes, so the delta is passed on instead of lost.
    if (copy->outputs.empty()) {
      context.append(copy->instanceUid, copy->delta);
      continue;
    }
    context.fix(copy->instanceUid, copy->delta);
    // Computed after the new job, whose deltas the graph state already
    // holds: the copy's own changes go on top.
    if (context.newJobFirst) copy->graphState->apply(copy->delta);
    instances.push_back(std::move(copy));
  }
}

RenderPushIO::~RenderPushIO() = default;

bool RenderPushIO::push(GraphState& graphState, GraphInstance& graph) {
  UniquePtr<Instance> instance = makeUnique<Instance>(&graphState, graph.instanceUid);
  for (size_t i = 0; i < graph.outputs.size(); ++i) {
    OutputInstance& out = *graph.outputs[i];
    if (!out.enabled || !out.queueRender()) continue;
    RenderToken::SPtr token = makeShared<RenderToken>();
    instance->outputs.push_back({uint32_t(i), uint32_t(out.desc.type), token, &graph, &out});
    out.push(token);
  }
  if (instance->outputs.empty()) return false;
  // The delta is taken against the old graphState and only then applied, so the next push holds
  // just what changed after this one. The reverse order would compare the graph with a state
  // already brought up to date.
  instance->delta.fill(graphState, graph);
  graphState.apply(instance->delta);
  instances.push_back(std::move(instance));
  return true;
}

// Returns 0 for no link, 1 if a link is needed and 2 for a conflict: the layer changes the format
// of an output already enqueued, as when layer 0 enqueues output 2 and layer 1 overrides its
// format.
uint32_t RenderPushIO::enqueueProcess() {
  const bool wasEnqueued = (state.load() & Enqueued) != 0;
  if (!wasEnqueued) {
    // All instances are checked before any binary is written, so a conflict leaves this layer
    // untouched for a later pass.
    for (const UniquePtr<Instance>& in : instances) {
      const Details::GraphBinary& binary = in->graphState->binary;
      for (const auto& item : in->delta.outputs)
        if (item.index < binary.outputs.size() && binary.outputs[item.index].enqueued) return 2;
    }
  }
  bool linkNeeded = false;
  for (const UniquePtr<Instance>& in : instances) {
    Details::GraphBinary& binary = in->graphState->binary;
    if (!wasEnqueued && !binary.isLinked) linkNeeded = true;
    if (!in->delta.outputs.empty()) {
      for (const auto& item : in->delta.outputs) {
        if (item.index >= binary.outputs.size()) continue;
        binary.outputs[item.index].format = item.current.format;
        binary.outputs[item.index].formatOverridden = item.current.hasOverride;
      }
      linkNeeded = true;
    }
    for (const Output& o : in->outputs)
      if (o.index < binary.outputs.size()) binary.outputs[o.index].enqueued = true;
  }
  state.fetch_or(Enqueued);
  return linkNeeded ? 1 : 0;
}

// Hands the layer's inputs and outputs to the engine. False means a live layer is not enqueued
// yet, which ends RenderJob::pull; a finished layer is skipped with true.
bool RenderPushIO::pull(Details::Computation& computation, bool canceled) {
  const uint32_t s = state.load();
  if (!(s & Enqueued) && !canceled) return false;
  if (s != 0 && s != Enqueued) {
    const uint32_t mask = (s & OutputsPushed) ? (OutputsPushed | OutputsDone) : (InputsPushed | InputsDone);
    if ((s & mask) == mask) return true;
  }
  computation.currentPushIO = this;
  // The slots are plain pointers into in->outputs and the callbacks use them, so those vectors
  // must not be resized while the engine works on the layer.
  std::fill(outputsByIndex.begin(), outputsByIndex.end(), nullptr);
  pendingEngineJobs = 0;
  Vector<uint32_t> engineOutputs;
  for (const UniquePtr<Instance>& in : instances) {
    const Details::GraphBinary& binary = in->graphState->binary;
    const DeltaState& delta = in->delta;
    for (const DeltaState::InputItem& item : delta.inputs) {
      if (item.index >= binary.inputs.size()) continue;
      const uint32_t engineIndex = binary.inputs[item.index].index;
      if (engineIndex == kNoIndex) continue;
      const InputState& current = item.current;
      const void* value = current.value;
      if (current.type() == DovavavadIOType_Image) {
        value = nullptr;
        if (current.getIndex() != InputState::kNone && current.getIndex() < delta.images.size()) {
          const InputImage::SPtr& image = delta.images[current.getIndex()];
          if (image != nullptr && image->getToken() != nullptr) value = &image->getToken()->textureInput;
        }
      } else if (current.type() == DovavavadIOType_String) {
        value = nullptr;
        if (current.getIndex() != InputState::kNone && current.getIndex() < delta.strings.size()) {
          const CodePointsPtr& cps = delta.strings[current.getIndex()];
          // Code points with their terminating zero, read in place.
          if (cps != nullptr && !cps->empty()) value = cps->data();
        }
      }
      if (computation.pushInput(engineIndex, current, value)) {
        ++pendingEngineJobs;
        state.fetch_or(InputsPushed);
      }
    }
    // A cancelled layer sends its inputs, because later deltas were diffed against a state that
    // includes them, but it asks for no output.
    if (canceled) continue;
    for (Output& o : in->outputs) {
      if (o.token->isFilled() || o.index >= binary.outputs.size()) continue;
      const uint32_t engineIndex = binary.outputs[o.index].index;
      if (engineIndex == kNoIndex) continue;
      engineOutputs.push_back(engineIndex);
      state.fetch_or(OutputsPushed);
      if (outputsByIndex.size() <= engineIndex) outputsByIndex.resize(size_t(engineIndex) + 1, nullptr);
      outputsByIndex[engineIndex] = &o;
    }
  }
  // One call after all inputs: callbackJobComplete relies on the input jobs ending before the
  // output job.
  if (!engineOutputs.empty()) computation.pushOutputs(engineOutputs);
  return true;
}

// Returns 0 while unfinished, 1 when done and 2 when the layer is enqueued but none of it was
// handed to the engine. RenderJob treats 2 as nothing to wait for.
uint32_t RenderPushIO::isComplete(bool canceled) const {
  const uint32_t s = state.load();
  if (s == 0) return 0;
  if (s == Enqueued) return 2;
  // A cancelled layer waits only for the inputs it handed the engine; one
  // that had no input to push has nothing to wait for.
  if (canceled && !(s & InputsPushed)) return 1;
  // A live layer with pushed outputs is judged by them alone, since they end last. A cancelled
  // layer, or one that pushed only inputs, is judged by its inputs.
  const uint32_t mask =
      (canceled || !(s & OutputsPushed)) ? (InputsPushed | InputsDone) : (OutputsPushed | OutputsDone);
  return (s & mask) == mask ? 1 : 0;
}

void RenderPushIO::cancel() {
  for (const UniquePtr<Instance>& in : instances)
    for (const Output& o : in->outputs) o.token->canceled();
}

bool RenderPushIO::hasOutputs() const {
  for (const UniquePtr<Instance>& in : instances)
    for (const Output& o : in->outputs)
      if (!o.token->isFilled()) return true;
  return false;
}

void RenderPushIO::prependRevertedDelta(Details::DuplicateJob& context) const {
  for (const UniquePtr<Instance>& in : instances) context.prepend(in->instanceUid, in->delta);
}

void RenderPushIO::fill(Details::OutputsFilter& filter) const {
  for (const UniquePtr<Instance>& in : instances) {
    Vector<uint32_t>& list = filter.outputsByInstance[in->instanceUid];
    for (const Output& o : in->outputs) list.push_back(o.index);
    // Several layers can add to one instance's list, and the binary search in contains needs it
    // sorted after the last addition.
    sortUnique(list);
  }
}

Details::Engine* RenderPushIO::getEngine() const { return job.engine; }

uint32_t RenderPushIO::getOutputType(uint32_t engineIndex) const {
  if (engineIndex >= outputsByIndex.size() || outputsByIndex[engineIndex] == nullptr) return kUnknownOutput;
  return outputsByIndex[engineIndex]->type;
}

// A result for an index this layer did not push is freed with its pointer. Otherwise the token is
// filled before the hook runs, so the hook can already read the result.
void RenderPushIO::callbackOutputComplete(uint32_t engineIndex, UniquePtr<RenderResultBase> result) {
  if (engineIndex >= outputsByIndex.size() || outputsByIndex[engineIndex] == nullptr) return;
  Output& o = *outputsByIndex[engineIndex];
  o.token->fill(std::move(result));
  if (job.callbacks != nullptr) job.callbacks->outputComputed(job.uid, job.userData, o.graphInstance, o.outputInstance);
}

// Works on the value before the decrement. With two inputs pushed, three calls read 2, 1, 0: the
// second ends the inputs and the third the outputs. Without inputs the first call reads 0 and ends
// the outputs.
void RenderPushIO::callbackJobComplete() {
  const int32_t n = pendingEngineJobs--;
  if (n == 1) state.fetch_or(InputsDone);
  if (n == 0) state.fetch_or(OutputsDone);
}

// ---- RenderJob ----

RenderJob::RenderJob(uint32_t id, RenderCallbacks* hooks) : uid(id | 0x80000000u), callbacks(hooks) {}

// The copy keeps the uid, so callers can still cancel or query it by the number they know. It may
// end up without layers, which the caller has to check.
RenderJob::RenderJob(const RenderJob& source, Details::DuplicateJob& context, RenderCallbacks* hooks)
    : uid(source.uid), userData(source.userData), linkGraphs(context.linkGraphs), callbacks(hooks) {
  for (const UniquePtr<RenderPushIO>& layer : source.pushIOs) {
    UniquePtr<RenderPushIO> copy = makeUnique<RenderPushIO>(*this, *layer, context);
    if (copy->hasOutputs()) pushIOs.push_back(std::move(copy));
  }
}

RenderJob::~RenderJob() = default;

// The nth push of one graph state goes to layer n, so a layer holds a state at most once. Pushing
// A, B, A puts A and B in layer 0 and the second A in layer 1.
bool RenderJob::push(GraphState& graphState, GraphInstance& graph) {
  uint32_t& count = pushCounts[graphState.uid];
  const uint32_t n = count++;
  bool appended = false;
  if (n == pushIOs.size()) {
    pushIOs.push_back(makeUnique<RenderPushIO>(*this));
    appended = true;
  }
  const bool pushed = pushIOs[n]->push(graphState, graph);
  // A new layer that stayed empty is removed and the count restored; a count above the number of
  // layers would index past pushIOs.
  if (!pushed && appended) {
    pushIOs.pop_back();
    count = n;
  }
  return pushed;
}

void RenderJob::activate(RenderJob* previous) {
  // Set before linking, because the render thread may follow next at once.
  state.store(JobPending);
  if (previous != nullptr) previous->next.store(this);
}

// True if this call newly cancelled a job, here or further down the chain. A repeated call gives
// false, and callers then leave the engine running.
bool RenderJob::cancel(bool propagate) {
  bool kept = false;
  if (propagate)
    if (RenderJob* n = next.load()) kept = n->cancel(true);
  if (isCanceled.load()) return kept;
  isCanceled.store(true);
  for (auto it = pushIOs.rbegin(); it != pushIOs.rend(); ++it) (*it)->cancel();
  return true;
}

void RenderJob::prependRevertedDelta(Details::DuplicateJob& context) const {
  for (const UniquePtr<RenderPushIO>& layer : pushIOs) layer->prependRevertedDelta(context);
}

void RenderJob::fill(Details::OutputsFilter& filter) const {
  for (const UniquePtr<RenderPushIO>& layer : pushIOs) layer->fill(filter);
}

bool RenderJob::firstUnfinishedEnqueued() const {
  for (const UniquePtr<RenderPushIO>& layer : pushIOs)
    if (layer->isComplete(false) == 0) return (layer->state.load() & RenderPushIO::Enqueued) != 0;
  return false;  // no unfinished layer
}

// Skips leading layers that need no work and enqueues the rest. True means next is not null and
// the walk may go on; a conflict ends the batch with last at the latest job enqueued.
bool RenderJob::enqueueProcess(ProcessJobs& jobs) {
  size_t i = 0;
  while (i < pushIOs.size() && pushIOs[i]->isComplete(false) != 0) ++i;
  for (; i < pushIOs.size(); ++i) {
    switch (pushIOs[i]->enqueueProcess()) {
      case 0:
        jobs.last = this;
        break;
      case 1:
        jobs.linkNeeded = true;
        jobs.last = this;
        break;
      default:
        jobs.conflict = true;
        return false;
    }
  }
  return next.load() != nullptr;
}

void RenderJob::pull(Details::Computation& computation) {
  state.store(JobComputing);
  engine = &computation.engine;
  const bool canceled = isCanceled.load();
  for (const UniquePtr<RenderPushIO>& layer : pushIOs)
    if (!layer->pull(computation, canceled) && !canceled) break;
}

// Layers reporting 2 are passed over from the end, and the latest one with a definite answer
// decides: 1, 1, 2 is complete, 1, 0 is not. A failed job counts as complete so that the chain can
// move on.
bool RenderJob::isComplete() const {
  if (failed.load()) return true;
  const bool canceled = isCanceled.load();
  for (auto it = pushIOs.rbegin(); it != pushIOs.rend(); ++it) {
    const uint32_t c = (*it)->isComplete(canceled);
    if (c != 2) return c == 1;
  }
  return true;
}

void RenderJob::setComplete() {
  // The job may be freed by the driving thread as soon as its state says
  // complete, so what the hook needs is read first.
  RenderCallbacks* hooks = callbacks;
  const uint32_t id = uid;
  const uint64_t data = userData;
  state.store(JobComplete);
  if (hooks != nullptr) hooks->jobComputed(id, data);
}

bool RenderJob::ProcessJobs::enqueue() {
  if (first == nullptr) return false;
  RenderJob* j = first;
  while (j != nullptr && !j->isCanceled.load() && j->firstUnfinishedEnqueued()) j = j->next.load();
  if (j == nullptr) return false;
  // Makes pull cover at least the first job, even if none of its layers gets enqueued.
  last = first;
  for (RenderJob* k = first; k->enqueueProcess(*this);) k = k->next.load();
  return true;
}

void RenderJob::ProcessJobs::pull(Details::Computation& computation) const {
  for (RenderJob* j = first; j != nullptr; j = j->next.load()) {
    j->pull(computation);
    if (j == last) break;
  }
}

}  // namespace DovavavadAir
