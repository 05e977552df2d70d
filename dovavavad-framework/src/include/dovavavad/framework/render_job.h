// Render jobs: what one run of a renderer submits (the deltas of the graph
// states pushed since the previous run and the outputs to compute), the
// layers the render thread hands to the engine, and the copies a
// cancelling run makes of the jobs it cancels.
//
// Jobs, layers and tokens are built on the thread that drives the renderer;
// once submitted, the render thread marks, pulls, computes and completes
// them. The fields both threads touch are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "dovavavad/framework/engine.h"
#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/graph_state.h"
#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/render_token.h"

namespace DovavavadAir {

class RenderCallbacks;
class RenderJob;

namespace Details {

// One engine computation on the render thread: the pushes of a batch of
// jobs, then a start.
class Computation {
 public:
  // With flush, what the engine still holds from earlier pushes is dropped
  // first.
  Computation(Engine& engine, bool flush);

  // False when the input is not pushed (unmodified) or the engine refused it.
  bool pushInput(uint32_t index, const InputState& state, const void* value);
  void pushOutputs(const Vector<uint32_t>& indices);
  // Sends the hints once, then lets the engine compute; its callbacks
  // arrive on this thread before it returns. The engine's result code.
  int run();

  Engine& engine;
  Vector<uint32_t> pushedOutputs;
  Vector<uint32_t> hintInputs;  // (index << 8) | type
  EnginePushTarget* currentPushIO = nullptr;
};

// The pending deltas of one cancellation, by graph instance uid.
class OutputsFilter;
class DuplicateJob {
 public:
  DuplicateJob(const LinkGraphs& linkGraphs, const OutputsFilter* filter, const States& states, bool newJobFirst)
      : linkGraphs(linkGraphs), filter(filter), states(states), newJobFirst(newJobFirst) {}

  void prepend(uint32_t uid, const DeltaState& delta);
  void append(uint32_t uid, const DeltaState& delta);
  void fix(uint32_t uid, DeltaState& delta);

  const LinkGraphs& linkGraphs;
  const OutputsFilter* filter;
  const States& states;
  Map<uint32_t, DeltaState> pendingDeltas;
  const bool newJobFirst;
};

// Every output position a job renders, per graph instance uid.
class OutputsFilter {
 public:
  explicit OutputsFilter(const RenderJob& job);
  bool contains(uint32_t instanceUid, uint32_t index) const;

  Map<uint32_t, Vector<uint32_t>> outputsByInstance;  // sorted, no duplicates
};

}  // namespace Details

// One layer of a job: at most one push of each graph state.
class RenderPushIO : public Details::EnginePushTarget {
 public:
  enum StateBits : uint32_t {
    InputsPushed = 0x01,
    InputsDone = 0x02,
    OutputsPushed = 0x04,
    OutputsDone = 0x08,
    Enqueued = 0x10,
  };

  struct Output {
    uint32_t index = 0;  // position in the graph instance's outputs
    uint32_t type = 0;   // DovavavadIOType of the output
    RenderToken::SPtr token;
    const GraphInstance* graphInstance = nullptr;
    OutputInstance* outputInstance = nullptr;
  };

  struct Instance {
    Instance(GraphState* graphState, uint32_t instanceUid) : graphState(graphState), instanceUid(instanceUid) {}
    Instance(const Instance& other)
        : graphState(other.graphState), instanceUid(other.instanceUid), delta(other.delta) {}
    ~Instance();

    GraphState* graphState;
    uint32_t instanceUid;
    DeltaState delta;
    Vector<Output> outputs;
  };

  explicit RenderPushIO(RenderJob& job) : job(job) {}
  // The copy of source for a job re-created by a cancellation; may end
  // without outputs (then hasOutputs is false and the copy is dropped).
  RenderPushIO(RenderJob& job, const RenderPushIO& source, Details::DuplicateJob& context);
  ~RenderPushIO() override;

  // False, with nothing changed, when the graph instance has no enabled
  // dirty output.
  bool push(GraphState& state, GraphInstance& instance);
  // 0 marked, 1 marked and a link is needed, 2 conflicts with a layer
  // already marked (nothing changed).
  uint32_t enqueueProcess();
  bool pull(Details::Computation& computation, bool canceled);
  // 0 not complete, 1 complete, 2 nothing was pushed.
  uint32_t isComplete(bool canceled) const;
  void cancel();
  bool hasOutputs() const;
  void prependRevertedDelta(Details::DuplicateJob& context) const;
  void fill(Details::OutputsFilter& filter) const;

  Details::Engine* getEngine() const override;
  uint32_t getOutputType(uint32_t engineIndex) const override;
  void callbackOutputComplete(uint32_t engineIndex, UniquePtr<RenderResultBase> result) override;
  void callbackJobComplete() override;

  RenderJob& job;
  std::atomic<uint32_t> state{0};
  Vector<UniquePtr<Instance>> instances;
  Vector<Output*> outputsByIndex;  // render thread only
  int32_t pendingEngineJobs = 0;   // render thread only
};

class RenderJob {
 public:
  enum State : uint32_t { JobOpen = 0, JobPending = 1, JobComputing = 2, JobComplete = 3 };

  // A batch of consecutive jobs for one computation.
  struct ProcessJobs {
    explicit ProcessJobs(RenderJob* first) : first(first), last(first) {}
    bool enqueue();
    void pull(Details::Computation& computation) const;

    RenderJob* first;
    RenderJob* last;
    bool linkNeeded = false;
    bool conflict = false;
  };

  RenderJob(uint32_t uid, RenderCallbacks* callbacks);
  RenderJob(const RenderJob& source, Details::DuplicateJob& context, RenderCallbacks* callbacks);
  ~RenderJob();
  RenderJob& operator=(const RenderJob&) = delete;

  bool push(GraphState& state, GraphInstance& instance);
  void snapshotStates(const States& states) { states.fill(linkGraphs); }
  void activate(RenderJob* previous);
  // Cancels this job and, with propagate, every job behind it; true when
  // some job was newly cancelled.
  bool cancel(bool propagate);
  void prependRevertedDelta(Details::DuplicateJob& context) const;
  void fill(Details::OutputsFilter& filter) const;
  bool enqueueProcess(ProcessJobs& jobs);
  void pull(Details::Computation& computation);
  bool isComplete() const;
  void setComplete();
  // Nothing more will come of the job: the engine made no progress on it.
  void setFailed() { failed.store(true); }
  bool hasPushes() const { return !pushIOs.empty(); }

  const uint32_t uid;
  uint64_t userData = 0;
  std::atomic<uint32_t> state{JobOpen};
  std::atomic<bool> isCanceled{false};
  std::atomic<RenderJob*> next{nullptr};
  Vector<UniquePtr<RenderPushIO>> pushIOs;
  Map<uint32_t, uint32_t> pushCounts;
  LinkGraphs linkGraphs;
  RenderCallbacks* callbacks;
  Details::Engine* engine = nullptr;

 private:
  bool firstUnfinishedEnqueued() const;
  std::atomic<bool> failed{false};
};

}  // namespace DovavavadAir
