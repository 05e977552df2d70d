/*
 * Copies a message into one of another type by writing it as protobuf wire bytes and parsing
 * those, so fields pair up by number and wire type, never by name.
 */
#include "srvc/pb/convert.h"

#include <string>

namespace srvc::pb {

srvc::base::Status ConvertRequest(const google::protobuf::Message& from, google::protobuf::Message* to) {
  to->Clear();
  std::string bytes;
  if (!from.SerializeToString(&bytes)) {
    return srvc::base::Error::Wrap("failed to marshal request",
                                   srvc::base::Error("cannot encode " + from.GetDescriptor()->full_name()));
  }
  if (!to->ParseFromString(bytes)) {
    // A failed parse may have filled some fields already.
    to->Clear();
    return srvc::base::Error::Wrap("failed to unmarshal request",
                                   srvc::base::Error("cannot decode the bytes of " + from.GetDescriptor()->full_name() +
                                                     " as " + to->GetDescriptor()->full_name()));
  }
  return {};
}

}  // namespace srvc::pb
