// What the info socket answers, on arbitrary bytes, scanned as the command
// line scans it: the whole answer at once, and every prefix of it as if the
// rest had not arrived yet. A prefix never yields another address than the
// whole answer, and an address found is a literal IP and a port in 1..65534.
#include "mirr/cmd/lookup.h"
#include "mirr/params/address.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto whole = mirr::cmd::ScanInfoAnswer(answer, true);
  if (!whole.stop) std::abort();
  if (whole.address) {
    const auto parsed = mirr::params::ParseAddress(*whole.address, mirr::params::HostForm::kLiteralIP);
    if (!parsed.ok() || parsed.port < 1 || parsed.port > 65534) std::abort();
  }
  // Cut points spread over the answer (every one for short answers).
  const size_t step = size / 64 + 1;
  for (size_t cut = 0; cut < size; cut += step) {
    const auto part = mirr::cmd::ScanInfoAnswer(answer.substr(0, cut), false);
    if (part.address && part.address != whole.address) std::abort();
    if (part.stop && !part.address && whole.address) std::abort();
  }
  return 0;
}
