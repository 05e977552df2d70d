#pragma once
// Unicode normalisation of text kept in the store: resources, tag maps,
// props and document content are stored in NFC, and search values are
// compared after NFC.

#include <string>
#include <string_view>

namespace mirr::database {

// `text` in Unicode NFC. Bytes that are not valid UTF-8 are kept as they are
// and the valid runs around them are normalised, so nothing is lost.
std::string Nfc(std::string_view text);

}  // namespace mirr::database
