/*
 * Checks how a visibility condition, a short text expression over a graph's inputs, decides
 * whether an input is shown. Most tests write a condition into the description of the input
 * "shown" and ask IsVisible(), so the text passes through the whole evaluation. The last test
 * calls the stages directly: GetToken reads one token, BuildEvalQueue puts the tokens in postfix
 * order and ProcessEvalQueue reduces them to a yes or no. Conditions that can't be evaluated leave
 * the input visible.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/testing/test_util.h"
#include "dovavavad/framework/visible_if.h"
#include "visibility_graph.h"

using namespace DovavavadAir;

namespace {

using dvvtest::kVisibilityGraph;

class Visibility : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg = dvvtest::fromXml(dvvtest::withGraphs(kVisibilityGraph));
    ASSERT_EQ(pkg->graphs.size(), 1u);
    // The tests address inputs by uid and use the lookup result unchecked, so a shortened list
    // should fail here first.
    ASSERT_EQ(pkg->graphs[0].inputs.size(), 10u);
    graph = std::make_unique<GraphInstance>(pkg->graphs[0]);
  }
  void set(uint32_t uid, const char* text) {
    ASSERT_TRUE(static_cast<InputInstanceNumericalBase*>(graph->findInput(uid))->setValue(text)) << text;
  }
  bool visible(const std::string& condition) {
    // The condition is replaced in the package's own description, which the fixture holds as
    // non-const, so each call overwrites the previous condition.
    const_cast<InputDescBase&>(graph->findInput(11)->desc).visibleIf = String(condition.c_str());
    return graph->findInput(11)->IsVisible();
  }
  struct Case {
    std::string condition;
    bool visible;
  };
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(visible(c.condition), c.visible) << c.condition;
  }

  std::unique_ptr<PackageDesc> pkg;
  std::unique_ptr<GraphInstance> graph;
};

TEST_F(Visibility, OperatorsAndPrecedence) {
  set(2, "1");  // a
  set(3, "3");  // t
  set(5, "3");  // n
  // An input with a toggle button reads as 0 or 1: t holds 3 but equals 1, while the plain int n
  // equals 3. A missing input counts as true, so "&& false" still hides. Equal operators group
  // from the left: 8 / 2 / 2 is 4 / 2 = 2, and 1 - 2 - 3 is -4. With several values in a row, the
  // last decides.
  const std::vector<Case> cases = {
      {"", true},
      {"input.a == 1", true},
      {"input[\"a\"] > 0.5", true},
      {"  input.a==1  ", true},
      {"input.a != 1", false},
      {"input.a >= 1 && input.a <= 1", true},
      {"input.a > 1 || input.a < 1", false},
      {"input.a < 1 || true", true},
      {"-input.a < 0", true},
      {"+input.a == 1", true},
      {"1 - -2 == 3", true},
      {"2 * (1 + 2) == 6", true},
      {"2 * [1 + 2] == 6", true},
      {"2 * 1 + 2 == 6", false},
      {"8 / 2 / 2 == 2", true},
      {"1 - 2 - 3 == -4", true},
      {"1 / 0 > 1000000", true},
      {"!true", false},
      {"!false && true", true},
      {"!!true", true},
      {"true false", true},
      {"false", false},
      {"falsetrue", true},  // two values: false, then true
      {"0", false},
      {"0.5", true},
      {"1e-3 > 0", true},
      {"0x10 == 16", true},
      {"inf > 1", true},
      {"nan", true},
      {"input.t", true},
      {"input.t == 1", true},
      {"input.t == 3", false},
      {"input.n == 3", true},
      {"input.n == 1", false},
      {"input.$time == 0", true},
      {"input[\"$time\"] == 0", true},
      {"input.s == 0 && input.img == 0", true},
      {"input.missing && false", false},
      {"input[\"missing\"] || false", true},
  };
  expectAll(cases);
}

TEST_F(Visibility, ComponentsAndIntKinds) {
  set(4, "0");  // e
  // A vector named without a component stands for its first one, so v equals 0.25. Enum buttons
  // keep the number, and a string reads as 0.
  const std::vector<Case> cases = {
      {"input.v.y > 0.5", true}, {"input.v.x > 0.5", false}, {"input.v == 0.25", true},
      {"input.v.z == 1", true},  {"input.iv.y == -6", true}, {"input[\"iv\"].x == 4", true},
      {"input.e", false},        {"input.e == 0", true},     {"input.s.x == 0", true},
  };
  expectAll(cases);
}

TEST_F(Visibility, MalformedConditionsAreVisible) {
  // Several of these would be false if the broken part were skipped, such as "(1 == 2". The
  // overlong name differs from a merely missing input: there "&& false" no longer hides, because
  // the whole condition is given up.
  const std::vector<Case> cases = {
      {"input.v.w == 5", true},  // no such component: void
      {"input.a.y == 5", true},
      {"input.iv.z == 5", true},
      {"input.a ? 1", true},  // no token starts with "?"
      {"input.a == ", true},  // too few operands
      {"1 == 2)", true},      // unmatched closing bracket
      {") false", true},
      {"(1 == 2", true},  // unmatched opening bracket
      {"((false", true},
      {"(false))", true},
      {"false = false", true},
      {"false | false", true},
      {"false &", true},
      {"input.", true},
      {"input[a] == 5", true},
      {"! !", true},
      {std::string(200, 'x'), true},
      {"input." + std::string(300, 'q') + " && false", true},
  };
  // Void or not, a well-bracketed false condition stays false around them.
  EXPECT_FALSE(visible("(1 == 2)"));
  expectAll(cases);
}

TEST_F(Visibility, NaNComparesUnequal) {
  auto& a = *static_cast<InputInstanceNumerical<float>*>(graph->findInput(2));
  // The value is written directly, since the comparison needs a real NaN in the input and not one
  // parsed from text.
  a.value = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(visible("input.a != input.a"));
  EXPECT_FALSE(visible("input.a == input.a"));
  EXPECT_TRUE(visible("input.a")) << "a NaN counts as true";
}

TEST_F(Visibility, TokensAndTheirLength) {
  VisibleIf::DefaultFunctor functor(*graph->findInput(11));
  struct TokenCase {
    const char* text;
    bool ok;
    bool error;
    uint32_t kind;
    uint32_t code;
    int consumed;
  };
  // Consumed counts leading blanks: " 2.5)" takes 4 characters and stops at the bracket. The
  // longest operator wins, so "<=" is one token but "< =" starts with "<". A false return without
  // an error means the text has ended; with an error, the token is bad.
  const std::vector<TokenCase> cases = {
      {"  - 1", true, false, 3, 9, 3},
      {"+", true, false, 3, 8, 1},
      {" 2.5)", true, false, 1, 0, 4},
      {"<=3", true, false, 3, 7, 2},
      {"< =", true, false, 3, 6, 1},
      {" ]", true, false, 3, 16, 2},
      {" input.v.z>1", true, false, 2, 19, 10},
      {"input[\"v\"].w", false, true, 0, 0, 0},
      {"input.nope", true, false, 0, 0, 10},
      {"true)", true, false, 0, 0, 4},
      {" \t\n", false, false, 0, 0, 0},
      {"", false, false, 0, 0, 0},
      {"@", false, true, 0, 0, 0},
  };
  for (const TokenCase& c : cases) {
    VisibleIf::Node token;
    int consumed = 0;
    bool error = false;
    EXPECT_EQ(VisibleIf::GetToken(c.text, token, consumed, error, functor), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(token.kind, c.kind) << c.text;
    // Kinds 0 and 1 carry a plain value, so their code is not compared.
    if (c.kind >= 2) {
      EXPECT_EQ(token.code, c.code) << c.text;
    }
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }

  VisibleIf::EvalQueue queue = VisibleIf::BuildEvalQueue("-1 + 2 * 3", functor);
  std::vector<uint32_t> codes;
  // Operators appear as their code and operands as 100 plus their value, which keeps the two apart
  // in one list.
  for (const auto& n : queue) codes.push_back(n.kind == 3 ? n.code : 100 + uint32_t(n.value.number));
  // In postfix order this reads 1, negate, 2, 3, multiply, add: -1 + 6 = 5, which counts as true.
  // The minus sign is code 9 as a token but becomes 12 here, because its place before an operand
  // makes it a negation.
  EXPECT_EQ(codes, (std::vector<uint32_t>{101, 12, 102, 103, 10, 8}));
  EXPECT_TRUE(VisibleIf::ProcessEvalQueue(queue));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
