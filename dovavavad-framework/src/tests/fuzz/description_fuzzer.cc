// Package description XML from arbitrary bytes, read as a package would be
// and then again under other output options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dovavavad/framework/package_desc.h"

using namespace DovavavadAir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  PackageDesc package("DVVASM\x01\x00", 8, xml.c_str(), OutputOptions{0, 0});
  // Every format allowed but the first, mipmaps forced to one level.
  PackageDesc other(package, OutputOptions{0xFFFFFFFEu, 2});
  return 0;
}
