/*
 * Tracks what the engine was last told about each graph and works out the difference to its live
 * instance. States maps instance uids to GraphState objects, creating one on first use.
 * DeltaState::fill compares a state with its instance and records previous and current values,
 * append combines two deltas, and GraphState::apply writes the current values into the state.
 * Images and strings are held in lists beside the values, which store only an index, so a value
 * moved between a state and a delta must have its index rewritten for the new owner's list.
 */
#include "dovavavad/framework/graph_state.h"

#include <algorithm>
#include <cstring>

#include "dovavavad/framework/input_instance.h"
#include "dovavavad/framework/text_utils.h"

namespace DovavavadAir {

namespace {

// Graph states have a counter of their own (not the graph instances').
uint32_t gGraphStateUid = 0;

constexpr uint32_t kImage = 5;
constexpr uint32_t kString = 6;
constexpr uint32_t kOutputSize = 8;  // integer2

}  // namespace

// ---- InputState ----

bool InputState::refersToList() const { return type() == kImage || type() == kString; }

// The first eight bytes of value double as a list index for images and strings. Copying the bytes
// avoids reading them through a pointer of another type.
uint64_t InputState::getIndex() const {
  uint64_t index;
  std::memcpy(&index, value, sizeof index);
  return index;
}

void InputState::setIndex(uint64_t index) { std::memcpy(value, &index, sizeof index); }

void InputState::initValue(const InputDescBase& desc) {
  // Images and strings start without a list entry. For $outputsize, kNone fills both 32-bit
  // integers in place of the description's default.
  if (!desc.isNumerical() || (desc.isSystem && desc.type == int32_t(kOutputSize) && desc.identifier == "$outputsize")) {
    setIndex(kNone);
    return;
  }
  std::memset(value, 0, sizeof value);
  // Components take 4 bytes each and at most four are copied, so an integer2 takes 8 bytes and the
  // rest stays zero.
  if (const void* raw = desc.getRawDefault())
    std::memcpy(value, raw, 4 * std::min<uint32_t>(getComponentsCount(uint32_t(desc.type)), 4));
}

// Lists are only appended to, and the index is the size before the push: with two images present,
// the next one gets index 2. A missing image becomes kNone, while a string gets an entry even when
// empty. The flags are left to the caller.
void InputState::fillValue(const InputInstanceBase* instance, ImageList& images, StringList& strings) {
  const InputDescBase& desc = instance->desc;
  if (desc.isNumerical()) {
    const auto* numerical = static_cast<const InputInstanceNumericalBase*>(instance);
    std::memset(value, 0, sizeof value);
    std::memcpy(value, numerical->getRawData(),
                std::min<size_t>(4 * getComponentsCount(uint32_t(desc.type)),
                                 std::min<size_t>(numerical->getRawSize(), sizeof value)));
  } else if (desc.isImage()) {
    const auto* image = static_cast<const InputInstanceImage*>(instance);
    if (image->image != nullptr) {
      setIndex(images.size());
      images.push_back(image->image);
    } else {
      setIndex(kNone);
    }
  } else if (desc.isString()) {
    const auto* text = static_cast<const InputInstanceString*>(instance);
    setIndex(strings.size());
    strings.push_back(makeShared<CodePoints>(Details::StringUtils::utf8ToUcs4(text->value)));
  }
}

// ---- OutputState ----

OutputFormat OutputState::zeroFormat() {
  OutputFormat f;
  f.format = f.mipmaps = f.linkerOption1 = f.linkerOption2 = f.linkerOption3 = 0;
  for (auto& c : f.perComponent) c = {0, 0, 0.0f, 0.0f};
  return f;
}

void OutputState::fill(const OutputInstance& instance) {
  // hasOverride still holds the old answer here, so a state whose override has gone takes the
  // instance's format one last time. Updating it first would lose that case.
  if (instance.formatOverridden || hasOverride) format = instance.format;
  hasOverride = instance.formatOverridden;
}

// ---- GraphState ----

GraphState::GraphState(const GraphInstance& instance) : uid(++gGraphStateUid | 0x80000000u), binary(instance) {
  if (instance.desc.parent != nullptr) linkData = instance.desc.parent->assembly;
  // Entries follow the instance's order, because DeltaState pairs state and instance by position.
  inputs.reserve(instance.inputs.size());
  for (const auto& in : instance.inputs) {
    InputState s;
    s.flags = uint32_t(in->desc.type) & InputState::kTypeMask;
    s.initValue(in->desc);
    inputs.push_back(s);
  }
  outputs.resize(instance.outputs.size());
}

void GraphState::resetUidCounterForTesting() { gGraphStateUid = 0; }

namespace {

template <class T>
void replaceSlot(InputState& entry, Utils::SparseVectorPtr<T>& slots, const Vector<std::shared_ptr<T>>& source,
                 uint64_t sourceIndex) {
  // The entry's own index refers to this state's slots, sourceIndex to the delta's list. The old
  // slot is released before the push, and kNone on either side means there is nothing to release
  // or to add.
  if (entry.getIndex() != InputState::kNone) slots.release(entry.getIndex());
  entry.setIndex(sourceIndex == InputState::kNone ? InputState::kNone : slots.push(source.at(sourceIndex)));
}

}  // namespace

// The delta must come from a graph with the same layout, since items are addressed by position and
// at() throws when one is out of range. Previous values are not checked against the state.
void GraphState::apply(const DeltaState& delta) {
  for (const DeltaState::InputItem& item : delta.inputs) {
    // Such an item was recorded only for its push hint, and its value is the one the state already
    // has.
    if (item.current.flags & InputState::Unmodified) continue;
    InputState& entry = inputs.at(item.index);
    switch (item.current.type()) {
      case kString:
        replaceSlot(entry, strings, delta.strings, item.current.getIndex());
        break;
      case kImage:
        replaceSlot(entry, images, delta.images, item.current.getIndex());
        break;
      default:
        std::memcpy(entry.value, item.current.value, sizeof entry.value);
    }
  }
  for (const DeltaState::OutputItem& item : delta.outputs) outputs.at(item.index) = item.current;
}

// ---- DeltaState ----

void DeltaState::fill(const GraphState& state, const GraphInstance& instance) {
  // Items are appended in ascending index order, which append relies on, so the delta should be
  // empty beforehand.
  for (uint64_t i = 0; i < instance.inputs.size(); ++i) {
    InputInstanceBase* in = instance.inputs[i].get();
    const InputState& s = state.inputs.at(i);
    const bool modified = in->isModified(s.value);
    if (!modified && !in->pushHint) continue;
    InputItem item;
    item.index = i;
    item.previous = s;
    item.current.flags = s.type();
    // The copied index still points into the state's lists. It is replaced by a position in this
    // delta's own list, which then shares the object.
    if (s.refersToList() && s.getIndex() != InputState::kNone) {
      if (s.type() == kImage) {
        item.previous.setIndex(images.size());
        images.push_back(state.images.at(s.getIndex()));
      } else {
        item.previous.setIndex(strings.size());
        strings.push_back(state.strings.at(s.getIndex()));
      }
    }
    if (modified) {
      item.current.fillValue(in, images, strings);
    } else {
      // Copied after previous was re-indexed, so both values name the same list entry and no
      // second one is added.
      std::memcpy(item.current.value, item.previous.value, sizeof item.current.value);
      item.current.flags |= InputState::Unmodified;
    }
    if (!in->isSystem) item.current.flags |= InputState::HintInput;
    inputs.push_back(item);
  }
  for (uint64_t j = 0; j < instance.outputs.size(); ++j) {
    const OutputInstance& out = *instance.outputs[j];
    const OutputState& o = state.outputs.at(j);
    // An output is skipped when both sides lack an override, or when both have one with equal
    // formats. Without overrides the formats are not compared.
    if (o.hasOverride == out.formatOverridden && !(o.hasOverride && !(o.format == out.format))) continue;
    OutputItem item;
    item.index = j;
    item.previous = o;
    // Starting from the old state lets fill see whether an override was there before.
    item.current = o;
    item.current.fill(out);
    outputs.push_back(item);
  }
}

// The index in a belongs to this delta's lists and the one in b to holder's. List entries are
// compared as shared pointers, so equal text held in two objects counts as different.
bool DeltaState::isEqual(const InputState& a, const InputState& b, const DeltaState& holder) const {
  const uint32_t type = b.type();
  if (type == kImage || type == kString) {
    const uint64_t ia = a.getIndex(), ib = b.getIndex();
    if (ia == InputState::kNone || ib == InputState::kNone) return ia == ib;
    if (type == kImage) return images.at(ia) == holder.images.at(ib);
    return strings.at(ia) == holder.strings.at(ib);
  }
  // This compares bytes, not numbers: 0.0 and -0.0 differ, while two NaNs with the same bits are
  // equal.
  return std::memcmp(a.value, b.value, 4 * std::min<uint32_t>(getComponentsCount(type), 4)) == 0;
}

bool DeltaState::isEqual(const OutputState& a, const OutputState& b) {
  if (a.hasOverride != b.hasOverride) return false;
  return !a.hasOverride || a.format == b.format;
}

// Gives x an index into this delta's lists: if three images are held here, an image at index 0 in
// source becomes index 3. Numerical values pass through unchanged.
void DeltaState::record(InputState& x, const DeltaState& source) {
  if (x.getIndex() == InputState::kNone) return;
  if (x.type() == kImage) {
    const InputImage::SPtr& image = source.images.at(x.getIndex());
    x.setIndex(images.size());
    images.push_back(image);
  } else if (x.type() == kString) {
    const CodePointsPtr& text = source.strings.at(x.getIndex());
    x.setIndex(strings.size());
    strings.push_back(text);
  }
}

InputState DeltaState::rehomed(InputState value, const DeltaState& source) {
  record(value, source);
  return value;
}

namespace {

// One sorted walk over A's items and B's by index. rehome moves a value of
// B's into A's lists; equal compares a value of A's with one of B's.
template <class ItemT, class Equal, class Rehome>
Vector<ItemT> mergeItems(const Vector<ItemT>& a, const Vector<ItemT>& b, DeltaState::AppendMode mode, Equal equal,
                         Rehome rehome) {
  // Both inputs must be sorted by index without duplicates. Indexes 1, 4 from A and 4, 6 from B
  // come out as 1, 4, 6, with the mode deciding what becomes of 4.
  Vector<ItemT> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].index < b[j].index)) {
      out.push_back(a[i++]);
      continue;
    }
    if (i == a.size() || b[j].index < a[i].index) {
      ItemT item = b[j++];
      // Undoing a change swaps its ends: 2 to 5 in B becomes 5 to 2.
      if (mode == DeltaState::AppendRevertedBefore) std::swap(item.previous, item.current);
      item.previous = rehome(item.previous);
      item.current = rehome(item.current);
      out.push_back(item);
      continue;
    }
    const ItemT& x = a[i++];
    const ItemT& y = b[j++];
    switch (mode) {
      case DeltaState::AppendMerge:
        // A's item wins and B's is dropped.
        out.push_back(x);
        break;
      case DeltaState::AppendAfter:
        // Back where A started: the change cancels out.
        if (!equal(x.previous, y.current)) out.push_back({x.index, x.previous, rehome(y.current)});
        break;
      case DeltaState::AppendRevertedBefore:
        // B is undone first, then A applies: with B going from 2 to 5 and A from 2 to 9, the
        // result goes from 5 to 9.
        out.push_back({x.index, rehome(y.current), x.current});
        break;
    }
  }
  return out;
}

}  // namespace

void DeltaState::append(const DeltaState& other, AppendMode mode) {
  // B's lists are read while A's grow, so merging a delta into itself works
  // on a copy.
  if (&other == this) {
    const DeltaState copy = other;
    append(copy, mode);
    return;
  }
  // A's lists only grow during the walk, so indexes already stored in A's items stay valid.
  // Entries of items that cancel out remain in the lists.
  inputs = mergeItems(
      inputs, other.inputs, mode, [&](const InputState& a, const InputState& b) { return isEqual(a, b, other); },
      [&](const InputState& v) { return rehomed(v, other); });
  // Output states hold no list index, so they move over as they are.
  outputs = mergeItems(
      outputs, other.outputs, mode, [](const OutputState& a, const OutputState& b) { return isEqual(a, b); },
      [](const OutputState& v) { return v; });
}

// ---- LinkGraphs ----

void LinkGraphs::merge(const LinkGraphs& other) {
  // Both sets must be sorted by OrderPredicate. Uids 1, 3 merged with 3, 5 give 1, 3, 5, where the
  // state for 3 is the other set's.
  if (&other == this) return;
  if (graphStates.empty()) {
    graphStates = other.graphStates;
    return;
  }
  Vector<GraphState::SPtr> out;
  out.reserve(graphStates.size() + other.graphStates.size());
  auto a = graphStates.begin();
  auto b = other.graphStates.begin();
  OrderPredicate less;
  while (a != graphStates.end() || b != other.graphStates.end()) {
    if (b == other.graphStates.end() || (a != graphStates.end() && less(*a, *b))) {
      out.push_back(*a++);
    } else {
      if (a != graphStates.end() && !less(*b, *a)) ++a;  // same uid: the other set's
      out.push_back(*b++);
    }
  }
  graphStates = std::move(out);
}

// ---- States ----

States::~States() { clear(); }

// The first call for an instance creates its state and plugs this object into it. The stored
// pointer is raw, and that plug is what gets the entry removed before the instance dies.
GraphState& States::operator[](GraphInstance& instance) {
  auto it = instances.find(instance.instanceUid);
  if (it == instances.end()) {
    Instance entry{makeShared<GraphState>(instance), &instance};
    it = instances.emplace(instance.instanceUid, std::move(entry)).first;
    instance.plugState(this);
  }
  return *it->second.graphState;
}

GraphInstance* States::getInstanceFromUid(uint32_t uid) const {
  auto it = instances.find(uid);
  return it == instances.end() ? nullptr : it->second.graphInstance;
}

// Leaves the instance's list of plugged states alone; its destructor empties that list itself.
void States::notifyDeleted(uint32_t uid) { instances.erase(uid); }

void States::clear() {
  // Unplugging comes before the erase, while the entries still hold the instance pointers.
  // Otherwise an instance could later notify a States that no longer exists.
  for (auto& [uid, entry] : instances) entry.graphInstance->unplugState(this);
  instances.clear();
}

// Adds shared pointers, not copies, and skips a state whose uid is already listed. The final sort
// restores the order that LinkGraphs::merge depends on.
void States::fill(LinkGraphs& graphs) const {
  for (const auto& [uid, entry] : instances) {
    const auto wanted = entry.graphState->uid;
    const bool listed = std::any_of(graphs.graphStates.begin(), graphs.graphStates.end(),
                                    [wanted](const GraphState::SPtr& s) { return s->uid == wanted; });
    if (!listed) graphs.graphStates.push_back(entry.graphState);
  }
  std::sort(graphs.graphStates.begin(), graphs.graphStates.end(), LinkGraphs::OrderPredicate());
}

// Visits the outputs of each instance known here, created ones included, and drops the tokens that
// report they were released for this engine.
void States::releaseRenderResults(uint32_t engineUid) const {
  for (const auto& [uid, entry] : instances)
    for (const auto& output : entry.graphInstance->outputs) output->releaseTokensOwnedByEngine(engineUid);
}

}  // namespace DovavavadAir
