// A graph with one input of each kind a visibility condition can name,
// shared by the condition tests and the condition fuzzer.
#pragma once

namespace dvvtest {

// a: float, t: int with a toggle button, e: int with enum buttons, n: plain
// int, v: float3, iv: int2, s: string, img: image, shown: the input whose
// condition each case sets.
inline constexpr char kVisibilityGraph[] = R"(<graph><outputs><output uid="1"/></outputs><inputs>
  <input type="0" uid="2" identifier="a"/>
  <input type="4" uid="3" identifier="t"><inputgui widget="togglebutton"/></input>
  <input type="4" uid="4" identifier="e"><inputgui widget="enumbuttons"/></input>
  <input type="4" uid="5" identifier="n"/>
  <input type="2" uid="6" identifier="v" default="0.25,0.75,1"/>
  <input type="8" uid="7" identifier="iv" default="4,-6"/>
  <input type="6" uid="8" identifier="s" default="text"/>
  <input type="5" uid="9" identifier="img"/>
  <input type="0" uid="10" identifier="$time"/>
  <input type="0" uid="11" identifier="shown"/>
</inputs></graph>)";

}  // namespace dvvtest
