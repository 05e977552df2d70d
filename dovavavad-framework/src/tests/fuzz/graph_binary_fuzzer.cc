// Bytes as a graph's assembly under a fixed package description: the graph
// is instantiated, linked through the framework (uids translated, collisions
// reported, engine indices filled in, an output created with a format of
// its own) and rendered at small sizes; then the inputs change, an output is
// switched off, and the graph is rendered again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/input_instance.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/renderer.h"

using namespace DovavavadAir;

namespace {

const char kXml[] = R"(<dvvdescription asmuid="42"><graphs count="1"><graph pkgurl="pkg://fuzz" label="Fuzz">
<outputs count="6">
<output uid="10" identifier="basecolor" format="16"/>
<output uid="11" identifier="roughness" type="0"/>
<output uid="12" identifier="normal" format="0"/>
<output uid="13" identifier="height" format="28" mipmaps="3"/>
<output uid="14" identifier="mask" format="8"/>
<output uid="15" identifier="output"/>
</outputs>
<inputs count="4">
<input type="0" identifier="age" uid="20" alteroutputs="10,11" default="0.5"/>
<input type="4" identifier="count" uid="21" alteroutputs="12" default="3"/>
<input type="2" identifier="tint" uid="22" alteroutputs="10,13" default="1,0.5,0"/>
<input type="6" identifier="label" uid="23" default="x"/>
</inputs>
</graph></graphs></dvvdescription>)";

void render(Renderer& renderer, GraphInstance& graph) {
  if (renderer.push(graph)) renderer.run(0, 0);
  (void)renderer.takeFailedJobs();
  for (const auto& output : graph.outputs) (void)output->grabResult();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PackageDesc package(data, size, kXml, OutputOptions{0xFFFFFFFFu, 2});
  if (package.graphs.empty()) return 0;
  GraphInstance graph(package.graphs.front());
  // An output of its own format, made before the first push (the graph
  // state is sized then, and a graph never gains outputs later).
  if (!graph.imageOutputs.empty()) {
    OutputFormat format;
    format.format = 0;
    (void)graph.createOutput(format, graph.imageOutputs.front()->desc);
  }
  // Outputs of at most 32 x 32 pixels: the link, not the pixels, is fuzzed.
  Renderer renderer(RenderOptions{64ull << 20, 1, 5});
  render(renderer, graph);

  for (const auto& input : graph.inputs) {
    if (auto* numerical = dynamic_cast<InputInstanceNumericalBase*>(input.get())) {
      (void)numerical->setValue("2");
      numerical->postModification();
    }
  }
  if (!graph.imageOutputs.empty()) graph.imageOutputs.front()->enabled = false;
  render(renderer, graph);
  return 0;
}
