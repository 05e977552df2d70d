// The plain JSON codec on arbitrary text. The first byte picks the message
// type, the rest is the JSON. A message that decodes encodes, and its
// encoding decodes to an equal message. The proto3 JSON mapping decoder
// (stream items) reads the same text.
#include "core/changes.pb.h"
#include "core/events.pb.h"
#include "core/objects.pb.h"
#include "core/workspaces.pb.h"
#include "srvc/pb/json.h"

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

std::unique_ptr<google::protobuf::Message> Pick(uint8_t which) {
  switch (which % 6) {
    case 0:
      return std::make_unique<core::Object>();
    case 1:
      return std::make_unique<core::UpdateObjectsRequest>();
    case 2:
      return std::make_unique<core::ChangeNotificationRequest>();
    case 3:
      return std::make_unique<core::Event>();
    case 4:
      return std::make_unique<core::Workspace>();
    default:
      return std::make_unique<core::SearchObjectsMessage>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto message = Pick(data[0]);
  if (srvc::pb::DecodePlainJson(text, message.get()).ok()) {
    auto json = srvc::pb::EncodePlainJson(*message);
    if (!json.ok()) std::abort();
    auto back = Pick(data[0]);
    if (!srvc::pb::DecodePlainJson(*json, back.get()).ok()) std::abort();
    if (!google::protobuf::util::MessageDifferencer::Equals(*message, *back)) std::abort();
  }
  auto item = Pick(data[0]);
  (void)srvc::pb::DecodeProtoJson(text, item.get());
  return 0;
}
