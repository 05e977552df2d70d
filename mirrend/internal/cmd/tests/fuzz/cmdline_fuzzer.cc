// A process's /proc/<pid>/cmdline on arbitrary bytes, read as the search for
// stray daemons reads it: split at NUL bytes (every byte accounted for),
// then asked whether it is a `serve` for a root (given, or the default).
#include "mirr/cmd/procs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto args = mirr::cmd::SplitCmdline(raw);
  size_t bytes = 0;
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) std::abort();
    bytes += a.size() + 1;
  }
  if (bytes < size || bytes > size + 1) std::abort();
  (void)mirr::cmd::IsServerForRoot(args, "/home/u/.config/mirrend", "/home/u/.config/default");
  (void)mirr::cmd::IsServerForRoot(args, "/home/u/.config/default", "/home/u/.config/default");
  (void)mirr::cmd::IsServerForRoot(args, "/", "");
  if (!args.empty()) (void)mirr::cmd::SameDir(args.front(), args.back());
  return 0;
}
