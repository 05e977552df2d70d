#pragma once
// The gRPC services of the stand-in: thin wrappers that authenticate, record,
// apply the fault plan and call State.

#include "standin/call_log.h"
#include "standin/change_hub.h"
#include "standin/fault_plan.h"
#include "standin/state.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <vector>

namespace standin {

// What every service of one server generation shares.
struct ServiceEnv {
  State* state = nullptr;
  FaultPlan* faults = nullptr;
  CallLog* calls = nullptr;
  ChangeHub* hub = nullptr;
  // Set when this server is being stopped, so that open streams end promptly.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

// One fresh set of service objects per server start.
std::vector<std::unique_ptr<grpc::Service>> MakeServices(const std::shared_ptr<ServiceEnv>& env);

}  // namespace standin
