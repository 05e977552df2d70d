#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <dovavavad/archive.h>
#include <gtest/gtest.h>

#include "callbacks.h"
#include "memory.h"
#include "package_desc.h"
#include "render_result.h"

namespace dvvtest {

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
