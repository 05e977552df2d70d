#pragma once
// FaultPlan: scripted misbehaviour of the stand-in, per gRPC method.
//
// Methods are named by their full gRPC name, "/core.ObjectService/Update".
// Faults apply after the authorization check, so a planned failure is only
// spent on calls that would otherwise have been served.

#include <grpcpp/support/status.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace standin {

// Full method name of the change-notification stream.
inline constexpr const char* kListenMethod = "/core.ChangeNotificationService/Listen";

class FaultPlan {
 public:
  // The next `times` calls of `method` answer `status` instead of being served.
  // Plans for one method queue up in the order given.
  void FailNext(const std::string& method, grpc::Status status, int times = 1);
  // Every call of `method` waits `delay` before it is served (or fails); a
  // call whose client goes away stops waiting. Zero clears it.
  void SetLatency(const std::string& method, std::chrono::milliseconds delay);
  // The next `times` server streams of `method` end once `messages` messages
  // have been sent (0: before the first), with status `end` (by default a
  // clean end). A stream that runs out of messages first ends as usual.
  void EndStreamAfter(const std::string& method, int messages, int times = 1, grpc::Status end = grpc::Status::OK);

  // Refusals of the change stream as the backend words them, for the next
  // `times` Listen calls each.
  void RefuseListenTokenExpired(int times = 1);       // UNAUTHENTICATED "token is expired"
  void RefuseListenPermissionDenied(int times = 1);   // PERMISSION_DENIED "permission denied"
  void RefuseListenRateLimited(int times = 1, int wait_seconds = 2);
  //   RESOURCE_EXHAUSTED "too many connection attempts, wait for 2s"

  // Forgets every plan and every counter.
  void Clear();

  // How many planned statuses `method` has answered so far.
  int Fired(const std::string& method) const;
  // How many planned statuses of `method` are still waiting.
  int Pending(const std::string& method) const;

  // For the services: the planned status of this call, if any (and counts it).
  std::optional<grpc::Status> Take(const std::string& method);
  std::chrono::milliseconds Latency(const std::string& method) const;
  // For the services: the planned end of this stream, if any (and spends it).
  struct StreamEnd {
    int messages;
    grpc::Status status;
  };
  std::optional<StreamEnd> TakeStreamLimit(const std::string& method);

 private:
  struct Failure {
    grpc::Status status;
    int remaining;
  };
  struct StreamLimit {
    int messages;
    int remaining;
    grpc::Status end;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Failure>> failures_;
  std::map<std::string, std::chrono::milliseconds> latency_;
  std::map<std::string, std::deque<StreamLimit>> stream_limits_;
  std::map<std::string, int> fired_;
};

}  // namespace standin
