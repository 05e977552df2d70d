// What a renderer has given the engine for each graph instance (its graph
// state), and the differences (deltas) that each push adds. Written on the
// thread that drives the renderer; the render thread only reads deltas and
// graph binaries of submitted jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "dovavavad/framework/graph_binary.h"
#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/input_image.h"
#include "dovavavad/framework/link_data.h"
#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

using CodePoints = Vector<uint32_t>;
using CodePointsPtr = std::shared_ptr<CodePoints>;
using ImageList = Vector<InputImage::SPtr>;
using StringList = Vector<CodePointsPtr>;

// One input value as the engine gets it.
struct InputState {
  static constexpr uint32_t kTypeMask = 0xFF;
  static constexpr uint32_t Unmodified = 0x10000000;  // in a delta, but the value is not pushed
  static constexpr uint32_t HintInput = 0x40000000;   // not a system input: announced again as a hint
  static constexpr uint64_t kNone = ~uint64_t(0);     // no image, no string

  uint32_t flags = 0;
  // Numerical inputs: the components; image and string inputs: an index
  // into the owner's list (the first two words), or kNone.
  uint32_t value[4] = {0, 0, 0, 0};

  uint32_t type() const { return flags & kTypeMask; }
  bool refersToList() const;  // image or string
  uint64_t getIndex() const;
  void setIndex(uint64_t index);

  void initValue(const InputDescBase& desc);
  // The instance's current value; an image or string is appended to the
  // matching list.
  void fillValue(const InputInstanceBase* instance, ImageList& images, StringList& strings);
};

// The format override of one output as the engine gets it; format is
// meaningful only with hasOverride.
struct OutputState {
  OutputFormat format = zeroFormat();
  bool hasOverride = false;

  void fill(const OutputInstance& instance);
  static OutputFormat zeroFormat();
};

namespace Utils {

// Shared pointers in slots that are reused once emptied.
template <class T>
struct SparseVectorPtr {
  Vector<std::shared_ptr<T>> items;
  uint64_t firstFree = 0;  // lowest slot that may be empty; the size when none is

  uint64_t push(std::shared_ptr<T> item) {
    if (firstFree < items.size()) {
      const uint64_t slot = firstFree;
      items[slot] = std::move(item);
      firstFree = slot + 1;
      while (firstFree < items.size() && items[firstFree] != nullptr) ++firstFree;
      return slot;
    }
    items.push_back(std::move(item));
    firstFree = items.size();
    return items.size() - 1;
  }
  void release(uint64_t slot) {
    items.at(slot).reset();
    if (slot < firstFree) firstFree = slot;
  }
  const std::shared_ptr<T>& at(uint64_t slot) const { return items.at(slot); }
};

}  // namespace Utils

class DeltaState;

class GraphState {
 public:
  using SPtr = std::shared_ptr<GraphState>;

  const uint32_t uid;                  // own counter, bit 31 set
  std::shared_ptr<LinkData> linkData;  // the package's assembly; null without one
  Vector<InputState> inputs;
  Utils::SparseVectorPtr<InputImage> images;
  Utils::SparseVectorPtr<CodePoints> strings;
  Vector<OutputState> outputs;
  Details::GraphBinary binary;

  // The mirror of a graph instance that the engine has not been given
  // anything of: defaults, no overrides.
  explicit GraphState(const GraphInstance& instance);
  GraphState(const GraphState&) = delete;
  GraphState& operator=(const GraphState&) = delete;

  // Writes the delta's current values into the mirror.
  void apply(const DeltaState& delta);
  bool isLinked() const { return binary.isLinked; }

  static void resetUidCounterForTesting();
};

// Differences between a graph state and a graph instance, or a combination
// of such differences. Image and string values index the delta's own lists.
class DeltaState {
 public:
  template <class T>
  struct Item {
    uint64_t index = 0;  // position in the graph instance
    T previous;
    T current;
  };
  using InputItem = Item<InputState>;
  using OutputItem = Item<OutputState>;

  enum AppendMode : uint32_t { AppendMerge = 0, AppendAfter = 1, AppendRevertedBefore = 2 };

  Vector<InputItem> inputs;  // sorted by index
  ImageList images;
  StringList strings;
  Vector<OutputItem> outputs;  // sorted by index

  bool isEmpty() const { return inputs.empty() && outputs.empty(); }

  // Appends what the instance changed against the state. Throws
  // std::out_of_range when the instance has more inputs or outputs than the
  // state.
  void fill(const GraphState& state, const GraphInstance& instance);
  // a held by this delta against b held by holder.
  bool isEqual(const InputState& a, const InputState& b, const DeltaState& holder) const;
  static bool isEqual(const OutputState& a, const OutputState& b);
  // Moves an image or string value of source's lists into this delta's.
  void record(InputState& value, const DeltaState& source);
  void append(const DeltaState& other, AppendMode mode);

 private:
  InputState rehomed(InputState value, const DeltaState& source);
};

// The graph states that one link covers, by graph-state uid.
class LinkGraphs {
 public:
  struct OrderPredicate {
    bool operator()(const GraphState::SPtr& a, const GraphState::SPtr& b) const { return a->uid < b->uid; }
  };

  Vector<GraphState::SPtr> graphStates;

  // The sorted union; a graph state in both is taken from other.
  void merge(const LinkGraphs& other);
};

// A renderer's graph states, by graph instance uid.
class States {
 public:
  struct Instance {
    GraphState::SPtr graphState;
    GraphInstance* graphInstance = nullptr;
  };

  States() = default;
  ~States();
  States(const States&) = delete;
  States& operator=(const States&) = delete;

  // The instance's graph state, made (and this States plugged into the
  // instance) on first use.
  GraphState& operator[](GraphInstance& instance);
  GraphInstance* getInstanceFromUid(uint32_t uid) const;
  // The instance is being destroyed.
  void notifyDeleted(uint32_t uid);
  void clear();
  // Appends every graph state not yet listed; the list ends sorted by uid.
  void fill(LinkGraphs& graphs) const;
  // Drops every image result that engine made for the known instances.
  void releaseRenderResults(uint32_t engineUid) const;

 private:
  Map<uint32_t, Instance> instances;
};

}  // namespace DovavavadAir
