/*
 * Reads up to three dot-separated numbers, stopping where the text no longer fits: "2.5-rc" sets 2
 * and 5.
 */
#include "tolmare/api_version.h"

#include <charconv>

namespace qvsync {

ApiVersion::ApiVersion(const std::string& text) {
  int* parts[] = {&major_, &minor_, &patch_};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int* part : parts) {
    auto [next, ec] = std::from_chars(p, end, *part);
    // A missing, negative or overflowing number becomes 0 and ends the parse.
    if (ec != std::errc() || *part < 0) {
      *part = 0;
      return;
    }
    if (next == end || *next != '.') return;
    p = next + 1;
  }
}

std::string ApiVersion::toString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
}

}  // namespace qvsync
