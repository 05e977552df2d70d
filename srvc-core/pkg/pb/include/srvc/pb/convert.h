#pragma once
// Converting a record into another message through the wire form.
//
// A backend stream method and its unary twin take requests that agree field
// by field in number and type (SearchStreamObjectsRequest and
// SearchObjectsRequest, SearchStreamDocumentsRequest and
// SearchDocumentsRequest). When the stream fails, the encoded stream request
// is decoded as the twin's request; unknown fields travel along.

#include "srvc/base/error.h"

#include <google/protobuf/message.h>

namespace srvc::pb {

// Encodes `from` and decodes the bytes into `to` (cleared first, and left
// cleared on failure). Errors read "failed to marshal request: ..." and
// "failed to unmarshal request: ...".
srvc::base::Status ConvertRequest(const google::protobuf::Message& from, google::protobuf::Message* to);

template <class To>
srvc::base::Result<To> ConvertRequest(const google::protobuf::Message& from) {
  To to;
  QV_RETURN_IF_ERROR(ConvertRequest(from, &to));
  return to;
}

}  // namespace srvc::pb
