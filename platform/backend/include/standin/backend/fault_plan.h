#pragma once
// FaultPlan: scripted misbehaviour of the stand-in, per transport and method.
//
// A plan entry is keyed by a transport and a name:
//   grpc, rest, ws  the full method name, "/core.ObjectService/Update"
//                   (the REST gateway and the WebSocket streams serve the
//                   same methods as gRPC);
//   account         the verb and path pattern, "GET /api/v1/account/user";
//   storage         "PUT /storage" or "GET /storage";
// The transport `any` matches every transport and the name "*" every name.
// Faults apply after the token check, so a planned failure is only spent on
// calls that would otherwise have been served.

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin::backend {

// Full method name of the change-notification stream.
inline constexpr const char* kListenMethod = "/core.ChangeNotificationService/Listen";

enum class Transport { kGrpc, kRest, kWs, kAccount, kStorage, kAny };
const char* TransportName(Transport t);
std::optional<Transport> ParseTransport(std::string_view name);

// What one planned fault does. Unset parts change nothing.
struct Fault {
  // Refuse the call with this status. Over HTTP it is answered with the
  // mapped HTTP status and a {"message"} body, over WebSocket as a refused
  // handshake before the stream or as an error frame after `ws_after` items.
  std::optional<grpc::Status> status;
  // HTTP only: answer exactly this status and body instead (an error page,
  // say); 0 leaves the answer alone.
  int http_status = 0;
  std::string http_body;
  std::string http_content_type;
  // HTTP only: the API-version header of the answer.
  enum class Version { kKeep, kMissing, kGarbage, kTooNew };
  Version version = Version::kKeep;
  std::vector<std::pair<std::string, std::string>> headers;  // added or replaced
  std::optional<size_t> stall_after;                         // send the head and this many body bytes, then hold
  bool reset = false;                                        // reset the connection instead of answering
  bool close = false;                                        // close the connection without an answer

  // Only a call whose request, in its proto3 JSON form, contains this text
  // takes the fault; other calls pass it by and it stays planned. Empty:
  // every call.
  std::string match;
  // gRPC calls and the REST gateway: serve the call as usual, then hold its
  // answer back until Release() (or the client goes away, or the server
  // stops), so that a test can act while the backend has applied a call
  // whose client has not heard of it.
  bool hold = false;

  // WebSocket streams only (`status` refuses the handshake).
  int ws_after = 0;                      // items sent before the planned end
  std::optional<grpc::Status> ws_error;  // end with an error frame of this status
  int ws_close_code = 0;                 // end with this close code (1006: drop without a close frame)
  bool ws_binary = false;                // send a binary frame before the first item
  bool ws_garbage = false;               // send a text frame that is not JSON before the first item
  bool ws_ping = false;                  // send a ping before the first item
};

class FaultPlan {
 public:
  // The next `times` calls of `method` over gRPC answer `status` instead of
  // being served. Plans for one key queue up in the order given.
  void FailNext(const std::string& method, grpc::Status status, int times = 1);
  // The same on any transport.
  void FailNext(Transport transport, const std::string& name, grpc::Status status, int times = 1);
  // Any fault, for the next `times` calls.
  void Plan(Transport transport, const std::string& name, Fault fault, int times = 1);
  // Every call of `method` waits `delay` before it is served (or fails); a
  // call whose client goes away stops waiting. Zero clears it.
  void SetLatency(const std::string& method, std::chrono::milliseconds delay);
  void SetLatency(Transport transport, const std::string& name, std::chrono::milliseconds delay);
  // The next `times` server streams of `method` end once `messages` messages
  // have been sent (0: before the first), with status `end` (by default a
  // clean end). A stream that runs out of messages first ends as usual.
  void EndStreamAfter(const std::string& method, int messages, int times = 1, grpc::Status end = grpc::Status::OK);

  // Refusals of the change stream as the backend words them, for the next
  // `times` Listen calls each.
  void RefuseListenTokenExpired(int times = 1);      // UNAUTHENTICATED "token is expired"
  void RefuseListenPermissionDenied(int times = 1);  // PERMISSION_DENIED "permission denied"
  void RefuseListenRateLimited(int times = 1, int wait_seconds = 2);
  //   RESOURCE_EXHAUSTED "too many connection attempts, wait for 2s"

  // Forgets every plan and every counter, and releases every held answer.
  void Clear();

  // Sends every answer held by a planned `hold`.
  void Release();
  // How many answers of `name` a planned `hold` keeps back now.
  int Held(Transport transport, const std::string& name) const;

  // How many planned faults of gRPC `method` (or of the key) have fired so far.
  int Fired(const std::string& method) const;
  int Fired(Transport transport, const std::string& name) const;
  // How many planned faults are still waiting.
  int Pending(const std::string& method) const;
  int Pending(Transport transport, const std::string& name) const;

  // For the servers: the planned fault of this call, if any (and spends it).
  // `request` is what a planned `match` is looked for in; a call without one
  // takes no fault that has a match.
  std::optional<Fault> TakeFault(Transport transport, const std::string& name,
                                 const google::protobuf::Message* request = nullptr);
  // For the servers: keeps the answer of a served call back until Release()
  // or until `gone` (the client went away, the server stops) holds.
  void HoldAnswer(Transport transport, const std::string& name, const std::function<bool()>& gone);
  // The planned gRPC status of this call, if any.
  std::optional<grpc::Status> Take(const std::string& method);
  std::chrono::milliseconds Latency(const std::string& method) const;
  std::chrono::milliseconds Latency(Transport transport, const std::string& name) const;
  // For the services: the planned end of this stream, if any (and spends it).
  struct StreamEnd {
    int messages;
    grpc::Status status;
  };
  std::optional<StreamEnd> TakeStreamLimit(const std::string& method);

 private:
  using Key = std::pair<Transport, std::string>;
  struct Planned {
    Fault fault;
    int remaining;
  };
  struct StreamLimit {
    int messages;
    int remaining;
    grpc::Status end;
  };
  mutable std::mutex mu_;
  std::map<Key, std::deque<Planned>> faults_;
  std::map<Key, std::chrono::milliseconds> latency_;
  std::map<std::string, std::deque<StreamLimit>> stream_limits_;
  std::map<Key, int> fired_;
  std::map<Key, int> held_;
  uint64_t releases_ = 0;  // how many times held answers were let go
  std::condition_variable released_;
};

}  // namespace standin::backend
