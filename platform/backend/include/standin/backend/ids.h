#pragma once
// Small helpers for ids, times and digests.

#include <cstdint>
#include <string>
#include <string_view>

namespace standin::backend {

// A random (version 4) UUID in lower-case 36-character text.
std::string NewUuid();
// True for a UUID in 36-character hyphenated text, any letter case.
bool IsUuidText(std::string_view text);
// `bytes` random bytes as lower-case hexadecimal.
std::string RandomHex(size_t bytes);
// Lower-case hexadecimal MD5 of `data`.
std::string Md5Hex(std::string_view data);
int64_t UnixNow();

}  // namespace standin::backend
