// The description reader, built with the address and undefined-behaviour
// sanitizers, fed damaged archives, hostile XML and malformed UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <dovavavad/archive.h>

#include "dovavavad/framework/desc_xml.h"
#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/input_image.h"
#include "dovavavad/framework/package_desc.h"
#include "dovavavad/framework/testing/test_util.h"
#include "dovavavad/framework/visible_if.h"

using namespace DovavavadAir;
namespace ar = dovavavad::archive;
using dvvtest::archive;
using dvvtest::bytes;

namespace {

// The global input joins the graph's own three, which is why the reading test expects four inputs.
// The icon attribute writes one letter as a character reference for U+00E9, while fullArchive()
// stores the file under the UTF-8 bytes C3 A9, so the four icon bytes are found once the reference
// has been decoded.
const char kXml[] = R"(<dvvdescription asmuid="42"><rdf:RDF><x/></rdf:RDF>
  <global><inputs><input type="0" identifier="$time" uid="99" alteroutputs="1"/></inputs></global>
  <graphs count="3">
  <graph label="w" icon="caf&#xE9;.png" physicalSize="1,2,3"><outputs count="2"><output uid="1" identifier="basecolor" format="16">
    <outputgui label="L"><channels><channel names="baseColor" components="RGB" colorspace="sRGB"/></channels></outputgui></output>
    <output uid="2" type="4"/></outputs>
    <guigroups><guigroup identifier="g" label="G"/></guigroups>
    <inputs count="4"><input type="3" uid="5" alteroutputs="1,2" default="1,2,3,4"><inputgui widget="color" group="g"><w min="0" max="1,1" label3="x"/></inputgui></input>
    <input type="5" uid="6"><inputgui><guiimage colortype="color"><channels><channel names="normal"/></channels></guiimage></inputgui></input>
    <input type="6" uid="7" default="s"/></inputs>
    <dvvpresets><dvvpreset label="p"><presetinput uid="5" value="1,1,1,1"/><presetinput uid="6" filepath="f.png"/></dvvpreset></dvvpresets>
  </graph></graphs></dvvdescription>)";

std::vector<uint8_t> fullArchive() {
  return archive({{ar::EntryKind::Xml, "", bytes(kXml)},
                  {ar::EntryKind::Assembly, "", ar::makeAssembly(1, bytes("body"))},
                  {ar::EntryKind::File, "caf\xC3\xA9.png", bytes("icon")},
                  {ar::EntryKind::File, "textures/a.png", bytes("a")}});
}

// Reads the bytes from a heap block of exactly their size.
size_t graphsOf(const std::vector<uint8_t>& data) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
  // Skipped for empty data, since data() may then be null and memcpy with a null pointer is
  // undefined even for zero bytes, which the sanitizer would report against the test itself.
  if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
  PackageDesc pkg(copy.get(), data.size(), {1, 2});
  Bytes out;
  // The result is dropped: the call is there to run the resource lookup under the sanitizers, also
  // after a damaged description.
  pkg.getExtraResource("dvvar://textures/a.png", out);
  return pkg.graphs.size();
}

TEST(DescriptionUnderSanitizers, TheFullArchiveReads) {
  const auto data = fullArchive();
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
  std::memcpy(copy.get(), data.data(), data.size());
  PackageDesc pkg(copy.get(), data.size(), {1, 2});
  ASSERT_EQ(pkg.graphs.size(), 1u);
  EXPECT_EQ(pkg.graphs[0].icon.size(), 4u);
  EXPECT_EQ(pkg.graphs[0].inputs.size(), 4u);
  PackageDesc again(pkg, {0, 0});
  EXPECT_EQ(again.graphs.size(), 1u);
}

TEST(DescriptionUnderSanitizers, TruncatedArchivesGiveNoGraphs) {
  const auto data = fullArchive();
  // Runs over each proper prefix, from 0 bytes to one byte short of the whole. The block
  // graphsOf() makes ends at the cut, so a reader that follows a stored size beyond it is caught,
  // and even a single missing byte must leave no graph.
  for (size_t n = 0; n < data.size(); ++n)
    EXPECT_EQ(graphsOf(std::vector<uint8_t>(data.begin(), data.begin() + n)), 0u) << n;
}

TEST(DescriptionUnderSanitizers, DamagedDescriptionsNeverReadOutside) {
  // The seed is fixed and the draws are reduced with %, because the standard fixes the output of
  // mt19937 but not that of its distributions; a failing round can be repeated.
  std::mt19937 rng(1217);
  const std::string xml = kXml;
  const char alphabet[] = "<>/=\"&;, -0123456789abcdefx\xC3\xA9\xFF\xE2";
  for (int round = 0; round < 1500; ++round) {
    std::string damaged = xml;
    int edits = 1 + int(rng() % 6);
    for (int i = 0; i < edits; ++i) {
      size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0:
          damaged[at] = alphabet[rng() % (sizeof(alphabet) - 1)];
          break;
        case 1:
          damaged.erase(at, 1 + rng() % 8);
          break;
        default:
          damaged.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]);
      }
      // The next edit takes a remainder by the size, so an empty text would mean a division by
      // zero.
      if (damaged.empty()) damaged = "<";
    }
    std::replace(damaged.begin(), damaged.end(), '\0', ' ');
    std::vector<uint8_t> data;
    std::string error;
    // The archive is written anew around the damaged text, so its own structure is intact and
    // reading gets as far as the XML instead of stopping at the container.
    ASSERT_TRUE(ar::write({{ar::EntryKind::Xml, "", bytes(damaged)},
                           {ar::EntryKind::Assembly, "", ar::makeAssembly(1, {})},
                           {ar::EntryKind::File, "caf\xC3\xA9.png", bytes("icon")}},
                          data, error));
    // The count is ignored: some edits leave the XML readable and others do not, so a bad round
    // shows as a sanitizer report.
    graphsOf(data);
  }
}

TEST(DescriptionUnderSanitizers, MalformedUtf8StaysInsideTheText) {
  using Details::StringUtils;
  // Sequences cut after one, two and three bytes, a letter before a cut one, bytes that UTF-8 has
  // no use for, an encoded surrogate and an overlong slash.
  for (const char* raw : {"\xE2", "\xE2\x82", "\xF0\x9F\x8E", "a\xC3", "\xFF\xFE", "\xED\xA0\x80", "\xC0\xAF"}) {
    // Exact-size heap copies, without a terminating NUL to stop a runaway read.
    size_t n = std::strlen(raw);
    String text;
    text.reserve(n);
    text.assign(raw, n);
    String16 wide = StringUtils::utf8ToUtf16(text);
    EXPECT_FALSE(wide.empty()) << raw;
    StringUtils::utf8ToUcs4(text);
    StringUtils::utf16ToUtf8(wide);
    // As a graph icon name, looked up among the package's icons.
    std::string doc = std::string("<dvvdescription asmuid=\"1\"><graphs><graph icon=\"") + raw +
                      "\"><outputs><output/></outputs></graph></graphs></dvvdescription>";
    // The length is passed because the eight bytes end in a zero, at which strlen would stop one
    // short.
    PackageDesc pkg("DVVASM\x01\x00", 8, doc.c_str(), {0, 0});
  }
  // A high surrogate without its partner stands for no character, so the replacement character
  // U+FFFD is expected, which is EF BF BD in UTF-8.
  String16 loneHigh(1, char16_t(0xD800));
  EXPECT_EQ(StringUtils::utf16ToUtf8(loneHigh), String("\xEF\xBF\xBD"));
}

TEST(InputsUnderSanitizers, ImageBuffersHoldWhatTheirRecordsClaim) {
  for (uint8_t format : {0, 1, 5, 8, 12, 16, 24, 28, 64, 72, 0x25, 0xA8, 2, 93}) {
    for (uint16_t side : {1, 3, 4, 5, 17}) {
      DovavavadTexture_ t{};
      t.level0Width = side;
      t.level0Height = uint16_t(side + 1);
      t.pixelFormat = format;
      std::vector<uint8_t> source(textureByteCount(format, side, side + 1) + 3, 0x5A);
      t.buffer = source.data();
      InputImage::SPtr image = InputImage::create(t, 3);
      ASSERT_NE(image, nullptr);
      InputImage::ScopedAccess access(image);
      // Every byte the size claims lies inside the owned buffer.
      auto* pixels = static_cast<uint8_t*>(access.getTextureInput()->texture.buffer);
      std::memset(pixels, 0xEE, access.getSize());
    }
  }
}

TEST(InputsUnderSanitizers, ValueTextsAreReadInsideTheirBounds) {
  auto pkg = dvvtest::fromXml(
      dvvtest::oneGraph("<inputs><input type=\"3\" uid=\"2\" alteroutputs=\"1\"/><input type=\"10\" uid=\"3\"/>"
                        "<input type=\"0\" uid=\"4\"/></inputs>"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  GraphInstance graph(pkg->graphs[0]);
  std::mt19937 rng(31);
  const char alphabet[] = "0123456789,.-+eE x";
  for (int round = 0; round < 3000; ++round) {
    String text;
    for (size_t n = rng() % 12; n > 0; --n) text += alphabet[rng() % (sizeof(alphabet) - 1)];
    for (const auto& in : graph.inputs) {
      // The cast is not checked at run time. It holds because the three inputs above are
      // numerical; a string or image input added there would make it undefined.
      auto& numerical = static_cast<InputInstanceNumericalBase&>(*in);
      numerical.setValue(text);
      numerical.getValueAsString();
    }
  }
}

TEST(InputsUnderSanitizers, VisibilityConditionsStayInsideTheirBuffers) {
  auto pkg = dvvtest::fromXml(dvvtest::oneGraph(
      "<inputs><input type=\"2\" uid=\"2\" identifier=\"v\"/><input type=\"6\" uid=\"3\" identifier=\"s\"/>"
      "</inputs>"));
  ASSERT_EQ(pkg->graphs.size(), 1u);
  GraphInstance graph(pkg->graphs[0]);
  // The const is cast away to give the second input a new condition in place on each round, which
  // the language allows because the package behind it is not a const object.
  auto& desc = const_cast<InputDescBase&>(graph.inputs[1]->desc);
  // Whole tokens rather than single characters, so that more texts get past the tokenizer. Among
  // them are broken ones, such as 1e and a lone quote, and input.zz, which names no input.
  const char* const pieces[] = {
      "input.v", "input[\"v\"]", ".x", ".w",  "input.s", "input.zz", "true",  "false", "(", ")", "[",
      "]",       "||",           "&&", "==",  "!=",      "<",        "<=",    "!",     "-", "+", "*",
      "/",       "1.5",          "1e", "nan", " ",       "\"",       "input", "$"};
  std::mt19937 rng(110);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (size_t n = rng() % 10; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    if (rng() % 8 == 0) text += std::string(rng() % 300, "qx_"[rng() % 3]);
    // Exact-size heap copy: a read past its end is caught.
    desc.visibleIf.assign(text.data(), text.size());
    // assign() may keep the capacity of a longer text from an earlier round, and a read past the
    // end would then land in owned memory unnoticed.
    desc.visibleIf.shrink_to_fit();
    graph.inputs[1]->IsVisible();
  }
}

}  // namespace
