// What a render leaves for one output.
#pragma once

#include <cstdint>

namespace DovavavadAir {

class RenderResultBase {
 public:
  explicit RenderResultBase(uint32_t type) : type(type) {}
  virtual ~RenderResultBase();
  RenderResultBase(const RenderResultBase&) = delete;
  RenderResultBase& operator=(const RenderResultBase&) = delete;

  // DovavavadIOType of the output it came from; 5 for images.
  uint32_t type;
};

}  // namespace DovavavadAir
