#pragma once
// The unary backend methods by full name, with their message types and the
// State method that serves them: what the REST gateway dispatches on.

#include "standin/backend/state.h"

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string_view>

namespace standin::backend {

struct UnaryMethod {
  const char* full_method;  // "/core.ObjectService/Update"
  bool needs_auth;
  std::function<std::unique_ptr<google::protobuf::Message>()> new_request;
  std::function<std::unique_ptr<google::protobuf::Message>()> new_response;
  std::function<grpc::Status(State&, const Caller&, const google::protobuf::Message&, google::protobuf::Message*)>
      invoke;
};

// nullptr for a stream method or one this backend does not serve.
const UnaryMethod* FindUnaryMethod(std::string_view full_method);

}  // namespace standin::backend
