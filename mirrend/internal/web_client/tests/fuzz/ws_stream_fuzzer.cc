// The change and document streams over WebSocket on arbitrary bytes: the
// first byte picks the stream (change notifications, document search,
// object search), the rest is a sequence of text frames separated by NUL
// bytes, handled in order as the stream reader handles them until one ends
// the stream. Every item handed on is unpacked as its reader unpacks it: the
// Any values of a change notification by type URL, the documents and
// objects of a search into their records.
#include "core/documents.pb.h"
#include "core/objects.pb.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/logging/logging.h"
#include "mirr/web_client/websocket.h"
#include "mirrend/changes.pb.h"
#include "srvc/pb/any.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using google::protobuf::Message;

srvc::base::Status Unpack(uint8_t which, const Message& item) {
  switch (which % 3) {
    case 0:
      for (const auto& any : static_cast<const mirrend::ChangeNotificationMessage&>(item).changes()) {
        (void)srvc::pb::UnpackNew(any);
      }
      return {};
    case 1: {
      auto documents =
          mirr::grpc_client::ConvertAnyToDocuments(static_cast<const core::SearchDocumentsMessage&>(item).documents());
      return documents.ok() ? srvc::base::Status() : srvc::base::Status(documents.error());
    }
    default: {
      auto objects =
          mirr::grpc_client::ConvertAnyToObjects(static_cast<const core::SearchObjectsMessage&>(item).objects());
      return objects.ok() ? srvc::base::Status() : srvc::base::Status(objects.error());
    }
  }
}

const Message& Prototype(uint8_t which) {
  static const mirrend::ChangeNotificationMessage change;
  static const core::SearchDocumentsMessage documents;
  static const core::SearchObjectsMessage objects;
  switch (which % 3) {
    case 0:
      return change;
    case 1:
      return documents;
    default:
      return objects;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fuzz targets log nothing, nor does the protobuf runtime on bad input.
  mirr::logging::Options quiet;
  quiet.console = false;
  (void)mirr::logging::Initialize(quiet);
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  std::string_view frames(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Message& prototype = Prototype(which);
  while (!frames.empty()) {
    const size_t end = frames.find('\0');
    const std::string_view frame = frames.substr(0, end);
    frames.remove_prefix(end == std::string_view::npos ? frames.size() : end + 1);
    auto ended = mirr::web_client::HandleStreamFrame(frame, prototype, [&](const Message& item) {
      if (item.GetDescriptor() != prototype.GetDescriptor()) std::abort();
      return Unpack(which, item);
    });
    if (ended) break;
  }
  return 0;
}
