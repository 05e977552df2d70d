// Which rendered output becomes the thumbnail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovavavad/framework/testing/test_util.h"
#include "thumbnail.h"

using namespace DovavavadAir;
using dvvtest::result;
using dvvtest::tagOf;

namespace {

// Image outputs in this order: normal, basecolor, diffuse, output, basecolor.
const char kGraph[] = R"(<graph><outputs>
  <output uid="1" identifier="normal"/><output uid="2" identifier="basecolor"/>
  <output uid="3" identifier="diffuse"/><output uid="4" identifier="output"/>
  <output uid="5" identifier="basecolor"/><output uid="6" identifier="rough" type="0"/></outputs></graph>)";

// One result to place before selecting: the uid of the output that gets it, the tag that
// identifies it later, and its result type, where 5 is an image.
struct Filled {
  uint32_t uid;
  int tag;
  uint32_t type;
};

TEST(SelectOutput, PrefersNamedOutputsAndSkipsOtherKinds) {
  struct Case {
    const char* name;
    std::vector<Filled> filled;
    int expected;  // tag of the chosen result; 0 for none
  };
  const std::vector<Case> cases = {
      {"nothing rendered", {}, 0},
      {"basecolor first", {{1, 1, 5}, {3, 3, 5}, {2, 2, 5}}, 2},
      {"second basecolor when the first has nothing", {{5, 5, 5}, {3, 3, 5}}, 5},
      {"a non-image basecolor is dropped", {{2, 2, 0}, {3, 3, 5}}, 3},
      {"diffuse before output", {{4, 4, 5}, {3, 3, 5}}, 3},
      {"output before unnamed", {{1, 1, 5}, {4, 4, 5}}, 4},
      {"any image output in order", {{1, 1, 5}}, 1},
      {"only non-image results", {{1, 1, 4}, {2, 2, 0}}, 0},
  };
  for (const Case& c : cases) {
    auto pkg = dvvtest::fromXml(dvvtest::withGraphs(kGraph));
    ASSERT_EQ(pkg->graphs.size(), 1u);
    GraphInstance graph(pkg->graphs[0]);
    // Output 6 is declared with type 0, so five of the six outputs count as images.
    ASSERT_EQ(graph.imageOutputs.size(), 5u);
    int alive = 0;
    {
      for (const Filled& f : c.filled) {
        auto token = makeShared<RenderToken>();
        graph.findOutput(f.uid)->push(token);
        token->fill(result(f.tag, &alive, f.type));
      }
      // Names rank above fill order: with uids 1, 3 and 2 filled, basecolor (uid 2) wins although
      // it came last. With a type 0 result on uid 2, that result is taken and dropped, uid 5 is
      // empty, and diffuse gives tag 3.
      Tinctorel::Result chosen = Tinctorel::selectOutput(graph.imageOutputs);
      EXPECT_EQ(tagOf(chosen), c.expected) << c.name;
      if (chosen) {
        EXPECT_EQ(chosen->type, 5u) << c.name;
      }
    }
    // Finding nothing means every image output was tried and its result grabbed, so none may
    // survive even though the graph still exists. In the other cases unchosen results may still
    // sit in their outputs, so the count is not checked.
    if (c.expected == 0) {
      EXPECT_EQ(alive, 0) << c.name << ": dropped results are destroyed at once";
    }
  }
}

TEST(SelectOutput, TakingAResultRemovesIt) {
  auto pkg = dvvtest::fromXml(dvvtest::withGraphs(kGraph));
  GraphInstance graph(pkg->graphs[0]);
  int alive = 0;
  auto token = makeShared<RenderToken>();
  graph.findOutput(2)->push(token);
  token->fill(result(7, &alive));
  // A name whose output holds nothing yields null, seen as tag 0, and leaves the basecolor result
  // in place.
  EXPECT_EQ(tagOf(Tinctorel::grabOutputByName(graph.imageOutputs, "normal")), 0);
  EXPECT_EQ(tagOf(Tinctorel::grabOutputByName(graph.imageOutputs, "basecolor")), 7);
  // The grabbed result was a temporary that died with the previous statement, and its output gave
  // it up, so nothing is left to select or alive.
  EXPECT_EQ(Tinctorel::selectOutput(graph.imageOutputs), nullptr);
  EXPECT_EQ(alive, 0);
}

}  // namespace
