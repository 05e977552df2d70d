#pragma once
// Backend: the stand-in cloud backend, in process.
//
// One gRPC server with the `core` services and one HTTP server for the
// presigned storage URLs (and, under "/_standin/", the controls that let a
// test script a stand-in running as a separate process). Data lives in
// memory. Two users exist from the start, each with a token: User() is the
// account a test points its client at, OtherUser() plays "another user" who
// edits the same data (through gRPC with its token, or in process with
// AnotherUser()).
//
//   standin::backend::Backend backend;
//   ASSERT_TRUE(backend.Start().ok());
//   auto ws = backend.CreateSharedWorkspace("Shared");
//   backend.Faults().FailNext("/core.ObjectService/Update", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 2);
//   ... point a client at backend.GrpcUrl() / backend.HttpUrl() with backend.User().token ...

#include "core/changes.pb.h"
#include "srvc/base/error.h"
#include "standin/backend/call_log.h"
#include "standin/backend/change_hub.h"
#include "standin/backend/fault_plan.h"
#include "standin/backend/http_server.h"
#include "standin/backend/state.h"
#include "standin/backend/tls.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace standin::backend {

struct ServiceEnv;

// How the REST gateway writes its successful replies.
enum class RestReplyForm {
  kProtobuf,     // binary, "application/protobuf" (the default)
  kOctetStream,  // binary, "application/octet-stream"
  kPlainJson,    // the plain JSON form, "application/json"
  kXProtobuf,    // binary under "application/x-protobuf", which clients read as JSON
};

struct BackendOptions {
  std::string grpc_address = "127.0.0.1:0";  // loopback only; port 0 picks one
  std::string http_address = "127.0.0.1:0";
  // Serve gRPC and HTTP over TLS with a self-signed certificate made at start.
  bool tls = false;
  int api_version = 6;
  // Tokens of the two users; random when empty.
  std::string user_token{};
  std::string other_user_token{};
};

// One HTTP request the stand-in received (the "/_standin/" controls excepted).
struct RecordedHttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  size_t body_size = 0;
  int status = 0;  // the status answered
};

struct Identity {
  std::string user_id;
  std::string email;
  std::string token;
};

// Acts as one user directly on the backend's state: no gRPC, no call record,
// no fault plan, but the same rules and change notifications as a call.
class Actor {
 public:
  Actor(State* state, Caller caller) : state_(state), caller_(std::move(caller)) {}

  // Calls any State method as this user:
  //   actor.Call(&State::UpdateObjects, request, &response)
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (State::*method)(const Caller&, const Req&, Resp*), const Req& request,
                    Resp* response) const {
    return (state_->*method)(caller_, request, response);
  }

  // Applies one batch of object commands (each message is packed into an Any).
  srvc::base::Result<core::UpdateObjectsResponse> UpdateObjects(
      const std::string& workspace_id, const std::vector<const google::protobuf::Message*>& commands) const;
  srvc::base::Result<core::Object> CreateObject(const std::string& workspace_id, const core::Object& object) const;
  const Caller& caller() const { return caller_; }

 private:
  State* state_;
  Caller caller_;
};

class Backend {
 public:
  explicit Backend(BackendOptions options = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Starts the HTTP server, then the gRPC server.
  srvc::base::Status Start();
  // Stops both servers; open streams end.
  void Stop();

  // Stops only the gRPC listener (open calls end, new connections are
  // refused) while HTTP keeps serving; StartGrpc listens again on the same port.
  void StopGrpc();
  srvc::base::Status StartGrpc();
  bool GrpcServing() const;

  // The same for the HTTP listener (REST gateway, WebSocket, account API,
  // storage and the controls): StartHttp listens again on the same port.
  void StopHttp();
  srvc::base::Status StartHttp();

  // "127.0.0.1:port"
  std::string GrpcAddress() const;
  // The backend gRPC URL a client is configured with: "http://127.0.0.1:port",
  // or "https://..." in TLS mode.
  std::string GrpcUrl() const;
  // The REST base: "http://127.0.0.1:port" (or "https://...").
  std::string HttpUrl() const;
  // The certificate of TLS mode, for a test that wants a client to trust it.
  const std::optional<TlsIdentity>& Tls() const { return tls_; }

  const Identity& User() const { return user_; }
  const Identity& OtherUser() const { return other_; }
  // Registers one more user with its token.
  Identity AddUser(const std::string& email, const std::string& token = "");

  // Creates a workspace owned by User() with OtherUser() as a WRITER member.
  srvc::base::Result<std::string> CreateSharedWorkspace(const std::string& name);

  Actor As(const Identity& who, const std::string& client_id = "standin-test") const;
  Actor AnotherUser() const { return As(other_, "another-client"); }

  // Queues a message on every open Listen stream, or on those of one user.
  void PushChanges(const core::ChangeNotificationMessage& message, const std::string& user_id = "");
  // Waits until at least `count` Listen streams are open.
  bool WaitForListeners(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForListenersAtMost(size_t count, std::chrono::milliseconds timeout) const;

  // The HTTP requests received so far, in order (the most recent 10000).
  std::vector<RecordedHttpRequest> HttpRequests() const;
  void ClearHttpRequests();

  State& Data() { return *state_; }
  FaultPlan& Faults() { return faults_; }
  CallLog& Calls() { return calls_; }
  ChangeHub& Hub() { return *hub_; }
  // Where further HTTP routes go.
  Router& Routes() { return *router_; }

  void SetRestReplyForm(RestReplyForm form) { rest_reply_form_.store(form); }

 private:
  using StreamBody = std::function<grpc::Status(WebSocket&, const Caller&, const google::protobuf::Message&,
                                                const std::optional<Fault>&)>;
  using AccountBody = std::function<grpc::Status(const HttpRequest&, const Caller&, HttpResponse*)>;
  void AddStorageRoutes();
  void AddControlRoutes();
  void AddGatewayRoutes();
  void AddStreamRoutes();
  void AddStreamRoute(const std::string& path, const std::string& full_method,
                      std::function<std::unique_ptr<google::protobuf::Message>()> new_request, StreamBody body);
  void AddAccountRoutes();
  void AddAccountRoute(const std::string& verb, const std::string& path, AccountBody body);

  BackendOptions options_;
  std::optional<TlsIdentity> tls_;
  std::unique_ptr<ChangeHub> hub_;
  std::unique_ptr<State> state_;
  FaultPlan faults_;
  CallLog calls_;
  std::shared_ptr<ServiceEnv> http_env_;
  std::atomic<RestReplyForm> rest_reply_form_{RestReplyForm::kProtobuf};
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> http_;
  HttpServerOptions http_options_;
  mutable std::mutex http_log_mu_;
  std::deque<RecordedHttpRequest> http_log_;  // the most recent 10000
  Identity user_;
  Identity other_;

  struct GrpcSide;
  mutable std::mutex grpc_mu_;
  std::unique_ptr<GrpcSide> grpc_;
  std::string grpc_host_;
  int grpc_port_ = 0;
};

}  // namespace standin::backend
