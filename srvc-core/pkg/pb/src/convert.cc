#include "pb/convert.h"

#include <string>

namespace srvc::pb {

qv::Status ConvertRequest(const google::protobuf::Message& from, google::protobuf::Message* to) {
  to->Clear();
  std::string bytes;
  if (!from.SerializeToString(&bytes)) {
    return qv::Error::Wrap("failed to marshal request",
                           qv::Error("cannot encode " + from.GetDescriptor()->full_name()));
  }
  if (!to->ParseFromString(bytes)) {
    to->Clear();
    return qv::Error::Wrap("failed to unmarshal request",
                           qv::Error("cannot decode the bytes of " + from.GetDescriptor()->full_name() + " as " +
                                     to->GetDescriptor()->full_name()));
  }
  return {};
}

}  // namespace srvc::pb
