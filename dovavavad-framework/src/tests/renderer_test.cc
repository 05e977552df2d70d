// The renderer and its render jobs driven against our engine library: what
// reaches the output instances, in which order and under which job.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dovavavad/dovavavad_engine_testing.h>
#include <dovavavad/graph.h>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/render_result.h"
#include "dovavavad/framework/renderer.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;
using dvvtest::callsOf;
using dvvtest::str;

namespace {

// Output 10: the colour input everywhere; 11: a checker of it and blue;
// 12: the colour plus (0.5, 0, 0, 0).
const char kSource[] = R"(input 2 float4 1,0,0,1
output 10 image solid color=@2 size=2,2
output 11 image checker a=@2 b=0,0,1,1 cells=2 size=2,2
output 12 float4 value a=@2 b=0.5,0,0,0
)";
// A new renderer gives its first job this uid, and each later job takes the next one. A run that
// returns 0 uses up no uid.
constexpr uint32_t kFirstJob = 0x80000001;
const RenderOptions kOptions{64ull << 20, 2, 12};

std::unique_ptr<PackageDesc> package() { return dvvtest::fromSource(kSource, dvvtest::kTintXml); }

// Records the hooks the render thread calls.
struct Recorder : RenderCallbacks {
  // Called from the render thread while the test thread may read the lists, hence the lock in each
  // hook and in computed(), which returns a copy.
  void outputComputed(uint32_t job, uint64_t, const GraphInstance*, OutputInstance* output) override {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.emplace_back(job, output->desc.uid);
  }
  void jobComputed(uint32_t job, uint64_t userData) override {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.emplace_back(job, userData);
  }
  std::vector<std::pair<uint32_t, uint32_t>> computed() {
    std::lock_guard<std::mutex> lock(mutex);
    return outputs;
  }
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> outputs;  // (job uid, output uid)
  std::vector<std::pair<uint32_t, uint64_t>> jobs;
};

// Gives each test a fresh package and graph instance. The engine's test state is reset before and
// after, so a closed gate, an injected failure or a call count cannot leak into the next test.
class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dovavavadTestReset();
    pkg = package();
    ASSERT_EQ(pkg->graphs.size(), 1u);
    graph = std::make_unique<GraphInstance>(pkg->graphs[0]);
  }
  void TearDown() override { dovavavadTestReset(); }

  void setColor(const char* rgba) {
    // The assertion leaves just this helper when it fails; the calling test goes on.
    ASSERT_TRUE(static_cast<InputInstanceNumericalBase&>(*graph->inputs[0]).setValue(rgba));
  }
  void invalidateAll() {
    // push() refuses an instance with nothing dirty, so tests call this before they push the same
    // instance again.
    for (auto& o : graph->outputs) o->invalidate();
  }
  // The first pixel of an output's next image result, or {-1} for none.
  std::vector<int> pixelOf(size_t output) {
    // grabResult() takes the result out of the output, so repeated calls walk through the results
    // in the order they were computed and then give {-1}.
    UniquePtr<RenderResultBase> r = graph->outputs[output]->grabResult();
    if (r == nullptr || r->type != 5) return {-1};
    // The pixel is copied out before r is destroyed at the end of the function, since the texture
    // is reached through that result.
    const DovavavadTexture_& t = castToConcrete(static_cast<RenderResultImage&>(*r).getTexture());
    const auto* p = static_cast<const uint8_t*>(t.buffer);
    return {p[0], p[1], p[2], p[3]};
  }
  std::string valueOf(size_t output) {
    // The cast below has no type check, so this is for the numerical output at position 2 and not
    // for the two images.
    UniquePtr<RenderResultBase> r = graph->outputs[output]->grabResult();
    if (r == nullptr) return "none";
    return str(static_cast<RenderResultNumericalBase&>(*r).getValueAsString());
  }

  // The value for "none" has one element, so it can't equal a real pixel, which has four.
  const std::vector<int> red{255, 0, 0, 255}, green{0, 255, 0, 255}, none{-1};
  // The graph instance is built from this package's description, so the package is declared first
  // and is destroyed last.
  std::unique_ptr<PackageDesc> pkg;
  std::unique_ptr<GraphInstance> graph;
};

TEST_F(RendererTest, SynchronousRunsComputeEveryDirtyOutput) {
  Renderer renderer(kOptions);
  // A new instance starts with its outputs dirty, so the first push needs no invalidate().
  ASSERT_TRUE(renderer.push(*graph));
  EXPECT_EQ(renderer.run(), kFirstJob);
  EXPECT_EQ(renderer.impl().renderState.load(), 1u) << "the render thread sleeps between runs";
  EXPECT_EQ(pixelOf(0), red);
  // The first checker cell shows input a, the colour, so the first pixel is red here too. The
  // value output adds 0.5 to the red component: 1 + 0.5 = 1.5.
  EXPECT_EQ(pixelOf(1), red);
  EXPECT_EQ(valueOf(2), "1.5,0,0,1");

  EXPECT_EQ(renderer.run(), 0u) << "nothing pushed";
  EXPECT_FALSE(renderer.push(*graph)) << "nothing dirty";
  EXPECT_EQ(renderer.run(), 0u);

  // Only what changed goes to the engine: the new colour and one output.
  setColor("0,1,0,1");
  // Setting the colour doesn't by itself get an output computed. Output 11 reads the colour too,
  // but without an invalidate() it gets no new result.
  graph->outputs[0]->invalidate();
  ASSERT_TRUE(renderer.push(*graph));
  EXPECT_EQ(renderer.run(), kFirstJob + 1);
  EXPECT_EQ(pixelOf(0), green);
  EXPECT_EQ(pixelOf(1), none);
}

// The render loop's work, one pass on this thread: two pushes of one
// instance are two layers, computed in order.
TEST_F(RendererTest, ProcessJobComputesLayersInOrder) {
  RendererImpl impl(kOptions, nullptr);
  // Each push records the input values of that moment. The first layer therefore stays red
  // although the colour is changed before anything is computed.
  ASSERT_TRUE(impl.push(*graph));
  setColor("0,1,0,1");
  invalidateAll();
  ASSERT_TRUE(impl.push(*graph));
  // Without a run() between them, both pushes gather in one job, which holds one entry in pushIOs
  // for each.
  ASSERT_EQ(impl.jobs.size(), 1u);
  RenderJob* job = impl.jobs.front().get();
  ASSERT_EQ(job->pushIOs.size(), 2u);
  // No run() is called in this test, so the job is given its states and activated by hand before
  // it is processed. activate(nullptr) fits a job with no other job to link to.
  job->snapshotStates(impl.states);
  job->activate(nullptr);

  EXPECT_EQ(impl.processJob(job), nullptr) << "end of the chain";
  EXPECT_EQ(job->state.load(), RenderJob::JobComplete);
  EXPECT_EQ(callsOf(DovavavadEntry_HandleStart), 1u) << "both layers in one computation";
  EXPECT_EQ(pixelOf(0), red) << "first layer";
  EXPECT_EQ(pixelOf(0), green) << "second layer";
  EXPECT_EQ(pixelOf(0), none);
  // The two values follow the layers: red gives 1 + 0.5 = 1.5, then green gives 0 + 0.5 = 0.5 with
  // 1 in the second component.
  EXPECT_EQ(valueOf(2), "1.5,0,0,1");
  EXPECT_EQ(valueOf(2), "0.5,1,0,1");
  EXPECT_FALSE(impl.thread.joinable()) << "no render thread was started";
}

TEST_F(RendererTest, RunsWithoutAnEngineHandleOrProgressEnd) {
  struct Case {
    const char* name;
    uint32_t entry;
    uint32_t failures;
    bool reported;  // the job is listed as failed
  };
  // One failure is enough to spoil the link, while 1000 outlast repeated tries within a run. A
  // failed link gives no result but is not listed among the failed jobs; the other two cases are.
  const Case cases[] = {
      {"nothing could be linked", DovavavadEntry_HandleInit, 1, false},
      {"the engine never starts", DovavavadEntry_HandleStart, 1000, true},
      {"the engine takes no output", DovavavadEntry_HandlePushOutputs, 1000, true},
  };
  for (const Case& c : cases) {
    dovavavadTestReset();
    GraphInstance g(pkg->graphs[0]);
    Renderer renderer(kOptions);
    dovavavadTestFailNext(c.entry, c.failures);
    ASSERT_TRUE(renderer.push(g));
    // Even a run that fails gets a uid and returns, and its job is no longer pending afterwards,
    // so a waiting caller is not left blocked.
    EXPECT_EQ(renderer.run(), kFirstJob) << c.name;
    EXPECT_FALSE(renderer.isPending(kFirstJob)) << c.name;
    EXPECT_EQ(g.outputs[0]->grabResult(), nullptr) << c.name;
    const Vector<uint32_t> failed = renderer.takeFailedJobs();
    EXPECT_EQ(failed.size(), c.reported ? 1u : 0u) << c.name;
    if (c.reported && !failed.empty()) {
      EXPECT_EQ(failed[0], kFirstJob) << c.name;
    }

    // Once the engine works again, so does the renderer.
    dovavavadTestReset();
    for (auto& o : g.outputs) o->invalidate();
    ASSERT_TRUE(renderer.push(g));
    EXPECT_EQ(renderer.run(), kFirstJob + 1) << c.name;
    EXPECT_NE(g.outputs[0]->grabResult(), nullptr) << c.name;
    // takeFailedJobs() also empties the list: the failure read above does not turn up again after
    // a good run.
    EXPECT_TRUE(renderer.takeFailedJobs().empty()) << c.name;
  }
}

TEST_F(RendererTest, NoWaitRunsAndHold) {
  Renderer renderer(kOptions);
  // A gate of 0 stops the engine in the middle of a computation, and -1 opens it. Waiting until
  // the engine is held makes sure the job is under way before its pending state is checked.
  dovavavadTestGateSet(0);
  ASSERT_TRUE(renderer.push(*graph));
  EXPECT_EQ(renderer.run(Renderer::RunNoWait), kFirstJob);
  ASSERT_EQ(dovavavadTestGateAwaitHeld(10000), 1);
  EXPECT_TRUE(renderer.isPending(kFirstJob));
  EXPECT_FALSE(renderer.isPending(kFirstJob + 7));
  // The gate has to open before flush(), which waits for a job that could not finish behind a
  // closed gate.
  dovavavadTestGateSet(-1);
  renderer.flush();
  EXPECT_FALSE(renderer.isPending(kFirstJob));
  EXPECT_EQ(pixelOf(0), red);

  // Held: the job waits and the engine computes nothing until resume.
  renderer.hold();
  setColor("0,1,0,1");
  invalidateAll();
  ASSERT_TRUE(renderer.push(*graph));
  // The count is read before the run, so an unchanged value afterwards shows that the held job
  // reached no kernel.
  const uint64_t runs = dovavavadTestKernelRuns();
  EXPECT_EQ(renderer.run(Renderer::RunNoWait), kFirstJob + 1);
  EXPECT_TRUE(renderer.isPending(kFirstJob + 1));
  EXPECT_EQ(dovavavadTestKernelRuns(), runs);
  renderer.resume();
  renderer.flush();
  EXPECT_FALSE(renderer.isPending(kFirstJob + 1));
  EXPECT_EQ(pixelOf(0), green);

  // A synchronous run computes even when held.
  renderer.hold();
  invalidateAll();
  ASSERT_TRUE(renderer.push(*graph));
  EXPECT_EQ(renderer.run(), kFirstJob + 2);
  EXPECT_EQ(pixelOf(0), green);
}

TEST_F(RendererTest, CancelThenRunAgain) {
  Renderer renderer(kOptions);
  EXPECT_FALSE(renderer.cancelAll()) << "empty chain";
  dovavavadTestGateSet(0);
  ASSERT_TRUE(renderer.push(*graph));
  ASSERT_EQ(renderer.run(Renderer::RunNoWait), kFirstJob);
  // Without this wait the cancel might come before the job has started, and the test would not
  // cover a job stopped inside the engine.
  ASSERT_EQ(dovavavadTestGateAwaitHeld(10000), 1);
  EXPECT_FALSE(renderer.cancel(kFirstJob + 5)) << "not in the chain";
  EXPECT_TRUE(renderer.cancel(kFirstJob));
  EXPECT_FALSE(renderer.cancel(kFirstJob)) << "already cancelled";
  dovavavadTestGateSet(-1);
  renderer.flush();
  EXPECT_FALSE(renderer.isPending(kFirstJob));
  EXPECT_EQ(pixelOf(0), none) << "a cancelled job hands nothing out";
  // Cancelling is not a failure, so the job is missing from this list although it gave no result.
  EXPECT_TRUE(renderer.takeFailedJobs().empty());

  invalidateAll();
  ASSERT_TRUE(renderer.push(*graph));
  // The cancelled job keeps its uid, and the new one takes the next.
  EXPECT_EQ(renderer.run(), kFirstJob + 1);
  EXPECT_EQ(pixelOf(0), red);
  EXPECT_EQ(pixelOf(1), red);
}

// A second run while the first is held at the engine's gate: which job
// computes which output, in which order.
TEST_F(RendererTest, SupersedePriorityAndKeepComputing) {
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<std::pair<uint32_t, uint32_t>> computed;  // (job, output uid) in order
  };
  // Job a is pushed with all three outputs dirty, job b with output 10 alone. The expected lists
  // show who computes output 10: b alone, b and then a, or a and then b.
  const uint32_t a = kFirstJob, b = kFirstJob + 1;
  const Case cases[] = {
      {"supersede: the copy leaves output 10 to the new job", Renderer::RunSupersede, {{a, 11}, {a, 12}, {b, 10}}},
      {"priority: the new job first, then the whole copy", Renderer::RunPriority, {{b, 10}, {a, 10}, {a, 11}, {a, 12}}},
      {"keep computing: nothing cancelled",
       Renderer::RunSupersede | Renderer::RunKeepComputing,
       {{a, 10}, {a, 11}, {a, 12}, {b, 10}}},
  };
  for (const Case& c : cases) {
    dovavavadTestReset();
    GraphInstance g(pkg->graphs[0]);
    // Declared before the renderer so that it is destroyed after it, since the render thread calls
    // into it.
    Recorder recorder;
    Renderer renderer(kOptions);
    renderer.setRenderCallbacks(&recorder);
    dovavavadTestGateSet(0);
    ASSERT_TRUE(renderer.push(g));
    // The last argument is the user data, 1 for a and 2 for b. It must come back unchanged in
    // jobComputed(), also for the copy that takes over a's work.
    ASSERT_EQ(renderer.run(Renderer::RunNoWait, 1), a);
    ASSERT_EQ(dovavavadTestGateAwaitHeld(10000), 1) << c.name;
    g.outputs[0]->invalidate();
    ASSERT_TRUE(renderer.push(g));
    ASSERT_EQ(renderer.run(c.flags | Renderer::RunNoWait, 2), b) << c.name;
    // Job a still counts as pending after it was superseded, because the copy with the rest of its
    // work runs under the same uid.
    EXPECT_TRUE(renderer.isPending(a)) << c.name;
    dovavavadTestGateSet(-1);
    renderer.flush();
    EXPECT_EQ(recorder.computed(), c.computed) << c.name;
    EXPECT_FALSE(renderer.isPending(a)) << c.name;
    EXPECT_FALSE(renderer.isPending(b)) << c.name;
    // The list is read without the lock, which is fine here because flush() has returned and both
    // jobs are done.
    for (const auto& [job, data] : recorder.jobs) EXPECT_EQ(data, job == a ? 1u : 2u) << c.name;
    // Every output ends with a result; the last one is the new colour's.
    for (size_t i = 0; i < 3; ++i) {
      UniquePtr<RenderResultBase> last;
      while (UniquePtr<RenderResultBase> r = g.outputs[i]->grabResult()) last = std::move(r);
      EXPECT_NE(last, nullptr) << c.name << " output " << i;
    }
  }
}

// Two queued jobs that give one output different formats: the second is
// not computed in the first one's batch, and the graph is linked again for
// it.
TEST_F(RendererTest, FormatConflictSplitsTheBatch) {
  Renderer renderer(kOptions);
  // Holding keeps the first job from starting before the second is queued. Otherwise they could
  // end up in separate batches for reasons of timing, and the test would prove nothing about
  // formats.
  renderer.hold();
  for (uint32_t format : {uint32_t(DovavavadPixelFormat_RGBA16), uint32_t(DovavavadPixelFormat_RGBA8)}) {
    OutputFormat f;
    f.format = format;
    graph->outputs[0]->overrideFormat(f);
    graph->outputs[0]->invalidate();
    ASSERT_TRUE(renderer.push(*graph));
    ASSERT_NE(renderer.run(Renderer::RunNoWait), 0u);
  }
  renderer.resume();
  renderer.flush();
  EXPECT_EQ(callsOf(DovavavadEntry_HandleInit), 2u) << "linked once per format";
  EXPECT_EQ(callsOf(DovavavadEntry_HandleStart), 2u) << "one computation per batch";
  // Results come out in the order of the jobs, RGBA16 first.
  for (uint32_t format : {uint32_t(DovavavadPixelFormat_RGBA16), uint32_t(DovavavadPixelFormat_RGBA8)}) {
    UniquePtr<RenderResultBase> r = graph->outputs[0]->grabResult();
    ASSERT_NE(r, nullptr) << format;
    const DovavavadTexture_& t = castToConcrete(static_cast<RenderResultImage&>(*r).getTexture());
    // The flag bits are masked off so that the bare format is compared.
    EXPECT_EQ(t.pixelFormat & ~DOVAVAVAD_PIXEL_FORMAT_FLAGS, format);
  }
}

// Many submissions without waiting, the driving thread freeing finished
// jobs while the render thread walks the chain.
TEST_F(RendererTest, ManyRunsWithoutWaiting) {
  Renderer renderer(kOptions);
  uint32_t last = 0;
  for (int i = 0; i < 60; ++i) {
    setColor(i % 2 == 0 ? "1,0,0,1" : "0,1,0,1");
    invalidateAll();
    ASSERT_TRUE(renderer.push(*graph));
    // Every third run supersedes the work before it. The last one, i = 59, is among them (59 % 3 =
    // 2) and is odd, so its colour is green.
    const uint32_t flags = Renderer::RunNoWait | (i % 3 == 2 ? uint32_t(Renderer::RunSupersede) : 0u);
    last = renderer.run(flags, uint64_t(i));
    ASSERT_NE(last, 0u);
  }
  renderer.flush();
  EXPECT_FALSE(renderer.isPending(last));
  EXPECT_TRUE(renderer.takeFailedJobs().empty());
  std::vector<int> final = none;
  // Superseded runs may leave fewer results than pushes, so the loop counts none of them and keeps
  // the last pixel. It stops at an output that has tokens but no result, which would otherwise
  // keep it going forever.
  while (graph->outputs[0]->renderTokens.size() > 0) {
    std::vector<int> p = pixelOf(0);
    if (p == none) break;
    final = p;
  }
  EXPECT_EQ(final, green) << "the last colour pushed";
}

TEST_F(RendererTest, DestroyingARendererThatNeverRanStartsNothing) {
  {
    // The inner block destroys the renderer before the engine's calls and live textures are
    // counted. push() alone starts no thread; that is left to run().
    Renderer renderer(kOptions);
    ASSERT_TRUE(renderer.push(*graph));
    EXPECT_FALSE(renderer.impl().thread.joinable());
  }
  EXPECT_EQ(callsOf(DovavavadEntry_HandleInit), 0u);
  EXPECT_EQ(callsOf(DovavavadEntry_HandleStart), 0u);
  EXPECT_EQ(dovavavadTestLiveTextures(), 0);
}

// The render loop on a thread of the host's, and a refused library switch.
TEST_F(RendererTest, HostRunLoopAndRefusedLibrary) {
  struct HostLoop : Recorder {
    // Returning true tells the renderer that the host has taken the loop, so it starts no thread
    // of its own. As process() runs on the caller's thread, the loop has ended by the time this
    // returns.
    bool runRenderProcess(void (*process)(void*), void* data) override {
      ++launches;
      process(data);  // the host's own thread: here, the caller's
      return true;
    }
    int launches = 0;
  } host;
  Renderer renderer(kOptions);
  renderer.setRenderCallbacks(&host);
  ASSERT_TRUE(renderer.push(*graph));
  EXPECT_EQ(renderer.run(), kFirstJob);
  EXPECT_EQ(host.launches, 1);
  // The renderer's own thread sleeps in state 1 between runs. A host loop ends instead, which
  // leaves state 0, so later work needs a new launch.
  EXPECT_EQ(renderer.impl().renderState.load(), 0u) << "a host loop returns once idle";
  EXPECT_FALSE(renderer.impl().thread.joinable());
  EXPECT_EQ(pixelOf(0), red);
  EXPECT_EQ(valueOf(2), "1.5,0,0,1");

  void* old =
      dlopen((std::string(DOVAVAVAD_TEST_LIB_DIR) + "/libdovavavad_neon_blend_api8.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(old, nullptr) << dlerror();
  // A refused switch leaves the renderer on its linked library and the handle with the test, which
  // closes it at the end.
  EXPECT_FALSE(renderer.switchEngineLibrary(old));
  EXPECT_EQ(renderer.getCurrentVersion().platformId, 0u) << "the linked library stays";
  // Fresh graph states: everything dirty is pushed again in full.
  setColor("0,1,0,1");
  invalidateAll();
  ASSERT_TRUE(renderer.push(*graph));
  EXPECT_EQ(renderer.run(), kFirstJob + 1);
  EXPECT_EQ(pixelOf(0), green);
  // The new colour reached the engine after the refused switch: green plus the constant gives 0.5,
  // 1, 0, 1.
  EXPECT_EQ(valueOf(2), "0.5,1,0,1");
  renderer.setRenderCallbacks(nullptr);
  dlclose(old);
}

// Text inputs reach the engine whole, each change in its own run.
TEST(RendererText, StringInputsArriveWhole) {
  // This test has no fixture, so it resets the engine state itself.
  dovavavadTestReset();
  const char source[] = R"(input 4 string "x"
output 13 image texthash text=@4 size=1,1
)";
  const char xml[] = R"(<dvvdescription asmuid="7"><graphs><graph><outputs>
  <output uid="13" identifier="basecolor"/></outputs>
  <inputs><input type="6" uid="4" identifier="label" default="x"/></inputs></graph></graphs></dvvdescription>)";
  auto pkg = dvvtest::fromSource(source, xml);
  ASSERT_EQ(pkg->graphs.size(), 1u);
  GraphInstance graph(pkg->graphs[0]);
  Renderer renderer(kOptions);
  // The short text comes again after a longer one, so leftovers of the old text would change the
  // hash.
  for (const char* text : {"abc", "a longer label \xC3\xA9", "abc"}) {
    static_cast<InputInstanceString&>(*graph.inputs[0]).setString(String(text));
    graph.outputs[0]->invalidate();
    ASSERT_TRUE(renderer.push(graph));
    ASSERT_NE(renderer.run(), 0u);
    UniquePtr<RenderResultBase> r = graph.outputs[0]->grabResult();
    ASSERT_NE(r, nullptr) << text;
    const DovavavadTexture_& t = castToConcrete(static_cast<RenderResultImage&>(*r).getTexture());
    const auto* p = static_cast<const uint8_t*>(t.buffer);
    // The expected code points are built byte by byte, which is right for ASCII. The two UTF-8
    // bytes C3 A9 at the end of the longer text are then replaced by the single code point U+00E9.
    std::u32string codePoints;
    for (const char* c = text; *c != 0; ++c) codePoints.push_back(char32_t(uint8_t(*c)));
    if (std::string(text).find('\xC3') != std::string::npos) {
      codePoints.resize(codePoints.size() - 2);
      codePoints.push_back(U'\u00e9');
    }
    uint32_t h = 2166136261u;
    for (char32_t c : codePoints)
      for (int i = 0; i < 4; ++i) {
        // Each code point goes in as four bytes, low byte first, XOR before multiply. The expected
        // hash depends on that order.
        h ^= (uint32_t(c) >> (8 * i)) & 255;
        h *= 16777619u;
      }
    // The output packs the low three bytes of the hash into red, green and blue, with alpha fixed
    // at 255.
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
              (std::vector<int>{int(h & 255), int(h >> 8 & 255), int(h >> 16 & 255), 255}))
        << text;
  }
}

}  // namespace
