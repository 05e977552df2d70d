/*
 * Checks the framework's replaceable memory and render hooks, first with their default behaviour
 * and then with a counting instance installed. The counting tests run framework code in an inner
 * block, so its objects are freed while the counter is still current, then set the instance back
 * to null before comparing totals. That instance is shared by the whole process, so leaving a
 * local one installed would affect later tests.
 */
#include <gtest/gtest.h>

#include <dovavavad/archive.h>
#include <cstdint>

#include "dovavavad/framework/callbacks.h"
#include "dovavavad/framework/memory.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;
using dvvtest::CountingCallbacks;

// Under the address sanitizer, an allocation the runtime cannot make gives
// null, as the platform's allocator does, instead of ending the run: a test
// below asks for one on purpose.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(GlobalCallbacks, DefaultAllocationIsAtLeast16ByteAligned) {
  GlobalCallbacks defaults;
  struct Case {
    size_t size, alignment, expected;
  };
  // An alignment that is not a power of two is expected to round up, so 48 must give a multiple of
  // 64, while 0 and 4 still give 16.
  for (const Case& c :
       std::vector<Case>{{24, 4, 16}, {64, 64, 64}, {1, 0, 16}, {0, 16, 16}, {100, 4096, 4096}, {8, 48, 64}}) {
    void* p = defaults.memoryAlloc(c.size, c.alignment);
    // A zero-size request may return null, which also passes the remainder check below.
    if (c.size != 0) {
      ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.expected, 0u) << c.size << "/" << c.alignment;
    defaults.memoryFree(p);
  }
  // Rounding this size up to a multiple of 16 would wrap to 0, so the request must fail.
  EXPECT_EQ(defaults.memoryAlloc(SIZE_MAX - 8, 16), nullptr);
  EXPECT_EQ(defaults.getEnabledMask(), 0u);
}

TEST(RenderCallbacks, DefaultsLetTheRendererStartItsOwnThread) {
  RenderCallbacks hooks;
  bool ran = false;
  EXPECT_FALSE(hooks.runRenderProcess([](void* p) { *static_cast<bool*>(p) = true; }, &ran));
  EXPECT_FALSE(ran);
}

TEST(GlobalCallbacks, FrameworkMemoryGoesThroughTheCurrentInstance) {
  CountingCallbacks counting;
  GlobalCallbacks::setInstance(&counting);
  {
    std::vector<uint8_t> data;
    std::string error;
    std::string xml =
        "<dvvdescription asmuid=\"1\"><graphs><graph label=\"a long label that needs the heap\">"
        "<outputs><output uid=\"1\"/></outputs><inputs><input type=\"0\" uid=\"2\"/></inputs>"
        "</graph></graphs></dvvdescription>";
    ASSERT_TRUE(dovavavad::archive::write(
        {{dovavavad::archive::EntryKind::Xml, "", {xml.begin(), xml.end()}},
         {dovavavad::archive::EntryKind::Assembly, "", dovavavad::archive::makeAssembly(1, {})}},
        data, error));
    PackageDesc pkg(data.data(), data.size(), {1, 2});
    ASSERT_EQ(pkg.graphs.size(), 1u);
    EXPECT_GT(counting.allocs, 5u);
    EXPECT_EQ(counting.lastAlignment % 16, 0u);
  }
  GlobalCallbacks::setInstance(nullptr);
  EXPECT_EQ(counting.allocs, counting.frees);
  EXPECT_NE(GlobalCallbacks::getInstance(), &counting);
}

TEST(FrameworkMemory, MakeUniqueAndDeleterPairUp) {
  CountingCallbacks counting;
  GlobalCallbacks::setInstance(&counting);
  {
    UniquePtr<InputDescBase> in = makeUnique<InputDescNumerical<Math::Vector3<float>>>();
    EXPECT_TRUE(in->isNumerical());
    UniquePtr<InputDescBase> copy = in->clone();
    EXPECT_EQ(static_cast<const Math::Vector3<float>*>(copy->getRawDefault())->c[0], 0.0f);
  }
  GlobalCallbacks::setInstance(nullptr);
  // One block for the object and one for its clone; their empty strings and lists must not
  // allocate.
  EXPECT_EQ(counting.allocs, 2u);
  EXPECT_EQ(counting.frees, 2u);
}

}  // namespace
