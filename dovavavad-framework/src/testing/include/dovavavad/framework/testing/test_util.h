#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <dovavavad/archive.h>
#include <dovavavad/dovavavad_engine_testing.h>
#include <dovavavad/graph.h>
#include <gtest/gtest.h>

#include "dovavavad/framework/callbacks.h"
#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/render_result.h"

namespace dvvtest {

// Describes graphs whose outputs are 10 "basecolor" and 11 "mask" (images)
// and 12 "tint" (float4), with the float4 input 2 "color" (red).
inline constexpr char kTintXml[] = R"(<dvvdescription asmuid="7"><graphs><graph><outputs>
  <output uid="10" identifier="basecolor"/><output uid="11" identifier="mask"/>
  <output uid="12" identifier="tint" type="3"/></outputs>
  <inputs><input type="3" uid="2" identifier="color" default="1,0,0,1"/></inputs></graph></graphs></dvvdescription>)";

// The description of an assembly compiled from the readable graph source.
inline std::unique_ptr<DovavavadAir::PackageDesc> fromSource(const char* source, const char* xml) {
  dovavavad::graph::Graph g;
  std::string error;
  EXPECT_TRUE(dovavavad::graph::parseSource(source, g, error)) << error;
  const std::vector<uint8_t> assembly = dovavavad::graph::encode(g, dovavavad::graph::Form::Assembly);
  return std::make_unique<DovavavadAir::PackageDesc>(assembly.data(), assembly.size(), xml,
                                                     DovavavadAir::OutputOptions{0, 0});
}

// Calls of an engine entry point in the engine's call log; failed, when
// given, grows by those that did not return 0.
inline size_t callsOf(uint32_t entry, int32_t* failed = nullptr) {
  size_t n = 0;
  for (size_t i = 0; i < dovavavadTestCallCount(); ++i) {
    DovavavadTestCall_ call{};
    dovavavadTestCallAt(i, &call);
    if (call.entryPoint != entry) continue;
    ++n;
    if (failed != nullptr && call.result != 0) ++*failed;
  }
  return n;
}

inline std::string str(const DovavavadAir::String& s) { return std::string(s.begin(), s.end()); }

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A package archive of the given entries, written by our archive format.
inline std::vector<uint8_t> archive(const std::vector<dovavavad::archive::Entry>& entries) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(dovavavad::archive::write(entries, out, error)) << error;
  return out;
}

// A description from a bare assembly and the given XML.
inline std::unique_ptr<DovavavadAir::PackageDesc> fromXml(const std::string& xml,
                                                          DovavavadAir::OutputOptions options = {0, 0}) {
  static const char kAsm[] = "DVVASM\x01\x00";
  return std::make_unique<DovavavadAir::PackageDesc>(kAsm, 8, xml.c_str(), options);
}

// A document with the given "graph" elements.
inline std::string withGraphs(const std::string& graphs) {
  return "<dvvdescription asmuid=\"7\"><graphs>" + graphs + "</graphs></dvvdescription>";
}

// A document with one graph holding one image output (uid 1) and the given
// extra content.
inline std::string oneGraph(const std::string& content, const std::string& graphAttrs = "") {
  return withGraphs("<graph " + graphAttrs + "><outputs><output uid=\"1\" identifier=\"basecolor\"/>" +
                    "<output uid=\"2\" identifier=\"rough\" type=\"0\"/></outputs>" + content + "</graph>");
}

// Counts what passes through it, so a test can see that framework memory
// is routed to the current instance and that every block comes back.
class CountingCallbacks : public DovavavadAir::GlobalCallbacks {
 public:
  void* memoryAlloc(size_t size, size_t alignment) override {
    ++allocs;
    lastAlignment = alignment;
    void* p = GlobalCallbacks::memoryAlloc(size, alignment);
    last = p;
    return p;
  }
  void memoryFree(void* ptr) override {
    if (ptr != nullptr) ++frees;
    lastFreed = ptr;
    GlobalCallbacks::memoryFree(ptr);
  }
  size_t allocs = 0, frees = 0, lastAlignment = 0;
  void* last = nullptr;
  void* lastFreed = nullptr;
};

// Makes a CountingCallbacks the current instance for its lifetime.
class CountingScope {
 public:
  CountingScope() { DovavavadAir::GlobalCallbacks::setInstance(&counting); }
  ~CountingScope() { DovavavadAir::GlobalCallbacks::setInstance(nullptr); }
  CountingCallbacks counting;
};

// A render result the tests can recognise, counting the live ones; type 5
// reads as an image result.
class TaggedResult : public DovavavadAir::RenderResultBase {
 public:
  TaggedResult(uint32_t type, int tag, int* alive) : RenderResultBase(type), tag(tag), alive(alive) { ++*alive; }
  ~TaggedResult() override { --*alive; }
  int tag;
  int* alive;
};

inline DovavavadAir::UniquePtr<DovavavadAir::RenderResultBase> result(int tag, int* alive, uint32_t type = 5) {
  return DovavavadAir::makeUnique<TaggedResult>(type, tag, alive);
}

inline int tagOf(const DovavavadAir::UniquePtr<DovavavadAir::RenderResultBase>& r) {
  return r ? static_cast<const TaggedResult&>(*r).tag : 0;
}

}  // namespace dvvtest
