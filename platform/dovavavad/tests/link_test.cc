// The linker's link side, checked through the programs it emits.
#include "dovavavad/archive.h"
#include "dovavavad/testing/engine_support.h"

namespace gr = dovavavad::graph;

namespace {

using namespace dvvtest;

// Sizes are powers of two, so 1,1 means 2 x 2 pixels. Output 2 takes its colour from input 1 and
// output 3 uses a constant, which gives a second copy of the graph one reference that has to
// follow a renamed uid.
const char kSmall[] = R"(
input 1 float4 1,0,0,1
output 2 image solid color=@1 size=1,1
output 3 image solid color=0,1,0,1 size=1,1
)";

// A failed decode is recorded but does not stop the test, so callers check the vector sizes with
// ASSERT before they index into the graph.
gr::Graph programOf(const std::vector<uint8_t>& bytes) {
  gr::Graph g;
  std::string error;
  EXPECT_TRUE(gr::decode(bytes.data(), bytes.size(), gr::Form::Program, g, error)) << error;
  return g;
}

TEST(Link, CollidingUidsGetNewOnesAndReferencesFollow) {
  Linker l;
  // Mode 2 selects no outputs and goes with uid 0; the two select calls further down then decide
  // which outputs are marked.
  ASSERT_EQ(dovavavadLinkerHandleSelectOutputs(l.handle, 2, 0), 0);
  ASSERT_EQ(l.push(assemble(kSmall), 0x80000001u), 0);
  ASSERT_EQ(l.push(assemble(kSmall), 0x80000002u), 0);
  // Nothing is in use at the first push, so the three collisions come from the second one: its
  // input and its two outputs.
  ASSERT_EQ(l.collisions.size(), 3u);
  // Highest uid in use (3) plus one, in assembly order: input, outputs.
  EXPECT_EQ(l.collisions[0].type, 1u);
  EXPECT_EQ(l.collisions[0].previous, 1u);
  EXPECT_EQ(l.collisions[0].now, 4u);
  EXPECT_EQ(l.collisions[1].type, 0u);
  EXPECT_EQ(l.collisions[1].now, 5u);
  EXPECT_EQ(l.collisions[2].now, 6u);
  // Selection works on translated uids: 2 is the first graph's output, 5 is what the second
  // graph's output 2 has become.
  ASSERT_EQ(l.select(2), 0);
  ASSERT_EQ(l.select(5), 0);
  gr::Graph p = programOf(l.link());
  EXPECT_EQ(p.engineId, uint32_t(DovavavadEngineID_CpuBlend));
  ASSERT_EQ(p.inputs.size(), 2u);
  EXPECT_EQ(p.inputs[1].uid, 4u);
  ASSERT_EQ(p.outputs.size(), 4u);
  EXPECT_EQ(p.outputs[2].uid, 5u);
  EXPECT_EQ(p.outputs[2].params[0].uid, 4u);  // the second graph's colour input
  // The program lists outputs 2, 3, 5, 6 in push order. Unselected outputs stay in it with their
  // flag off, hence true, false, true, false.
  std::vector<bool> selected;
  for (const gr::Output& o : p.outputs) selected.push_back(o.selected);
  EXPECT_EQ(selected, (std::vector<bool>{true, false, true, false}));
}

TEST(Link, RefusedCallsChangeNothing) {
  Linker l;
  const std::vector<uint8_t> good = assemble(kSmall);
  std::vector<uint8_t> bad = good;
  // One byte short leaves the assembly header whole, so the push gets past the header check and
  // fails on the body, with a different result from the header cases.
  bad.resize(bad.size() - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  };
  const std::vector<Case> cases = {
      {"truncated body", bad, DovavavadLinkerResult_InvalidAssembly},
      {"no assembly header", {'x', 'y'}, DovavavadLinkerResult_UnsupportedAssembly},
      {"newer assembly", dovavavad::archive::makeAssembly(2, {}), DovavavadLinkerResult_UnsupportedAssembly},
  };
  // The refused pushes use push uid 7 and so does the good one after them: a refused push must not
  // reserve its uid.
  for (const Case& c : cases) EXPECT_EQ(l.push(c.bytes, 7), c.result) << c.name;
  ASSERT_EQ(l.push(good, 7), 0);
  EXPECT_EQ(l.push(good, 7), DovavavadLinkerResult_DuplicateUid) << "same push uid twice";
  // Option 3 set to 1 turns renaming into refusal. Push uid 8 is new, but the graph's own uids 1
  // to 3 are already taken by the first push.
  ASSERT_EQ(dovavavadLinkerContextSetOption(l.ctx, 3, 1), 0);
  EXPECT_EQ(l.push(good, 8), DovavavadLinkerResult_DuplicateUid) << "collisions refused";
  EXPECT_TRUE(l.collisions.empty());
  EXPECT_EQ(dovavavadLinkerContextSetOption(l.ctx, 9, 0), DovavavadLinkerResult_UnknownOption);

  EXPECT_EQ(l.select(99), DovavavadLinkerResult_UnknownUid);
  EXPECT_EQ(dovavavadLinkerHandleSelectOutputs(l.handle, 2, 5), DovavavadLinkerResult_InvalidArgument);
  EXPECT_EQ(dovavavadLinkerHandleSetOutputFormat(l.handle, 2, 1, 1), DovavavadLinkerResult_UnsupportedFormat)
      << "block-compressed";
  EXPECT_EQ(dovavavadLinkerHandleSetOutputFormat(l.handle, 2, 0, 17), DovavavadLinkerResult_InvalidArgument);
  EXPECT_EQ(dovavavadLinkerHandleSetOutputFormat(l.handle, 1, 0, 1), DovavavadLinkerResult_UnknownUid) << "an input";
  DovavavadLinkerOutputFormat_ rec{};
  rec.linkerOption2 = rec.linkerOption3 = 0xFFFFFFFFu;
  rec.mipmaps = 1;
  rec.baseUid = 2;
  rec.perComponent = 1;
  // A component names a source output and a channel of it. Output 42 does not exist, and below,
  // channel 4 lies just past the four channels 0 to 3.
  rec.components[0] = {42, 0, 0.0f, 1.0f};
  uint32_t uid = 12345;
  EXPECT_EQ(dovavavadLinkerHandleCreateOutputEx(l.handle, &uid, &rec), DovavavadLinkerResult_UnknownUid);
  rec.components[0] = {3, 4, 0.0f, 1.0f};
  EXPECT_EQ(dovavavadLinkerHandleCreateOutputEx(l.handle, &uid, &rec), DovavavadLinkerResult_InvalidArgument);
  // A refused call leaves the caller's uid as it was; 12345 is a value the linker would not hand
  // out here.
  EXPECT_EQ(uid, 12345u);

  // What is left is exactly the one good push: one input, two outputs, no format set and no
  // derived output.
  gr::Graph p = programOf(l.link());
  EXPECT_EQ(p.inputs.size(), 1u);
  EXPECT_EQ(p.outputs.size(), 2u);
  for (const gr::Output& o : p.outputs) {
    EXPECT_EQ(o.format, 0u);
    EXPECT_FALSE(o.selected);
  }
  // Link empties the set.
  const void* data = &uid;
  // Pointer and size start out non-zero so that the checks below can see the failed call clear
  // them.
  size_t size = 1;
  EXPECT_EQ(dovavavadLinkerHandleLink(l.handle, &data, &size), DovavavadLinkerResult_NothingToLink);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(Link, FormatsAndDerivedOutputsReachTheProgram) {
  Linker l;
  ASSERT_EQ(l.push(assemble(kSmall), 1), 0);
  ASSERT_EQ(l.select(2), 0);
  ASSERT_EQ(dovavavadLinkerHandleSetOutputFormat(l.handle, 2, 0x20 | 80, 0), 0);
  DovavavadLinkerOutputFormat_ rec{};
  rec.format = 12;
  rec.mipmaps = 2;
  rec.linkerOption1 = 1;
  rec.linkerOption2 = 3;
  // The two options before baseUid are the log2 width and height. 3 gives a width of 8 pixels,
  // while 0xFFFFFFFF takes the height from the base output, whose log2 is 1.
  rec.linkerOption3 = 0xFFFFFFFFu;
  rec.baseUid = 3;
  uint32_t uid = 0;
  ASSERT_EQ(dovavavadLinkerHandleCreateOutputEx(l.handle, &uid, &rec), 0);
  EXPECT_EQ(uid, 4u);
  gr::Graph p = programOf(l.link());
  ASSERT_EQ(p.outputs.size(), 3u);
  EXPECT_EQ(p.outputs[0].format, 0x20u | 80);
  EXPECT_EQ(p.outputs[0].mipmaps, 0u);
  // The derived output comes after the pushed ones and is selected without a select call.
  const gr::Output& d = p.outputs[2];
  EXPECT_EQ(d.kernel, gr::Kernel::Derived);
  EXPECT_TRUE(d.selected);
  EXPECT_EQ(d.base, 3u);
  EXPECT_EQ(d.format, 12u);
  EXPECT_EQ(d.widthLog2, 3);
  EXPECT_EQ(d.heightLog2, 1);  // the base's
  EXPECT_FALSE(d.perComponent);
}

TEST(Link, CacheMappingPairsTheUidsOfTwoLinks) {
  Linker l;
  const std::vector<uint8_t> a = assemble(kSmall);
  ASSERT_EQ(l.push(a, 100), 0);
  ASSERT_EQ(l.push(a, 200), 0);  // takes 4, 5, 6
  l.link();
  ASSERT_EQ(l.mapping->count, 0u);
  // The other order: push 200 keeps its assembly uids, push 100 moves.
  ASSERT_EQ(l.push(a, 200), 0);
  // The same push uids are accepted again because linking emptied the set.
  ASSERT_EQ(l.push(a, 100), 0);
  l.link();
  // Sorted, so that the test does not depend on the order in which the linker lists the pairs.
  std::vector<std::vector<uint32_t>> pairs;
  for (uint32_t i = 0; i < l.mapping->count; ++i)
    pairs.push_back({l.mapping->pairs[i].kind, l.mapping->pairs[i].previousUid, l.mapping->pairs[i].uid});
  std::sort(pairs.begin(), pairs.end());
  // Kind 0 is an output, kind 1 an input, and pairs are matched by push uid. Push 100 had output 2
  // as uid 2 and now has it as 5, giving {0, 2, 5}; push 200 went the other way, giving {0, 5, 2}.
  EXPECT_EQ(pairs,
            (std::vector<std::vector<uint32_t>>{{0, 2, 5}, {0, 3, 6}, {0, 5, 2}, {0, 6, 3}, {1, 1, 4}, {1, 4, 1}}));
  // A mapping handed back is released; the handle keeps the newest one.
  const DovavavadLinkerCacheMapping_* again = nullptr;
  ASSERT_EQ(dovavavadLinkerHandleGetCacheMapping(l.handle, &again, 0, l.mapping), 0);
  EXPECT_EQ(again->count, 6u);
  // The old mapping was given up in the call above, so the fixture has to hold the new pointer
  // from here on.
  l.mapping = again;
  EXPECT_EQ(dovavavadLinkerHandleGetCacheMapping(l.handle, &again, 1, nullptr), DovavavadLinkerResult_InvalidArgument);
}

}  // namespace
