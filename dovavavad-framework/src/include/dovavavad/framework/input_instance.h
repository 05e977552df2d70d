// Input instances: the current value of each input of a graph instance,
// whether it changed since the last render, and the outputs it alters.
//
// Not synchronised: values are set and read on the thread that drives the
// renderer.
#pragma once

#include <cstdint>

#include "dovavavad/framework/input_desc.h"
#include "dovavavad/framework/input_image.h"
#include "dovavavad/framework/math_types.h"
#include "dovavavad/framework/memory.h"

namespace DovavavadAir {

class GraphInstance;

class InputInstanceBase {
 public:
  const InputDescBase& desc;
  GraphInstance& parentGraph;
  // The render job's delta takes the input even when it is unmodified.
  bool pushHint = false;
  bool isSystem;

  // Back to the description's default.
  virtual void reset() = 0;
  virtual bool isNonDefault() const = 0;
  virtual ~InputInstanceBase();
  // Whether the render job must send the value again. previous is the value
  // the graph's render state last recorded; numerical inputs compare against
  // it, image and string inputs answer (and clear) their own change mark.
  virtual bool isModified(const void* previous) = 0;

  // Marks dirty every output of the graph instance that this input alters.
  void postModification();
  // Whether the description's visibility condition holds for the current
  // values of the graph instance's inputs; true without a condition.
  bool IsVisible() const;

  InputInstanceBase(const InputInstanceBase&) = delete;
  InputInstanceBase& operator=(const InputInstanceBase&) = delete;

 protected:
  InputInstanceBase(const InputDescBase& desc, GraphInstance& parentGraph);
};

class InputInstanceImage : public InputInstanceBase {
 public:
  InputImage::SPtr image;
  bool modified = false;

  InputInstanceImage(const InputDescImage& desc, GraphInstance& parentGraph);
  const InputDescImage& getDesc() const { return static_cast<const InputDescImage&>(desc); }

  // Holds that image (empty: none); the same image again changes nothing.
  void setImage(const InputImage::SPtr& newImage);
  void reset() override;
  bool isNonDefault() const override { return image != nullptr; }
  bool isModified(const void* previous) override;
};

class InputInstanceString : public InputInstanceBase {
 public:
  String value;
  bool modified = true;  // a new input is sent once

  InputInstanceString(const InputDescString& desc, GraphInstance& parentGraph);
  const InputDescString& getDesc() const { return static_cast<const InputDescString&>(desc); }

  // The same text again changes nothing.
  void setString(const String& text);
  void reset() override;
  bool isNonDefault() const override;
  bool isModified(const void* previous) override;
};

class InputInstanceNumericalBase : public InputInstanceBase {
 public:
  // True when any byte of the raw value differs from the bytes at previous.
  bool isModified(const void* previous) override;
  virtual String getValueAsString() const = 0;
  // False, with the value unchanged, when the text holds no value.
  virtual bool setValue(const String& text) = 0;
  // The components as consecutive 32-bit values, machine byte order.
  virtual const void* getRawData() const = 0;
  virtual uint32_t getRawSize() const = 0;

  Bytes getRawValue() const;

 protected:
  using InputInstanceBase::InputInstanceBase;
};

// One class per numerical value type: float, int, Math::Vector2/3/4 of
// either. Values are never clamped to the description's limits. Float
// components compare as numbers, so a NaN component is always non-default
// and always a change.
template <class T>
class InputInstanceNumerical : public InputInstanceNumericalBase {
 public:
  T value;

  InputInstanceNumerical(const InputDescNumerical<T>& desc, GraphInstance& parentGraph);
  const InputDescNumerical<T>& getDesc() const { return static_cast<const InputDescNumerical<T>&>(desc); }

  void reset() override;
  bool isNonDefault() const override;
  String getValueAsString() const override;
  bool setValue(const String& text) override;
  const void* getRawData() const override { return &value; }
  uint32_t getRawSize() const override { return sizeof(T); }
};

#define DVV_EXTERN_INSTANCE(T) extern template class InputInstanceNumerical<T>;
DVV_FOR_EACH_NUMERICAL_TYPE(DVV_EXTERN_INSTANCE)
#undef DVV_EXTERN_INSTANCE

}  // namespace DovavavadAir
