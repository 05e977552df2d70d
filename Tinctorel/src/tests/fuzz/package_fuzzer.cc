// libFuzzer target: bytes as a package archive, handled as Tinctorel handles
// one input of a "thumbnail" pair: the file is loaded (signature first),
// the package read through the linker, its first graph instantiated, the
// preferred output rendered and written as a PNG. Failures are the
// messages the command reports; anything else is a finding.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "thumbnail.h"

namespace {

std::string& Folder() {
  static std::string folder;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl =
      std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/package-fuzz-XXXXXX";
  Folder() = mkdtemp(tmpl.data());
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = Folder() + "/in.dvvar";
  const std::string output = Folder() + "/out.png";
  if (FILE* f = std::fopen(input.c_str(), "wb")) {
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    const std::vector<char> bytes = Tinctorel::loadPackage(input);
    Tinctorel::generateThumbnail(output, bytes);
  } catch (const std::exception&) {
  }
  std::remove(output.c_str());
  return 0;
}
