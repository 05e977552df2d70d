// Visibility conditions from arbitrary text, resolved against the inputs of
// a real graph instance and evaluated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../visibility_graph.h"
#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/visible_if.h"

using namespace DovavavadAir;

namespace {

const std::string kXml =
    std::string("<dvvdescription asmuid=\"7\"><graphs>") + dvvtest::kVisibilityGraph + "</graphs></dvvdescription>";

struct Fixture {
  PackageDesc package{"DVVASM\x01\x00", 8, kXml.c_str(), OutputOptions{0, 0}};
  std::unique_ptr<GraphInstance> graph = std::make_unique<GraphInstance>(package.graphs.at(0));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;  // lives for the whole run
  const std::string text(reinterpret_cast<const char*>(data), size);
  const VisibleIf::DefaultFunctor functor(*fixture->graph->findInput(11));
  VisibleIf::EvalQueue queue = VisibleIf::BuildEvalQueue(text.c_str(), functor);
  VisibleIf::ProcessEvalQueue(queue);
  return 0;
}
