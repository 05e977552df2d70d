// Descriptions of graph inputs: what an input is called, its type, its
// default and how an editor would show it.
#pragma once

#include <cstdint>
#include <utility>

#include "dovavavad/framework/desc_types.h"
#include "dovavavad/framework/math_types.h"
#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

class GraphInstance;
class InputInstanceBase;

// Preferred editor; positions in the widget word table.
enum InputWidget : int32_t {
  InputWidget_None = 0,
  InputWidget_Slider = 1,
  InputWidget_Angle = 2,
  InputWidget_Color = 3,
  InputWidget_ToggleButton = 4,
  InputWidget_EnumButtons = 5,
  InputWidget_ComboBox = 6,
  InputWidget_Image = 7,
  InputWidget_Position = 8,
};

class InputDescBase {
 public:
  String identifier;
  uint32_t uid = 0;
  int32_t type = 0;  // DovavavadIOType
  String label;
  Vector<uint32_t> alterOutputs;  // ascending; only uids of the graph's own outputs
  bool isSystem = false;          // identifier begins with "$"
  String group;
  String description;
  bool showAsPin = false;
  InputWidget widget = InputWidget_None;
  String visibleIf;
  String xmp;
  String userTag;
  Vector<String> channelUseStrs;
  Vector<ChannelUse> channelUses;
  Vector<ChannelFullDesc> channels;

  virtual ~InputDescBase();
  virtual bool isNumerical() const { return false; }
  virtual bool isImage() const { return false; }
  virtual bool isString() const { return false; }
  // Address of the default value of a numerical input; null otherwise.
  virtual const void* getRawDefault() const { return nullptr; }
  // A new description equal to this one, of the same class.
  virtual UniquePtr<InputDescBase> clone() const = 0;
  // A new input instance of the matching class for that graph instance.
  virtual UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const = 0;

 protected:
  InputDescBase() = default;
  InputDescBase(const InputDescBase&) = default;
  InputDescBase& operator=(const InputDescBase&) = default;
};

class InputDescImage : public InputDescBase {
 public:
  bool isColor = true;
  bool isFloat = false;
  Math::Vector4<float> defaultColor{};

  bool isImage() const override { return true; }
  UniquePtr<InputDescBase> clone() const override { return makeUnique<InputDescImage>(*this); }
  UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const override;
  // First channel use, or UNKNOWN when the input has no channels.
  ChannelUse defaultChannelUse() const { return firstChannelUse(channelUses); }
  String defaultChannelUseStr() const { return firstChannelUseStr(channelUseStrs); }
};

class InputDescString : public InputDescBase {
 public:
  String defaultValue;

  bool isString() const override { return true; }
  UniquePtr<InputDescBase> clone() const override { return makeUnique<InputDescString>(*this); }
  UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const override;
};

class InputDescNumericalBase : public InputDescBase {
 public:
  Vector<String> labels;  // per-component labels
  String spotColorInfo;

  bool isNumerical() const override { return true; }
};

// A numerical input of value type T: float, int, or Math::Vector2/3/4 of
// float or int. Limits, step and labels describe an editor; nothing clamps
// values with them.
template <class T>
class InputDescNumerical : public InputDescNumericalBase {
 public:
  T defaultValue{};
  T minValue{};
  T maxValue = Math::filled<T>(1);
  float step = 0.01f;
  bool clamp = false;
  String label0;
  String label1;
  Vector<std::pair<T, String>> enumValues;

  const void* getRawDefault() const override { return &defaultValue; }
  UniquePtr<InputDescBase> clone() const override { return makeUnique<InputDescNumerical<T>>(*this); }
  // An instance whose value is defaultValue.
  UniquePtr<InputInstanceBase> instantiate(GraphInstance& graph) const override;
};

// The eight numerical value types; defined with the input instances.
#define DVV_EXTERN_DESC(T) extern template class InputDescNumerical<T>;
DVV_FOR_EACH_NUMERICAL_TYPE(DVV_EXTERN_DESC)
#undef DVV_EXTERN_DESC

// Number of 32-bit components of a value of that DovavavadIOType: 1..4 for
// the float and int kinds, 0 for image, string, font and unknown codes.
uint32_t getComponentsCount(uint32_t type);
// True for the float kinds (codes 0 to 3).
bool isFloatType(uint32_t type);

}  // namespace DovavavadAir
