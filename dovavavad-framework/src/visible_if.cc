/*
 * Decides whether an input is shown by evaluating its visibleIf expression. BuildEvalQueue splits
 * the text with GetToken and reorders the tokens into postfix form; ProcessEvalQueue then runs
 * that queue on a stack of values. Names go through a functor that turns them into nodes pointing
 * at inputs of the same graph, and the inputs' values are read only when the queue runs. An
 * expression that cannot be parsed gives an empty queue, which counts as visible.
 */
#include "dovavavad/framework/visible_if.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/input_instance.h"

namespace DovavavadAir {

namespace VisibleIf {

namespace {

// The numeric order matters: codes up to Divide take two operands, Negate to Not take one, and
// brackets come last. BuildEvalQueue and ProcessEvalQueue compare against these limits, and the
// codes index OperatorPrecedence, so a new operator has to fit all three. Input references use
// FirstComponent plus 0 to 3.
enum Code : uint32_t {
  Or = 0,
  And = 1,
  Equal = 2,
  NotEqual = 3,
  Greater = 4,
  GreaterEqual = 5,
  Less = 6,
  LessEqual = 7,
  Plus = 8,
  Minus = 9,
  Times = 10,
  Divide = 11,
  Negate = 12,
  PrefixPlus = 13,
  Not = 14,
  Open = 15,
  Close = 16,
  FirstComponent = 17,
};

// Indexed by code; higher binds tighter. The last four are the input
// references' component codes.
constexpr uint32_t OperatorPrecedence[21] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 6, 7, 7, 8, 8, 8, 8};

Node op(uint32_t code) {
  Node n;
  n.kind = Node::Operator;
  n.code = code;
  return n;
}

Node boolean(bool b) {
  Node n;
  n.kind = Node::Boolean;
  n.value.boolean = b ? 1 : 0;
  return n;
}

Node number(float f) {
  Node n;
  n.kind = Node::Number;
  n.value.number = f;
  return n;
}

// Lets GetToken tell the normal end of the text from something it does not recognise.
bool onlySpace(const char* p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

// An operator from a table of words, or false.
struct Word {
  const char* text;
  uint32_t code;
};
template <size_t N>
bool lookup(const char* word, const Word (&table)[N], uint32_t& code) {
  for (const Word& w : table) {
    if (std::strcmp(word, w.text) == 0) {
      code = w.code;
      return true;
    }
  }
  return false;
}

// An input reference at text in either spelling; n is -1 when none.
int readReference(const char* text, char (&name)[128]) {
  int n = -1;
  // sscanf stores %n only after everything before it has matched. In the bracket form below, a
  // missing closing quote or bracket therefore leaves n at -1 although the name itself was read.
  if (std::sscanf(text, " input.%127[a-zA-Z0-9_$]%n", name, &n) == 1 && n > 0) return n;
  n = -1;
  if (std::sscanf(text, " input[\"%127[a-zA-Z0-9_$]\"]%n", name, &n) == 1 && n > 0) return n;
  return -1;
}

}  // namespace

VisibleIfFunctor::~VisibleIfFunctor() = default;

namespace {

// The first input with the name wins. The pointer stays owned by the graph; null means there is no
// such input.
const InputInstanceBase* findByIdentifier(const InputInstanceBase& self, const char* name) {
  for (const auto& in : self.parentGraph.inputs)
    if (in->desc.identifier == name) return in.get();
  return nullptr;
}

uint32_t referenceComponents(uint32_t type) {
  const uint32_t n = getComponentsCount(type);
  return n != 0 ? n : 1;  // image, string and font read as one value
}

}  // namespace

bool DefaultFunctor::isValid(const char* name) const { return findByIdentifier(input, name) != nullptr; }

// The node keeps a pointer to the input, not its value, so a queue must not outlive the graph's
// inputs. A component the input lacks is an error: ".z" on a two-component input is component 2,
// and 2 + 1 > 2.
Node DefaultFunctor::operator()(const char* name, uint32_t component, bool& error) const {
  error = false;
  Node n;
  n.kind = Node::Input;
  n.code = FirstComponent + component;
  n.value.input = findByIdentifier(input, name);
  if (n.value.input == nullptr || component + 1 > referenceComponents(uint32_t(n.value.input->desc.type))) error = true;
  return n;
}

// Tries the token kinds in a fixed order and takes the first that matches. Returns false with
// error unset at the end of the text, and false with error set when nothing matches. The caller
// must clear error beforehand, as it is only ever set here. consumed counts from text, so it
// includes leading white space.
bool GetToken(const char* text, Node& token, int& consumed, bool& error, const VisibleIfFunctor& functor) {
  // Each buffer holds the longest match of its pattern and the terminator.
  char one[2] = {};
  char two[3] = {};
  int n = -1;

  // Signs come before numbers because %f would swallow them: "5-3" would read as 5 and -3 with no
  // operator between. BuildEvalQueue decides later whether a sign is unary.
  if (std::sscanf(text, "%1s%n", one, &n) == 1 && n > 0 && (one[0] == '-' || one[0] == '+')) {
    token = op(one[0] == '-' ? Minus : Plus);
    consumed = n;
    return true;
  }

  float f = 0;
  n = -1;
  if (std::sscanf(text, "%f%n", &f, &n) == 1 && n > 0) {
    token = number(f);
    consumed = n;
    return true;
  }

  static constexpr Word kTwo[] = {{"||", Or},       {"&&", And},          {"==", Equal},
                                  {"!=", NotEqual}, {">=", GreaterEqual}, {"<=", LessEqual}};
  uint32_t code = 0;
  n = -1;
  // Must come before the single characters, or ">=" would read as ">" followed by an unknown "=".
  // Two characters that form no operator, such as "!(", fall through to the next table.
  if (std::sscanf(text, "%2s%n", two, &n) == 1 && n > 0 && lookup(two, kTwo, code)) {
    token = op(code);
    consumed = n;
    return true;
  }

  static constexpr Word kOne[] = {{"!", Not},   {"(", Open},   {"[", Open}, {")", Close},  {"]", Close},
                                  {"*", Times}, {"/", Divide}, {"<", Less}, {">", Greater}};
  n = -1;
  if (std::sscanf(text, "%1s%n", one, &n) == 1 && n > 0 && lookup(one, kOne, code)) {
    token = op(code);
    consumed = n;
    return true;
  }

  char name[128] = {};
  n = readReference(text, name);
  if (n > 0) {
    // A name the functor does not accept stands for true instead of failing the whole expression.
    if (!functor.isValid(name)) {
      token = boolean(true);
      consumed = n;
      return true;
    }
    uint32_t component = 0;
    char letter[2] = {};
    int m = -1;
    if (std::sscanf(text + n, ".%1[xyzw]%n", letter, &m) == 1 && m > 0) {
      // 'w' comes before 'x' in the character set, so it needs its own case; x, y and z give 0, 1
      // and 2.
      component = letter[0] == 'w' ? 3 : uint32_t(letter[0] - 'x');
      n += m;
    }
    bool failed = false;
    token = functor(name, component, failed);
    if (failed) {
      error = true;
      return false;
    }
    consumed = n;
    return true;
  }

  // "true" and "false" as the next four or five non-space characters.
  char word[6] = {};
  for (const auto& [pattern, spelling, value] : {std::tuple{"%4s%n", "true", true}, {"%5s%n", "false", false}}) {
    n = -1;
    if (std::sscanf(text, pattern, word, &n) == 1 && n > 0 && std::strcmp(word, spelling) == 0) {
      token = boolean(value);
      consumed = n;
      return true;
    }
  }

  if (!onlySpace(text)) error = true;
  return false;
}

// Operators wait on the stack until one that binds no tighter, a closing bracket or the end of the
// text releases them: "1 + 2 * 3 == 7" becomes 1 2 3 * + 7 ==. An unknown token or unbalanced
// brackets discard everything and return an empty queue.
EvalQueue BuildEvalQueue(const char* text, const VisibleIfFunctor& functor) {
  EvalQueue out;
  Vector<Node> stack;
  // Starting as if after an opening bracket makes a sign at the very beginning unary.
  Node previous = op(Open);
  const char* p = text;
  for (;;) {
    Node token;
    int consumed = 0;
    bool error = false;
    if (!GetToken(p, token, consumed, error, functor)) {
      if (error) return {};
      break;
    }
    if (token.kind != Node::Operator) {
      out.push_back(token);
    } else {
      // A sign after an operator or an opening bracket has no left operand, so it is unary. Close
      // lies above Open in the codes, so the minus in "(1) - 2" stays binary.
      if (previous.kind == Node::Operator && previous.code <= Open) {
        if (token.code == Plus) token.code = PrefixPlus;
        if (token.code == Minus) token.code = Negate;
      }
      if (token.code == Open) {
        stack.push_back(token);
      } else if (token.code == Close) {
        while (!stack.empty() && stack.back().code != Open) {
          out.push_back(stack.back());
          stack.pop_back();
        }
        if (stack.empty()) return {};  // no opening bracket
        stack.pop_back();
      } else {
        // Popping on equal precedence groups binary operators from the left: "8 - 3 - 2" becomes 8
        // 3 - 2 -, which is 3 and not 7.
        while (!stack.empty() && stack.back().code != Open &&
               OperatorPrecedence[stack.back().code] >= OperatorPrecedence[token.code]) {
          out.push_back(stack.back());
          stack.pop_back();
        }
        stack.push_back(token);
      }
    }
    p += consumed;
    previous = token;
  }
  while (!stack.empty()) {
    if (stack.back().code == Open) return {};  // no closing bracket
    out.push_back(stack.back());
    stack.pop_back();
  }
  return out;
}

namespace {

// Booleans count as 1 and 0, so they can be compared and added with numbers.
float asNumber(const Node& n) {
  return n.kind == Node::Boolean ? (n.value.boolean != 0 ? 1.0f : 0.0f) : n.value.number;
}
bool asBoolean(const Node& n) { return n.kind == Node::Boolean ? n.value.boolean != 0 : n.value.number != 0.0f; }

// The referenced component of the input's current value.
Node resolve(const Node& ref) {
  const InputInstanceBase& input = *ref.value.input;
  const uint32_t type = uint32_t(input.desc.type);
  const auto* numerical = dynamic_cast<const InputInstanceNumericalBase*>(&input);
  const uint32_t component = ref.code - FirstComponent;
  // Inputs without numerical data, such as images and strings, read as 0.
  if (numerical == nullptr || component >= getComponentsCount(type)) return number(0.0f);
  // Each component takes four bytes, so z starts at byte 8. The bytes are copied out with memcpy,
  // which needs neither alignment nor a matching type.
  const auto* raw = static_cast<const unsigned char*>(numerical->getRawData()) + 4 * component;
  if (isFloatType(type)) {
    float f;
    std::memcpy(&f, raw, 4);
    return number(f);
  }
  int32_t i;
  std::memcpy(&i, raw, 4);
  // With these two widgets the value counts as on or off: a stored 2 becomes true and compares as
  // 1. With other widgets it stays the number 2.
  if (type == 4 && (input.desc.widget == InputWidget_ToggleButton || input.desc.widget == InputWidget_EnumButtons))
    return boolean(i != 0);
  return number(float(i));
}

// Both operands are already evaluated, so Or and And do not short-circuit. Logic and comparisons
// give a Boolean node, arithmetic a Number node.
Node apply(uint32_t code, const Node& l, const Node& r) {
  switch (code) {
    case Or:
      return boolean(asBoolean(l) || asBoolean(r));
    case And:
      return boolean(asBoolean(l) && asBoolean(r));
    case Equal:
      return boolean(asNumber(l) == asNumber(r));
    case NotEqual:
      return boolean(asNumber(l) != asNumber(r));
    case Greater:
      return boolean(asNumber(l) > asNumber(r));
    case GreaterEqual:
      return boolean(asNumber(l) >= asNumber(r));
    case Less:
      return boolean(asNumber(l) < asNumber(r));
    case LessEqual:
      return boolean(asNumber(l) <= asNumber(r));
    case Plus:
      return number(asNumber(l) + asNumber(r));
    case Minus:
      return number(asNumber(l) - asNumber(r));
    case Times:
      return number(asNumber(l) * asNumber(r));
    // Only Divide is left, because the caller passes no code above it.
    default:
      return number(asNumber(l) / asNumber(r));
  }
}

}  // namespace

// Empties the queue while running it, so a queue serves for one evaluation. An expression that
// does not work out to exactly one value, like one that is empty, answers true and keeps the input
// visible.
bool ProcessEvalQueue(EvalQueue& queue) {
  if (queue.empty()) return true;
  Vector<Node> stack;
  while (!queue.empty()) {
    const Node node = queue.front();
    queue.pop_front();
    if (node.kind == Node::Boolean || node.kind == Node::Number) {
      stack.push_back(node);
    } else if (node.kind == Node::Input) {
      stack.push_back(resolve(node));
    } else if (node.code <= Divide) {
      if (stack.size() < 2) {
        queue.clear();
        return true;
      }
      // The right operand was pushed last, so it comes off first; the result then replaces the
      // left one on the stack.
      const Node right = stack.back();
      stack.pop_back();
      const Node left = stack.back();
      stack.back() = apply(node.code, left, right);
    } else if (node.code <= Not) {
      if (stack.empty()) {
        queue.clear();
        return true;
      }
      Node& operand = stack.back();
      // A unary plus still turns a Boolean into a number: +true is 1.
      operand = node.code == Not ? boolean(!asBoolean(operand))
                                 : number(node.code == Negate ? -asNumber(operand) : asNumber(operand));
    }
    // Brackets never reach a queue that BuildEvalQueue made; one in a queue
    // built by hand has no effect.
  }
  return stack.size() == 1 ? asBoolean(stack.front()) : true;
}

}  // namespace VisibleIf

// The expression is parsed again on each call, so the result follows the inputs' current values
// and nothing has to be invalidated when they change.
bool EvalVisibleIf(const InputInstanceBase& input) {
  if (input.desc.visibleIf.empty()) return true;
  VisibleIf::DefaultFunctor functor(input);
  VisibleIf::EvalQueue queue = VisibleIf::BuildEvalQueue(input.desc.visibleIf.c_str(), functor);
  return VisibleIf::ProcessEvalQueue(queue);
}

bool InputInstanceBase::IsVisible() const { return EvalVisibleIf(*this); }

}  // namespace DovavavadAir
