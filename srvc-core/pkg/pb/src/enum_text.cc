/*
 * Gives an enum number its declared name, or its decimal digits when none is found.
 */
#include "srvc/pb/enum_text.h"

namespace srvc::pb {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int32_t number) {
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

}  // namespace srvc::pb
