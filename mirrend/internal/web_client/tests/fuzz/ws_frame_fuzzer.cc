// One text frame of a backend stream on arbitrary bytes, read as the object
// search stream reads it. An item handed on re-encodes in the proto3 JSON
// mapping, and a stream ended by an error frame ends with a failure.
#include "core/objects.pb.h"
#include "mirr/logging/logging.h"
#include "mirr/web_client/websocket.h"

#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fuzz targets log nothing (a skipped frame or a failed reply is logged).
  mirr::logging::Options quiet;
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  core::SearchObjectsMessage prototype;
  int items = 0;
  auto end = mirr::web_client::HandleStreamFrame(text, prototype, [&](const google::protobuf::Message& item) {
    ++items;
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(item, &json).ok()) std::abort();
    return srvc::base::Status();
  });
  // An item that went to the callback keeps the stream going.
  if (items > 0 && end.has_value()) std::abort();
  return 0;
}
