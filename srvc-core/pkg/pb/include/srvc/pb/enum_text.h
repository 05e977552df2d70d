#pragma once
// Text of enum numbers.
//
// Enums are open: a field may hold a number that names no value, and the
// bit-set enums are combined by OR. Such numbers print as their decimal
// digits, so a text is always available for logs and messages.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <climits>
#include <cstdint>
#include <string>

namespace srvc::pb {

// The name of the value numbered `number` in `type`, or the decimal digits of
// `number` when no value bears it (also for a combination such as 3).
std::string EnumText(const google::protobuf::EnumDescriptor* type, int32_t number);

// The same for a generated enum type, e.g.
// EnumText<core::AccessRule_Level>(rule.level()). The access-rule fields are
// uint32, so numbers beyond the enum's 32-bit signed range are accepted and
// print as their digits.
template <class E>
std::string EnumText(int64_t number) {
  if (number < INT32_MIN || number > INT32_MAX) return std::to_string(number);
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int32_t>(number));
}

}  // namespace srvc::pb
