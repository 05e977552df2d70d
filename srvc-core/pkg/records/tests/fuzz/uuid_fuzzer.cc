// UUID::Parse on arbitrary text: an id that parses prints in the canonical
// form, and that form parses back to the same id.
#include "srvc/records/uuid.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = srvc::records::UUID::Parse(text);
  if (!id.ok()) return 0;
  const std::string canonical = id->String();
  if (canonical.size() != 36) std::abort();
  auto again = srvc::records::UUID::Parse(canonical);
  if (!again.ok() || !(*again == *id)) std::abort();
  return 0;
}
