#pragma once
// Packing records into google.protobuf.Any and back.
//
// Update commands and change notifications travel as Any values whose type
// URL ends in the packed message's full name ("type.googleapis.com/core.ObjectChange").
// Unpacking by type URL needs every schema file in the generated pool, which
// the schema library guarantees.

#include "srvc/base/error.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string_view>

namespace srvc::pb {

// The standard type URL prefix and the message's full name.
google::protobuf::Any Pack(const google::protobuf::Message& message);
void PackInto(const google::protobuf::Message& message, google::protobuf::Any* any);

// The full name that a type URL names: the part after its last slash (the
// whole text when it has none).
std::string_view TypeNameOfUrl(std::string_view type_url);

// True when `any` holds a message of `message`'s type.
bool Holds(const google::protobuf::Any& any, const google::protobuf::Message& message);

// Decodes `any` into `out`. Fails, leaving `out` cleared, when the type URL
// names another message or the value does not decode.
srvc::base::Status UnpackTo(const google::protobuf::Any& any, google::protobuf::Message* out);

// A new record of the type that the type URL names, decoded from the value.
// An empty URL or a name that no registered message bears fails with an
// error of kind kNotFound.
srvc::base::Result<std::unique_ptr<google::protobuf::Message>> UnpackNew(const google::protobuf::Any& any);

}  // namespace srvc::pb
