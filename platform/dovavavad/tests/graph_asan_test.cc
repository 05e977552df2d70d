// Built with the address and undefined-behaviour sanitizers, together with
// the linker and the engine: hostile assemblies, programs and sources are
// refused without reading outside their bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "dovavavad/dovavavad_engine.h"
#include "dovavavad/dovavavad_linker.h"
#include "dovavavad/graph.h"

namespace gr = dovavavad::graph;

namespace {

// The fixture graph with every kernel.
std::string fixtureSource() {
  // Binary mode hands the parser the file's bytes unchanged. A file that can't be opened leaves
  // the string empty rather than failing here; validAssembly checks for that.
  std::ifstream in(DVV_FIXTURE_DIR "/every_kernel.graph", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// Read during static initialisation, before any test runs, and shared by the tests below.
const std::string kSource = fixtureSource();

std::vector<uint8_t> validAssembly() {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
  // be used in a function that returns one.
  EXPECT_GT(kSource.size(), 100u) << "fixture missing";
  gr::Graph g;
  std::string error;
  EXPECT_TRUE(gr::parseSource(kSource, g, error)) << error;
  return gr::encode(g, gr::Form::Assembly);
}

// A copy in a heap block of exactly its size, so that any read past the end
// is caught.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& v) {
  // An empty vector still gets a block of one byte. The copy is skipped for it because data() may
  // then be null, which memcpy must not be given even for a length of zero.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[v.size() ? v.size() : 1]);
  if (!v.empty()) std::memcpy(copy.get(), v.data(), v.size());
  return copy;
}

// Decodes, pushes to a linker and, when that links, opens the program on
// an engine; returns whether the linker took it.
bool pushAndOpen(const std::vector<uint8_t>& assembly) {
  // Declared first and so freed last: the pointer stored in rec stays valid until the linker
  // handle and context have been released.
  auto bytes = exact(assembly);
  gr::Graph g;
  std::string error;
  bool decoded = gr::decode(bytes.get(), assembly.size(), gr::Form::Assembly, g, error);
  DovavavadLinkerContext_* lctx = nullptr;
  DovavavadLinkerHandle_* lh = nullptr;
  EXPECT_EQ(dovavavadLinkerContextInit(&lctx, 0x10003, DovavavadEngineID_CpuBlend), 0);
  EXPECT_EQ(dovavavadLinkerHandleInit(&lh, lctx), 0);
  DovavavadLinkerPushAssembly_ rec{0, 0, bytes.get(), assembly.size(), 1, 0};
  int rc = dovavavadLinkerHandlePushAssemblyEx(lh, &rec);
  // The linker must accept exactly the bytes that decode accepts. A mismatch either way fails the
  // test, which also holds for randomly damaged input.
  EXPECT_EQ(rc == 0, decoded) << error;
  if (rc == 0) {
    // From here on nothing may fail: whatever the linker took, damaged or not, must also link,
    // open and start.
    EXPECT_EQ(dovavavadLinkerHandleSelectOutputs(lh, 3, 0), 0);
    const void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(dovavavadLinkerHandleLink(lh, &data, &size), 0);
    DovavavadContext_* ctx = nullptr;
    DovavavadHandle_* h = nullptr;
    EXPECT_EQ(dovavavadContextInitImpl(&ctx, nullptr, 0x1000A, 0), 0);
    EXPECT_EQ(dovavavadHandleInit(&h, ctx, data, size, nullptr), 0);
    DovavavadHandleDesc_ desc{};
    dovavavadHandleGetDesc(h, &desc);
    // Every output is requested by index, so an outputCount of 3 gives 0, 1, 2.
    std::vector<uint32_t> all(desc.outputCount);
    for (uint32_t i = 0; i < desc.outputCount; ++i) all[i] = i;
    EXPECT_EQ(dovavavadHandlePushOutputs(h, 0, all.data(), desc.outputCount, nullptr), 0);
    EXPECT_EQ(dovavavadHandleStart(h, 0), 0);
    dovavavadHandleRelease(h);
    dovavavadContextRelease(ctx);
  }
  // Released only after the engine is done, since the program came from this handle's link call.
  dovavavadLinkerHandleRelease(lh);
  dovavavadLinkerContextRelease(lctx);
  return rc == 0;
}

// Overwrites four bytes, lowest first, so 6 becomes 06 00 00 00 whatever the host's byte order.
// The caller must make sure that at + 4 does not exceed the size.
void putU32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

TEST(HostileAssembly, EveryTruncationIsRefused) {
  const std::vector<uint8_t> full = validAssembly();
  // The whole assembly has to be accepted first; otherwise the refusals below would prove nothing
  // about the cut.
  ASSERT_TRUE(pushAndOpen(full));
  for (size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(pushAndOpen(std::vector<uint8_t>(full.begin(), full.begin() + n))) << "length " << n;
}

TEST(HostileAssembly, LyingCountsAndReferencesAreRefused) {
  // The offsets below hold for the fixture as it stands. It has 5 inputs, so a count of 6 is one
  // too many; adding an input to it means changing that case.
  const std::vector<uint8_t> base = validAssembly();
  // Header 8 bytes, counts at 8 and 12, first input at 16 (uid, type at
  // 20, flags at 21, default at 24, string length at 40).
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  const std::vector<Case> cases = {
      {"input count of 4 billion", [](auto& v) { putU32(v, 8, 0xFFFFFFFFu); }},
      {"input count one too many", [](auto& v) { putU32(v, 8, 6); }},
      {"output count larger than the bytes", [](auto& v) { putU32(v, 12, 60000); }},
      {"string length past the end", [](auto& v) { putU32(v, 40, 0x7FFFFFFF); }},
      {"unknown input type", [](auto& v) { v[20] = 7; }},
      {"outputsize flag on an image", [](auto& v) { v[21] = 2; }},
      {"uid 0", [](auto& v) { putU32(v, 16, 0); }},
      {"trailing byte", [](auto& v) { v.push_back(0); }},
      {"version 2", [](auto& v) { v[6] = 2; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that a refusal comes from that one change alone.
    std::vector<uint8_t> v = base;
    c.mutate(v);
    EXPECT_FALSE(pushAndOpen(v)) << c.name;
  }
}

TEST(HostileAssembly, RandomDamageNeverReadsOutside) {
  const std::vector<uint8_t> base = validAssembly();
  // A fixed seed repeats the same damage on every run, so a failing round can be reproduced.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> v = base;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) v[rng() % v.size()] = uint8_t(rng());
    // About one round in three is also cut, to a length from 0 up to the full size; the + 1 makes
    // the full size possible.
    if (rng() % 3 == 0) v.resize(rng() % (v.size() + 1));
    // The result is not checked, because the damage can leave a valid assembly, for instance when
    // a byte is replaced by its own value. The expectations inside pushAndOpen still apply.
    pushAndOpen(v);
  }
}

TEST(HostileAssembly, NonFiniteLiteralsRenderAsZero) {
  // The readable form refuses them; a binary assembly can still carry them.
  gr::Graph g;
  std::string error;
  ASSERT_TRUE(
      gr::parseSource("input 1 int 0\noutput 2 image solid size=1,1\noutput 3 int value a=@1\n"
                      "output 4 image checker cells=2 size=1,1 format=16",
                      g, error))
      << error;
  // The bits are copied into the parsed graph, and encoding that graph directly bypasses the
  // parser's refusal.
  const float nan = std::nanf(""), inf = INFINITY;
  std::memcpy(g.outputs[0].params[0].value.data(), &nan, 4);
  std::memcpy(g.outputs[1].params[1].value.data(), &inf, 4);  // read as an int: no trouble
  g.outputs[1].type = 0;                                      // float: 0 + inf
  std::memcpy(g.outputs[2].params[0].value.data() + 4, &inf, 4);
  std::memcpy(g.outputs[2].params[1].value.data(), &nan, 4);
  EXPECT_TRUE(pushAndOpen(gr::encode(g, gr::Form::Assembly)));
  g.outputs[1].type = 4;  // int: a NaN float input plus 0
  // This is the input that a=@1 refers to, so its NaN default reaches the int output.
  g.inputs[0].type = 0;
  std::memcpy(g.inputs[0].defaultValue.data(), &nan, 4);
  // Clears the infinity left from the first round, so that the sum is NaN + 0.
  g.outputs[1].params[1].value.fill(0);
  EXPECT_TRUE(pushAndOpen(gr::encode(g, gr::Form::Assembly)));
}

TEST(HostileProgram, TruncatedOrDamagedProgramsAreRefusedByTheEngine) {
  gr::Graph g;
  std::string error;
  ASSERT_TRUE(gr::parseSource(kSource, g, error)) << error;
  // The program form is encoded here without a linker, so the engine id and the selected outputs
  // are set by hand.
  g.engineId = DovavavadEngineID_CpuBlend;
  for (gr::Output& o : g.outputs) o.selected = true;
  const std::vector<uint8_t> program = gr::encode(g, gr::Form::Program);
  DovavavadContext_* ctx = nullptr;
  ASSERT_EQ(dovavavadContextInitImpl(&ctx, nullptr, 0x1000A, 0), 0);
  std::mt19937 rng(7);
  // Two phases in one loop: with a program of 400 bytes, n from 0 to 399 gives each truncation,
  // and the next 1500 rounds damage the full length.
  for (size_t n = 0; n < program.size() + 1500; ++n) {
    std::vector<uint8_t> v = program;
    if (n < program.size()) {
      v.resize(n);
    } else {
      for (int i = 0; i < 3; ++i) v[rng() % v.size()] = uint8_t(rng());
    }
    auto bytes = exact(v);
    DovavavadHandle_* h = nullptr;
    int rc = dovavavadHandleInit(&h, ctx, bytes.get(), v.size(), nullptr);
    // Only a truncation has a fixed result. Three overwritten bytes may still leave a program that
    // opens, and that handle must then be released before the context.
    if (n < program.size()) {
      EXPECT_EQ(rc, DovavavadResult_InvalidProgram) << "length " << n;
    }
    if (rc == 0) dovavavadHandleRelease(h);
  }
  EXPECT_EQ(dovavavadContextRelease(ctx), 0);
}

TEST(GraphSource, MistakesAreReportedWithTheirLine) {
  struct Case {
    const char* source;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"input 1 float4 1,2,3", "line 1: default must be 4 number(s)"},
      {"\ninput 0 float", "line 2: expected: input UID TYPE"},
      {"input 1 vector", "line 1: unknown type \"vector\""},
      {"input 1 int2 1,1 outputsize\ninput 2 int2 1,1 outputsize", "more than one $outputsize input"},
      {"input 1 float \"x\"", "line 1: a quoted default needs a string input"},
      {"input 1 string \"unterminated", "line 1: unterminated string"},
      {"output 2 image blur", "line 1: unknown kernel \"blur\""},
      {"output 2 image solid size=13,1", "size out of range"},
      {"output 2 image solid format=1", "unsupported pixel format"},
      {"output 2 image solid colour=1,0,0,1", "line 1: unknown setting \"colour\""},
      {"output 2 image solid color=@9", "refers to the unknown input 9"},
      {"input 1 string\noutput 2 image solid color=@1", "has the wrong type for parameter 0"},
      {"output 2 image sample", "line 1: sample needs image=@UID"},
      {"output 2 image solid dynamic=0,0", "line 1: dynamic size needs an earlier outputsize input"},
      {"output 2 float solid", "kernel does not fit the output type"},
      {"input 2 float\noutput 2 float value", "uid 2 used twice"},
      {"link everything", "line 1: unknown statement \"link\""},
  };
  for (const Case& c : cases) {
    gr::Graph g;
    std::string error;
    EXPECT_FALSE(gr::parseSource(c.source, g, error)) << c.source;
    // The message is searched for as a part of the error, so a case may leave out the line number.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.source << " gave: " << error;
  }
}

TEST(GraphSource, ReadsBackWhatItWrote) {
  gr::Graph g;
  std::string error;
  ASSERT_TRUE(gr::parseSource(kSource, g, error)) << error;
  ASSERT_EQ(g.inputs.size(), 5u);
  EXPECT_TRUE(g.inputs[0].outputSize);
  // One element per code point: the accented letter is the single value 0xE9, not its two UTF-8
  // bytes.
  EXPECT_EQ(g.inputs[3].defaultString, (std::vector<uint32_t>{'h', 0xE9, 'l', 'l', 'o'}));
  ASSERT_EQ(g.outputs.size(), 6u);
  EXPECT_TRUE(g.outputs[0].dynamic);
  EXPECT_EQ(g.outputs[0].sizeInput, 1u);
  EXPECT_EQ(g.outputs[0].format, 80u);
  EXPECT_EQ(g.outputs[0].mipmaps, 0u);
  EXPECT_EQ(g.outputs[1].params[1].kind, gr::ParamKind::Input);
  const std::vector<uint8_t> bytes = gr::encode(g, gr::Form::Assembly);
  gr::Graph back;
  ASSERT_TRUE(gr::decode(bytes.data(), bytes.size(), gr::Form::Assembly, back, error)) << error;
  // Comparing the encoded bytes covers every field that encode writes, without listing them.
  EXPECT_EQ(gr::encode(back, gr::Form::Assembly), bytes);
}

TEST(GraphSource, RandomTextNeverCrashes) {
  std::mt19937 rng(99);
  // The two bytes of the accented letter are drawn separately, so broken UTF-8 turns up as well.
  const std::string alphabet = "inputoutpsze=,@\"# 0123456789-.\n\t\xc3\xa9imagefloat";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 80, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    // Every other round starts with a piece of the fixture cut at a random point, so the noise
    // also meets a parser that has already built part of a graph. The fixture must not be empty,
    // or the modulo would divide by zero.
    if (round % 2 == 0) text = kSource.substr(0, rng() % kSource.size()) + text;
    gr::Graph g;
    std::string error;
    if (gr::parseSource(text, g, error)) {
      std::vector<uint8_t> bytes = gr::encode(g, gr::Form::Assembly);
      EXPECT_TRUE(gr::decode(bytes.data(), bytes.size(), gr::Form::Assembly, g, error)) << error;
    } else {
      // A refusal must always come with a message.
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
