#pragma once
// The gRPC services of the stand-in: thin wrappers that authenticate, record,
// apply the fault plan and call State.

#include "call.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <vector>

namespace standin::backend {

// One fresh set of service objects per server start.
std::vector<std::unique_ptr<grpc::Service>> MakeServices(const std::shared_ptr<ServiceEnv>& env);

}  // namespace standin::backend
