/*
 * Pins down how a package's XML description turns into graph, input and output descriptions, and
 * how leniently missing, malformed or excessive values are read. Most tests build a small document
 * with the shared helpers, parse it through fromXml and compare fields, often from a table of
 * attribute text and expected results. The later tests cover format overrides and the number, text
 * and word-table helpers directly. The tests that measure memory install their own global
 * callbacks and must set them back to null once the descriptions are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

#include "dovavavad/framework/desc_xml.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;
using dvvtest::fromXml;
using dvvtest::oneGraph;
using dvvtest::str;
using dvvtest::withGraphs;

namespace {

TEST(DescriptionXml, UnusableDocumentsGiveNoGraphs) {
  // The last three documents are well formed and differ from a usable one in a single respect: the
  // root's name, the missing asmuid, or a graph placed directly under the root without the graphs
  // element.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"not XML", "this is not xml <"},
      {"unclosed", "<dvvdescription asmuid=\"1\"><graphs>"},
      {"other root",
       "<description asmuid=\"1\"><graphs><graph><outputs><output/></outputs></graph></graphs></description>"},
      {"no asmuid", "<dvvdescription><graphs><graph><outputs><output/></outputs></graph></graphs></dvvdescription>"},
      {"no graphs", "<dvvdescription asmuid=\"3\"><graph><outputs><output/></outputs></graph></dvvdescription>"},
  };
  for (const auto& [name, xml] : cases) {
    EXPECT_TRUE(fromXml(xml)->graphs.empty()) << name;
  }
  // Calling parseXml directly exposes its return value, which the constructor cannot give. The
  // asmuid is kept even though the document is refused for having no graphs, and null text is
  // refused as well.
  PackageDesc pkg;
  EXPECT_FALSE(pkg.parseXml("<dvvdescription asmuid=\"3\"/>"));
  EXPECT_EQ(pkg.asmUid, 3u);
  EXPECT_FALSE(pkg.parseXml(nullptr));
}

TEST(DescriptionXml, GraphFieldsComeFromTheirAttributes) {
  auto pkg = fromXml(oneGraph("", R"(pkgurl="pkg://g" label="L &amp; M" description="D" category="C" keywords="k1 k2"
      author="A" authorurl="http://a" usertag="T" graphtype="filter")"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  const GraphDesc& g = pkg->graphs[0];
  EXPECT_EQ(pkg->asmUid, 7u);
  EXPECT_EQ(str(g.pkgUrl), "pkg://g");
  EXPECT_EQ(str(g.label), "L & M");
  EXPECT_EQ(str(g.description), "D");
  EXPECT_EQ(str(g.category), "C");
  EXPECT_EQ(str(g.keywords), "k1 k2");
  EXPECT_EQ(str(g.author), "A");
  EXPECT_EQ(str(g.authorUrl), "http://a");
  EXPECT_EQ(str(g.userTag), "T");
  EXPECT_EQ(str(g.graphTypeStr), "filter");
  EXPECT_EQ(g.graphType, GraphType_filter);
  // The graph points back at its package, so the address compared here is that of the heap object
  // which pkg owns.
  EXPECT_EQ(g.parent, pkg.get());
}

TEST(DescriptionXml, GraphTypeAndPhysicalSize) {
  struct Case {
    std::string attrs;
    GraphType type;
    float size[3];
  };
  // Graph type words match by exact case: a missing or empty attribute is UNSPECIFIED, while an
  // unlisted word such as "Material" is UNKNOWN. For the size, blanks before a number are skipped,
  // but a blank before a comma ends the reading, so "1 ,2,3" gives 1, 0, 0.
  const std::vector<Case> cases = {
      {"", GraphType_UNSPECIFIED, {0, 0, 0}},
      {R"(graphtype="")", GraphType_UNSPECIFIED, {0, 0, 0}},
      {R"(graphtype="material")", GraphType_material, {0, 0, 0}},
      {R"(graphtype="light_texture")", GraphType_light_texture, {0, 0, 0}},
      {R"(graphtype="environment_light")", GraphType_light, {0, 0, 0}},
      {R"(graphtype="Material")", GraphType_UNKNOWN, {0, 0, 0}},
      {R"(physicalSize="2.5")", GraphType_UNSPECIFIED, {2.5f, 0, 0}},
      {R"(physicalSize="1,2,3")", GraphType_UNSPECIFIED, {1, 2, 3}},
      {R"(physicalSize=" 1, 2,3")", GraphType_UNSPECIFIED, {1, 2, 3}},
      {R"(physicalSize="1 ,2,3")", GraphType_UNSPECIFIED, {1, 0, 0}},
      {R"(physicalSize="x")", GraphType_UNSPECIFIED, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // oneGraph supplies two outputs, without which the graph would be dropped and there would be
    // nothing to compare.
    auto pkg = fromXml(oneGraph("", c.attrs));
    ASSERT_EQ(pkg->graphs.size(), 1u) << c.attrs;
    const GraphDesc& g = pkg->graphs[0];
    EXPECT_EQ(g.graphType, c.type) << c.attrs;
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(g.physicalSize[i], c.size[i]) << c.attrs << " " << i;
  }
}

TEST(DescriptionXml, GraphsWithoutOutputsAreDropped) {
  // The first graph has no outputs element and the second has an empty one; both count as having
  // no outputs.
  auto pkg = fromXml(withGraphs(R"(<graph label="none"/><graph label="empty"><outputs/></graph>
      <graph label="kept"><outputs><output uid="5"/></outputs></graph>)"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  EXPECT_EQ(str(pkg->graphs[0].label), "kept");
}

TEST(DescriptionXml, OutputFields) {
  struct Case {
    std::string attrs;
    int32_t type, format;
    uint32_t mipmaps;
    int32_t dynamicSize, widthLog2, heightLog2;
    OutputTypeGui gui;
  };
  // Sizes are stored as the log2 rounded down: 1000 lies between 512 and 1024 and gives 9, while 0
  // and 1 both give 0. With dynamicSize only the ratio is left, so 256 by 1, with logs 8 and 0,
  // becomes 0 and -8. Outputs that are not images ignore format, mipmaps and size and hold -1, 0,
  // 1 and 1 instead. A type without a leading number falls back to 5, the image type.
  const std::vector<Case> cases = {
      {"", 5, 0, 0, 0, 0, 0, OutputTypeGui_Image},
      {R"(format="16" mipmaps="3" width="1024" height="1000")", 5, 16, 3, 0, 10, 9, OutputTypeGui_Image},
      {R"(width="1" height="0")", 5, 0, 0, 0, 0, 0, OutputTypeGui_Image},
      {R"(dynamicSize="yes" width="256" height="1")", 5, 0, 0, 1, 0, -8, OutputTypeGui_Image},
      {R"(dynamicSize="Yes" width="256")", 5, 0, 0, 0, 8, 0, OutputTypeGui_Image},
      {R"(type="0" format="16" width="1024" mipmaps="2")", 0, -1, 0, 0, 1, 1, OutputTypeGui_Float},
      {R"(type="4")", 4, -1, 0, 0, 1, 1, OutputTypeGui_Integer},
      {R"(type="9")", 9, -1, 0, 0, 1, 1, OutputTypeGui_Integer},
      {R"(type="6")", 6, -1, 0, 0, 1, 1, OutputTypeGui_Float},
      {R"(type="abc")", 5, 0, 0, 0, 0, 0, OutputTypeGui_Image},
      {R"(format="12px")", 5, 12, 0, 0, 0, 0, OutputTypeGui_Image},
      // Integer attributes are decimal: "0x10" reads its leading 0.
      {R"(format="0x10")", 5, 0, 0, 0, 0, 0, OutputTypeGui_Image},
      {R"(type="0x5" format="3")", 0, -1, 0, 0, 1, 1, OutputTypeGui_Float},
      {R"(type=" -1")", -1, -1, 0, 0, 1, 1, OutputTypeGui_Float},
  };
  for (const Case& c : cases) {
    // The graph is built without oneGraph, whose own outputs would come first and take index 0.
    auto pkg = fromXml(withGraphs("<graph><outputs><output uid=\"3\" " + c.attrs + "/></outputs></graph>"));
    ASSERT_EQ(pkg->graphs.size(), 1u) << c.attrs;
    const OutputDesc& o = pkg->graphs[0].outputs[0];
    EXPECT_EQ(o.uid, 3u);
    EXPECT_EQ(o.type, c.type) << c.attrs;
    EXPECT_EQ(o.format, c.format) << c.attrs;
    EXPECT_EQ(o.mipmaps, c.mipmaps) << c.attrs;
    EXPECT_EQ(o.dynamicSize, c.dynamicSize) << c.attrs;
    EXPECT_EQ(o.widthLog2, c.widthLog2) << c.attrs;
    EXPECT_EQ(o.heightLog2, c.heightLog2) << c.attrs;
    EXPECT_EQ(o.typeGui, c.gui) << c.attrs;
  }
}

// Channel words match by exact case. An unmatched word gives the UNKNOWN or none value, but its
// text is kept in the matching string field, so "srgb" can still be read back from colorSpaceStr.
TEST(DescriptionXml, OutputGuiAndChannels) {
  auto pkg = fromXml(withGraphs(R"(<graph><outputs>
      <output uid="1" identifier="normal" usertag="u">
        <outputgui label="Normal" visibleif="x &gt; 1" group="Maps" description="d">
          <channels>
            <channel components="RGB" names="normal" colorspace="sRGB"/>
            <channel components="rgb" colorspace="srgb"/>
            <channel components="A" names="Metallic" colorspace="NormalXYZLeft"/>
          </channels>
        </outputgui>
      </output>
      <output uid="2" type="4"><outputgui typegui="boolean"/></output>
      <output uid="3" type="4" typegui="boolean"/>
      <output uid="4" type="8"><outputgui typegui="boolean"/></output>
    </outputs></graph>)"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  const auto& outs = pkg->graphs[0].outputs;
  const OutputDesc& n = outs[0];
  EXPECT_EQ(str(n.identifier), "normal");
  EXPECT_EQ(str(n.userTag), "u");
  EXPECT_EQ(str(n.label), "Normal");
  EXPECT_EQ(str(n.visibleIf), "x > 1");
  EXPECT_EQ(str(n.group), "Maps");
  EXPECT_EQ(str(n.description), "d");
  // The three lists run in parallel, one entry per channel element, so an index into one is valid
  // in the others.
  ASSERT_EQ(n.channels.size(), 3u);
  ASSERT_EQ(n.channelUses.size(), 3u);
  ASSERT_EQ(n.channelUseStrs.size(), 3u);
  EXPECT_EQ(n.channels[0].components, ChannelComponents_RGB);
  EXPECT_EQ(n.channels[0].channelUse, ChannelUse_normal);
  EXPECT_EQ(n.channels[0].colorSpace, ColorSpace_sRGB);
  EXPECT_EQ(n.channels[1].components, ChannelComponents_none);
  EXPECT_EQ(n.channels[1].channelUse, ChannelUse_UNKNOWN);
  EXPECT_EQ(str(n.channels[1].channelUseStr), "");
  EXPECT_EQ(n.channels[1].colorSpace, ColorSpace_UNKNOWN);
  EXPECT_EQ(str(n.channels[1].colorSpaceStr), "srgb");
  EXPECT_EQ(n.channels[2].components, ChannelComponents_A);
  EXPECT_EQ(n.channelUses[2], ChannelUse_UNKNOWN);
  EXPECT_EQ(str(n.channelUseStrs[2]), "Metallic");
  EXPECT_EQ(n.channels[2].colorSpace, ColorSpace_NormalXYZLeft);
  // The default use is that of the first channel. An output without channels, such as the second
  // one, reports "UNKNOWN" instead.
  EXPECT_EQ(n.defaultChannelUse(), ChannelUse_normal);
  EXPECT_EQ(str(outs[1].defaultChannelUseStr()), "UNKNOWN");
  // The boolean display type needs both type 4 and a typegui on the outputgui child. The third
  // output has the attribute on itself and the fourth has type 8, so both stay Integer.
  EXPECT_EQ(outs[1].typeGui, OutputTypeGui_Boolean);
  EXPECT_EQ(outs[2].typeGui, OutputTypeGui_Integer);
  EXPECT_EQ(outs[3].typeGui, OutputTypeGui_Integer);
}

TEST(DescriptionXml, InputKindsByType) {
  struct Case {
    std::string type;
    bool made;
    const char* kind;  // "n" numerical, "i" image, "s" string
  };
  // Types 7, 11, -1, a word or no type at all make no input. The number is read from the front of
  // the text: "0x5" stops after its 0 and makes a float input, not an image, and "6.9" makes a
  // string input of type 6.
  const std::vector<Case> cases = {
      {"0", true, "n"},  {"1", true, "n"}, {"2", true, "n"}, {"3", true, "n"},   {"4", true, "n"},   {"5", true, "i"},
      {"6", true, "s"},  {"7", false, ""}, {"8", true, "n"}, {"9", true, "n"},   {"10", true, "n"},  {"11", false, ""},
      {"-1", false, ""}, {"x", false, ""}, {"", false, ""},  {"0x5", true, "n"}, {"6.9", true, "s"},
  };
  for (const Case& c : cases) {
    std::string typeAttr = c.type.empty() ? "" : "type=\"" + c.type + "\"";
    auto pkg = fromXml(oneGraph("<inputs><input uid=\"9\" identifier=\"in\" " + typeAttr + "/></inputs>"));
    ASSERT_EQ(pkg->graphs.size(), 1u);
    const auto& inputs = pkg->graphs[0].inputs;
    ASSERT_EQ(inputs.size(), c.made ? 1u : 0u) << c.type;
    // Without this, the lines below would index an empty list, and std::stoi would throw on "x" or
    // empty text.
    if (!c.made) continue;
    // std::stoi reads decimal and stops at the first other character, so it gives 0 for "0x5" and
    // 6 for "6.9", the same as the parser.
    EXPECT_EQ(inputs[0]->type, std::stoi(c.type));
    EXPECT_EQ(inputs[0]->isNumerical(), std::string(c.kind) == "n") << c.type;
    EXPECT_EQ(inputs[0]->isImage(), std::string(c.kind) == "i") << c.type;
    EXPECT_EQ(inputs[0]->isString(), std::string(c.kind) == "s") << c.type;
    EXPECT_EQ(str(inputs[0]->label), "in") << "no inputgui: the label is the identifier";
  }
}

TEST(DescriptionXml, NumericalInputValues) {
  // The element holding the range is called slider in one input and w in another, and the combo
  // items sit under c; the values are expected to be found whatever that child is called.
  auto pkg = fromXml(oneGraph(R"(<inputs count="5">
      <input type="0" identifier="plain" uid="1" default="0.25"/>
      <input type="0" identifier="stepOnly" uid="2"><inputgui><slider step="0.5"/></inputgui></input>
      <input type="2" identifier="$color" uid="3" default="1,0.5" spotcolorinfo="spot">
        <inputgui widget="color" label="Colour">
          <w min="0,0,0" max="1,1,2" step="0.1" clamp="on" label0="R" label2="B"/>
        </inputgui>
      </input>
      <input type="4" identifier="combo" uid="4" default="1.7">
        <inputgui widget="ComboBox"><c><guicomboboxitem value="1" text="One"/><guicomboboxitem value="2"/></c></inputgui>
      </input>
      <input type="0" identifier="notSpot" uid="5" spotcolorinfo="spot"><inputgui widget="color"/></input>
    </inputs>)"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  const auto& in = pkg->graphs[0].inputs;
  ASSERT_EQ(in.size(), 5u);

  auto* plain = dynamic_cast<InputDescNumerical<float>*>(in[0].get());
  ASSERT_NE(plain, nullptr);
  // With no inputgui at all, the range falls back to 0 to 1 with a step of 0.01.
  EXPECT_FLOAT_EQ(plain->defaultValue, 0.25f);
  EXPECT_FLOAT_EQ(plain->minValue, 0.0f);
  EXPECT_FLOAT_EQ(plain->maxValue, 1.0f);
  EXPECT_FLOAT_EQ(plain->step, 0.01f);
  EXPECT_FALSE(plain->clamp);
  EXPECT_EQ(*static_cast<const float*>(plain->getRawDefault()), 0.25f);

  auto* stepOnly = dynamic_cast<InputDescNumerical<float>*>(in[1].get());
  ASSERT_NE(stepOnly, nullptr);
  // Once a range element is present, its missing attributes read as 0 rather than falling back to
  // the defaults seen above, so the maximum is 0 here and not 1.
  EXPECT_FLOAT_EQ(stepOnly->minValue, 0.0f);
  EXPECT_FLOAT_EQ(stepOnly->maxValue, 0.0f);
  EXPECT_FLOAT_EQ(stepOnly->step, 0.5f);
  // An inputgui without a label gives an empty label. The identifier stands in for it just when
  // there is no inputgui.
  EXPECT_EQ(str(stepOnly->label), "");
  EXPECT_FALSE(stepOnly->showAsPin);

  auto* color = dynamic_cast<InputDescNumerical<Math::Vector3<float>>*>(in[2].get());
  ASSERT_NE(color, nullptr);
  // Nothing in the element but the identifier "$color" can mark this input as a system one.
  EXPECT_TRUE(color->isSystem);
  EXPECT_EQ(color->widget, InputWidget_Color);
  EXPECT_EQ(str(color->label), "Colour");
  // The default names two of the three components, and the missing one is filled with 0.
  EXPECT_EQ(color->defaultValue, (Math::Vector3<float>{{1, 0.5f, 0}}));
  EXPECT_EQ(color->maxValue, (Math::Vector3<float>{{1, 1, 2}}));
  EXPECT_FLOAT_EQ(color->step, 0.1f);
  EXPECT_TRUE(color->clamp);
  EXPECT_EQ(str(color->label0), "R");
  EXPECT_EQ(str(color->label1), "");
  // The list has one entry per component, so the absent label1 still takes a place and "B" stays
  // at index 2.
  ASSERT_EQ(color->labels.size(), 3u);
  EXPECT_EQ(str(color->labels[0]), "R");
  EXPECT_EQ(str(color->labels[1]), "");
  EXPECT_EQ(str(color->labels[2]), "B");
  EXPECT_EQ(str(color->spotColorInfo), "spot");

  auto* combo = dynamic_cast<InputDescNumerical<int>*>(in[3].get());
  ASSERT_NE(combo, nullptr);
  // An integer input cuts the fraction off: "1.7" becomes 1.
  EXPECT_EQ(combo->defaultValue, 1);
  // "ComboBox" in this spelling matches no widget word, yet the items are read all the same.
  EXPECT_EQ(combo->widget, InputWidget_None);
  ASSERT_EQ(combo->enumValues.size(), 2u);
  EXPECT_EQ(combo->enumValues[0].first, 1);
  EXPECT_EQ(str(combo->enumValues[0].second), "One");
  EXPECT_EQ(combo->enumValues[1].first, 2);
  EXPECT_EQ(str(combo->enumValues[1].second), "");

  auto* notSpot = dynamic_cast<InputDescNumericalBase*>(in[4].get());
  ASSERT_NE(notSpot, nullptr);
  // The spot colour text is dropped for this single-float input although its widget is color; the
  // three-component input above keeps it.
  EXPECT_EQ(str(notSpot->spotColorInfo), "");
}

TEST(DescriptionXml, ImageAndStringInputs) {
  auto pkg = fromXml(oneGraph(R"(<inputs>
      <input type="5" identifier="noGui" uid="1" default="0.5"/>
      <input type="5" identifier="guiNoImage" uid="2" default="0.5"><inputgui/></input>
      <input type="5" identifier="gray" uid="3" default="0.5">
        <inputgui showas="Pin"><guiimage format="float"><channels><channel names="height"/></channels></guiimage></inputgui>
      </input>
      <input type="5" identifier="color" uid="4" default="1,0,0.5,1">
        <inputgui showas="pin"><guiimage colortype="color"/></inputgui>
      </input>
      <input type="6" identifier="text" uid="5"/>
      <input type="6" identifier="named" uid="6" default="hello"/>
    </inputs>)"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  const auto& in = pkg->graphs[0].inputs;
  ASSERT_EQ(in.size(), 6u);
  // Gives null for an input of another kind, so the assertion below must come before the pointers
  // are used.
  auto image = [&](size_t i) { return dynamic_cast<const InputDescImage*>(in[i].get()); };
  ASSERT_TRUE(image(0) && image(1) && image(2) && image(3));

  // Without a guiimage element an image input counts as colour and its default attribute is
  // ignored, leaving zeros. The same holds for the next input, whose inputgui is empty.
  EXPECT_TRUE(image(0)->isColor);
  EXPECT_EQ(image(0)->defaultColor, (Math::Vector4<float>{{0, 0, 0, 0}}));
  EXPECT_FALSE(image(0)->showAsPin);

  EXPECT_TRUE(image(1)->isColor);
  EXPECT_EQ(image(1)->defaultColor, (Math::Vector4<float>{{0, 0, 0, 0}}));
  // An image input with an inputgui but no showas is shown as a pin, unlike the numerical stepOnly
  // input above. A showas that is not exactly "pin", such as "Pin" on the next input, turns that
  // off.
  EXPECT_TRUE(image(1)->showAsPin);

  EXPECT_FALSE(image(2)->isColor);
  EXPECT_TRUE(image(2)->isFloat);
  EXPECT_FALSE(image(2)->showAsPin);
  // A guiimage without colortype="color" makes a grayscale input, whose single default value is
  // spread over the three colour components with an alpha of 1: "0.5" becomes 0.5, 0.5, 0.5, 1.
  EXPECT_EQ(image(2)->defaultColor, (Math::Vector4<float>{{0.5f, 0.5f, 0.5f, 1}}));
  EXPECT_EQ(image(2)->defaultChannelUse(), ChannelUse_height);

  EXPECT_TRUE(image(3)->isColor);
  EXPECT_TRUE(image(3)->showAsPin);
  EXPECT_EQ(image(3)->defaultColor, (Math::Vector4<float>{{1, 0, 0.5f, 1}}));
  EXPECT_EQ(str(image(3)->defaultChannelUseStr()), "UNKNOWN");

  auto* text = dynamic_cast<const InputDescString*>(in[4].get());
  auto* named = dynamic_cast<const InputDescString*>(in[5].get());
  ASSERT_TRUE(text && named);
  EXPECT_EQ(str(text->defaultValue), "");
  EXPECT_EQ(str(named->defaultValue), "hello");
}

TEST(DescriptionXml, AlterOutputsLinkInputsAndOutputs) {
  // The output with uid 0 is there for the second input: the empty item before the comma in ",3,"
  // reads as 0, and it survives because such an output exists.
  auto pkg = fromXml(withGraphs(R"(<graph><outputs><output uid="3"/><output uid="7"/><output uid="0"/></outputs>
      <inputs>
        <input type="0" uid="50" alteroutputs="7,3,7,99"/>
        <input type="0" uid="40" alteroutputs=",3,"/>
        <input type="0" uid="60" alteroutputs=""/>
      </inputs></graph>)"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  const GraphDesc& g = pkg->graphs[0];
  // The list comes back sorted, with duplicates kept and uids of absent outputs removed:
  // "7,3,7,99" becomes 3, 7, 7.
  EXPECT_EQ(std::vector<uint32_t>(g.inputs[0]->alterOutputs.begin(), g.inputs[0]->alterOutputs.end()),
            (std::vector<uint32_t>{3, 7, 7}));
  EXPECT_EQ(std::vector<uint32_t>(g.inputs[1]->alterOutputs.begin(), g.inputs[1]->alterOutputs.end()),
            (std::vector<uint32_t>{0, 3}));
  EXPECT_TRUE(g.inputs[2]->alterOutputs.empty());
  // The reverse links are sorted by input uid, not by document order, so 40 comes before 50.
  // Duplicates carry over too: output 7 is named twice by input 50 and lists it twice.
  EXPECT_EQ(std::vector<uint32_t>(g.outputs[0].alteringInputUids.begin(), g.outputs[0].alteringInputUids.end()),
            (std::vector<uint32_t>{40, 50}));
  EXPECT_EQ(std::vector<uint32_t>(g.outputs[1].alteringInputUids.begin(), g.outputs[1].alteringInputUids.end()),
            (std::vector<uint32_t>{50, 50}));
  // findInput returns an index, and for an unknown uid the number of inputs, here 3, so callers
  // must compare the result with the size before using it.
  EXPECT_EQ(g.findInput(40), 1u);
  EXPECT_EQ(g.findInput(41), 3u);
}

TEST(DescriptionXml, GlobalInputsBelongToTheGraphsTheyAlter) {
  // A global input goes to the graphs that have an output it alters, ahead of the graph's own
  // inputs: "$time" alters output 20 and reaches only the second graph. "$outputsize" reaches
  // neither graph, although it names an output of both.
  auto pkg = fromXml(R"(<dvvdescription asmuid="1">
      <global><inputs>
        <input type="0" identifier="$time" uid="100" alteroutputs="20"><inputgui group="g1"/></input>
        <input type="0" identifier="$outputsize" uid="101" alteroutputs="10,20"/>
        <input type="8" identifier="$normalformat" uid="102" alteroutputs="10,20"/>
      </inputs></global>
      <graphs>
        <graph label="first"><outputs><output uid="10"/></outputs>
          <inputs><input type="0" identifier="own" uid="1" alteroutputs="10"/></inputs></graph>
        <graph label="second"><outputs><output uid="20"/></outputs></graph>
      </graphs></dvvdescription>)");
  ASSERT_EQ(pkg->graphs.size(), 2u);
  const auto& first = pkg->graphs[0].inputs;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(str(first[0]->identifier), "$normalformat");
  EXPECT_EQ(str(first[1]->identifier), "own");
  const auto& second = pkg->graphs[1].inputs;
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(str(second[0]->identifier), "$time");
  EXPECT_EQ(str(second[0]->group), "g1") << "global inputs keep their group text";
  EXPECT_EQ(str(second[1]->identifier), "$normalformat");
  // Each graph gets its own copy, since a graph owns its inputs.
  EXPECT_NE(first[0].get(), second[1].get());
}

// Tracks the framework memory in use and its peak.
class PeakCallbacks : public GlobalCallbacks {
 public:
  void* memoryAlloc(size_t size, size_t alignment) override {
    void* p = GlobalCallbacks::memoryAlloc(size, alignment);
    // A failed allocation is not recorded, so null never becomes a key and the totals count memory
    // that was really handed out.
    if (p != nullptr) {
      sizes[p] = size;
      live += size;
      peak = std::max(peak, live);
    }
    return p;
  }
  void memoryFree(void* ptr) override {
    // memoryFree is not told the size, so it is looked up by address. Null has no entry and leaves
    // the total unchanged, but is still passed on to the base class.
    if (auto it = sizes.find(ptr); it != sizes.end()) {
      live -= it->second;
      sizes.erase(it);
    }
    GlobalCallbacks::memoryFree(ptr);
  }
  // Uses the standard allocator, so the map's own nodes are not routed through memoryAlloc and do
  // not count towards the totals.
  std::unordered_map<void*, size_t> sizes;
  size_t live = 0, peak = 0;
};

// globals global inputs, each altering output 1, over graphs graphs whose
// outputs are 1 (when altered) or 2.
std::string manyGlobals(int globals, int graphs, int alteredGraphs) {
  std::string xml = "<dvvdescription asmuid=\"1\"><global><inputs>";
  for (int i = 0; i < globals; ++i)
    xml += "<input type=\"0\" identifier=\"$time\" uid=\"" + std::to_string(100 + i) + "\" alteroutputs=\"1\"/>";
  xml += "</inputs></global><graphs>";
  // The first alteredGraphs graphs get output 1 and the rest get output 2, which no global input
  // names. The copies needed are therefore globals times the smaller of graphs and alteredGraphs.
  for (int g = 0; g < graphs; ++g)
    xml += std::string("<graph><outputs><output uid=\"") + (g < alteredGraphs ? "1" : "2") + "\"/></outputs></graph>";
  return xml + "</graphs></dvvdescription>";
}

TEST(DescriptionXml, GlobalInputsAreCopiedOnlyWhereTheyAlterSomething) {
  PeakCallbacks peak;
  GlobalCallbacks::setInstance(&peak);
  {
    // Two of the thousand graphs are altered, so 1000 inputs are copied twice, 2000 in all, where
    // copying them to every graph would make a million.
    auto pkg = fromXml(manyGlobals(1000, 1000, 2));
    ASSERT_EQ(pkg->graphs.size(), 1000u);
    EXPECT_EQ(pkg->graphs[0].inputs.size(), 1000u);
    EXPECT_EQ(pkg->graphs[1].inputs.size(), 1000u);
    EXPECT_NE(pkg->graphs[0].inputs[5].get(), pkg->graphs[1].inputs[5].get());
    EXPECT_TRUE(pkg->graphs[2].inputs.empty());
    EXPECT_TRUE(pkg->graphs[999].inputs.empty());
    EXPECT_EQ(pkg->graphs[1].outputs[0].alteringInputUids.size(), 1000u);
  }
  // By now the block above has destroyed the package, so its memory was returned through the
  // instance that handed it out.
  GlobalCallbacks::setInstance(nullptr);
  // The shift makes this 16 MiB. The bound fails if copies are made for the unaltered graphs first
  // and discarded afterwards, even though the final lists would look the same.
  EXPECT_LT(peak.peak, size_t(16) << 20) << peak.peak;
}

TEST(DescriptionXml, PackagesWithTooManyInputDescriptionsAreUnusable) {
  PeakCallbacks peak;
  GlobalCallbacks::setInstance(&peak);
  {
    // A thousand global inputs over a thousand graphs would be a million
    // copies.
    auto huge = fromXml(manyGlobals(1000, 1000, 1000));
    // A package over the limit loses its graphs as a whole rather than being cut short, while its
    // asmUid stays readable.
    EXPECT_TRUE(huge->graphs.empty());
    EXPECT_EQ(huge->asmUid, 1u);
    // Exactly at the limit still reads.
    auto atLimit = fromXml(manyGlobals(1000, int(Details::kMaxInputDescriptions / 1000), 1000));
    EXPECT_EQ(atLimit->graphs.size(), Details::kMaxInputDescriptions / 1000);
    // One more graph adds another thousand copies and passes the limit. The limit must be below a
    // million, as the case above shows, so this graph count does not exceed 1000 and every graph
    // is altered.
    auto overLimit = fromXml(manyGlobals(1000, int(Details::kMaxInputDescriptions / 1000) + 1, 1000));
    EXPECT_TRUE(overLimit->graphs.empty());
  }
  GlobalCallbacks::setInstance(nullptr);
  EXPECT_LT(peak.peak, size_t(160) << 20) << peak.peak;
  // Memory must come back in full for the refused packages as well as for the accepted one.
  EXPECT_EQ(peak.live, 0u);
}

TEST(DescriptionXml, GuiGroupsGiveInputsTheirLabels) {
  auto pkg = fromXml(oneGraph(R"(<guigroups>
        <guigroup identifier="grp" label="Group label"/><guigroup identifier="grp" label="Later"/></guigroups>
      <inputs>
        <input type="0" uid="1"><inputgui group="grp"/></input>
        <input type="0" uid="2"><inputgui group="other"/></input>
      </inputs>)"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  // The group identifier is replaced by the label of the first guigroup that has it, so "Later" is
  // not used. An identifier without a guigroup gives empty text.
  EXPECT_EQ(str(pkg->graphs[0].inputs[0]->group), "Group label");
  EXPECT_EQ(str(pkg->graphs[0].inputs[1]->group), "");
}

TEST(DescriptionXml, PresetsReadTheirInputValues) {
  auto pkg = fromXml(oneGraph(R"(<inputs>
        <input type="5" identifier="img" uid="1"/><input type="0" identifier="amount" uid="2"/></inputs>
      <dvvpresets>
        <dvvpreset pkgurl="pkg://elsewhere" label="Worn" description="old">
          <presetinput uid="1" value="v" filepath="tex/a.png"/>
          <presetinput uid="2" value="0.7" filepath="ignored"/>
          <presetinput uid="9" value="orphan"/>
        </dvvpreset>
        <dvvpreset/>
      </dvvpresets>)",
                              R"(pkgurl="pkg://graph")"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  const auto& presets = pkg->graphs[0].presets;
  ASSERT_EQ(presets.size(), 2u);
  // The preset takes the graph's package URL; its own pkgurl attribute is ignored.
  EXPECT_EQ(str(presets[0].pkgUrl), "pkg://graph");
  EXPECT_EQ(str(presets[0].label), "Worn");
  EXPECT_EQ(str(presets[0].description), "old");
  const auto& v = presets[0].inputValues;
  ASSERT_EQ(v.size(), 3u);
  // Type and identifier come from the graph's input with the same uid. For an image input the
  // value is taken from filepath, for the float input below from value.
  EXPECT_EQ(v[0].type, 5);
  EXPECT_EQ(str(v[0].identifier), "img");
  EXPECT_EQ(str(v[0].value), "tex/a.png");
  EXPECT_EQ(v[1].type, 0);
  EXPECT_EQ(str(v[1].value), "0.7");
  EXPECT_EQ(v[2].uid, 9u);
  // A preset value whose uid matches no input is kept, with its text, under the type 0xFFFF and an
  // empty identifier.
  EXPECT_EQ(v[2].type, 0xFFFF);
  EXPECT_EQ(str(v[2].identifier), "");
  EXPECT_EQ(str(v[2].value), "orphan");
  // A preset without content still makes an entry.
  EXPECT_TRUE(presets[1].inputValues.empty());
}

TEST(DescriptionXml, XmpPacketsArePrintedSubtrees) {
  auto pkg = fromXml(R"(<dvvdescription asmuid="1"><rdf:RDF><a x="1"><b/></a></rdf:RDF><rdf:RDF><second/></rdf:RDF>
      <graphs><graph><RDF/><outputs><output uid="1"><x:RDF/></output></outputs>
      <inputs><input type="0" uid="1"><rdf:RDF/></input></inputs></graph></graphs></dvvdescription>)");
  ASSERT_EQ(pkg->graphs.size(), 1u);
  // The first rdf:RDF element is printed again with four-space indents and a final newline, rather
  // than copied from the source text. The second one is left out.
  EXPECT_EQ(str(pkg->xmp), "<rdf:RDF>\n    <a x=\"1\">\n        <b/>\n    </a>\n</rdf:RDF>\n");
  // The element name must be exactly rdf:RDF; neither the bare RDF in the graph nor the x:RDF in
  // the output counts.
  EXPECT_EQ(str(pkg->graphs[0].xmp), "");
  EXPECT_EQ(str(pkg->graphs[0].outputs[0].xmp), "");
  EXPECT_EQ(str(pkg->graphs[0].inputs[0]->xmp), "<rdf:RDF/>\n");
}

TEST(DescriptionXml, LyingCountsReserveOnlyWhatIsThere) {
  // Counts far beyond the children (or negative) used to size the lists
  // directly; they must neither throw nor reserve gigabytes.
  for (const char* count : {"2147483647", "-5", "-2147483648", "99999999999"}) {
    std::string c = count;
    auto pkg = fromXml("<dvvdescription asmuid=\"1\"><graphs count=\"" + c + "\"><graph><outputs count=\"" + c +
                       "\"><output uid=\"1\"/></outputs><inputs count=\"" + c +
                       "\"><input type=\"0\" uid=\"2\"/></inputs></graph></graphs></dvvdescription>");
    ASSERT_EQ(pkg->graphs.size(), 1u) << count;
    // One element is present, so a capacity of up to 4 allows for ordinary list growth but not for
    // a reservation taken from the count.
    EXPECT_LE(pkg->graphs.capacity(), 4u) << count;
    EXPECT_LE(pkg->graphs[0].outputs.capacity(), 4u) << count;
    EXPECT_LE(pkg->graphs[0].inputs.capacity(), 4u) << count;
    EXPECT_EQ(pkg->graphs[0].inputs.size(), 1u);
  }
}

TEST(OutputFormats, FixFormatFollowsTheFallbackTable) {
  struct Case {
    int32_t in;
    uint32_t mask;
    int32_t out;
  };
  // With a mask of 1, the codes 0, 2, 4 and 8 stay, as do -1 and 93. An empty mask changes
  // nothing. Otherwise a code the mask does not allow is replaced by one that it does: 0 becomes
  // 12 under bit 1, and 12 becomes 28 under bit 3.
  std::vector<Case> cases = {
      {0, 1, 0},         {4, 1, 4},         {8, 1, 8},       {2, 1, 2},   {-1, 1, -1}, {93, 1, 93},
      {0, 0, 0},         {16, 0, 16},       {0, 2, 12},      {16, 4, 16}, {20, 4, 20}, {0, 0x40 | 0x20, 17},
      {12, 1u << 3, 28}, {76, 1u << 9, 64}, {92, 0x800, 92},  // only bits 0 to 10 count
  };
  // These codes are replaced by 0 when bit 0 is the only one set.
  for (int32_t code : {1, 5, 9, 12, 13, 16, 17, 20, 24, 28, 64, 68, 72, 76, 80, 84, 88, 92})
    cases.push_back({code, 1, 0});
  for (const Case& c : cases) {
    // fixFormat changes its argument in place, so it needs a copy of the constant case.
    int32_t f = c.in;
    PackageDesc::fixFormat(f, c.mask);
    EXPECT_EQ(f, c.out) << c.in << " mask " << c.mask;
  }
}

TEST(OutputFormats, OutputOptionsApplyToImageOutputsOnly) {
  const std::string xml = withGraphs(R"(<graph><outputs>
      <output uid="1" format="16" mipmaps="0"/>
      <output uid="2" format="0" mipmaps="1"/>
      <output uid="3" format="8" mipmaps="1"/>
      <output uid="4" format="80" mipmaps="5"/>
      <output uid="5" type="0"/>
    </outputs></graph>)");
  struct Expect {
    int32_t format;
    uint32_t mipmaps;
    bool force;
  };
  struct Case {
    OutputOptions options;
    std::vector<Expect> outputs;
  };
  // The options are the allowed formats, then the mipmap choice: 0 keeps the count, 1 sets it to 0
  // and 2 sets it to 1. forceFormat is set exactly where the format or the count changed. Under
  // {1, 0} format 80 becomes 0 and is forced though its 5 mipmaps stay, while format 8 is allowed
  // and left alone. The float output keeps -1 and 0 throughout, and {0, 0}, the default of
  // fromXml, changes nothing.
  const std::vector<Case> cases = {
      {{1, 2}, {{0, 1, true}, {0, 1, false}, {8, 1, false}, {0, 1, true}, {-1, 0, false}}},
      {{1, 1}, {{0, 0, true}, {0, 0, true}, {8, 0, true}, {0, 0, true}, {-1, 0, false}}},
      {{1, 0}, {{0, 0, true}, {0, 1, false}, {8, 1, false}, {0, 5, true}, {-1, 0, false}}},
      {{0, 0}, {{16, 0, false}, {0, 1, false}, {8, 1, false}, {80, 5, false}, {-1, 0, false}}},
  };
  for (const Case& c : cases) {
    auto pkg = fromXml(xml, c.options);
    ASSERT_EQ(pkg->graphs.size(), 1u);
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      const OutputDesc& o = pkg->graphs[0].outputs[i];
      SCOPED_TRACE("options " + std::to_string(c.options.allowedFormats) + "/" +
                   std::to_string(c.options.mipmapOption) + " output " + std::to_string(i));
      EXPECT_EQ(o.format, c.outputs[i].format);
      EXPECT_EQ(o.mipmaps, c.outputs[i].mipmaps);
      EXPECT_EQ(o.forceFormat, c.outputs[i].force);
    }
  }
}

TEST(ValueText, CheckedCastReadsLeadingNumbers) {
  using Details::checkedCast;
  // Null and text without a leading number read as 0, so a caller cannot tell a bad value from a
  // real zero.
  EXPECT_EQ(checkedCast<uint32_t>(nullptr), 0u);
  EXPECT_EQ(checkedCast<uint32_t>("42"), 42u);
  EXPECT_EQ(checkedCast<uint32_t>("  7 "), 7u);
  EXPECT_EQ(checkedCast<int>("12px"), 12);
  EXPECT_EQ(checkedCast<int>("1.5"), 1);
  EXPECT_EQ(checkedCast<int>("-3"), -3);
  EXPECT_EQ(checkedCast<int>("abc"), 0);
  EXPECT_EQ(checkedCast<int>(""), 0);
  EXPECT_FLOAT_EQ(checkedCast<float>("0.5 \t"), 0.5f);
  EXPECT_FLOAT_EQ(checkedCast<float>("1e-2"), 0.01f);
  EXPECT_FLOAT_EQ(checkedCast<float>("x"), 0.0f);
  // A vector takes as many items as it has components: missing ones become 0 and surplus ones are
  // ignored.
  EXPECT_EQ(checkedCast<Math::Vector4<int>>("1,2"), (Math::Vector4<int>{{1, 2, 0, 0}}));
  EXPECT_EQ(checkedCast<Math::Vector2<int>>("1,2,3"), (Math::Vector2<int>{{1, 2}}));
  EXPECT_EQ(checkedCast<Math::Vector3<int>>(nullptr), (Math::Vector3<int>{{0, 0, 0}}));
  EXPECT_EQ(checkedCast<Math::Vector3<float>>("1,,x5"), (Math::Vector3<float>{{1, 0, 0}}));
  EXPECT_EQ(checkedCast<Math::Vector2<float>>(" 0.5, 2.5"), (Math::Vector2<float>{{0.5f, 2.5f}}));
}

TEST(Text, Utf8ToUcs4IsLenientAndBounded) {
  struct Case {
    std::string in;
    std::vector<uint32_t> out;
  };
  // Each result ends with a 0. Malformed bytes still give a code, built from the bits at hand: the
  // cut-off E2 82 gives 2 << 6 | 2 = 0x82, and a lone F0 keeps its low six bits, 0x30. A complete
  // E2 82 AC gives 0x20AC.
  const std::vector<Case> cases = {
      {"", {0}},
      {"A", {0x41, 0}},
      {"\xE2\x82\xAC", {0x20AC, 0}},
      {"\xA9", {0x29, 0}},
      {"\xE2\x82", {0x82, 0}},
      {"\xF0\x9F\x8E\xA8", {0x1F3A8, 0}},
      {"\xF0", {0x30, 0}},
      {"\xC3\xA9x", {0xE9, 0x78, 0}},
  };
  for (const Case& c : cases) {
    Vector<uint32_t> got = Details::StringUtils::utf8ToUcs4(String(c.in));
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), c.out);
  }
}

TEST(Text, Utf16ConversionsRepairMalformedInput) {
  using Details::StringUtils;
  EXPECT_EQ(StringUtils::utf8ToUtf16(String("caf\xC3\xA9 \xF0\x9F\x8E\xA8")), String16(u"caf\u00e9 \U0001F3A8"));
  // A sequence cut off at the end of the text must not pull in bytes beyond it.
  EXPECT_EQ(StringUtils::utf8ToUtf16(String("ab\xE2\x82")), String16(u"ab\uFFFD"));
  // Unlike utf8ToUcs4, this conversion puts U+FFFD in place of a malformed byte and keeps the text
  // after it. The literal is split because "a" is a hex digit and would otherwise join the escape.
  EXPECT_EQ(StringUtils::utf8ToUtf16(String("\xFF"
                                            "a")),
            String16(u"\uFFFD"
                     "a"));
  EXPECT_EQ(StringUtils::utf16ToUtf8(String16(u"\u00e9\U0001F3A8")), String("\xC3\xA9\xF0\x9F\x8E\xA8"));
  // Half a surrogate pair cannot be written as an escape in a literal, so the unit is appended by
  // hand.
  String16 loneHigh = u"a";
  loneHigh.push_back(char16_t(0xD83C));
  EXPECT_EQ(StringUtils::utf16ToUtf8(loneHigh), String("a\xEF\xBF\xBD"));
  String16 loneLow;
  loneLow.push_back(char16_t(0xDC00));
  loneLow.push_back(u'b');
  // The unpaired unit becomes EF BF BD, the UTF-8 form of U+FFFD, and the "b" after it must not be
  // swallowed as the missing half.
  EXPECT_EQ(StringUtils::utf16ToUtf8(loneLow), String("\xEF\xBF\xBD"
                                                      "b"));
}

TEST(Text, EncodeToXmlEntities) {
  EXPECT_EQ(str(Details::encodeToXmlEntities("a<b>&\"c'")), "a&lt;b&gt;&amp;&quot;c&apos;");
  // An ampersand that starts a numeric reference is left as it is, so existing references are not
  // escaped twice; the next case shows this holds without the closing semicolon too. The tab is
  // written as a reference itself.
  EXPECT_EQ(str(Details::encodeToXmlEntities("x&#x41;y\t")), "x&#x41;y&#x09;");
  EXPECT_EQ(str(Details::encodeToXmlEntities("&#x41")), "&#x41");
  EXPECT_EQ(str(Details::encodeToXmlEntities(nullptr)), "");
}

TEST(WordTables, DefaultColorSpaces) {
  // The second argument can change the answer: the base colour default is sRGB with false and
  // Linear with true.
  EXPECT_EQ(getDefaultColorSpace(ChannelUse_baseColor, false), ColorSpace_sRGB);
  EXPECT_EQ(getDefaultColorSpace(ChannelUse_baseColor, true), ColorSpace_Linear);
  EXPECT_EQ(getDefaultColorSpace(ChannelUse_displacement, false), ColorSpace_SNorm);
  EXPECT_EQ(getDefaultColorSpace(ChannelUse_height, true), ColorSpace_Passthru);
  EXPECT_EQ(getDefaultColorSpace(ChannelUse_coatNormal, true), ColorSpace_NormalXYZLeft);
  // The number is cast straight to the enum to check that this use gets the pass-through default.
  EXPECT_EQ(getDefaultColorSpace(ChannelUse(19), false), ColorSpace_Passthru);
  // Fixed positions pin the order of the name tables, since a word inserted ahead of one of these
  // entries would shift it.
  EXPECT_STREQ(getChannelNames()[54], "physicalSize");
  EXPECT_STREQ(getColorSpaceNames()[4], "NormalXYZRight");
  EXPECT_STREQ(getGraphTypeNames()[5], "texture_generator");
}

}  // namespace
