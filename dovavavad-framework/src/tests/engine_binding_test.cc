// The engine binding against our engine library: the entry-point table and
// library switching, linking graph states, callbacks, results and the
// texture release path.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dovavavad/dovavavad_engine_testing.h>
#include <dovavavad/graph.h>

#include "dovavavad/framework/engine.h"
#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/graph_state.h"
#include "dovavavad/framework/render_result.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;
using Details::Engine;
using Details::EnginePushTarget;
using dvvtest::str;

namespace {

// Two image outputs and a numerical one; colours from input 2.
const char kSource[] = R"(
input 2 float4 1,0,0,1
output 10 image solid color=@2 size=2,2
output 11 image solid color=0,0,1,1 size=1,1
output 12 float4 value a=@2 b=0.5,0,0,0
)";
const char* const kXml = dvvtest::kTintXml;

// With no arguments this gives the three-output graph above. ImageInputs passes its own source and
// XML, because it needs an image input.
std::unique_ptr<PackageDesc> package(const char* source = kSource, const char* xml = kXml) {
  return dvvtest::fromSource(source, xml);
}

// A variant build of the engine library, with its own test hooks.
struct Variant {
  // RTLD_LOCAL keeps the variant's symbols out of the global scope, so its entry points and test
  // hooks, which have the same names as the linked library's, stay apart from them. A failed load
  // is reported here but leaves lib null, and the destructor then has nothing to close.
  explicit Variant(const char* name)
      : lib(dlopen((std::string(DOVAVAVAD_TEST_LIB_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(lib, nullptr) << dlerror();
  }
  // Pointers got through hook, and an engine's table switched to this library, lead into code that
  // may be unmapped here. A Variant therefore has to be declared before the Engine that uses it,
  // so that it is destroyed after it.
  ~Variant() {
    if (lib != nullptr) dlclose(lib);
  }
  // F must be the exact function pointer type of the symbol; the cast is unchecked. A missing
  // symbol comes back as null, so calling the result would crash.
  template <class F>
  F hook(const char* symbol) const {
    return reinterpret_cast<F>(dlsym(lib, symbol));
  }
  // Walks the variant's own call log. callsOf reads the log of the linked library, so comparing
  // the two shows which library a call really went to.
  size_t calls(uint32_t entry) const {
    auto count = hook<size_t (*)()>("dovavavadTestCallCount");
    auto at = hook<int (*)(size_t, DovavavadTestCall_*)>("dovavavadTestCallAt");
    size_t n = 0;
    for (size_t i = 0; i < count(); ++i) {
      DovavavadTestCall_ call{};
      at(i, &call);
      if (call.entryPoint == entry) ++n;
    }
    return n;
  }
  void* lib;
};

// Records the render-cache hooks; bit 0 of its mask asks for them.
struct CacheRecorder : GlobalCallbacks {
  // The default mask of 1 asks for the cache hooks; a mask of 0 makes a recorder that is installed
  // but wants no calls.
  explicit CacheRecorder(uint32_t mask = 1) : mask(mask) {}
  uint32_t getEnabledMask() const override { return mask; }
  // Only evict records the size. The expected lists in CacheCallback are compared as text, so a
  // change of wording or spacing here breaks them.
  void renderCacheEvict(uint64_t key, const void*, size_t size) override {
    calls.push_back("evict " + std::to_string(key) + " " + std::to_string(size));
  }
  void renderCacheFetch(uint64_t key, void*, size_t) override { calls.push_back("fetch " + std::to_string(key)); }
  void renderCacheRemove(uint64_t key) override { calls.push_back("remove " + std::to_string(key)); }
  uint32_t mask;
  std::vector<std::string> calls;
};

// Makes an object the current global callbacks for its lifetime.
struct GlobalScope {
  // The destructor sets null and does not restore an earlier object, so scopes must not be nested.
  // The callbacks object has to outlive the scope.
  explicit GlobalScope(GlobalCallbacks* callbacks) { GlobalCallbacks::setInstance(callbacks); }
  ~GlobalScope() { GlobalCallbacks::setInstance(nullptr); }
};

// In order: a memory budget of 512 MiB, 4 cores and a maximum node size of 12. The tests on
// resources and options compare against these values.
RenderOptions options() { return {512ull << 20, 4, 12}; }

// Stands for a render job's layer: knows the type of the outputs it asked
// for, keeps (or drops) what the engine delivers.
class Target : public EnginePushTarget {
 public:
  // The engine is not owned and may start as null: ResultsOutliveTheirEngineAndOldContexts sets it
  // later, but before the first render.
  explicit Target(Engine* engine) : engine(engine) {}
  Engine* getEngine() const override { return engine; }
  // A test must enter an output in types before it renders. For an index that is missing here the
  // answer is kUnknownOutput, and the engine binding then delivers nothing.
  uint32_t getOutputType(uint32_t index) const override {
    auto it = types.find(index);
    return it == types.end() ? kUnknownOutput : it->second;
  }
  // With keep off, the result is destroyed when this call returns, though it still counts as
  // delivered. A second result for the same index replaces the first, which is destroyed at that
  // point.
  void callbackOutputComplete(uint32_t index, UniquePtr<RenderResultBase> result) override {
    ++delivered;
    if (keep) results[index] = std::move(result);
  }
  void callbackJobComplete() override { ++jobs; }

  Engine* engine;
  // Keyed by engine index, not by uid. The tests enter 5 for an image and 3 for a float4.
  std::map<uint32_t, uint32_t> types;
  std::map<uint32_t, UniquePtr<RenderResultBase>> results;
  bool keep = true;
  int delivered = 0, jobs = 0;
};

using dvvtest::callsOf;

class Binding : public ::testing::Test {
 protected:
  // The tests compare absolute call counts, so the log must start afresh for each one. Both
  // instances come from the same graph description, which makes their uids collide when they are
  // linked together.
  void SetUp() override {
    dovavavadTestReset();
    GraphState::resetUidCounterForTesting();
    pkg = package();
    ASSERT_EQ(pkg->graphs.size(), 1u);
    first = std::make_unique<GraphInstance>(pkg->graphs[0]);
    second = std::make_unique<GraphInstance>(pkg->graphs[0]);
  }
  // Computes the given outputs (engine indices) of the current handle.
  void render(Engine& engine, Target& target, std::vector<uint32_t> indices) {
    // The handle is null after a failed link or a release. An ASSERT here leaves only this helper,
    // not the test that called it, so the test goes on and fails at its own checks.
    DovavavadHandle_* h = engine.handle.load();
    ASSERT_NE(h, nullptr);
    // A pointer that travels as opaque user data must be turned back into the type it left as. The
    // callbacks deal in EnginePushTarget, not Target, hence the upcast first.
    auto* user = static_cast<EnginePushTarget*>(&target);
    ASSERT_EQ(
        engine.dynLoad.fn<DovavavadEntry_HandlePushOutputs>()(h, 0, indices.data(), uint32_t(indices.size()), user), 0);
    // The start call runs the job and its callbacks before it returns, which is why callers read
    // target.results straight afterwards without waiting.
    ASSERT_EQ(engine.dynLoad.fn<DovavavadEntry_HandleStart>()(h, 0), 0);
  }

  // Links the first instance's graph state alone.
  LinkGraphs linkFirst(Engine& engine) {
    LinkGraphs graphs;
    // The subscript creates the state for this instance. It has to come before fill, which can
    // only list states that already exist.
    states[*first];
    states.fill(graphs);
    engine.link(nullptr, graphs);
    // Handed back so that a test can link the same states again or look at their binaries. The
    // states themselves belong to the fixture.
    return graphs;
  }

  // Members are destroyed in reverse order: the states first, then the instances, and last the
  // package whose graph description the instances were built from.
  std::unique_ptr<PackageDesc> pkg;
  std::unique_ptr<GraphInstance> first, second;
  States states;
};

// A switch takes effect completely or not at all. A refused library must leave both the entry
// points and the version as they were, so the refused rows expect the linked library's platformId
// of 0. The api9 variant also reports 0, so for that row only the entry pointer shows that the
// switch took place.
TEST(DynLoadSwitch, EachVariantAcceptedOrRefused) {
  struct Case {
    const char* library;
    bool accepted;
    uint32_t platformId;
  };
  const Case cases[] = {
      {"libdovavavad_neon_blend_alt.so", true, 1},
      {"libdovavavad_neon_blend_api9.so", true, 0},
      {"libdovavavad_neon_blend_api8.so", false, 0},
      {"libdovavavad_neon_blend_incomplete.so", false, 0},
  };
  for (const Case& c : cases) {
    void* lib = dlopen((std::string(DOVAVAVAD_TEST_LIB_DIR) + "/" + c.library).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // A new table begins on the linked library, so each case starts from the same state and
    // linkedStart is the pointer to return to.
    Details::DynLoad table;
    void* linkedStart = table[DovavavadEntry_HandleStart];
    EXPECT_EQ(table.switchLibrary(lib), c.accepted) << c.library;
    EXPECT_EQ(table[DovavavadEntry_HandleStart] != linkedStart, c.accepted) << c.library;
    EXPECT_EQ(table.getVersion().platformId, c.platformId) << c.library;
    if (c.accepted) {
      EXPECT_EQ(table[DovavavadEntry_HandleStart], dlsym(lib, "dovavavadHandleStart")) << c.library;
    }
    // Switch back before dlclose, or the table would hold entry points of an unloaded library.
    EXPECT_TRUE(table.switchLibrary(nullptr));
    EXPECT_EQ(table[DovavavadEntry_HandleStart], linkedStart) << "null goes back to the linked library";
    dlclose(lib);
  }
}

TEST(EngineSetup, UidsAndHardwareResources) {
  // The first uid after a reset is 0x80000001, so the exact values below hold only with this call
  // in front.
  Engine::resetUidCounterForTesting();
  Engine a(options());
  Engine b(options());
  EXPECT_EQ(a.instanceUid, 0x80000001u);
  EXPECT_EQ(b.instanceUid, 0x80000002u);

  DovavavadHardResources_ r;
  Engine::fillHardResources(r, {512ull << 20, 4, 12});
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.coreDisabled[i], i < 4 ? 0 : 1) << i;
  // 512 MiB is 0x20000000; the resources carry 0x4000 bytes more than the option asks for, which
  // gives 0x20004000.
  EXPECT_EQ(r.memoryBudget, 0x20004000u);
  EXPECT_EQ(r.memoryBudgetAlt, 0x20004000u);
  // A core count of zero still leaves core 0 enabled, so the engine has something to run on.
  Engine::fillHardResources(r, {0, 0, 0});
  EXPECT_EQ(r.coreDisabled[0], 0);
  EXPECT_EQ(r.coreDisabled[1], 1);

  EXPECT_TRUE(a.setOptions({1 << 20, 2, 10})) << "no handle: nothing to render again";
  EXPECT_EQ(a.maxNodeSize, 10u);
}

TEST_F(Binding, TwoGraphsWithCollidingUidsLinkAndRender) {
  Engine engine(options());
  // The second instance gets a different colour.
  ASSERT_TRUE(static_cast<InputInstanceNumericalBase&>(*second->inputs[0]).setValue("0,1,0,1"));
  LinkGraphs graphs;
  // Both references are used long after the second subscript has inserted its state, so States
  // must keep references valid when it grows.
  GraphState& s1 = states[*first];
  GraphState& s2 = states[*second];
  // Brings each state up to its instance's values. This alone does not push the new colour to the
  // handle; the explicit input push further down does that.
  for (auto [state, instance] : {std::pair{&s1, first.get()}, std::pair{&s2, second.get()}}) {
    DeltaState d;
    d.fill(*state, *instance);
    state->apply(d);
  }
  states.fill(graphs);
  ASSERT_TRUE(engine.link(nullptr, graphs));

  const auto& b1 = s1.binary;
  const auto& b2 = s2.binary;
  EXPECT_TRUE(b1.isLinked && b2.isLinked);
  EXPECT_EQ(b1.outputs[0].uidTranslated, 10u) << "the first graph keeps its uids";
  // Both graphs bring outputs 10, 11 and 12 and input 2. The linked program needs distinct uids,
  // so the later graph gets new ones, and uidTranslated records them for finding its outputs
  // again.
  EXPECT_NE(b2.outputs[0].uidTranslated, 10u) << "the second graph's colliding uid was renamed";
  EXPECT_NE(b2.inputs[0].uidTranslated, 2u);
  std::vector<uint32_t> indices;
  for (const auto* b : {&b1, &b2})
    for (const auto& o : b->outputs) {
      ASSERT_NE(o.index, Details::GraphBinary::kNoIndex);
      indices.push_back(o.index);
    }
  ASSERT_NE(b1.inputs[0].index, b2.inputs[0].index);

  // The colour reaches the engine only through the second graph's input.
  Target target(&engine);
  // These entries must be in place before render, because the completion callback asks for the
  // type while the job runs. Each graph has two images and then one float4.
  for (const auto* b : {&b1, &b2}) {
    target.types[b->outputs[0].index] = 5;
    target.types[b->outputs[1].index] = 5;
    target.types[b->outputs[2].index] = 3;
  }
  const float green[4] = {0, 1, 0, 1};
  // Inputs are addressed by engine index, not by uid. The push has to come before the outputs are
  // pushed and started, so that the job sees green.
  ASSERT_EQ(engine.dynLoad.fn<DovavavadEntry_HandlePushSetInput>()(engine.handle.load(), 0, b2.inputs[0].index, 3,
                                                                   green, nullptr),
            0);
  render(engine, target, indices);
  // This check also guards the lookups below: operator[] on a missing index would insert a null
  // result, which would then be dereferenced.
  ASSERT_EQ(target.results.size(), 6u);
  // The first pixel is enough because the output is one solid colour. kSource's size=2,2 comes out
  // as a width of 4.
  auto pixel = [&](uint32_t index) {
    auto* image = static_cast<RenderResultImage*>(target.results[index].get());
    EXPECT_EQ(image->getEngineUid(), engine.instanceUid);
    const DovavavadTexture_& t = castToConcrete(image->getTexture());
    EXPECT_EQ(t.level0Width, 4);
    const auto* p = static_cast<const uint8_t*>(t.buffer);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The first graph was pushed no input, so it shows the default 1,0,0,1 from kSource; the second
  // shows the pushed green.
  EXPECT_EQ(pixel(b1.outputs[0].index), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(b2.outputs[0].index), (std::vector<int>{0, 255, 0, 255}));
  auto* tint = static_cast<RenderResultNumericalBase*>(target.results[b2.outputs[2].index].get());
  // Output 12 adds b to the input: 0,1,0,1 plus 0.5,0,0,0 gives 0.5,1,0,1. Four floats of 4 bytes
  // make the 16 raw bytes.
  EXPECT_EQ(str(tint->getValueAsString()), "0.5,1,0,1");
  EXPECT_EQ(tint->getRawSize(), 16u);

  // Every texture goes back exactly once.
  EXPECT_EQ(dovavavadTestLiveTextures(), 4);
  target.results.clear();
  EXPECT_EQ(dovavavadTestLiveTextures(), 4) << "dropping queues; the render thread releases";
  engine.releaseTextures();
  // The second call must find the queue empty. If it released anything again, the count below
  // would exceed 4 or a release would fail.
  engine.releaseTextures();
  int32_t failed = 0;
  EXPECT_EQ(callsOf(DovavavadEntry_ContextTextureRelease, &failed), 4u);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(dovavavadTestLiveTextures(), 0);
  engine.releaseEngine();
}

TEST_F(Binding, SuccessiveLinksAlternateBuffersAndHandOverTheCache) {
  Engine engine(options());
  LinkGraphs graphs = linkFirst(engine);
  EXPECT_FALSE(engine.linkedBinaries[0].empty());
  EXPECT_TRUE(engine.linkedBinaries[1].empty());
  // Each link writes the buffer that is not in use, so the old program stays intact until the new
  // handle has replaced the old one. Only then is the old buffer emptied.
  engine.link(nullptr, graphs);
  EXPECT_TRUE(engine.linkedBinaries[0].empty());
  EXPECT_FALSE(engine.linkedBinaries[1].empty());
  engine.link(nullptr, graphs);
  EXPECT_FALSE(engine.linkedBinaries[0].empty());
  EXPECT_TRUE(engine.linkedBinaries[1].empty());
  // Three links create three handles. Two of them replace a handle that was there already, so the
  // cache moves twice and two old handles are released.
  EXPECT_EQ(callsOf(DovavavadEntry_HandleInit), 3u);
  EXPECT_EQ(callsOf(DovavavadEntry_HandleTransferCache), 2u);
  EXPECT_EQ(callsOf(DovavavadEntry_HandleRelease), 2u);

  // A failed handle creation still hands the cache on, to no handle.
  dovavavadTestFailNext(DovavavadEntry_HandleInit, 1);
  // The old handle is given up even though no new one could be made. The outputs lose their engine
  // indices too, so a stale index cannot be used with a later handle.
  engine.link(nullptr, graphs);
  EXPECT_EQ(engine.handle.load(), nullptr);
  EXPECT_EQ(callsOf(DovavavadEntry_HandleTransferCache), 3u);
  EXPECT_EQ(graphs.graphStates[0]->binary.outputs[0].index, Details::GraphBinary::kNoIndex);
  engine.link(nullptr, graphs);
  EXPECT_NE(engine.handle.load(), nullptr) << "the next link recovers";
  EXPECT_NE(graphs.graphStates[0]->binary.outputs[0].index, Details::GraphBinary::kNoIndex);
  engine.releaseEngine();
}

// What one link makes of output 10's override, read back from the program.
TEST_F(Binding, OverridesBecomeFormatsOrDerivedOutputs) {
  // format is checked only for rows that are not derived, and sources only for rows with
  // perComponent set; elsewhere those fields are filler.
  struct Case {
    const char* name;
    void (*edit)(OutputFormat&);
    bool derived;
    uint32_t format;
    bool perComponent;
    uint32_t sources[4];  // derived per-component sources
  };
  const Case cases[] = {
      {"format only: selected with that format", [](OutputFormat& f) { f.format = 16; }, false, 16, false, {}},
      {"default override: the description's format", [](OutputFormat&) {}, false, 0, false, {}},
      {"a linker option: derived, whole base", [](OutputFormat& f) { f.linkerOption1 = 1; }, true, 0, false, {}},
      {"R and G swapped, B from output 11, A none",
       [](OutputFormat& f) {
         // Red reads component 1 and green component 0, both still from output 10. Blue reads from
         // output 11, and an outputUid of 0 means no source for alpha. That gives the sources 10,
         // 10, 11, 0.
         f.perComponent[0].componentIndex = 1;
         f.perComponent[1].componentIndex = 0;
         f.perComponent[2].outputUid = 11;
         f.perComponent[3].outputUid = 0;
       },
       true,
       0,
       true,
       {10, 10, 11, 0}},
  };
  for (const Case& c : cases) {
    dovavavadTestReset();
    // A new engine per case puts the first link in buffer 0, which is the one decoded below.
    Engine engine(options());
    GraphInstance g(pkg->graphs[0]);
    States local;
    GraphState& state = local[g];
    LinkGraphs graphs;
    local.fill(graphs);
    auto& out = state.binary.outputs[0];
    // The flag alone turns the override on. The default row depends on this, since its edit
    // changes nothing.
    out.formatOverridden = true;
    c.edit(out.format);
    engine.link(nullptr, graphs);
    dovavavad::graph::Graph program;
    std::string error;
    ASSERT_TRUE(dovavavad::graph::decode(engine.linkedBinaries[0].data(), engine.linkedBinaries[0].size(),
                                         dovavavad::graph::Form::Program, program, error))
        << error;
    const dovavavad::graph::Output* base = nullptr;
    const dovavavad::graph::Output* derived = nullptr;
    for (const auto& o : program.outputs) {
      // A derived output has a uid of its own and names output 10 as its base, so the original is
      // found by uid and the derived one by kernel.
      if (o.uid == 10) base = &o;
      if (o.kernel == dovavavad::graph::Kernel::Derived) derived = &o;
    }
    ASSERT_NE(base, nullptr) << c.name;
    EXPECT_EQ(derived != nullptr, c.derived) << c.name;
    EXPECT_NE(out.index, Details::GraphBinary::kNoIndex) << c.name;
    if (!c.derived) {
      EXPECT_TRUE(base->selected) << c.name;
      EXPECT_EQ(base->format, c.format) << c.name;
    } else if (derived != nullptr) {
      // Once an output is derived, the binding must point at the created one; otherwise a render
      // would deliver the unmodified base.
      EXPECT_EQ(out.uidTranslated, derived->uid) << c.name << ": the created output's uid";
      EXPECT_EQ(derived->base, 10u) << c.name;
      EXPECT_EQ(derived->perComponent, c.perComponent) << c.name;
      if (c.perComponent) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(derived->components[i].outputUid, c.sources[i]) << c.name << " " << i;
      }
    }
    engine.releaseEngine();
  }
}

TEST_F(Binding, CallbacksSurviveHostileIndexAndMissingUserData) {
  Engine engine(options());
  LinkGraphs graphs = linkFirst(engine);
  GraphState& state = states[*first];
  DovavavadHandle_* h = engine.handle.load();
  const uint32_t image = state.binary.outputs[0].index;

  Target target(&engine);
  // Only the first output is registered, so the second one's index is valid for the engine but
  // unknown to this target.
  target.types[image] = 5;
  // An index this push never asked for, one past every output, and none.
  for (uint32_t index : {state.binary.outputs[1].index, 0xFFFFFFFFu, 1000u})
    dovavavadAirDetailsEngineCallbackOutputCompleted(h, index, static_cast<EnginePushTarget*>(&target));
  dovavavadAirDetailsEngineCallbackOutputCompleted(h, image, nullptr);
  dovavavadAirDetailsEngineCallbackJobCompleted(h, nullptr);
  dovavavadAirDetailsEngineCallbackInputImageLock(h, nullptr, 0, nullptr, nullptr);
  // A second form of nothing: the pointer to the texture slot is valid but the slot holds null.
  // The call before passes no slot at all.
  const DovavavadTextureInput_* none = nullptr;
  dovavavadAirDetailsEngineCallbackInputImageLock(h, nullptr, 0, &none, nullptr);
  dovavavadAirDetailsEngineCallbackInputImageUnlock(h, nullptr, 0, nullptr);
  EXPECT_EQ(target.delivered, 0);
  // The type must be asked for before the outputs are fetched. A texture fetched first would have
  // no result to own it and would never be released.
  EXPECT_EQ(callsOf(DovavavadEntry_HandleGetOutputs), 0u) << "no texture taken for an unknown output";

  // An orphan texture (the layer keeps nothing) still goes back.
  target.keep = false;
  render(engine, target, {image});
  EXPECT_EQ(target.delivered, 1);
  EXPECT_EQ(target.jobs, 1);
  engine.releaseTextures();
  EXPECT_EQ(dovavavadTestLiveTextures(), 0);
  engine.releaseEngine();
}

TEST_F(Binding, ResultsOutliveTheirEngineAndOldContexts) {
  // Target and kept are declared outside the engine's block on purpose, so that results can still
  // exist after the engine is destroyed.
  Target target(nullptr);
  UniquePtr<RenderResultBase> kept;
  {
    Engine engine(options());
    target.engine = &engine;
    LinkGraphs graphs;
    GraphState& state = states[*first];
    states.fill(graphs);
    engine.link(nullptr, graphs);
    const uint32_t image = state.binary.outputs[0].index;
    target.types[image] = 5;
    render(engine, target, {image});
    kept = std::move(target.results[image]);

    // Dropped after its context was released: nothing goes to the next
    // context, which never handed that texture out.
    render(engine, target, {image});
    UniquePtr<RenderResultBase> stale = std::move(target.results[image]);
    // The order matters: the context goes first and the result is dropped after it. The link that
    // follows makes a new context, and releaseTextures would expose a wrongly queued texture as a
    // failed release there.
    engine.releaseEngine();
    stale.reset();
    engine.link(nullptr, graphs);
    engine.releaseTextures();
    int32_t failed = 0;
    callsOf(DovavavadEntry_ContextTextureRelease, &failed);
    EXPECT_EQ(failed, 0);
    render(engine, target, {image});
    // This result is dropped without a releaseTextures call, so releaseEngine has to return its
    // texture itself for the final live count to be zero.
    target.results.clear();
    engine.releaseEngine();
  }
  // The engine is gone; dropping its result must not reach it.
  kept.reset();
  EXPECT_EQ(dovavavadTestLiveTextures(), 0);
}

TEST(CacheCallback, KeysCarryTheEngineUidAndUnknownHandlesAreIgnored) {
  dovavavadTestReset();
  auto pkg = package();
  GraphInstance g(pkg->graphs[0]);
  States states;
  states[g];
  LinkGraphs graphs;
  states.fill(graphs);
  Engine engine(options());
  engine.link(nullptr, graphs);
  CacheRecorder recorder;
  // Installed only after the link, so the context was set up without this recorder. That does not
  // matter here, because the test calls the callback function directly.
  GlobalCallbacks::setInstance(&recorder);
  char buffer[8] = {};
  // The engine uid fills the upper 32 bits and the engine's own key, 7, the lower. Two engines
  // using the same key thus stay apart. It is computed from instanceUid because this test does not
  // reset the uid counter.
  const std::string key = std::to_string((uint64_t(engine.instanceUid) << 32) | 7);
  dovavavadAirDetailsEngineCallbackCacheEvict(engine.handle.load(), 5, 7, buffer, 8);
  dovavavadAirDetailsEngineCallbackCacheEvict(engine.handle.load(), 3, 7, buffer, 8);
  dovavavadAirDetailsEngineCallbackCacheEvict(engine.handle.load(), 6, 7, buffer, 8);
  // The address of a plain buffer, not a handle of any engine. The callback has to find that out
  // before using it as one; this call and the null one below add nothing to the list.
  dovavavadAirDetailsEngineCallbackCacheEvict(reinterpret_cast<DovavavadHandle_*>(buffer), 5, 7, buffer, 8);
  dovavavadAirDetailsEngineCallbackCacheEvict(nullptr, 5, 7, buffer, 8);
  GlobalCallbacks::setInstance(nullptr);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"evict " + key + " 8", "remove " + key, "evict " + key + " 8",
                                                      "fetch " + key, "remove " + key}));
  engine.releaseEngine();
}

TEST(EngineOnAnotherLibrary, EveryCallGoesThroughTheSwitchedTable) {
  dovavavadTestReset();
  Variant alt("libdovavavad_neon_blend_alt.so");
  // The variant keeps its own log, which the reset of the linked library does not touch.
  alt.hook<void (*)()>("dovavavadTestReset")();
  CacheRecorder recorder;
  // In place before the link, since the context decides from the enabled mask whether to register
  // the cache callback.
  GlobalScope scope(&recorder);
  auto pkg = package();
  GraphInstance g(pkg->graphs[0]);
  States states;
  GraphState& state = states[g];
  LinkGraphs graphs;
  states.fill(graphs);
  {
    Engine engine(options(), alt.lib);
    EXPECT_EQ(engine.getVersion().engineId, uint32_t(DovavavadEngineID_CpuBlendAlt));
    EXPECT_EQ(engine.getVersion().platformId, 1u);
    engine.link(nullptr, graphs);
    DovavavadHandle_* h = engine.handle.load();
    ASSERT_NE(h, nullptr) << "a program linked for the other engine";
    const uint32_t image = state.binary.outputs[0].index;
    Target target(&engine);
    target.types[image] = 5;
    auto* user = static_cast<EnginePushTarget*>(&target);
    engine.dynLoad.fn<DovavavadEntry_HandlePushOutputs>()(h, 0, &image, 1, user);
    engine.dynLoad.fn<DovavavadEntry_HandleStart>()(h, 0);
    ASSERT_EQ(target.results.size(), 1u);
    // Reads platformId from the wrapper directly. castToConcrete would abort here, because this
    // texture belongs to platform 1.
    EXPECT_EQ(static_cast<RenderResultImage&>(*target.results[image]).getTexture().platformId, 1u);

    // The cache callback reads the handle's user data from the library
    // that made the handle.
    char buffer[4] = {};
    dovavavadAirDetailsEngineCallbackCacheEvict(h, 1, 3, buffer, 4);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(alt.calls(DovavavadEntry_HandleGetUserData), 1u);
    EXPECT_EQ(alt.calls(DovavavadEntry_ContextSetCallback), 7u) << "the cache callback is registered with bit 0";
    target.results.clear();
    // The engine is released before the library is switched. A handle must be released by the
    // library that made it, and after the switch the table no longer leads there.
    engine.releaseEngine();
    EXPECT_EQ(alt.hook<int64_t (*)()>("dovavavadTestLiveTextures")(), 0);

    // The temporary Variant lives until the end of the whole expression, so the library is loaded
    // during the attempt. It may be closed afterwards because a refused switch keeps no pointer
    // into it.
    EXPECT_FALSE(engine.switchLibrary(Variant("libdovavavad_neon_blend_api8.so").lib));
    EXPECT_EQ(engine.getVersion().platformId, 1u) << "a refused library leaves the table";
    EXPECT_NE(engine.linkerHandle, nullptr) << "a new linker in either case";
    EXPECT_TRUE(engine.switchLibrary(nullptr));
    EXPECT_EQ(engine.getVersion().platformId, 0u);
    // A linked program fits only the engine it was linked for, so a switch empties both buffers
    // and the graphs must be linked again.
    EXPECT_TRUE(engine.linkedBinaries[0].empty() && engine.linkedBinaries[1].empty());
    engine.link(nullptr, graphs);
    EXPECT_NE(engine.handle.load(), nullptr);
    engine.releaseEngine();
  }
  // The relink after switching back does not upset these zero counts, as linking alone starts no
  // job, fetches no outputs and asks for no user data.
  for (uint32_t entry : {DovavavadEntry_HandleStart, DovavavadEntry_HandleGetOutputs, DovavavadEntry_HandleGetUserData})
    EXPECT_EQ(callsOf(entry), 0u) << "the linked library saw entry " << entry;
}

TEST_F(Binding, OptionsOnALiveHandleAskForANewRender) {
  Engine engine(options());
  LinkGraphs graphs = linkFirst(engine);
  // The link itself sends the node size once to its new handle, so later counts start from 1.
  EXPECT_EQ(callsOf(DovavavadEntry_HandleSetMaxNodeSize), 1u);
  // A false return tells the caller to render again. The budget falls from 512 to 64 MiB while
  // cores and node size stay, so only the resources are sent.
  EXPECT_FALSE(engine.setOptions({64ull << 20, 4, 12})) << "a smaller budget changes the resources";
  EXPECT_EQ(callsOf(DovavavadEntry_HandleSwitchHard), 1u);
  EXPECT_EQ(callsOf(DovavavadEntry_HandleSetMaxNodeSize), 1u) << "same node size";
  engine.setOptions({64ull << 20, 4, 9});
  EXPECT_EQ(callsOf(DovavavadEntry_HandleSetMaxNodeSize), 2u);
  engine.releaseEngine();
}

TEST_F(Binding, ForwardedOperationsReachTheHandleAndContext) {
  Engine engine(options());
  // There is neither handle nor context yet, so these calls must do nothing.
  engine.stop();
  engine.restoreRenderStates();
  EXPECT_EQ(callsOf(DovavavadEntry_HandleStop) + callsOf(DovavavadEntry_ContextRestoreStates), 0u)
      << "nothing to reach before the first link";
  LinkGraphs graphs = linkFirst(engine);
  engine.stop();
  engine.flush();
  engine.restoreRenderStates();
  for (uint32_t entry : {DovavavadEntry_HandleStop, DovavavadEntry_HandleFlush, DovavavadEntry_ContextRestoreStates})
    EXPECT_EQ(callsOf(entry), 1u) << entry;
  engine.releaseEngine();
  EXPECT_EQ(engine.handle.load(), nullptr);
  EXPECT_EQ(engine.context, nullptr);
  EXPECT_EQ(callsOf(DovavavadEntry_ContextRelease), 1u);
}

TEST_F(Binding, ContextRegistersTheCacheCallbackOnlyWhenAsked) {
  for (uint32_t mask : {0u, 1u}) {
    dovavavadTestReset();
    CacheRecorder recorder(mask);
    // Declared before the engine, so the callbacks are current when the link creates the context
    // and are still set when the engine is destroyed.
    GlobalScope scope(&recorder);
    Engine engine(options());
    linkFirst(engine);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < dovavavadTestCallCount(); ++i) {
      DovavavadTestCall_ call{};
      dovavavadTestCallAt(i, &call);
      // args[1] holds the callback's id. The ids are collected in call order, and the comparison
      // below checks that order as well.
      if (call.entryPoint == DovavavadEntry_ContextSetCallback) ids.push_back(call.args[1]);
    }
    // The two lists differ only in id 11, the cache callback, which comes before 5 and 6 when the
    // mask asks for it.
    const std::vector<uint64_t> want =
        mask ? std::vector<uint64_t>{2, 4, 9, 10, 11, 5, 6} : std::vector<uint64_t>{2, 4, 9, 10, 5, 6};
    EXPECT_EQ(ids, want);
    engine.releaseEngine();
  }
}

// The engine reads an image input only while it holds the image's lock.
TEST(ImageInputs, EngineReadsUnderTheImageLock) {
  dovavavadTestReset();
  // The fallback is black, so the red pixel expected at the end can only come from the image.
  const char source[] = R"(
input 3 image
output 12 image sample image=@3 fallback=0,0,0,1 size=1,1
)";
  const char xml[] = R"(<dvvdescription asmuid="7"><graphs><graph><outputs>
  <output uid="12" identifier="basecolor"/></outputs>
  <inputs><input type="5" uid="3" identifier="photo"/></inputs></graph></graphs></dvvdescription>)";
  auto pkg = package(source, xml);
  GraphInstance g(pkg->graphs[0]);
  States states;
  GraphState& state = states[g];
  LinkGraphs graphs;
  states.fill(graphs);
  Engine engine(options());
  engine.link(nullptr, graphs);
  DovavavadHandle_* h = engine.handle.load();

  uint8_t red[4] = {255, 0, 0, 255};
  DovavavadTexture_ t{};
  t.buffer = red;
  t.level0Width = t.level0Height = 1;
  InputImage::SPtr photo = InputImage::create(t, 0);
  ASSERT_NE(photo, nullptr);
  ASSERT_EQ(engine.dynLoad.fn<DovavavadEntry_HandlePushSetInput>()(h, 0, state.binary.inputs[0].index, 5,
                                                                   &photo->getToken()->textureInput, nullptr),
            0);
  const uint32_t out = state.binary.outputs[0].index;
  Target target(&engine);
  target.types[out] = 5;
  auto* user = static_cast<EnginePushTarget*>(&target);
  ASSERT_EQ(engine.dynLoad.fn<DovavavadEntry_HandlePushOutputs>()(h, 0, &out, 1, user), 0);
  // Declared outside the block because the future from std::async waits in its destructor. Inside
  // the block it would be destroyed before the lock is given up, and after an early exit it would
  // wait forever for a job that needs that lock.
  std::future<int> started;
  {
    InputImage::ScopedAccess access(photo);
    // Start blocks until the image lock is free. On this thread, which holds the lock, it would
    // never return.
    started = std::async(std::launch::async, [&] { return engine.dynLoad.fn<DovavavadEntry_HandleStart>()(h, 0); });
    // A slow machine can only make the thread start late, which still counts as a timeout, so the
    // short wait does not cause false failures.
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the engine waits while the image is being written";
  }
  EXPECT_EQ(started.get(), 0);
  ASSERT_EQ(target.results.size(), 1u);
  const auto* p =
      static_cast<const uint8_t*>(static_cast<RenderResultImage&>(*target.results[out]).getTexture().texture.buffer);
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_TRUE(photo->getToken()->mutex.try_lock()) << "unlocked after the read";
  // The successful try_lock took the mutex, so it has to be given back before the engine or the
  // image is used again.
  photo->getToken()->mutex.unlock();
  target.results.clear();
  engine.releaseEngine();
}

// Floats are written with six significant digits, so 1234567 becomes 1.23457e+06 and 1.0e8 becomes
// 1e+08. The size is 4 bytes per component: type 2 has three floats and thus 12 bytes.
TEST(Results, NumericalTextsAndSizes) {
  struct Case {
    uint32_t type;
    std::vector<float> floats;
    std::vector<int> ints;
    const char* text;
    uint32_t size;
  };
  const Case cases[] = {
      {0, {0.5f}, {}, "0.5", 4},
      {1, {1.0f, 0.25f}, {}, "1,0.25", 8},
      {0, {1.0e8f}, {}, "1e+08", 4},
      {2, {1234567.0f, 1e-7f, 0}, {}, "1.23457e+06,1e-07,0", 12},
      {10, {}, {-1, 2, 3, 40}, "-1,2,3,40", 16},
      {9, {}, {1, 2, 3}, "1,2,3", 12},
      {4, {}, {-7}, "-7", 4},
  };
  for (const Case& c : cases) {
    // Sixteen bytes hold the largest case, four components. Each row fills either floats or ints,
    // and the unused rest stays zero.
    uint8_t raw[16] = {};
    if (!c.floats.empty()) std::memcpy(raw, c.floats.data(), 4 * c.floats.size());
    if (!c.ints.empty()) std::memcpy(raw, c.ints.data(), 4 * c.ints.size());
    UniquePtr<RenderResultBase> r = makeNumericalResult(c.type, raw);
    ASSERT_NE(r, nullptr) << c.text;
    auto& n = static_cast<RenderResultNumericalBase&>(*r);
    EXPECT_EQ(str(n.getValueAsString()), c.text);
    EXPECT_EQ(n.getRawSize(), c.size) << c.text;
    EXPECT_EQ(std::memcmp(n.getRawData(), raw, c.size), 0) << c.text;
  }
  uint8_t raw[16] = {};
  // These types are not numerical, 5 being an image, and give null instead of a result with a
  // guessed size.
  for (uint32_t type : {5u, 6u, 7u, 11u}) EXPECT_EQ(makeNumericalResult(type, raw), nullptr) << type;
}

TEST(Results, ImageResultsQueueOnceUnlessReleased) {
  // The result takes its engine uid from the sink, so it can be read without a live engine.
  auto sink = makeShared<Details::TextureReleaseSink>(0x80000009u);
  TextureAgnostic t;
  t.texture.textureId = 42;
  makeUnique<RenderResultImage>(t, nullptr, sink).reset();
  EXPECT_EQ(sink->queuedCount(), 1u);
  {
    auto r = makeUnique<RenderResultImage>(t, nullptr, sink);
    EXPECT_EQ(r->getEngineUid(), 0x80000009u);
    // Releasing hands the texture to the caller, so the destructor at the end of this block must
    // not queue it a second time.
    EXPECT_EQ(r->releaseTexture().texture.textureId, 42u);
  }
  EXPECT_EQ(sink->queuedCount(), 1u) << "a released texture is the caller's";
  // Closing also discards what was already queued: the count goes from 1 to 0, and the result
  // dropped next is not added.
  sink->close();
  makeUnique<RenderResultImage>(t, nullptr, sink).reset();
  EXPECT_EQ(sink->queuedCount(), 0u) << "a closed sink drops: its context freed the texture";
}

TEST(ResultsDeathTest, OtherPlatformsCannotBeRead) {
  TextureAgnostic t;
  t.platformId = 1;
  // The statement runs in a child process, so the abort does not end the test run. The pattern is
  // a regular expression matched against the error output, hence the escaped parentheses.
  EXPECT_DEATH(castToConcrete(t), "isPlatformMatch\\(texture\\)");
}

}  // namespace
