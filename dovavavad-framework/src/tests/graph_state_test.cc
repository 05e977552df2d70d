// Graph states mirror what the engine was given; deltas carry the changes
// of each push and combine for cancellations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/graph_state.h"
#include "dovavavad/framework/input_instance.h"
#include "dovavavad/framework/render_result.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;

namespace {

// Inputs in this order: "$outputsize" (int2), "age" (float 0.5), "name"
// (string), "photo" (image); outputs 1 (image) and 2 (float).
const char kGraph[] = R"(<graph><outputs><output uid="1" identifier="basecolor"/>
    <output uid="2" identifier="rough" type="0"/></outputs>
  <inputs><input type="8" uid="20" identifier="$outputsize" default="8,8"/>
    <input type="0" uid="10" identifier="age" default="0.5"/>
    <input type="6" uid="11" identifier="name"/>
    <input type="5" uid="12" identifier="photo"/></inputs></graph>)";

// The enumerators are positions in graph->inputs, in the mirror's inputs and in the index of a
// delta item, so they have to follow the order of the inputs in kGraph.
enum { kOutputSize = 0, kAge = 1, kName = 2, kPhoto = 3 };

// Without a buffer, create allocates zeroed pixels of its own. Each call yields a distinct object,
// which matters because the tests below compare images by pointer.
InputImage::SPtr image() {
  DovavavadTexture_ t{};
  t.level0Width = t.level0Height = 2;
  return InputImage::create(t, 0);
}

// Flags 0 is type 0, a float, with no hint bits. The value goes in as raw bytes, so -0.0 keeps its
// sign bit.
InputState floatState(float v) {
  InputState s;
  s.flags = 0;
  std::memcpy(s.value, &v, 4);
  return s;
}

float floatOf(const InputState& s) {
  float v;
  std::memcpy(&v, s.value, 4);
  return v;
}

class States_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to run before the first state is created: the tests expect the first uid to be
    // 0x80000001.
    GraphState::resetUidCounterForTesting();
    pkg = dvvtest::fromXml(dvvtest::withGraphs(kGraph));
    ASSERT_EQ(pkg->graphs.size(), 1u);
    graph = std::make_unique<GraphInstance>(pkg->graphs[0]);
    ASSERT_EQ(graph->inputs.size(), 4u);
  }
  // One push: the delta against the mirror, then applied to it.
  DeltaState push(GraphState& state) {
    // Fill compares the graph with the mirror, so it must come before apply. Without the apply,
    // the next push would be measured against an outdated mirror and report the same values again.
    DeltaState delta;
    delta.fill(state, *graph);
    state.apply(delta);
    return delta;
  }
  std::vector<uint64_t> indices(const DeltaState& d) {
    std::vector<uint64_t> out;
    for (const auto& item : d.inputs) out.push_back(item.index);
    return out;
  }
  // ASSERT_TRUE only leaves this helper, not the calling test. The cast is unchecked, so the
  // position must be that of a numerical input.
  void set(int input, const char* text) {
    ASSERT_TRUE(static_cast<InputInstanceNumericalBase&>(*graph->inputs[input]).setValue(String(text)));
  }
  InputInstanceImage& photo() { return static_cast<InputInstanceImage&>(*graph->inputs[kPhoto]); }

  std::unique_ptr<PackageDesc> pkg;
  std::unique_ptr<GraphInstance> graph;
  States states;
};

TEST_F(States_, FirstPushCarriesOutputSizeAndStringsThenNothing) {
  // The first access creates the mirror and plugs it into the instance.
  GraphState& state = states[*graph];
  EXPECT_EQ(state.uid, 0x80000001u);
  EXPECT_EQ(state.linkData, pkg->assembly);
  EXPECT_EQ(state.inputs[kOutputSize].getIndex(), InputState::kNone);
  EXPECT_EQ(floatOf(state.inputs[kAge]), 0.5f);

  DeltaState first = push(state);
  // Age is missing because the mirror already starts with its default of 0.5, and photo because
  // neither side holds an image. The output size starts as kNone, so 8,8 differs from it.
  EXPECT_EQ(indices(first), (std::vector<uint64_t>{kOutputSize, kName}));
  EXPECT_TRUE(first.outputs.empty());
  EXPECT_EQ(first.inputs[0].current.value[0], 8u);
  EXPECT_EQ(first.inputs[0].current.flags, 8u) << "a system input is no hint";
  EXPECT_EQ(first.inputs[1].current.flags, 6u | InputState::HintInput);
  ASSERT_EQ(first.strings.size(), 1u);
  EXPECT_EQ(state.strings.items.size(), 1u);

  EXPECT_TRUE(push(state).isEmpty()) << "nothing changed";

  // A push hint forces an item even though the value is the same. Unmodified tells that case from
  // a real change; the leading 0u is the float type.
  graph->inputs[kAge]->pushHint = true;
  DeltaState hinted = push(state);
  ASSERT_EQ(indices(hinted), (std::vector<uint64_t>{kAge}));
  EXPECT_EQ(hinted.inputs[0].current.flags, 0u | InputState::Unmodified | InputState::HintInput);
}

TEST_F(States_, FloatsCompareBitwiseForInputsButLevelsNumerically) {
  GraphState& state = states[*graph];
  push(state);
  set(kAge, "-0");
  // The mirror is set by hand to +0.0 while the instance holds -0.0. Both are equal as numbers and
  // differ only in the sign bit, so an item appears only if the bytes are compared.
  state.inputs[kAge] = floatState(0.0f);
  EXPECT_EQ(indices(push(state)), (std::vector<uint64_t>{kAge})) << "-0.0 is a change for an input";

  OutputState a, b;
  a.hasOverride = b.hasOverride = true;
  a.format = b.format = OutputFormat();
  b.format.perComponent[2].levelMin = -0.0f;
  EXPECT_TRUE(DeltaState::isEqual(a, b)) << "levels compare as numbers";
  // NaN equals nothing, so one NaN level is enough to make two overriding states differ.
  b.format.perComponent[2].levelMax = std::nanf("");
  EXPECT_FALSE(DeltaState::isEqual(a, b));
  // The NaN is still in b.format here; the states are equal only because the formats are skipped
  // when neither side overrides.
  a.hasOverride = b.hasOverride = false;
  EXPECT_TRUE(DeltaState::isEqual(a, b)) << "formats without override do not count";
}

TEST_F(States_, ReplacedImagesFreeTheirSlotForTheNext) {
  GraphState& state = states[*graph];
  push(state);
  InputImage::SPtr first = image(), second = image(), third = image();
  photo().setImage(first);
  DeltaState d1 = push(state);
  ASSERT_EQ(indices(d1), (std::vector<uint64_t>{kPhoto}));
  EXPECT_EQ(d1.inputs[0].previous.getIndex(), InputState::kNone);
  // An image item holds an index, not a pointer. In the mirror it counts into state.images, in a
  // delta into that delta's own images, so the two must not be mixed.
  EXPECT_EQ(state.inputs[kPhoto].getIndex(), 0u);

  photo().setImage(second);
  DeltaState d2 = push(state);
  ASSERT_EQ(d2.images.size(), 2u) << "the delta keeps the previous and the current image";
  EXPECT_EQ(d2.images[d2.inputs[0].previous.getIndex()], first);
  EXPECT_EQ(d2.images[d2.inputs[0].current.getIndex()], second);
  // The old image has to leave its slot before the new one looks for a place; otherwise second
  // would land in slot 1.
  EXPECT_EQ(state.inputs[kPhoto].getIndex(), 0u) << "the emptied slot is reused";
  EXPECT_EQ(state.images.at(0), second);

  photo().setImage(nullptr);
  push(state);
  EXPECT_EQ(state.inputs[kPhoto].getIndex(), InputState::kNone);
  // Removing the image leaves an empty slot in the list, and firstFree points to it for the next
  // image.
  EXPECT_EQ(state.images.firstFree, 0u);
  photo().setImage(third);
  push(state);
  EXPECT_EQ(state.inputs[kPhoto].getIndex(), 0u);
  // Three images passed through, one at a time, and the list never grew past one slot.
  EXPECT_EQ(state.images.items.size(), 1u);
}

TEST_F(States_, OutputOverridesAreRecorded) {
  GraphState& state = states[*graph];
  push(state);
  OutputFormat f;
  f.format = 16;
  graph->outputs[0]->overrideFormat(f);
  DeltaState d = push(state);
  ASSERT_EQ(d.outputs.size(), 1u);
  // The index is the position in graph->outputs, not the output's uid, which is 1 here.
  EXPECT_EQ(d.outputs[0].index, 0u);
  EXPECT_FALSE(d.outputs[0].previous.hasOverride);
  EXPECT_TRUE(d.outputs[0].current.hasOverride);
  EXPECT_EQ(state.outputs[0].format.format, 16u);
  EXPECT_TRUE(push(state).isEmpty());
}

TEST_F(States_, MoreInputsThanTheMirrorIsAnError) {
  GraphState& state = states[*graph];
  // The mirror now has three inputs and the graph four, so photo at position 3 has no counterpart.
  // Fill must throw rather than read past the end.
  state.inputs.pop_back();
  photo().setImage(image());
  DeltaState d;
  EXPECT_THROW(d.fill(state, *graph), std::out_of_range);
}

// Deltas of one float input at position 1 going from `from` to `to`.
DeltaState change(std::initializer_list<std::tuple<uint64_t, float, float>> items) {
  // The cases below list their items by ascending index, and the wanted results keep that order.
  DeltaState d;
  for (auto [index, from, to] : items) d.inputs.push_back({index, floatState(from), floatState(to)});
  return d;
}

// AppendAfter joins A's previous to B's current and drops the item if both are equal: 0.5 to 0.7,
// then 0.7 to 0.5, leaves nothing. AppendRevertedBefore puts B, undone, in front of A, so an item
// found only in B changes direction: 1 to 2 becomes 2 to 1. AppendMerge is a plain union by index
// in which B only fills the gaps.
TEST(Deltas, MergeAndRevertTable) {
  using Items = std::vector<std::tuple<uint64_t, float, float>>;
  struct Case {
    const char* name;
    DeltaState a, b;
    DeltaState::AppendMode mode;
    Items want;
  };
  const Case cases[] = {
      {"after: back to the start cancels out",
       change({{1, 0.5f, 0.7f}}),
       change({{1, 0.7f, 0.5f}}),
       DeltaState::AppendAfter,
       {}},
      {"after: chained changes keep the first previous",
       change({{1, 0.5f, 0.7f}}),
       change({{1, 0.7f, 0.9f}}),
       DeltaState::AppendAfter,
       {{1, 0.5f, 0.9f}}},
      {"reverted before: B's current becomes previous",
       change({{1, 2, 3}}),
       change({{1, 1, 2}}),
       DeltaState::AppendRevertedBefore,
       {{1, 2, 3}}},
      {"reverted before: a B-only item is swapped",
       change({{3, 5, 6}}),
       change({{1, 1, 2}}),
       DeltaState::AppendRevertedBefore,
       {{1, 2, 1}, {3, 5, 6}}},
      {"merge: A wins on the same index",
       change({{1, 1, 2}, {4, 0, 1}}),
       change({{1, 7, 8}, {2, 3, 4}}),
       DeltaState::AppendMerge,
       {{1, 1, 2}, {2, 3, 4}, {4, 0, 1}}},
      {"merge into empty", DeltaState(), change({{0, 1, 2}}), DeltaState::AppendMerge, {{0, 1, 2}}},
  };
  for (const Case& c : cases) {
    // Append changes its target in place, so it works on a copy of the const table entry.
    DeltaState a = c.a;
    a.append(c.b, c.mode);
    Items got;
    for (const auto& item : a.inputs) got.emplace_back(item.index, floatOf(item.previous), floatOf(item.current));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Deltas, MergedImagesAreRehomedAndCompareByIdentity) {
  InputImage::SPtr x = image(), y = image();
  // Builds an item whose indices point into the delta's own image list. Each index is taken from
  // the size before push_back, so it names the image about to be added. A null from leaves
  // previous at kNone.
  auto imageItem = [](DeltaState& d, uint64_t index, InputImage::SPtr from, InputImage::SPtr to) {
    DeltaState::InputItem item;
    item.index = index;
    item.previous.flags = item.current.flags = 5;
    item.previous.setIndex(InputState::kNone);
    if (from) {
      item.previous.setIndex(d.images.size());
      d.images.push_back(from);
    }
    item.current.setIndex(d.images.size());
    d.images.push_back(to);
    d.inputs.push_back(item);
  };
  DeltaState a, b;
  imageItem(a, 2, nullptr, x);
  imageItem(b, 2, x, y);
  imageItem(b, 5, x, y);
  // Item 2 chains nothing to x and x to y into nothing to y. Item 5 exists only in B, and its
  // indices count into b.images, so they must be renumbered for a.images.
  a.append(b, DeltaState::AppendAfter);
  ASSERT_EQ(a.inputs.size(), 2u);
  EXPECT_EQ(a.inputs[0].previous.getIndex(), InputState::kNone);
  EXPECT_EQ(a.images.at(a.inputs[0].current.getIndex()), y);
  EXPECT_EQ(a.images.at(a.inputs[1].previous.getIndex()), x) << "a B-only item's images move into A";
  EXPECT_EQ(a.images.at(a.inputs[1].current.getIndex()), y);

  // Going back to the very same image object cancels; an equal copy would not.
  DeltaState c, back;
  imageItem(c, 2, x, y);
  imageItem(back, 2, y, x);
  // In c, x has index 0; in back it has index 1. The item cancels only if the images behind the
  // indices are compared, not the indices themselves.
  c.append(back, DeltaState::AppendAfter);
  EXPECT_TRUE(c.inputs.empty());
}

TEST_F(States_, FillListsByGraphStateUidAndForgetsDestroyedInstances) {
  // Instance uids and graph-state uids run in opposite orders.
  auto later = std::make_unique<GraphInstance>(pkg->graphs[0]);
  // The instance created last gets its state first, so sorting by instance uid would give the
  // opposite order and fail the checks below.
  GraphState& s1 = states[*later];
  GraphState& s2 = states[*graph];
  ASSERT_LT(s1.uid, s2.uid);
  ASSERT_GT(later->instanceUid, graph->instanceUid);
  LinkGraphs graphs;
  states.fill(graphs);
  states.fill(graphs);
  ASSERT_EQ(graphs.graphStates.size(), 2u) << "no duplicates";
  EXPECT_EQ(graphs.graphStates[0].get(), &s1);
  EXPECT_EQ(graphs.graphStates[1].get(), &s2);

  EXPECT_EQ(states.getInstanceFromUid(later->instanceUid), later.get());
  // Saved before the reset, since the instance is gone afterwards.
  const uint32_t uid = later->instanceUid;
  later.reset();
  EXPECT_EQ(states.getInstanceFromUid(uid), nullptr);
  // The snapshot holds shared ownership, so s1 outlives both its instance and its entry in states.
  EXPECT_EQ(graphs.graphStates[0]->uid, 0x80000001u) << "the snapshot still shares the state";

  states.clear();
  // Clearing also has to undo the link on the side of the instance that is still alive.
  EXPECT_TRUE(graph->pluggedStates.empty());
}

TEST_F(States_, ReleasingAnEnginesResultsLeavesOtherEnginesTokens) {
  // Registers the graph with states, which is how releaseRenderResults gets to its outputs.
  states[*graph];
  // A sink carries the uid of the engine it belongs to; that uid decides which results are
  // released.
  auto mine = makeShared<Details::TextureReleaseSink>(0x80000001u);
  auto other = makeShared<Details::TextureReleaseSink>(0x80000002u);
  OutputInstance& out = *graph->outputs[0];
  int alive = 0;
  std::vector<RenderToken::SPtr> tokens;
  for (int i = 0; i < 4; ++i) {
    tokens.push_back(makeShared<RenderToken>());
    out.push(tokens.back());
  }
  tokens[0]->fill(makeUnique<RenderResultImage>(TextureAgnostic{}, nullptr, mine));
  tokens[1]->fill(makeUnique<RenderResultImage>(TextureAgnostic{}, nullptr, other));
  tokens[2]->fill(dvvtest::result(7, &alive, 0));  // numerical: stays
  tokens[3]->fill(makeUnique<RenderResultImage>(TextureAgnostic{}, nullptr, mine));
  states.releaseRenderResults(0x80000001u);
  // Tokens 0 and 3 hold textures of the released engine and leave the queue. Tokens 1 and 2 stay
  // in their old order.
  ASSERT_EQ(out.renderTokens.size(), 2u);
  EXPECT_EQ(out.renderTokens[0], tokens[1]);
  EXPECT_EQ(out.renderTokens[1], tokens[2]);
  EXPECT_EQ(mine->queuedCount(), 2u) << "each texture queued once on its own engine";
  EXPECT_EQ(other->queuedCount(), 0u);
  EXPECT_EQ(alive, 1);
}

TEST(LinkGraphsMerge, UnionTakesSharedStatesFromTheOtherSet) {
  // This test has no fixture, so it resets the counter itself.
  GraphState::resetUidCounterForTesting();
  auto pkg = dvvtest::fromXml(dvvtest::withGraphs(kGraph));
  GraphInstance g(pkg->graphs[0]);
  std::vector<GraphState::SPtr> s;
  // The uids rise with the position, so s[0] to s[2] is also the expected order after the merge.
  for (int i = 0; i < 4; ++i) s.push_back(makeShared<GraphState>(g));
  LinkGraphs mine, other, empty;
  mine.graphStates = {s[1], s[2]};
  GraphState::SPtr replacement = s[2];
  other.graphStates = {s[0], replacement};
  mine.merge(other);
  // {s1, s2} with {s0, s2} gives s0, s1, s2: sorted by uid, the shared state listed once.
  ASSERT_EQ(mine.graphStates.size(), 3u);
  EXPECT_EQ(mine.graphStates[0], s[0]);
  EXPECT_EQ(mine.graphStates[1], s[1]);
  EXPECT_EQ(mine.graphStates[2], replacement);
  empty.merge(mine);
  EXPECT_EQ(empty.graphStates.size(), 3u);
  // Source and target are the same object here, so the merge must not lose or double entries while
  // it reads its own list.
  mine.merge(mine);
  EXPECT_EQ(mine.graphStates.size(), 3u);
}

}  // namespace
