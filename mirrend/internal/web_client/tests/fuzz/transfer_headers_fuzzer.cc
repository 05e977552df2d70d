// The header lines of a storage transfer's reply on arbitrary bytes, taken
// line by line as they arrive, then the file information read from them
// (Content-Length as the size, ETag as the digest). The size is never
// negative and the digest never begins or ends with a double quote.
#include "mirr/logging/logging.h"
#include "mirr/web_client/http_client.h"
#include "mirr/web_client/vfs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirr::logging::Options quiet;  // fuzz targets log nothing
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  mirr::web_client::Response reply;
  reply.status = 200;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    (void)mirr::web_client::ReadHeaderLine(reply.headers, line);
    rest.remove_prefix(line.size());
  }
  for (const auto& [name, value] : reply.headers) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  const srvc::records::VFSFileInfo info = mirr::web_client::VFSFileInfoOf(reply, "a.bin");
  if (info.Size < 0) std::abort();
  if (!info.Digest.empty() && (info.Digest.front() == '"' || info.Digest.back() == '"')) std::abort();
  return 0;
}
