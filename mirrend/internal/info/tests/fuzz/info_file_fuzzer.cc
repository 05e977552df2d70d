// An info file found on disk, on arbitrary bytes, updated as a token change
// updates it: only the "authenticated" member changes. Whatever the daemon
// then wrote is a JSON object holding the asked value; a file it refused is
// left as it was.
#include "mirr/info/info.h"
#include "mirr/logging/logging.h"
#include "mirr/params/params.h"

#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string& InfoPath() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirr::logging::Options quiet;  // fuzz targets log nothing
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  char tmpl[] = "/tmp/info-fuzz-XXXXXX";
  static const std::string root = mkdtemp(tmpl);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  std::filesystem::create_directories(root + "/server");
  mirr::params::RootDir = root;
  InfoPath() = mirr::params::InfoFile(root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (bool authenticated : {true, false}) {
    std::ofstream(InfoPath(), std::ios::binary | std::ios::trunc) << bytes;
    const auto st = mirr::info::UpdateInfoFile(authenticated);
    auto now = srvc::base::ReadFile(InfoPath());
    if (!now.ok()) std::abort();
    if (!st.ok()) {
      if (*now != bytes) std::abort();
      continue;
    }
    const auto object = nlohmann::json::parse(*now, nullptr, false);
    if (!object.is_object()) std::abort();
    const auto it = object.find("authenticated");
    if (it == object.end() || !it->is_boolean() || it->get<bool>() != authenticated) std::abort();
  }
  return 0;
}
