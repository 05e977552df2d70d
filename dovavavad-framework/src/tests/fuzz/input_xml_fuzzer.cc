// Input and preset descriptions from arbitrary XML (the <inputs> and
// <dvvpresets> of one graph), read as a package's description is read; then
// every input instance is asked for its visibility, a numerical value is
// written back from its own text form (and must read the same), and every
// preset value is applied through the same text parsing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/input_instance.h"
#include "dovavavad/framework/package_desc.h"

using namespace DovavavadAir;

namespace {

constexpr char kHead[] = R"(<dvvdescription asmuid="42"><graphs count="1"><graph pkgurl="pkg://fuzz">)"
                         R"(<outputs count="2"><output uid="10" identifier="basecolor"/>)"
                         R"(<output uid="11" identifier="roughness" type="0"/></outputs>)";
constexpr char kTail[] = "</graph></graphs></dvvdescription>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml = kHead + std::string(reinterpret_cast<const char*>(data), size) + kTail;
  PackageDesc package("DVVASM\x01\x00", 8, xml.c_str(), OutputOptions{0, 0});
  for (const GraphDesc& desc : package.graphs) {
    GraphInstance graph(desc);
    for (const auto& input : graph.inputs) {
      (void)input->IsVisible();
      if (auto* numerical = dynamic_cast<InputInstanceNumericalBase*>(input.get())) {
        const String text = numerical->getValueAsString();
        if (!numerical->setValue(text)) std::abort();
        if (numerical->getValueAsString() != text) std::abort();
      }
    }
    for (const Preset& preset : desc.presets) {
      for (const Preset::InputValue& value : preset.inputValues) {
        InputInstanceBase* input = graph.findInput(value.uid);
        if (auto* numerical = dynamic_cast<InputInstanceNumericalBase*>(input)) {
          (void)numerical->setValue(value.value);
        } else if (auto* text = dynamic_cast<InputInstanceString*>(input)) {
          text->setString(value.value);
        }
      }
    }
    for (const auto& input : graph.inputs) (void)input->IsVisible();
  }
  return 0;
}
