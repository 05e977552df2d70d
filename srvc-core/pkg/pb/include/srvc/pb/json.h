#pragma once
// The two JSON forms of records.
//
// Plain record JSON: one key per field, named exactly as the schema writes
// the field ("workspace_id", "enableOfflineMentionEmails"). It is what the
// backend's WebSocket gateway takes as its request parameter, what the REST
// gateway answers when it does not answer in the wire form, and how the
// stores keep access-rule lists. Its rules differ from the proto3 mapping:
//   - fields holding their zero value (empty text or bytes, 0, false, empty
//     list or map, absent message) are left out; a present empty message is
//     written as {}; keys follow declaration order; map keys are sorted;
//   - 64-bit integers and enum fields are JSON numbers, bytes are standard
//     Base64 with padding, an Any is {"type_url": ..., "value": <Base64>};
//   - decoding matches a key to a field name exactly, else ignoring ASCII
//     letter case; unknown keys are skipped; null leaves a field at zero; a
//     value of another JSON type than the field's (an int64 given as a
//     string, a number with a fraction for an integer) fails the decode;
//     so does a text whose arrays and objects nest more than 100 levels deep
//     anywhere, also under a key that no field bears.
//
// Proto3 JSON mapping: used for decoding only (the result part of the
// backend's WebSocket frames). Keys are accepted under the JSON name or the
// schema name, an Any is resolved through the generated pool, and a key that
// names no field fails.
//
// Decoders leave the record cleared when they fail: never half filled.

#include "srvc/base/error.h"

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace srvc::pb {

srvc::base::Result<std::string> EncodePlainJson(const google::protobuf::Message& message);
srvc::base::Status DecodePlainJson(std::string_view json, google::protobuf::Message* out);

// A JSON array of records in the plain form; an empty list is "[]".
srvc::base::Result<std::string> EncodePlainJsonList(const std::vector<const google::protobuf::Message*>& items);
// Decodes a JSON array (or null, read as no items), calling `add` for a new
// empty record per element. On failure some records may already have been
// added; the typed overload below clears them.
srvc::base::Status DecodePlainJsonList(std::string_view json, const std::function<google::protobuf::Message*()>& add);

template <class T>
srvc::base::Result<std::string> EncodePlainJsonList(const google::protobuf::RepeatedPtrField<T>& items) {
  std::vector<const google::protobuf::Message*> ptrs;
  ptrs.reserve(items.size());
  for (const auto& item : items) ptrs.push_back(&item);
  return EncodePlainJsonList(ptrs);
}

// Replaces the content of `out` with the decoded list; on failure `out` is
// left empty.
template <class T>
srvc::base::Status DecodePlainJsonList(std::string_view json, google::protobuf::RepeatedPtrField<T>* out) {
  out->Clear();
  auto status = DecodePlainJsonList(json, [out]() -> google::protobuf::Message* { return out->Add(); });
  if (!status.ok()) out->Clear();
  return status;
}

srvc::base::Status DecodeProtoJson(std::string_view json, google::protobuf::Message* out);

}  // namespace srvc::pb
