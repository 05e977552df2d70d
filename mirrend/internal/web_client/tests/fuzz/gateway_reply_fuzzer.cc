// Replies of the backend's REST gateway on arbitrary bytes, decoded as the
// gateway client decodes them, for every backend method. Input: one byte
// picking the route (its position in the route table), one byte picking the
// form (even: binary protobuf, odd: the plain JSON form), then the body. A
// reply that decodes encodes again in its form, and that encoding decodes
// to an equal reply.
#include "mirr/logging/logging.h"
#include "mirr/web_client/rest.h"
#include "srvc/pb/gateway.h"
#include "srvc/pb/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;

// The reply prototype of every route, in route order.
const std::vector<const Message*>& Replies() {
  static const auto* replies = [] {
    auto* out = new std::vector<const Message*>;
    for (const auto& route : srvc::pb::GatewayRoutes()) {
      const auto* method =
          google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(route.service + "." + route.method);
      if (method == nullptr) std::abort();
      out->push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->output_type()));
    }
    return out;
  }();
  return *replies;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fuzz targets log nothing, nor does the protobuf runtime on bad input.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  mirr::logging::Options quiet;
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto& replies = Replies();
  const Message& prototype = *replies[data[0] % replies.size()];
  const bool protobuf = data[1] % 2 == 0;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::unique_ptr<Message> reply(prototype.New());
  if (!mirr::web_client::DecodeGatewayReply(protobuf ? "application/protobuf" : "application/json", body, reply.get())
           .ok()) {
    return 0;
  }
  std::string again;
  if (protobuf) {
    if (!reply->SerializeToString(&again)) std::abort();
  } else {
    auto json = srvc::pb::EncodePlainJson(*reply);
    if (!json.ok()) std::abort();
    again = *json;
  }
  std::unique_ptr<Message> back(prototype.New());
  if (!mirr::web_client::DecodeGatewayReply(protobuf ? "application/protobuf" : "application/json", again, back.get())
           .ok()) {
    std::abort();
  }
  if (!google::protobuf::util::MessageDifferencer::Equals(*reply, *back)) std::abort();
  return 0;
}
