// An attribute value as the store keeps it (defaults, previous values and
// history as JSON text), on arbitrary bytes: read, written back and read
// again, the second writing equals the first.
#include "attribute_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qvsync::AttributeValue value = qvsync::detail::valueFromJson(text);
  const std::string written = qvsync::detail::valueToJson(value);
  if (qvsync::detail::valueToJson(qvsync::detail::valueFromJson(written)) != written) std::abort();
  return 0;
}
