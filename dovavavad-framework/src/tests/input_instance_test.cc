/*
 * Runs each kind of graph input through setting, resetting and change detection. Two separate
 * signals are followed: the dirty marks that a changed value puts on the outputs the input alters,
 * and isModified, which tells whether the value must be sent again. Numerical inputs answer
 * isModified by comparing with the raw bytes passed in, while strings and images keep a mark of
 * their own that the call clears. Because dirtyOutputs also clears what it reads, each check
 * covers only what happened since the previous one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/testing/test_util.h"

using namespace DovavavadAir;
using dvvtest::str;

namespace {

// Outputs 1 (image), 2 (float) and 3 (image); every input alters 1 and 2,
// never 3.
const char kInputs[] = R"(
  <input type="0" uid="10" identifier="f" default="0.5" alteroutputs="1,2"/>
  <input type="1" uid="11" identifier="f2" alteroutputs="1,2"/>
  <input type="2" uid="12" identifier="f3" default="1,0.5,0" alteroutputs="1,2"/>
  <input type="3" uid="13" identifier="f4" default="1,0,0.5,1" alteroutputs="1,2"/>
  <input type="4" uid="14" identifier="i" default="2" alteroutputs="1,2"/>
  <input type="8" uid="15" identifier="i2" default="3,-4" alteroutputs="1,2"/>
  <input type="9" uid="16" identifier="i3" alteroutputs="1,2"/>
  <input type="10" uid="17" identifier="i4" default="1,2,3,4" alteroutputs="1,2"/>
  <input type="6" uid="18" identifier="s" default="oak" alteroutputs="1,2"/>
  <input type="5" uid="19" identifier="img" alteroutputs="1,2"/>
  <input type="0" uid="20" identifier="$time" alteroutputs="1,2">
    <inputgui><slider min="1" max="2"/></inputgui></input>)";

std::string document() {
  return dvvtest::withGraphs(
      "<graph><outputs><output uid=\"1\" identifier=\"basecolor\"/><output uid=\"2\" type=\"0\"/>"
      "<output uid=\"3\"/></outputs><inputs>" +
      std::string(kInputs) + "</inputs></graph>");
}

class Inputs : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg = dvvtest::fromXml(document());
    ASSERT_EQ(pkg->graphs.size(), 1u);
    graph = std::make_unique<GraphInstance>(pkg->graphs[0]);
    cleanOutputs();
  }
  // The instance goes before the package, because its inputs refer to descriptions that the
  // package owns.
  void TearDown() override { graph.reset(); }

  template <class T = InputInstanceBase>
  T& input(uint32_t uid) {
    T* in = dynamic_cast<T*>(graph->findInput(uid));
    EXPECT_NE(in, nullptr) << uid;
    return *in;
  }
  // queueRender returns whether the output was dirty and clears the mark; here only the clearing
  // is wanted.
  void cleanOutputs() {
    for (auto& out : graph->outputs) out->queueRender();
  }
  // Which of outputs 1, 2, 3 are dirty; clears them.
  std::string dirtyOutputs() {
    // One digit per output in document order, so "110" means outputs 1 and 2 were dirty and 3 was
    // not.
    std::string d;
    for (auto& out : graph->outputs) d += out->queueRender() ? '1' : '0';
    return d;
  }

  std::unique_ptr<PackageDesc> pkg;
  std::unique_ptr<GraphInstance> graph;
};

TEST_F(Inputs, NumericalKindsByValueType) {
  struct Case {
    uint32_t uid;
    uint32_t type;
    const char* defaultText;
    uint32_t rawSize;
    const char* newText;
    const char* newTextForm;
  };
  // Two of the texts do not come back as written: "5,6,7" has one component too many for an int2
  // and loses it, and the gap in "1,,3" reads as 0.
  const std::vector<Case> cases = {
      {10, 0, "0.5", 4, "0.25", "0.25"},
      {11, 1, "0,0", 8, "0.25,0.75", "0.25,0.75"},
      {12, 2, "1,0.5,0", 12, "2,0.5,0", "2,0.5,0"},
      {13, 3, "1,0,0.5,1", 16, "1,1,1,1", "1,1,1,1"},
      {14, 4, "2", 4, "-7", "-7"},
      {15, 8, "3,-4", 8, "5,6,7", "5,6"},
      {16, 9, "0,0,0", 12, "1,,3", "1,0,3"},
      {17, 10, "1,2,3,4", 16, "4,3,2,1", "4,3,2,1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto& in = input<InputInstanceNumericalBase>(c.uid);
    EXPECT_EQ(uint32_t(in.desc.type), c.type);
    EXPECT_EQ(getComponentsCount(c.type) * 4, c.rawSize);
    EXPECT_EQ(in.getRawSize(), c.rawSize);
    EXPECT_EQ(str(in.getValueAsString()), c.defaultText);
    EXPECT_FALSE(in.isNonDefault());
    EXPECT_EQ(std::memcmp(in.getRawData(), in.desc.getRawDefault(), c.rawSize), 0);

    // A copy of the bytes, so it still holds the default after the value changes. It serves as the
    // last sent value here and as the expected result of the reset below.
    const Bytes before = in.getRawValue();
    EXPECT_FALSE(in.isModified(before.data()));
    ASSERT_TRUE(in.setValue(c.newText));
    EXPECT_EQ(str(in.getValueAsString()), c.newTextForm);
    EXPECT_TRUE(in.isNonDefault());
    EXPECT_TRUE(in.isModified(before.data()));
    EXPECT_EQ(dirtyOutputs(), "110") << "the altered outputs, and only they";

    ASSERT_TRUE(in.setValue(c.newText));
    EXPECT_EQ(dirtyOutputs(), "000") << "the same value again changes nothing";

    in.reset();
    EXPECT_FALSE(in.isNonDefault());
    EXPECT_EQ(in.getRawValue(), before);
    EXPECT_EQ(dirtyOutputs(), "110");
    // The value is already the default, so a second reset must not cause another render.
    in.reset();
    EXPECT_EQ(dirtyOutputs(), "000");
  }
}

TEST_F(Inputs, ValueTextForms) {
  auto& f = input<InputInstanceNumerical<float>>(10);
  struct Case {
    float value;
    const char* text;
  };
  // The text has six significant digits: 1234567 is rounded to 1.23457e+06 while 123456 stays
  // whole. Small values switch to an exponent between 0.0001 and 0.00001.
  for (const Case& c : std::vector<Case>{{0.5f, "0.5"},
                                         {1.0f, "1"},
                                         {0.0001f, "0.0001"},
                                         {0.00001f, "1e-05"},
                                         {1234567.0f, "1.23457e+06"},
                                         {123456.0f, "123456"},
                                         {-2.5f, "-2.5"},
                                         {1e20f, "1e+20"}}) {
    // Written straight to the field, so only the formatting is tested and not the parser.
    f.value = c.value;
    EXPECT_EQ(str(f.getValueAsString()), c.text) << c.value;
  }
  auto& i2 = input<InputInstanceNumerical<Math::Vector2<int>>>(15);
  // The smallest int has no positive counterpart, so code that negates before printing would
  // overflow.
  i2.value = {{std::numeric_limits<int>::min(), 0}};
  EXPECT_EQ(str(i2.getValueAsString()), "-2147483648,0");
}

TEST_F(Inputs, SetValueParsing) {
  struct Case {
    uint32_t uid;
    const char* text;
    bool ok;
    const char* after;  // text form afterwards
  };
  // Leading blanks are skipped and whatever follows a number is ignored, so an int reads "1.7" as
  // 1. A vector is refused if the text ends before its last component begins: "1," fails, while
  // "1,,5" and "1,x" pass with 0 for the component that cannot be read.
  const std::vector<Case> cases = {
      {10, "abc", false, "0.5"},       {10, "", false, "0.5"},     {10, "  0.25", true, "0.25"},
      {10, "1.5abc", true, "1.5"},     {10, "-3e2", true, "-300"}, {14, " 3 4", true, "3"},
      {14, "1.7", true, "1"},          {14, "+9", true, "9"},      {14, "x1", false, "2"},
      {11, "1,2", true, "1,2"},        {11, "1,2,3", true, "1,2"}, {11, "1", false, "0,0"},
      {11, "1,", false, "0,0"},        {11, "1,,5", true, "1,0"},  {11, "1,x", true, "1,0"},
      {11, ",", false, "0,0"},         {11, ",5", true, "0,5"},    {11, "", false, "0,0"},
      {17, "9,8,7", false, "1,2,3,4"},
  };
  for (const Case& c : cases) {
    auto& in = input<InputInstanceNumericalBase>(c.uid);
    in.reset();
    // Has to follow the reset, which may itself dirty the outputs when the previous case left
    // another value.
    cleanOutputs();
    EXPECT_EQ(in.setValue(c.text), c.ok) << c.uid << " '" << c.text << "'";
    EXPECT_EQ(str(in.getValueAsString()), c.after) << c.uid << " '" << c.text << "'";
    if (!c.ok) {
      // A refused text must not be stored in part: "9,8,7" lacks the fourth int, so 1,2,3,4 stays
      // and nothing is rendered.
      EXPECT_EQ(dirtyOutputs(), "000") << c.text;
    }
  }
}

TEST_F(Inputs, ValuesAreNeverClampedToTheEditorLimits) {
  auto& t = input<InputInstanceNumerical<float>>(20);
  EXPECT_TRUE(t.isSystem);
  // The slider's limits of 1 and 2 reach the description, yet the -5 below is stored unchanged.
  EXPECT_EQ(t.getDesc().minValue, 1.0f);
  ASSERT_TRUE(t.setValue("-5"));
  EXPECT_EQ(t.value, -5.0f);
  ASSERT_TRUE(t.setValue("1e39"));
  // 1e39 is beyond the largest float, about 3.4e38, and must not turn into infinity.
  EXPECT_EQ(t.value, std::numeric_limits<float>::max()) << "out of range reads as the limit";
}

TEST_F(Inputs, NaNIsAlwaysNonDefaultAndAlwaysAChange) {
  auto& f = input<InputInstanceNumerical<float>>(10);
  // Writing the field directly marks no output, so the "110" below comes from setValue alone. It
  // compares NaN with 0.5, the default.
  f.value = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(f.isNonDefault());
  ASSERT_TRUE(f.setValue("0.5"));
  EXPECT_EQ(dirtyOutputs(), "110") << "leaving NaN is a change";

  // A description whose default is NaN: the value is never the default, and
  // every reset is a change.
  auto& nanDesc = const_cast<InputDescNumerical<Math::Vector2<float>>&>(
      input<InputInstanceNumerical<Math::Vector2<float>>>(11).getDesc());
  // The edit reaches the instance because it shares this description. It does not leak into other
  // tests, since SetUp loads a new package for each.
  nanDesc.defaultValue = {{std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  auto& v = input<InputInstanceNumerical<Math::Vector2<float>>>(11);
  v.value = nanDesc.defaultValue;
  cleanOutputs();
  EXPECT_TRUE(v.isNonDefault());
  // Value and default are the same NaN, but NaN never equals itself, so each reset counts as a
  // change, even twice in a row.
  v.reset();
  EXPECT_EQ(dirtyOutputs(), "110");
  v.reset();
  EXPECT_EQ(dirtyOutputs(), "110");
}

TEST_F(Inputs, StringInput) {
  auto& s = input<InputInstanceString>(18);
  EXPECT_EQ(str(s.value), "oak");
  EXPECT_FALSE(s.isNonDefault());
  // The pointer is not needed here: a string input goes by its own mark, so null is accepted.
  EXPECT_TRUE(s.isModified(nullptr)) << "a new string input is sent once";
  EXPECT_FALSE(s.isModified(nullptr));

  // Setting the text it already holds raises neither signal.
  s.setString("oak");
  EXPECT_FALSE(s.isModified(nullptr));
  EXPECT_EQ(dirtyOutputs(), "000");

  s.setString("pine");
  EXPECT_TRUE(s.isNonDefault());
  EXPECT_EQ(dirtyOutputs(), "110");
  EXPECT_TRUE(s.isModified(nullptr));
  EXPECT_FALSE(s.isModified(nullptr));

  s.reset();
  EXPECT_EQ(str(s.value), "oak");
  EXPECT_EQ(dirtyOutputs(), "110");
  // Going back to the default is a change like any other: the text sent last was "pine", so "oak"
  // has to be sent again.
  EXPECT_TRUE(s.isModified(nullptr));
}

TEST_F(Inputs, ImageInput) {
  auto& in = input<InputInstanceImage>(19);
  EXPECT_EQ(in.getDesc().defaultChannelUse(), ChannelUse_UNKNOWN);
  EXPECT_EQ(str(in.getDesc().defaultChannelUseStr()), "UNKNOWN");
  EXPECT_FALSE(in.isNonDefault());
  EXPECT_FALSE(in.isModified(nullptr));

  // With no image held there is nothing to drop, so no mark may be set.
  in.reset();
  EXPECT_FALSE(in.isModified(nullptr)) << "reset without an image does nothing";
  EXPECT_EQ(dirtyOutputs(), "000");

  DovavavadTexture_ tex{};
  tex.level0Width = 2;
  tex.level0Height = 2;
  InputImage::SPtr image = InputImage::create(tex, 0);
  ASSERT_NE(image, nullptr);
  in.setImage(image);
  EXPECT_TRUE(in.isNonDefault());
  EXPECT_EQ(dirtyOutputs(), "110");
  // Two marks are set now, the input's own and the one every new image starts with. This call has
  // to clear both; if it stopped at the first, the next call would report a change again.
  EXPECT_TRUE(in.isModified(nullptr));
  EXPECT_FALSE(in.isModified(nullptr)) << "the image's own change mark was cleared too";

  in.setImage(image);
  EXPECT_FALSE(in.isModified(nullptr)) << "the image already held";
  EXPECT_EQ(dirtyOutputs(), "000");

  { InputImage::ScopedAccess access(image); }
  EXPECT_TRUE(in.isModified(nullptr)) << "content changed through a scoped access";
  EXPECT_EQ(dirtyOutputs(), "000") << "content changes are found by the render job, not pushed";

  in.reset();
  EXPECT_EQ(in.image, nullptr);
  // Only the local pointer is left, so the reset really gave up the input's share of the image.
  EXPECT_EQ(image.use_count(), 1);
  EXPECT_TRUE(in.isModified(nullptr));
  EXPECT_EQ(dirtyOutputs(), "110");
}

TEST(InputTypes, ComponentCountsAndFloatKinds) {
  // The position is the type number. Types 0 to 3 are one to four floats; 4, 8, 9 and 10 are one
  // to four ints. String and image, 6 and 5, have no components, nor do the unused numbers up to
  // 12.
  const uint32_t counts[] = {1, 2, 3, 4, 1, 0, 0, 0, 2, 3, 4, 0, 0};
  for (uint32_t type = 0; type < std::size(counts); ++type) {
    EXPECT_EQ(getComponentsCount(type), counts[type]) << type;
    EXPECT_EQ(isFloatType(type), type < 4) << type;
  }
  // A number far outside the known types must give 0 rather than index past a table.
  EXPECT_EQ(getComponentsCount(0xFFFFFFFF), 0u);
  EXPECT_FALSE(isFloatType(0xFFFFFFFF));
}

}  // namespace
