// A timeline channel's features as the store keeps them, on arbitrary
// bytes: read, written back and read again to the same features.
#include "json_forms.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qvsync::TimelineChannelFeatures f = qvsync::detail::timelineFeaturesOf(text);
  const qvsync::TimelineChannelFeatures g =
      qvsync::detail::timelineFeaturesOf(qvsync::detail::timelineFeaturesJson(f).dump());
  if (f.changedFiles != g.changedFiles || f.commitDetails != g.commitDetails || f.fileHistory != g.fileHistory ||
      f.sparse != g.sparse || f.version != g.version) {
    std::abort();
  }
  return 0;
}
