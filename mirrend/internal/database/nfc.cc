#include "mirr/database/nfc.h"

#include <utf8proc.h>

#include <cstdlib>

namespace mirr::database {
namespace {

// NFC of a run that is known to be valid UTF-8.
void AppendNfc(std::string& out, std::string_view run) {
  if (run.empty()) return;
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()), static_cast<utf8proc_ssize_t>(run.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    out.append(run);  // cannot happen for valid input; keep the bytes rather than lose them
  } else {
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  }
  std::free(mapped);
}

}  // namespace

std::string Nfc(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);  // ASCII is always in NFC

  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t run_start = 0;
  utf8proc_ssize_t i = 0;
  while (i < size) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, size - i, &cp);
    if (len > 0) {
      i += len;
      continue;
    }
    // An invalid byte: normalise the valid run before it, keep the byte.
    AppendNfc(out, text.substr(static_cast<size_t>(run_start), static_cast<size_t>(i - run_start)));
    out.push_back(text[static_cast<size_t>(i)]);
    run_start = ++i;
  }
  AppendNfc(out, text.substr(static_cast<size_t>(run_start)));
  return out;
}

}  // namespace mirr::database
