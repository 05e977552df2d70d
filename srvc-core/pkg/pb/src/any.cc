/*
 * Packs a message into an Any as a type URL plus its encoded bytes, and unpacks it either into a
 * record the caller supplies or into a new one. Both unpacking paths go by the name after the
 * URL's last slash: the first compares it with the target's type, the second looks it up in the
 * generated pool.
 */
#include "srvc/pb/any.h"

#include <google/protobuf/descriptor.h>

#include <string>

namespace srvc::pb {
namespace {

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

}  // namespace

google::protobuf::Any Pack(const google::protobuf::Message& message) {
  google::protobuf::Any any;
  PackInto(message, &any);
  return any;
}

void PackInto(const google::protobuf::Message& message, google::protobuf::Any* any) {
  std::string url(kTypeUrlPrefix);
  url += message.GetDescriptor()->full_name();
  any->set_type_url(std::move(url));
  message.SerializeToString(any->mutable_value());
}

std::string_view TypeNameOfUrl(std::string_view type_url) {
  auto slash = type_url.rfind('/');
  // A URL that ends in a slash gives an empty name, which UnpackNew then reports as an unknown
  // type.
  return slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
}

bool Holds(const google::protobuf::Any& any, const google::protobuf::Message& message) {
  // The prefix is not compared, so "x/core.ObjectChange" matches as well as the standard form.
  return TypeNameOfUrl(any.type_url()) == message.GetDescriptor()->full_name();
}

srvc::base::Status UnpackTo(const google::protobuf::Any& any, google::protobuf::Message* out) {
  // Clearing before the type check means a mismatch also leaves no old content behind.
  out->Clear();
  const std::string& want = out->GetDescriptor()->full_name();
  if (!Holds(any, *out)) {
    return srvc::base::Error("mismatched message type: got " + Quote(TypeNameOfUrl(any.type_url())) + ", want " +
                             Quote(want));
  }
  if (!out->ParseFromString(any.value())) {
    // A failed parse can leave some fields already set.
    out->Clear();
    return srvc::base::Error("cannot decode the packed value as " + want);
  }
  return {};
}

srvc::base::Result<std::unique_ptr<google::protobuf::Message>> UnpackNew(const google::protobuf::Any& any) {
  if (any.type_url().empty()) return srvc::base::Error("empty type URL in Any", srvc::base::kNotFound);
  std::string name(TypeNameOfUrl(any.type_url()));
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  const google::protobuf::Message* prototype =
      type ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(type) : nullptr;
  if (prototype == nullptr) {
    return srvc::base::Error("unknown message type " + Quote(name) + " in Any type URL " + Quote(any.type_url()),
                             srvc::base::kNotFound);
  }
  // The factory keeps ownership of the prototype; New makes a separate, empty message that the
  // caller will own.
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  if (!msg->ParseFromString(any.value())) {
    // Carries no kNotFound kind, so callers can tell a bad value from an unknown type.
    return srvc::base::Error("cannot decode the packed value as " + name);
  }
  return msg;
}

}  // namespace srvc::pb
