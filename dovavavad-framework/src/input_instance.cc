/*
 * Holds the current values of a graph instance's inputs and tells the outputs when one changes. A
 * description creates its matching instance, which starts from the default value. Setters first
 * compare with the current value, and only a real change is stored and passed to postModification,
 * which invalidates the outputs the input alters. isModified answers whether an input changed:
 * images and strings use a flag that the query clears, numerical inputs compare with bytes the
 * caller kept.
 */
#include "dovavavad/framework/input_instance.h"

#include <cstring>

#include "dovavavad/framework/graph_instance.h"
#include "dovavavad/framework/text_utils.h"

namespace DovavavadAir {

// ---- descriptions ----

InputDescBase::~InputDescBase() = default;

UniquePtr<InputInstanceBase> InputDescImage::instantiate(GraphInstance& graph) const {
  return makeUnique<InputInstanceImage>(*this, graph);
}

UniquePtr<InputInstanceBase> InputDescString::instantiate(GraphInstance& graph) const {
  return makeUnique<InputInstanceString>(*this, graph);
}

template <class T>
UniquePtr<InputInstanceBase> InputDescNumerical<T>::instantiate(GraphInstance& graph) const {
  return makeUnique<InputInstanceNumerical<T>>(*this, graph);
}

// Indexed by input type: 0 to 3 are one to four floats, 4 is a single int, 8 to 10 are two to four
// ints. Image (5), string (6) and unknown types have no components and give 0.
uint32_t getComponentsCount(uint32_t type) {
  static constexpr uint32_t kCounts[] = {1, 2, 3, 4, 1, 0, 0, 0, 2, 3, 4};
  return type < std::size(kCounts) ? kCounts[type] : 0;
}

bool isFloatType(uint32_t type) { return type < 4; }

// ---- instances ----

InputInstanceBase::InputInstanceBase(const InputDescBase& d, GraphInstance& parent)
    : desc(d), parentGraph(parent), isSystem(d.isSystem) {}

InputInstanceBase::~InputInstanceBase() = default;

// Uids without an output in this graph instance are skipped.
void InputInstanceBase::postModification() {
  for (uint32_t uid : desc.alterOutputs) {
    if (OutputInstance* output = parentGraph.findOutput(uid)) output->invalidate();
  }
}

InputInstanceImage::InputInstanceImage(const InputDescImage& d, GraphInstance& parent) : InputInstanceBase(d, parent) {}

void InputInstanceImage::setImage(const InputImage::SPtr& newImage) {
  if (newImage == image) return;
  image = newImage;
  postModification();
  modified = true;
}

void InputInstanceImage::reset() { setImage(nullptr); }

// Asking consumes the answer: a second call without a new change returns false. resolveDirty runs
// before modified is looked at, so both marks are cleared together and one change is not reported
// twice.
bool InputInstanceImage::isModified(const void*) {
  const bool dirty = image != nullptr && image->resolveDirty();
  const bool answer = dirty || modified;
  modified = false;
  return answer;
}

InputInstanceString::InputInstanceString(const InputDescString& d, GraphInstance& parent)
    : InputInstanceBase(d, parent), value(d.defaultValue) {}

void InputInstanceString::setString(const String& text) {
  if (text == value) return;
  value = text;
  modified = true;
  postModification();
}

void InputInstanceString::reset() { setString(getDesc().defaultValue); }

bool InputInstanceString::isNonDefault() const { return value != getDesc().defaultValue; }

bool InputInstanceString::isModified(const void*) {
  const bool answer = modified;
  modified = false;
  return answer;
}

// previous must point to getRawSize() bytes. Unlike the flag of the other inputs, this leaves no
// trace, so it can be asked repeatedly.
bool InputInstanceNumericalBase::isModified(const void* previous) {
  return std::memcmp(getRawData(), previous, getRawSize()) != 0;
}

Bytes InputInstanceNumericalBase::getRawValue() const {
  const auto* p = static_cast<const unsigned char*>(getRawData());
  return Bytes(p, p + getRawSize());
}

namespace {

// Component-wise, as numbers: a NaN differs from everything, itself
// included.
template <class T>
bool differs(const T& a, const T& b) {
  using Traits = Math::ValueTraits<T>;
  // As numbers 0.0 equals -0.0, so setting one over the other is no change, although isModified
  // would see different bytes.
  for (size_t i = 0; i < Traits::count; ++i)
    if (!(Traits::at(a, i) == Traits::at(b, i))) return true;
  return false;
}

}  // namespace

template <class T>
InputInstanceNumerical<T>::InputInstanceNumerical(const InputDescNumerical<T>& d, GraphInstance& parent)
    : InputInstanceNumericalBase(d, parent), value(d.defaultValue) {}

template <class T>
void InputInstanceNumerical<T>::reset() {
  if (!differs(value, getDesc().defaultValue)) return;
  value = getDesc().defaultValue;
  postModification();
}

template <class T>
bool InputInstanceNumerical<T>::isNonDefault() const {
  return differs(value, getDesc().defaultValue);
}

template <class T>
String InputInstanceNumerical<T>::getValueAsString() const {
  return Details::valueToString(value);
}

// False means the text could not be parsed and the value is untouched; text equal to the current
// value still gives true. A NaN always counts as a change and invalidates the outputs each time it
// is set.
template <class T>
bool InputInstanceNumerical<T>::setValue(const String& text) {
  T parsed{};
  if (!Details::parseValue(text.c_str(), parsed)) return false;
  if (differs(parsed, value)) {
    value = parsed;
    postModification();
  }
  return true;
}

#define DVV_NUMERICAL_TYPE(T)           \
  template class InputDescNumerical<T>; \
  template class InputInstanceNumerical<T>;
// The template bodies exist only in this source file, so each supported type has to be
// instantiated here for other files to link.
DVV_FOR_EACH_NUMERICAL_TYPE(DVV_NUMERICAL_TYPE)
#undef DVV_NUMERICAL_TYPE

}  // namespace DovavavadAir
