/*
 * Builds a small package from XML text and checks how a live graph instance keeps its outputs,
 * formats, inputs and results in step. The Graphs fixture makes a new package and instance for
 * each of its tests, with the uid counters set back first so that exact uids can be expected.
 * Several tests clear the outputs' dirty flags by calling queueRender(), make a change, and call
 * queueRender() again to see which outputs it reached. Others follow render results through their
 * tokens, and the last ones compare allocations with frees through the framework's memory hooks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <dovavavad/archive.h>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;
using dvvtest::str;
namespace ar = dovavavad::archive;

namespace {

// Outputs: 5 float, 1 image "basecolor", 2 image "normal", 3 image without
// altering inputs; inputs 10 (alters 1 and 5) and 11 (alters 2).
const char kGraph[] = R"(<graph pkgurl="pkg://a">
  <outputs><output uid="5" identifier="height" type="0"/><output uid="1" identifier="basecolor"/>
    <output uid="2" identifier="normal"/><output uid="3" identifier="mask"/></outputs>
  <inputs><input type="0" uid="10" identifier="age" alteroutputs="1,5"/>
    <input type="6" uid="11" identifier="name" alteroutputs="2"/></inputs></graph>)";

std::vector<uint32_t> uids(const Vector<OutputInstance*>& list) {
  std::vector<uint32_t> out;
  for (const OutputInstance* o : list) out.push_back(o->desc.uid);
  return out;
}

std::vector<uint32_t> list(const Vector<uint32_t>& v) { return {v.begin(), v.end()}; }

// The instance refers to descriptions owned by the package, so pkg must outlive graph; TearDown
// and the order of the two members both see to that.
class Graphs : public ::testing::Test {
 protected:
  void SetUp() override {
    // After the reset the next instance uid is 0x80000001, whichever tests ran before in the same
    // process.
    GraphInstance::resetUidCountersForTesting();
    pkg = dvvtest::fromXml(dvvtest::withGraphs(kGraph));
    ASSERT_EQ(pkg->graphs.size(), 1u);
    graph = std::make_unique<GraphInstance>(pkg->graphs[0]);
  }
  void TearDown() override { graph.reset(); }
  // Meant for described outputs: for an unknown uid or a created output findOutput() gives null,
  // and this would dereference it.
  OutputInstance& out(uint32_t uid) { return *graph->findOutput(uid); }

  std::unique_ptr<PackageDesc> pkg;
  std::unique_ptr<GraphInstance> graph;
};

TEST_F(Graphs, ConstructionSortsOutputsAndCountsInstances) {
  EXPECT_EQ(graph->instanceUid, 0x80000001u);
  EXPECT_EQ(pkg->instancesCount, 1u);
  {
    GraphInstance second(pkg->graphs[0]);
    EXPECT_EQ(second.instanceUid, 0x80000002u);
    EXPECT_EQ(pkg->instancesCount, 2u);
  }
  EXPECT_EQ(pkg->instancesCount, 1u);

  EXPECT_EQ(uids(graph->imageOutputs), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(uids(graph->numericalOutputs), (std::vector<uint32_t>{5}));
  ASSERT_EQ(graph->outputs.size(), 4u);
  EXPECT_EQ(graph->outputs[0]->desc.uid, 5u) << "description order";
  for (const auto& o : graph->outputs) {
    EXPECT_TRUE(o->enabled && o->dirty && !o->formatOverridden && !o->isDynamic);
    EXPECT_EQ(o->format, OutputFormat());
    EXPECT_EQ(&o->parentGraph, graph.get());
  }
  ASSERT_EQ(graph->inputs.size(), 2u);
  EXPECT_NE(dynamic_cast<InputInstanceNumerical<float>*>(graph->inputs[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<InputInstanceString*>(graph->inputs[1].get()), nullptr);
  EXPECT_EQ(graph->findInput(11), graph->inputs[1].get());
  EXPECT_EQ(graph->findInput(12), nullptr);
  EXPECT_EQ(graph->findOutput(4), nullptr);
}

TEST_F(Graphs, QueueRenderAndInvalidateOneLevel) {
  // The first call finds an output dirty and clears the flag, so the second, with no change
  // between them, has nothing to queue.
  for (const auto& o : graph->outputs) EXPECT_TRUE(o->queueRender());
  for (const auto& o : graph->outputs) EXPECT_FALSE(o->queueRender());

  // 3 takes a component from 2, and 2 one from 1: invalidating 1 reaches 2,
  // not 3.
  OutputFormat from2, from1;
  from2.perComponent[0].outputUid = 2;
  from1.perComponent[0].outputUid = 1;
  out(3).overrideFormat(from2);
  out(2).overrideFormat(from1);
  // Clears the flags again, so that what is queued below comes from invalidate() and not from the
  // overrides.
  for (const auto& o : graph->outputs) o->queueRender();
  out(1).invalidate();
  EXPECT_TRUE(out(1).queueRender());
  EXPECT_TRUE(out(2).queueRender());
  EXPECT_FALSE(out(3).queueRender());
  EXPECT_FALSE(out(5).queueRender());
}

TEST_F(Graphs, OverrideFormatMovesDependents) {
  OutputFormat twice;
  // Components 0 and 1 share a source to show that duplicates are merged, 2 names an output that
  // does not exist, and 3 asks for no source.
  twice.perComponent[0].outputUid = 1;
  twice.perComponent[1].outputUid = 1;
  twice.perComponent[2].outputUid = 12345;
  twice.perComponent[3].outputUid = OutputFormat::kNoSource;
  out(3).overrideFormat(twice);
  EXPECT_EQ(uids(out(1).dependentOutputs), (std::vector<uint32_t>{3})) << "appended once";
  EXPECT_EQ(out(3).format.perComponent[2].outputUid, 0u) << "unknown source cleared";
  EXPECT_TRUE(out(3).formatOverridden);

  OutputFormat other;
  other.perComponent[0].outputUid = 2;
  out(3).overrideFormat(other);
  EXPECT_TRUE(out(1).dependentOutputs.empty()) << "removed from the old source";
  EXPECT_EQ(uids(out(2).dependentOutputs), (std::vector<uint32_t>{3}));

  // Not an image: ignored entirely.
  out(5).queueRender();
  out(5).overrideFormat(twice);
  EXPECT_FALSE(out(5).formatOverridden);
  EXPECT_FALSE(out(5).queueRender());
  EXPECT_EQ(out(5).format, OutputFormat());
}

TEST(OutputFormats, EqualityComparesEveryMember) {
  const OutputFormat base;
  EXPECT_EQ(base.perComponent[2].componentIndex, 2u);
  // Each copy differs from the base in one member, so a comparison that leaves that member out
  // fails at its index.
  std::vector<OutputFormat> changed(6, base);
  changed[0].format = 0;
  changed[1].linkerOption3 = 1;
  changed[2].perComponent[3].outputUid = 7;
  changed[3].perComponent[1].componentIndex = 0;
  changed[4].perComponent[0].levelMax = 0.5f;
  changed[5].perComponent[2].levelMin = std::numeric_limits<float>::quiet_NaN();
  for (size_t i = 0; i < changed.size(); ++i) {
    EXPECT_FALSE(changed[i] == base) << i;
    // The copy at index 5 holds a NaN, which is not equal to itself, so the levels have to be
    // compared as floats and not as raw bytes.
    EXPECT_EQ(changed[i] == changed[i], i != 5) << i;
  }
}

TEST_F(Graphs, CreatedOutputsDeriveFromTheirTemplate) {
  const OutputDesc& basecolor = pkg->graphs[0].outputs[1];
  OutputInstance* a = graph->createOutput(OutputFormat(), basecolor);
  EXPECT_TRUE(a->isDynamic);
  // The same number as the graph's instance uid: outputs and instances are counted apart.
  EXPECT_EQ(a->desc.uid, 0x80000001u);
  EXPECT_EQ(str(a->desc.identifier), "basecolor");
  // A component whose source is left unset takes the template's uid, here 1.
  for (const auto& c : a->format.perComponent) EXPECT_EQ(c.outputUid, 1u);
  EXPECT_EQ(uids(out(1).dependentOutputs), (std::vector<uint32_t>{0x80000001u}));
  EXPECT_EQ(list(a->desc.alteringInputUids), (std::vector<uint32_t>{10}));
  EXPECT_EQ(graph->findOutput(a->desc.uid), nullptr) << "created outputs are not looked up";
  EXPECT_EQ(graph->outputs.back().get(), a);
  EXPECT_EQ(graph->imageOutputs.back(), a);

  // A template without altering inputs takes the union of its sources'.
  OutputFormat mixed;
  mixed.perComponent[0].outputUid = 2;
  mixed.perComponent[1].outputUid = 1;
  mixed.perComponent[2].outputUid = 2;
  OutputInstance* b = graph->createOutput(mixed, pkg->graphs[0].outputs[3]);
  EXPECT_EQ(b->desc.uid, 0x80000002u);
  // Output 2 is altered by input 11, output 1 by input 10, and output 3, the source of the unset
  // component, by none. The union comes out ascending and without repeats, although 2 is named
  // first and twice.
  EXPECT_EQ(list(b->desc.alteringInputUids), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(b->format.perComponent[3].outputUid, 3u);

  // A numerical template keeps the default format and finds no sources.
  OutputInstance* c = graph->createOutput(mixed, pkg->graphs[0].outputs[0]);
  EXPECT_EQ(graph->numericalOutputs.back(), c);
  EXPECT_FALSE(c->formatOverridden);
  EXPECT_EQ(list(c->desc.alteringInputUids), (std::vector<uint32_t>{10})) << "the template's own";
  EXPECT_EQ(c->desc.uid, 0x80000003u);

  // Input changes reach created outputs through their sources.
  for (const auto& o : graph->outputs) o->queueRender();
  // Input 10 alters output 1, and invalidating that output reaches its dependents a and b; c was
  // copied from 5 but is not linked to it.
  static_cast<InputInstanceNumerical<float>*>(graph->findInput(10))->setValue("0.3");
  EXPECT_TRUE(a->queueRender());
  EXPECT_TRUE(b->queueRender());
  EXPECT_FALSE(c->queueRender()) << "alters 5 itself, not its copy";
}

TEST(CreatedOutputs, UidsNeverWrapToNoSource) {
  struct Case {
    const char* outputs;
    std::vector<uint32_t> created;
  };
  // In the second case one above 4294967294 would be 0xFFFFFFFF, so counting starts over at
  // 0x80000001; the description already uses that uid, written 2147483649, and 0x80000002 comes
  // first. In the third, 0xFFFFFFFE is still free and is handed out before the restart. A low uid
  // such as 7 does not pull the numbers down.
  const std::vector<Case> cases = {
      {"<output uid=\"4294967295\"/>", {0x80000001u, 0x80000002u}},
      {"<output uid=\"4294967294\"/><output uid=\"2147483649\"/>", {0x80000002u, 0x80000003u}},
      {"<output uid=\"4294967293\"/>", {0xFFFFFFFEu, 0x80000001u}},
      {"<output uid=\"7\"/>", {0x80000001u, 0x80000002u}},
  };
  for (const Case& c : cases) {
    GraphInstance::resetUidCountersForTesting();
    auto pkg =
        dvvtest::fromXml(dvvtest::withGraphs(std::string("<graph><outputs>") + c.outputs + "</outputs></graph>"));
    ASSERT_EQ(pkg->graphs.size(), 1u);
    GraphInstance g(pkg->graphs[0]);
    std::vector<uint32_t> made;
    for (size_t i = 0; i < c.created.size(); ++i)
      made.push_back(g.createOutput(OutputFormat(), pkg->graphs[0].outputs[0])->desc.uid);
    EXPECT_EQ(made, c.created) << c.outputs;
  }
}

using dvvtest::result;
using dvvtest::tagOf;

TEST_F(Graphs, GrabResultHandsOutTheOldestResult) {
  int alive = 0;
  OutputInstance& o = out(1);
  EXPECT_EQ(o.grabResult(), nullptr);

  auto first = std::make_shared<RenderToken>();
  auto second = std::make_shared<RenderToken>();
  o.push(first);
  o.push(second);
  EXPECT_EQ(o.grabResult(), nullptr) << "pushed, not filled";
  // Filled in reverse order on purpose: results are handed out in the order their tokens were
  // pushed, so the first token's 11 comes before 2.
  second->fill(result(2, &alive));
  first->fill(result(1, &alive));
  first->fill(result(11, &alive));
  EXPECT_EQ(alive, 2) << "a replaced result is released";

  EXPECT_EQ(tagOf(o.grabResult()), 11);
  EXPECT_EQ(o.renderTokens.size(), 2u) << "the token that gave it stays until the next grab";
  // This grab drops the emptied first token and takes from the second; the next one drops that
  // token too and finds nothing.
  EXPECT_EQ(tagOf(o.grabResult()), 2);
  EXPECT_EQ(o.renderTokens.size(), 1u);
  EXPECT_EQ(o.grabResult(), nullptr);
  EXPECT_TRUE(o.renderTokens.empty());
  EXPECT_EQ(alive, 0);

  // A cancelled render hands nothing out; a result nobody takes is released
  // with the last share of its token.
  auto cancelled = std::make_shared<RenderToken>();
  o.push(cancelled);
  cancelled->fill(result(3, &alive));
  cancelled->canceled();
  // Leaves the queue with the last share, so the grab that removes the cancelled token also
  // releases result 3.
  cancelled.reset();
  EXPECT_EQ(o.grabResult(), nullptr);
  EXPECT_EQ(alive, 0);
}

TEST(RenderTokens, QueuedTwiceLeavesOnce) {
  int alive = 0;
  RenderToken token;
  EXPECT_FALSE(token.canRemove()) << "the only entry of a render still expected";
  token.incrRef();
  // A true answer also takes one entry off the count, so asking twice is not the same as asking
  // once.
  EXPECT_TRUE(token.canRemove()) << "first of two entries";
  EXPECT_FALSE(token.canRemove());
  token.fill(result(1, &alive));
  EXPECT_FALSE(token.canRemove()) << "holds a result nobody took";
  EXPECT_EQ(tagOf(token.grabResult()), 1);
  EXPECT_TRUE(token.canRemove());
  token.fill(result(2, &alive));
  token.clearRenderResult();
  EXPECT_EQ(alive, 0);
  token.canceled();
  token.canceled();
  token.canceled();
  EXPECT_TRUE(token.canRemove()) << "no render expected; counters do not wrap";
  EXPECT_EQ(token.grabResult(), nullptr);
}

TEST(Instantiate, OneInstancePerGraphOfAPackageArchive) {
  GraphInstance::resetUidCountersForTesting();
  const std::string xml =
      dvvtest::withGraphs(std::string(kGraph) + "<graph><outputs><output uid=\"9\"/></outputs></graph>");
  const auto data = dvvtest::archive({{ar::EntryKind::Xml, "", dvvtest::bytes(xml)},
                                      {ar::EntryKind::Assembly, "", ar::makeAssembly(1, dvvtest::bytes("x"))}});
  // Has to surround the inner block: the package, the instances and the token end there, and the
  // closing comparison holds once their memory has been given back.
  dvvtest::CountingScope scope;
  {
    PackageDesc pkg(data.data(), data.size(), {1, 2});
    ASSERT_EQ(pkg.graphs.size(), 2u);
    Vector<std::shared_ptr<GraphInstance>> instances;
    // An instance of the second graph is already in the list. instantiate() keeps it and appends
    // one per graph, giving 1 + 2 = 3, and the package counts all three.
    instances.push_back(makeShared<GraphInstance>(pkg.graphs[1]));
    const size_t before = scope.counting.allocs;
    instantiate(instances, pkg);
    ASSERT_EQ(instances.size(), 3u);
    EXPECT_EQ(&instances[1]->desc, &pkg.graphs[0]);
    EXPECT_EQ(&instances[2]->desc, &pkg.graphs[1]);
    EXPECT_EQ(instances[2]->instanceUid, 0x80000003u);
    EXPECT_EQ(pkg.instancesCount, 3u);
    EXPECT_GT(scope.counting.allocs, before);

    // Everything an instance makes goes through the hooks: values, tokens,
    // results, created outputs.
    GraphInstance& g = *instances[1];
    static_cast<InputInstanceString*>(g.findInput(11))->setString("a string long enough for the heap");
    int alive = 0;
    auto token = makeShared<RenderToken>();
    g.findOutput(1)->push(token);
    token->fill(result(1, &alive));
    g.createOutput(OutputFormat(), pkg.graphs[0].outputs[1]);
    // Ends the three instances together with their queues and created outputs; g refers to one of
    // them and must not be used from here on.
    instances.clear();
    EXPECT_EQ(pkg.instancesCount, 0u);
    EXPECT_EQ(alive, 1) << "the token still has a share";
    token.reset();
    EXPECT_EQ(alive, 0);
  }
  EXPECT_EQ(scope.counting.frees, scope.counting.allocs);
}

// A base that is not at offset 0 of its object.
struct Padding {
  virtual ~Padding() = default;
  char bytes[40] = {};
};
struct Second {
  virtual ~Second() = default;
  int value = 3;
};
struct Both : Padding, Second {};

TEST(FrameworkMemory, DeleterFreesTheMostDerivedObject) {
  dvvtest::CountingScope scope;
  {
    UniquePtr<Both> made = makeUnique<Both>();
    void* block = scope.counting.last;
    UniquePtr<Second> asBase(std::move(made));
    ASSERT_NE(static_cast<void*>(asBase.get()), block) << "the base sits inside the object";
    // asBase points into the middle of the block, and that address cannot be freed. The deleter
    // has to find the start of the whole object, which the block address noted above then
    // confirms.
    asBase.reset();
    EXPECT_EQ(scope.counting.lastFreed, block);
  }
  EXPECT_EQ(scope.counting.frees, scope.counting.allocs);
}

}  // namespace
