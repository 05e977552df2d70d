/*
 * Wires one in-process backend together: a shared state, a change hub, a fault plan and a call
 * log, served by an HTTP server and a gRPC server side by side. The constructor builds the shared
 * parts, adds two users and registers the HTTP routes; Start then opens HTTP first, because the
 * state needs its base URL, and gRPC second. The gRPC half can be stopped and started again on its
 * own: it comes back on the same port and with the same data. Actor bypasses both servers and
 * calls the state directly as a given caller.
 */
#include "standin/backend/backend.h"

#include "http_api.h"
#include "services.h"
#include "standin/backend/ids.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <climits>

namespace standin::backend {

// ------------------------------------------------------------------ Actor

srvc::base::Result<core::UpdateObjectsResponse> Actor::UpdateObjects(
    const std::string& workspace_id, const std::vector<const google::protobuf::Message*>& commands) const {
  core::UpdateObjectsRequest req;
  req.set_workspace_id(workspace_id);
  // PackFrom serializes each command into an Any, so one batch may mix command types, and the
  // pointers need to stay valid only during this call.
  for (const auto* c : commands) req.add_commands()->PackFrom(*c);
  core::UpdateObjectsResponse resp;
  grpc::Status s = state_->UpdateObjects(caller_, req, &resp);
  if (!s.ok()) return srvc::base::Error::FromStatus(s);
  return resp;
}

// Sends a batch of one command through UpdateObjects. An OK answer that lists no object becomes an
// error here, since objects(0) on an empty list would read out of range.
srvc::base::Result<core::Object> Actor::CreateObject(const std::string& workspace_id,
                                                     const core::Object& object) const {
  core::CreateObjectCommand cmd;
  *cmd.mutable_object() = object;
  auto resp = UpdateObjects(workspace_id, {&cmd});
  if (!resp.ok()) return resp.error();
  if (resp->objects_size() == 0) return srvc::base::Error("the backend answered no object");
  return resp->objects(0);
}

// ------------------------------------------------------------------ Backend

struct Backend::GrpcSide {
  // Members are destroyed in reverse order: the server goes first, then the services it was given
  // as raw pointers, then the env they were made with. Reordering these fields would leave the
  // server pointing at freed services.
  std::shared_ptr<ServiceEnv> env;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
};

Backend::Backend(BackendOptions options) : options_(std::move(options)) {
  // The hub must exist before the state, which is built with a reference to it.
  hub_ = std::make_unique<ChangeHub>();
  state_ = std::make_unique<State>(*hub_);
  state_->SetApiVersion(options_.api_version);
  router_ = std::make_shared<Router>();
  http_ = std::make_unique<HttpServer>(router_);
  // AddUser writes to state_, so it can run only after the state is built. An empty token option
  // makes it generate one.
  user_ = AddUser("user@standin.test", options_.user_token);
  other_ = AddUser("another.user@standin.test", options_.other_user_token);
  // This env has a `stopping` flag of its own, so StopGrpc, which sets the flag of the gRPC env,
  // does not end calls admitted through HTTP.
  http_env_ = std::make_shared<ServiceEnv>();
  http_env_->state = state_.get();
  http_env_->faults = &faults_;
  http_env_->calls = &calls_;
  http_env_->hub = hub_.get();
  AddStorageRoutes();
  AddControlRoutes();
  AddGatewayRoutes();
  AddStreamRoutes();
  AddAccountRoutes();
  router_->SetObserver([this](const HttpRequest& req, const HttpResponse& res) {
    // Control requests stay out of the log, so reading or clearing it over HTTP does not add to
    // it.
    if (req.path.rfind("/_standin/", 0) == 0) return;
    std::lock_guard lock(http_log_mu_);
    http_log_.push_back(RecordedHttpRequest{req.method, req.target, req.headers, req.body.size(), res.status});
    // Keeps the newest 10000 requests: adding number 10001 drops the oldest.
    if (http_log_.size() > 10000) http_log_.pop_front();
  });
}

std::vector<RecordedHttpRequest> Backend::HttpRequests() const {
  std::lock_guard lock(http_log_mu_);
  // Copied while the lock is held, so the caller's list does not change as more requests arrive.
  return {http_log_.begin(), http_log_.end()};
}

void Backend::ClearHttpRequests() {
  std::lock_guard lock(http_log_mu_);
  http_log_.clear();
}

Backend::~Backend() { Stop(); }

Identity Backend::AddUser(const std::string& email, const std::string& token) {
  std::string local = email.substr(0, email.find('@'));
  core::User u = state_->AddUser(email, local, "Standin");
  Identity id{u.id(), email, token.empty() ? "tok_" + RandomHex(16) : token};
  state_->AddToken(id.token, id.user_id);
  return id;
}

srvc::base::Status Backend::Start() {
  // The certificate is made once and kept, so a later Start presents the same one.
  if (options_.tls && !tls_) {
    auto identity = MakeSelfSignedIdentity();
    if (!identity.ok()) return srvc::base::Error::Wrap("failed to make the TLS certificate", identity.error());
    tls_ = std::move(identity.value());
  }
  http_options_.address = options_.http_address;
  http_options_.tls = tls_;
  QV_RETURN_IF_ERROR(StartHttp());
  // Read only after the HTTP server has started, when its bound address is known.
  state_->SetStorageBase(http_->BaseUrl());
  if (srvc::base::Status s = StartGrpc(); !s.ok()) {
    // A failed gRPC start takes HTTP down again, so a failed Start does not leave half of the
    // backend serving.
    http_->Stop();
    return s;
  }
  return srvc::base::Status::Ok();
}

void Backend::Stop() {
  // Returns at once when no gRPC server is running, so this step does nothing when the destructor
  // follows an explicit Stop.
  StopGrpc();
  if (http_) http_->Stop();
}

srvc::base::Status Backend::StartGrpc() {
  // Held for the whole start, so two concurrent starts cannot both find grpc_ empty.
  std::lock_guard lock(grpc_mu_);
  if (grpc_) return srvc::base::Error("gRPC server already serving");
  std::string address;
  if (grpc_port_ == 0) {
    auto parsed = ParseLoopbackAddress(options_.grpc_address);
    if (!parsed.ok()) return parsed.error();
    grpc_host_ = parsed->first;
    address = options_.grpc_address;
  } else {
    // An IPv6 host needs brackets to keep its colons apart from the port: "::1" and 5000 give
    // "[::1]:5000".
    address = (grpc_host_.find(':') != std::string::npos ? "[" + grpc_host_ + "]" : grpc_host_) + ":" +
              std::to_string(grpc_port_);
  }

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (tls_) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({tls_->key_pem, tls_->cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  auto side = std::make_unique<GrpcSide>();
  // Each start gets a fresh env, because the `stopping` flag of the previous one stays true. The
  // state, faults, call log and hub are shared, so their content survives a restart.
  side->env = std::make_shared<ServiceEnv>();
  side->env->state = state_.get();
  side->env->faults = &faults_;
  side->env->calls = &calls_;
  side->env->hub = hub_.get();
  side->services = MakeServices(side->env);

  grpc::ServerBuilder builder;
  // BuildAndStart fills this with the bound port; it stays 0 when binding fails.
  int selected = 0;
  builder.AddListeningPort(address, creds, &selected);
  // Without this a second server could bind the same port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Lifts gRPC's default limit of 4 MB on received messages.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  for (auto& s : side->services) builder.RegisterService(s.get());
  side->server = builder.BuildAndStart();
  if (!side->server || selected == 0) return srvc::base::Error("failed to listen for gRPC on " + address);
  // Stored only once the server runs, so after a failed first start the next try goes back to the
  // configured address.
  grpc_port_ = selected;
  grpc_ = std::move(side);
  return srvc::base::Status::Ok();
}

void Backend::StopGrpc() {
  std::unique_ptr<GrpcSide> side;
  {
    // The server is moved out under the lock and shut down without it, so GrpcServing and
    // GrpcAddress do not block during the shutdown.
    std::lock_guard lock(grpc_mu_);
    side = std::move(grpc_);
  }
  if (!side) return;
  // Must be set before Shutdown, which blocks until the handlers end or the deadline passes.
  side->env->stopping->store(true);
  // Waits and open streams notice `stopping` within one poll and end with
  // UNAVAILABLE. The deadline only covers handlers stuck elsewhere: when it
  // passes, gRPC cancels what is left, and clients would see CANCELLED.
  side->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  side->server->Wait();
}

void Backend::StopHttp() { http_->Stop(); }

srvc::base::Status Backend::StartHttp() {
  QV_RETURN_IF_ERROR(http_->Start(http_options_));
  // Later starts reuse the port, so that URLs handed out stay valid.
  http_options_.address = http_->Address();
  return srvc::base::Status::Ok();
}

bool Backend::GrpcServing() const {
  std::lock_guard lock(grpc_mu_);
  return grpc_ != nullptr;
}

std::string Backend::GrpcAddress() const {
  std::lock_guard lock(grpc_mu_);
  // The host and port are kept after StopGrpc, so the address can also be asked for while the
  // server is down.
  std::string host = grpc_host_.find(':') != std::string::npos ? "[" + grpc_host_ + "]" : grpc_host_;
  return host + ":" + std::to_string(grpc_port_);
}

std::string Backend::GrpcUrl() const { return std::string(tls_ ? "https://" : "http://") + GrpcAddress(); }

std::string Backend::HttpUrl() const { return http_->BaseUrl(); }

srvc::base::Result<std::string> Backend::CreateSharedWorkspace(const std::string& name) {
  core::CreateWorkspaceRequest create;
  create.set_name(name);
  core::CreateWorkspaceResponse created;
  // The first user creates the workspace, then adds the second as a writer. When the second step
  // fails, the error is returned and the workspace remains in the state.
  grpc::Status s = As(user_).Call(&State::CreateWorkspace, create, &created);
  if (!s.ok()) return srvc::base::Error::FromStatus(s);
  core::AddWorkspaceMemberRequest add;
  add.set_workspace_id(created.workspace().id());
  add.set_user_id(other_.user_id);
  add.set_level(core::AccessRule::WRITER);
  core::AddWorkspaceMemberResponse added;
  s = As(user_).Call(&State::AddWorkspaceMember, add, &added);
  if (!s.ok()) return srvc::base::Error::FromStatus(s);
  return created.workspace().id();
}

Actor Backend::As(const Identity& who, const std::string& client_id) const {
  return Actor(state_.get(), Caller{who.user_id, client_id});
}

void Backend::PushChanges(const core::ChangeNotificationMessage& message, const std::string& user_id) {
  if (user_id.empty()) {
    hub_->Publish(message);
  } else {
    hub_->Publish(message, [&](const std::string& id) { return id == user_id; });
  }
}

bool Backend::WaitForListeners(size_t count, std::chrono::milliseconds timeout) const {
  return hub_->WaitForCount(count, timeout);
}

bool Backend::WaitForListenersAtMost(size_t count, std::chrono::milliseconds timeout) const {
  return hub_->WaitForCountAtMost(count, timeout);
}

void Backend::AddStorageRoutes() {
  // The handlers hold plain pointers into this Backend, so they must not run after it is
  // destroyed.
  State* state = state_.get();
  FaultPlan* faults = &faults_;
  router_->Add("PUT", "/storage/{key}", [state, faults](const HttpRequest& req) {
    auto fault = faults->TakeFault(Transport::kStorage, "PUT /storage");
    HttpResponse res;
    // A fault that carries a status or an HTTP status replaces the work: with http_status 503
    // nothing is stored. With a fault such as a bare `reset` the blob is stored first, and
    // ApplyFault then works on the finished answer.
    if (!fault || (!fault->status && fault->http_status == 0)) {
      BlobResult r = state->PutBlob(req.params.at("key"), req.body);
      if (r.http_status != 200) {
        res = HttpResponse::Message(r.http_status, r.message);
      } else {
        // HTTP requires the quotes around an entity tag.
        res.With("ETag", "\"" + r.blob.md5_hex + "\"");
      }
    }
    ApplyFault(&res, fault);
    return res;
  });
  router_->Add("GET", "/storage/{key}", [state, faults](const HttpRequest& req) {
    auto fault = faults->TakeFault(Transport::kStorage, "GET /storage");
    HttpResponse res;
    // The same rule as for PUT: the blob is read unless the fault brings an answer of its own.
    if (!fault || (!fault->status && fault->http_status == 0)) {
      BlobResult r = state->GetBlob(req.params.at("key"));
      if (r.http_status != 200) {
        res = HttpResponse::Message(r.http_status, r.message);
      } else {
        res.body = std::move(r.blob.bytes);
        res.With("Content-Type", "application/octet-stream").With("ETag", "\"" + r.blob.md5_hex + "\"");
      }
    }
    ApplyFault(&res, fault);
    return res;
  });
}

}  // namespace standin::backend
