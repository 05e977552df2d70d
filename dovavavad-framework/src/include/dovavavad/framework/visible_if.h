// Visibility conditions of inputs: a small expression language over the
// current values of the other inputs of the same graph instance, e.g.
//   input.mode == 2 && input["tint"].y > 0.5
//
// Malformed conditions never fail: an unknown input name reads as true, and
// a condition that cannot be parsed (a character that starts no token, a
// component the input lacks, an unmatched bracket) is void and reads as
// visible, as does one that leaves too few or too many values.
#pragma once

#include <cstdint>
#include <deque>

#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

class InputInstanceBase;

namespace VisibleIf {

struct Node {
  enum Kind : uint32_t { Boolean = 0, Number = 1, Input = 2, Operator = 3 };
  uint32_t kind = Boolean;
  // Operator: its code (see visible_if.cc); input: 17 + component index.
  uint32_t code = 0;
  union {
    uint8_t boolean;
    float number;
    const InputInstanceBase* input;
  } value{};
};

using EvalQueue = std::deque<Node, aligned_allocator<Node>>;

// Resolves input names for the evaluator.
class VisibleIfFunctor {
 public:
  virtual ~VisibleIfFunctor();
  // Whether the name denotes an input.
  virtual bool isValid(const char* name) const = 0;
  // The node referring to component of the named input; sets error when the
  // input has no such component.
  virtual Node operator()(const char* name, uint32_t component, bool& error) const = 0;
};

// Names are the identifiers of the inputs of the graph instance that holds
// the input whose condition is evaluated.
class DefaultFunctor : public VisibleIfFunctor {
 public:
  explicit DefaultFunctor(const InputInstanceBase& input) : input(input) {}
  bool isValid(const char* name) const override;
  Node operator()(const char* name, uint32_t component, bool& error) const override;

 private:
  const InputInstanceBase& input;
};

// Reads one token at text. True with the token and the characters it used
// (white space before it included); false at the end of the text, or on a
// malformed token, which also sets error.
bool GetToken(const char* text, Node& token, int& consumed, bool& error, const VisibleIfFunctor& functor);
// The condition in postfix order; empty when the condition is void.
EvalQueue BuildEvalQueue(const char* text, const VisibleIfFunctor& functor);
// Evaluates and consumes the queue; true for an empty one.
bool ProcessEvalQueue(EvalQueue& queue);

}  // namespace VisibleIf

// True when the input's condition is empty or holds for the current values.
bool EvalVisibleIf(const InputInstanceBase& input);

}  // namespace DovavavadAir
