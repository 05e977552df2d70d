// Graph instances: one usable copy of a graph description, with an input
// instance per input and an output instance per output, and outputs made at
// run time from existing ones.
//
// Not synchronised: instances, inputs and outputs are used from the thread
// that drives the renderer; the render thread reaches outputs only through
// their render tokens.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "dovavavad/framework/input_instance.h"
#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/render_token.h"

namespace DovavavadAir {

class GraphInstance;
class States;

// How an image output is rendered: pixel format, mipmaps, linker options
// and, per component of the image, where the component comes from. The
// default is the identity: the output as its description says.
struct OutputFormat {
  static constexpr uint32_t kSelf = 0xFFFFFFFF;  // component source: this output
  static constexpr uint32_t kNoSource = 0;       // component source: none

  struct Component {
    uint32_t outputUid = kSelf;
    uint32_t componentIndex = 0;
    float levelMin = 0.0f;
    float levelMax = 1.0f;
  };

  uint32_t format = 0xFFFFFFFF;   // 0xFFFFFFFF keeps the description's format
  uint32_t mipmaps = 0xFFFFFFFF;  // 0xFFFFFFFF keeps the description's mipmaps
  uint32_t linkerOption1 = 0;
  uint32_t linkerOption2 = 0xFFFFFFFF;
  uint32_t linkerOption3 = 0xFFFFFFFF;
  Component perComponent[4] = {
      {kSelf, 0, 0.0f, 1.0f}, {kSelf, 1, 0.0f, 1.0f}, {kSelf, 2, 0.0f, 1.0f}, {kSelf, 3, 0.0f, 1.0f}};

  // Every member equal; levels compare as numbers (a NaN never matches).
  bool operator==(const OutputFormat& other) const;
};

class OutputInstance {
 public:
  const OutputDesc& desc;
  GraphInstance& parentGraph;
  bool enabled = true;  // only enabled outputs are rendered
  bool dirty = true;    // needs rendering
  std::deque<RenderToken::SPtr, aligned_allocator<RenderToken::SPtr>> renderTokens;  // front: oldest
  OutputFormat format;
  bool formatOverridden = false;
  const bool isDynamic;  // made by createOutput
  // Image outputs taking a component from this one; invalidated with it.
  Vector<OutputInstance*> dependentOutputs;

  OutputInstance(const OutputDesc& desc, GraphInstance& parentGraph, bool isDynamic);
  OutputInstance(const OutputInstance&) = delete;
  OutputInstance& operator=(const OutputInstance&) = delete;

  // Replaces the format of an image output (other outputs ignore it) and
  // moves this output between the dependents of its old and new component
  // sources. A source naming no output of the graph becomes "no source".
  void overrideFormat(const OutputFormat& newFormat);
  // The oldest result still held by a queued token, or none; ownership
  // passes to the caller. Spent tokens leave the front of the queue first.
  UniquePtr<RenderResultBase> grabResult();
  void push(const RenderToken::SPtr& token);
  // Drops from the queue every token whose image result that engine made,
  // releasing the result.
  void releaseTokensOwnedByEngine(uint32_t engineUid);
  // Whether the output needs rendering; clears the mark.
  bool queueRender();
  // Marks this output and its direct dependents dirty.
  void invalidate();
};

class GraphInstance {
 public:
  const GraphDesc& desc;
  const uint32_t instanceUid;
  Vector<UniquePtr<OutputInstance>> outputs;  // description outputs, then created ones
  Vector<OutputInstance*> imageOutputs;
  Vector<OutputInstance*> numericalOutputs;
  Vector<UniquePtr<InputInstanceBase>> inputs;
  Vector<States*> pluggedStates;
  // Descriptions of created outputs; their addresses never change.
  std::deque<OutputDesc, aligned_allocator<OutputDesc>> dynamicOutputDescs;

  // The description, and the package holding it, must outlive the instance.
  explicit GraphInstance(const GraphDesc& desc);
  ~GraphInstance();
  GraphInstance(const GraphInstance&) = delete;
  GraphInstance& operator=(const GraphInstance&) = delete;

  // The output of the description with that uid; created outputs are not
  // found.
  OutputInstance* findOutput(uint32_t uid) const;
  InputInstanceBase* findInput(uint32_t uid) const;
  // A new output described by a copy of desc under a fresh uid, rendered in
  // the given format (components naming "this output" name desc's uid).
  OutputInstance* createOutput(const OutputFormat& format, const OutputDesc& desc);

  void plugState(States* states);
  void unplugState(States* states);

  // Test-only: restart the process-wide uid counters of instances and
  // created outputs.
  static void resetUidCountersForTesting();
};

// Appends one new graph instance per graph of the package, in order.
void instantiate(Vector<std::shared_ptr<GraphInstance>>& instances, const PackageDesc& package);

}  // namespace DovavavadAir
