// The checks and decoders of the backend's REST replies on arbitrary bytes.
// Input: one byte picking the decoder, one picking the status, then the
// API version header value up to the first line end, then the body.
#include "mirr/logging/logging.h"
#include "mirr/web_client/reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// 401 is left out: its error marks the daemon's info file.
constexpr int kStatuses[] = {200, 204, 400, 403, 404, 409, 422, 500, 502, 503};

template <class T>
void Decode(std::string_view body) {
  auto record = mirr::web_client::DecodeReply<T>(body);
  if (!record.ok()) return;
  // What decodes from a reply decodes again from its own JSON form.
  if (!mirr::web_client::DecodeReply<T>(srvc::records::EncodeJson(*record)).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fuzz targets log nothing (a skipped frame or a failed reply is logged).
  mirr::logging::Options quiet;
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0];
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t eol = rest.find('\n');
  const std::string_view version = rest.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

  mirr::web_client::Response reply;
  reply.status = status;
  reply.headers.emplace_back(mirr::web_client::kAPIVersionHeader, std::string(version));
  reply.body = std::string(body);
  (void)mirr::web_client::CheckAPIVersion(reply);
  (void)mirr::web_client::CheckHTTPStatus(status, body);
  (void)mirr::web_client::TryParseMessage(body);

  auto lowered = mirr::web_client::LowerCaseKeys(body);
  if (lowered.ok() && !mirr::web_client::LowerCaseKeys(*lowered).ok()) std::abort();
  switch (which % 4) {
    case 0:
      Decode<srvc::records::AccessPass>(body);
      break;
    case 1:
      Decode<srvc::records::User>(body);
      break;
    case 2:
      Decode<srvc::records::InviteArray>(body);
      break;
    default:
      Decode<srvc::records::VFSFileInfo>(body);
      break;
  }
  return 0;
}
