#pragma once
// The wrapper every served call goes through, whatever the transport: it
// records the call, checks the token, waits the planned latency and takes
// the planned fault, so that gRPC, the REST gateway, the WebSocket streams
// and the account API behave alike.

#include "standin/backend/call_log.h"
#include "standin/backend/change_hub.h"
#include "standin/backend/fault_plan.h"
#include "standin/backend/state.h"

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace standin::backend {

// What the calls of one server generation share.
struct ServiceEnv {
  State* state = nullptr;
  FaultPlan* faults = nullptr;
  CallLog* calls = nullptr;
  ChangeHub* hub = nullptr;
  // Set when this server is being stopped, so that waits and open streams
  // end promptly with UNAVAILABLE.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

struct CallStart {
  Transport transport = Transport::kGrpc;
  std::string method;  // the key of the call log and the fault plan
  std::multimap<std::string, std::string> metadata;
  std::string peer;
  std::optional<std::string> token;  // the raw token; nullopt when the client sent none
  bool needs_auth = true;
  std::shared_ptr<const google::protobuf::Message> request;  // for the log
  std::function<bool()> cancelled;                           // may be empty
};

struct Admission {
  std::shared_ptr<RecordedCall> record;
  Caller who;
  grpc::Status refusal;        // not OK: answer this instead of serving
  std::optional<Fault> fault;  // the planned fault, for its transport-level parts
};

Admission Admit(ServiceEnv& env, CallStart start);
void Finish(ServiceEnv& env, const Admission& admission, const grpc::Status& status);

// Lower-cases every UUID text in the id fields of `message` ("id", "*_id",
// "ids", "*_ids", "principal") and in the keys of the id-keyed maps
// ("workspace_sync", "group_levels"), also inside packed commands, so that
// one id sent in two letter cases names one record.
void CanonicalizeIds(google::protobuf::Message* message);

// Runs a unary call: admit, serve with `fn(caller, canonical request)`,
// finish, hold the answer when a planned fault says so. Exceptions become INTERNAL, as a crash of one call must not
// take the server down.
template <class Req, class Fn>
grpc::Status ServeCall(ServiceEnv& env, CallStart start, const Req& req, Fn&& fn,
                       std::optional<Fault>* fault = nullptr) {
  // Copied through New() so that Req may also be the Message base class.
  std::shared_ptr<google::protobuf::Message> copy(req.New());
  copy->CopyFrom(req);
  start.request = copy;
  const Transport start_transport = start.transport;
  const std::string start_method = start.method;
  std::function<bool()> cancelled = start.cancelled;
  Admission a = Admit(env, std::move(start));
  if (fault) *fault = a.fault;
  grpc::Status status = a.refusal;
  if (status.ok()) {
    try {
      std::unique_ptr<google::protobuf::Message> canonical(req.New());
      canonical->CopyFrom(req);
      CanonicalizeIds(canonical.get());
      status = fn(a.who, static_cast<const Req&>(*canonical));
    } catch (const std::exception& e) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, std::string("internal error: ") + e.what());
    } catch (...) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
    }
  }
  Finish(env, a, status);
  if (a.fault && a.fault->hold) {
    auto stopping = env.stopping;
    env.faults->HoldAnswer(start_transport, start_method, [stopping, cancelled = std::move(cancelled)] {
      return stopping->load() || (cancelled && cancelled());
    });
  }
  return status;
}

}  // namespace standin::backend
