/*
 * Folds text for comparison without regard to case and compiles patterns for RE2. Two texts match
 * when their folded bytes are equal. compileRegex builds the RE2 with case ignored and a memory
 * cap, and regexFound then searches with it.
 */
#include "text_match.h"

#include "tolmare/attribute_search.h"

#include <utf8proc.h>

#include <cstdlib>

namespace qvsync::detail::search {

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string foldCase(std::string_view text) {
  std::string out(text);
  // ASCII is already in NFC, so plain lowering gives the same result without an allocation by
  // utf8proc.
  if (isAscii(text)) {
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  utf8proc_uint8_t* folded = nullptr;
  const auto size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &folded, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  // A negative size is a utf8proc error code, and there is no buffer to free.
  if (size < 0) {
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  out.assign(reinterpret_cast<const char*>(folded), static_cast<size_t>(size));
  // utf8proc_map allocates its result with malloc, so free() releases it, not delete.
  std::free(folded);
  return out;
}

bool sameFolded(std::string_view a, std::string_view b) { return a == b || foldCase(a) == foldCase(b); }

std::unique_ptr<RE2> compileRegex(std::string_view pattern) {
  if (characterCount(pattern) > kMaxRegexCharacters) return nullptr;  // never handed to RE2
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  options.set_max_mem(1 << 20);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

bool regexFound(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace qvsync::detail::search
