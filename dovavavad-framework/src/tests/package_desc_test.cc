/*
 * Builds package archives in memory and checks what PackageDesc and GraphDesc make of them. Two
 * fixtures feed the tests: an XML description with two graphs, and an archive that joins it to an
 * assembly and several files. The tests follow the data from archive entry to graph, icon or named
 * resource, then through copies of the package and of a single graph. The table of unusable
 * archives records which parts survive when the description or the assembly cannot be used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dovavavad/archive.h>

#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;
using dvvtest::archive;
using dvvtest::bytes;
using dvvtest::str;
namespace ar = dovavavad::archive;

namespace {

// The second graph holds the edge cases: an icon name with no matching entry, and output uids 1,
// 1, 0, so that a uid differs from its position and one uid occurs twice.
const char kXml[] = R"(<dvvdescription asmuid="42"><graphs>
  <graph label="wood" icon="thumb.png"><outputs><output uid="1" identifier="basecolor"/></outputs></graph>
  <graph label="no icon" icon="missing.png"><outputs><output uid="1"/><output uid="1"/><output uid="0"/></outputs>
    <inputs><input type="6" uid="3" identifier="label"/></inputs></graph>
</graphs></dvvdescription>)";

// "Thumb.PNG" differs from the icon's name by case alone, and "dup.bin" is stored twice with
// different content, so lookups show how names are matched and which duplicate wins.
std::vector<uint8_t> fullArchive() {
  return archive({{ar::EntryKind::Xml, "", bytes(kXml)},
                  {ar::EntryKind::Assembly, "", ar::makeAssembly(1, bytes("asm-body"))},
                  {ar::EntryKind::File, "thumb.png", bytes("icon-bytes")},
                  {ar::EntryKind::File, "textures/wood.png", bytes("wood")},
                  {ar::EntryKind::File, ".png", bytes("dot")},
                  {ar::EntryKind::File, "Thumb.PNG", bytes("upper")},
                  {ar::EntryKind::File, "dup.bin", bytes("first")},
                  {ar::EntryKind::File, "dup.bin", bytes("second")}});
}

String16 u16(const char16_t* s) { return String16(s); }

TEST(PackageArchive, ReadsGraphsIconsAndResourcesThroughTheLinker) {
  const auto data = fullArchive();
  PackageDesc pkg(data.data(), data.size(), {1, 2});
  ASSERT_EQ(pkg.graphs.size(), 2u);
  EXPECT_EQ(pkg.asmUid, 42u);
  EXPECT_EQ(pkg.dvvasmVersion, 1u);
  EXPECT_EQ(str(pkg.xmlString), kXml);
  ASSERT_NE(pkg.getAssemblyData(), nullptr);
  // The length 8 is passed because the header ends in a zero byte, which would otherwise end the
  // string after seven characters.
  EXPECT_EQ(str(*pkg.getAssemblyData()), std::string("DVVASM\x01\x00", 8) + "asm-body");

  EXPECT_EQ(std::string(pkg.graphs[0].icon.begin(), pkg.graphs[0].icon.end()), "icon-bytes");
  EXPECT_TRUE(pkg.graphs[1].icon.empty());
  ASSERT_EQ(pkg.iconImages.size(), 1u);
  EXPECT_EQ(pkg.iconImages.begin()->first, u16(u"thumb.png"));

  struct Lookup {
    const char* name;
    bool found;
    const char* content;
  };
  const std::vector<Lookup> lookups = {
      {"thumb.png", false, ""},
      {"textures/wood.png", true, "wood"},
      {"dvvar://textures/wood.png", true, "wood"},
      {"dvvar://", false, ""},
      {".png", true, "dot"},
      {"Thumb.PNG", true, "upper"},
      {"dup.bin", true, "second"},
      {"missing", false, ""},
  };
  for (const Lookup& l : lookups) {
    // The 'x' shows that a failed lookup leaves the caller's buffer as it was.
    Bytes out = {'x'};
    EXPECT_EQ(pkg.getExtraResource(l.name, out), l.found) << l.name;
    EXPECT_EQ(std::string(out.begin(), out.end()), l.found ? l.content : "x") << l.name;
  }
  Bytes out;
  EXPECT_TRUE(pkg.getExtraResource(u16(u"dvvar://.png"), out));
  EXPECT_TRUE(pkg.getExtraResource(String("textures/wood.png"), out));
}

TEST(PackageArchive, UnusableArchivesGiveNoGraphs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool assembly;
    uint32_t version;
  };
  // The assembly and the version are judged apart: version 9 is reported although that assembly is
  // not kept.
  const std::vector<Case> cases = {
      {"not an archive", bytes("GIF89a and more"), false, 0},
      {"no description",
       archive({{ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})}, {ar::EntryKind::File, "a.png", bytes("a")}}),
       true, 1},
      {"empty description",
       archive({{ar::EntryKind::Xml, "", {}}, {ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})}}), true, 1},
      {"no assembly", archive({{ar::EntryKind::Xml, "", bytes(kXml)}}), false, 0},
      {"newer assembly",
       archive({{ar::EntryKind::Xml, "", bytes(kXml)}, {ar::EntryKind::Assembly, "", ar::makeAssembly(9, {})}}), false,
       9},
      {"description without graphs",
       archive({{ar::EntryKind::Xml, "", bytes("<dvvdescription asmuid=\"1\"/>")},
                {ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})}}),
       true, 1},
  };
  for (const Case& c : cases) {
    PackageDesc pkg(c.data.data(), c.data.size(), {1, 2});
    EXPECT_TRUE(pkg.graphs.empty()) << c.name;
    EXPECT_EQ(pkg.assembly != nullptr, c.assembly) << c.name;
    EXPECT_EQ(pkg.dvvasmVersion, c.version) << c.name;
    // The last case is left out because its XML is readable and merely lists no graphs. In the
    // others checked here, entries such as "a.png" must not be kept either.
    if (c.assembly && std::string(c.name) != "description without graphs") {
      EXPECT_TRUE(pkg.xmlString.empty()) << c.name;
      EXPECT_TRUE(pkg.iconImages.empty() && pkg.extraResources.empty()) << c.name;
    }
  }
}

TEST(PackageArchive, CopyUnderOtherOptionsSharesTheAssembly) {
  const auto data = fullArchive();
  PackageDesc first(data.data(), data.size(), {0, 0});
  PackageDesc second(first, {1, 2});
  EXPECT_EQ(second.assembly, first.assembly);
  EXPECT_EQ(second.instancesCount, 0u);
  ASSERT_EQ(second.graphs.size(), 2u);
  // Each graph points back to its package, so a copied graph has to point to the copy and not to
  // the source.
  EXPECT_EQ(second.graphs[0].parent, &second);
  EXPECT_EQ(first.graphs[0].outputs[0].mipmaps, 0u);
  EXPECT_EQ(second.graphs[0].outputs[0].mipmaps, 1u);
  EXPECT_TRUE(second.graphs[0].outputs[0].forceFormat);
  Bytes out;
  EXPECT_TRUE(second.getExtraResource("textures/wood.png", out));
}

TEST(PackageArchive, BareAssemblyReadsItsVersion) {
  // The two bytes after the six-letter tag are the version, low byte first: 02 01 reads as 0x0102.
  const std::string assembly("DVVASM\x02\x01rest", 12);
  PackageDesc pkg(assembly.data(), assembly.size(), kXml, {0, 0});
  EXPECT_EQ(pkg.dvvasmVersion, 0x0102u);
  EXPECT_EQ(pkg.graphs.size(), 2u);
  // Three bytes are too few to hold a version, so it stays 0.
  PackageDesc tiny("DVV", 3, kXml, {0, 0});
  EXPECT_EQ(tiny.dvvasmVersion, 0u);
  PackageDesc empty;
  EXPECT_TRUE(empty.graphs.empty());
  EXPECT_EQ(empty.getAssemblyData(), nullptr);
}

TEST(GraphDescription, UidLookupsAndDeepCopies) {
  const auto data = fullArchive();
  PackageDesc pkg(data.data(), data.size(), {0, 0});
  ASSERT_EQ(pkg.graphs.size(), 2u);
  const GraphDesc& g = pkg.graphs[1];
  EXPECT_EQ(g.findOutput(1), 0u) << "duplicate uids give the lower position";
  EXPECT_EQ(g.findOutput(0), 2u);
  // A miss returns the number of entries, here 3 outputs, so callers must compare the result with
  // the size before indexing.
  EXPECT_EQ(g.findOutput(5), 3u);
  EXPECT_EQ(g.findInput(3), 0u);
  EXPECT_EQ(g.findInput(4), 1u);

  GraphDesc copy(g);
  ASSERT_EQ(copy.inputs.size(), 1u);
  EXPECT_NE(copy.inputs[0].get(), g.inputs[0].get());
  EXPECT_TRUE(copy.inputs[0]->isString());
  EXPECT_EQ(copy.parent, &pkg);
  const GraphDesc& same = copy;
  copy = same;  // assigned to itself
  EXPECT_EQ(copy.inputs.size(), 1u);
  GraphDesc other;
  other = g;
  EXPECT_EQ(str(other.inputs[0]->identifier), "label");
  other.clearInputs();
  EXPECT_TRUE(other.inputs.empty());
  // After clearInputs() a found position can lie outside the empty list, so check the list as well
  // as the result.
  EXPECT_EQ(other.findInput(3), 0u) << "the index is left as it was";
}

}  // namespace
