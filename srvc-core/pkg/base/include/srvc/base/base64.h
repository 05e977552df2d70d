#pragma once
// Standard Base64 (RFC 4648 alphabet with '+' and '/', padded with '=').

#include "srvc/base/error.h"

#include <string>
#include <string_view>

namespace srvc::base {

std::string Base64Encode(std::string_view bytes);

// Strict decoding: only the standard alphabet and correct padding; line
// breaks are skipped, other white space is refused. Fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace srvc::base
