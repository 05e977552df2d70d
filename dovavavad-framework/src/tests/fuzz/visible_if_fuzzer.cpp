// Visibility conditions from arbitrary text, resolved against the inputs of
// a real graph instance and evaluated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "graph_instance.h"
#include "package_desc.h"
#include "visible_if.h"

using namespace DovavavadAir;

namespace {

// One input of every kind a condition can name.
const char kXml[] = R"(<dvvdescription asmuid="7"><graphs><graph><outputs><output uid="1"/></outputs><inputs>
  <input type="0" uid="2" identifier="a" default="0.5"/>
  <input type="4" uid="3" identifier="t" default="1"><inputgui widget="togglebutton"/></input>
  <input type="4" uid="4" identifier="e" default="2"><inputgui widget="enumbuttons"/></input>
  <input type="4" uid="5" identifier="n" default="-3"/>
  <input type="2" uid="6" identifier="v" default="0.25,0.75,1"/>
  <input type="8" uid="7" identifier="iv" default="4,-6"/>
  <input type="3" uid="8" identifier="c" default="1,0,0,1"/>
  <input type="10" uid="9" identifier="i4" default="1,2,3,4"/>
  <input type="6" uid="10" identifier="s" default="text"/>
  <input type="5" uid="11" identifier="img"/>
  <input type="0" uid="12" identifier="$time"/>
  <input type="0" uid="13" identifier="shown"/>
</inputs></graph></graphs></dvvdescription>)";

// Members are built in the order they are declared, so the package must stay first: the graph
// instance is made from its first graph and keeps referring to that description.
struct Fixture {
  PackageDesc package{"DVVASM\x01\x00", 8, kXml, OutputOptions{0, 0}};
  std::unique_ptr<GraphInstance> graph = std::make_unique<GraphInstance>(package.graphs.at(0));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;  // lives for the whole run
  // The copy adds the terminating NUL that the C string passed below relies on; a zero byte inside
  // the data therefore ends the condition early.
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The pointer is not checked, so kXml must keep an input with uid 13.
  const VisibleIf::DefaultFunctor functor(*fixture->graph->findInput(13));
  VisibleIf::EvalQueue queue = VisibleIf::BuildEvalQueue(text.c_str(), functor);
  // The outcome is dropped, since arbitrary text has no expected value; a crash or a sanitizer
  // report is what counts.
  VisibleIf::ProcessEvalQueue(queue);
  return 0;
}
