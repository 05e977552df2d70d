#pragma once
// The attribute value classes: AttributeTimestamp, AttributeType, TagColor,
// AttributeTag, AttributeTagList and Attribute.

#include "tolmare/attribute_records.h"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

// AttributeTagList is a class of its own, not a converted Python list.
PYBIND11_MAKE_OPAQUE(std::vector<qvsync::AttributeFieldTag>)

namespace python {

// An attribute definition as scripts see it. The description and the
// default value are carried so that writing the definition back keeps them.
struct Attribute {
  std::string id;
  std::string name;
  qvsync::AttributeType type = qvsync::AttributeType::singleChoiceTag();
  std::optional<std::string> description;
  std::optional<qvsync::AttributeValue> defaultValue;
  std::optional<int32_t> ratingMax;
  std::optional<std::string> projectId;
  std::vector<qvsync::AttributeFieldTag> tags;
};

// printf-style formatting of one text argument (stops at its first NUL).
// Throws std::runtime_error "Error during formatting." on failure.
std::string formatString(const char* format, const std::string& argument);

void bindAttributeTypes(pybind11::module_& m);

}  // namespace python
