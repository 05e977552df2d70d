// The domain records' JSON decoder on arbitrary text. The first byte picks
// the record type, the rest is the JSON. A record that decodes encodes, and
// its encoding decodes again to a record with the same encoding.
#include "srvc/records/access.h"
#include "srvc/records/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  auto record = srvc::records::DecodeJson<T>(text);
  if (!record.ok()) return;
  const std::string first = srvc::records::EncodeJson(*record);
  auto again = srvc::records::DecodeJson<T>(first);
  if (!again.ok() || srvc::records::EncodeJson(*again) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      RoundTrip<srvc::records::AccessRule>(text);
      break;
    case 1:
      RoundTrip<srvc::records::AccessRules>(text);
      break;
    case 2:
      RoundTrip<srvc::records::TokenAuthInfo>(text);
      break;
    case 3:
      RoundTrip<srvc::records::AccessPass>(text);
      break;
    case 4:
      RoundTrip<srvc::records::UserPass>(text);
      break;
    case 5:
      RoundTrip<srvc::records::WorkspacePass>(text);
      break;
    case 6:
      RoundTrip<srvc::records::User>(text);
      break;
    case 7:
      RoundTrip<srvc::records::Workspace>(text);
      break;
    case 8:
      RoundTrip<srvc::records::InviteArray>(text);
      break;
    default:
      RoundTrip<srvc::records::VFSFileInfo>(text);
      break;
  }
  return 0;
}
