// A commit trailer's linked issue as the store keeps it, on arbitrary
// bytes: read, written back (bad UTF-8 replaced) and read again, the second
// writing equals the first.
#include "json_forms.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto issue = qvsync::detail::trailerIssueOf(text);
  if (!issue) return 0;
  const std::string written = qvsync::detail::trailerIssueText(*issue);
  const auto again = qvsync::detail::trailerIssueOf(written);
  if (!again || qvsync::detail::trailerIssueText(*again) != written) std::abort();
  return 0;
}
