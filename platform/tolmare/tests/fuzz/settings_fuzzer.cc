// A settings file on arbitrary bytes, read as the library reads it; every
// value read writes back (encodeSettingsValue) to JSON that reads as the
// same value. A single value as a store column holds it is read the same way.
#include "json_forms.h"

#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path& File() {
  static std::filesystem::path file;
  return file;
}

bool Same(const qvsync::SettingsValue& a, const qvsync::SettingsValue& b) {
  const bool floats =
      a.floatValue.has_value() == b.floatValue.has_value() &&
      (!a.floatValue || *a.floatValue == *b.floatValue || (std::isnan(*a.floatValue) && std::isnan(*b.floatValue)));
  return floats && a.boolValue == b.boolValue && a.textValue == b.textValue && a.intValue == b.intValue &&
         a.listValue == b.listValue && a.mapValue == b.mapValue;
}

void RoundTrip(const qvsync::SettingsValue& value) {
  auto again = qvsync::detail::decodeSettingsValue(qvsync::detail::encodeSettingsValue(value));
  if (!again || !Same(value, *again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/settings-fuzz-XXXXXX";
  static const std::filesystem::path folder = mkdtemp(tmpl);
  File() = folder / "settings.json";
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(File(), std::ios::binary | std::ios::trunc) << text;
  auto values = qvsync::detail::readSettingsFile(File());
  if (values) {
    for (const auto& [key, value] : values.value()) RoundTrip(value);
  }
  if (auto one = qvsync::detail::decodeSettingsValue(nlohmann::json::parse(text, nullptr, false))) RoundTrip(*one);
  return 0;
}
