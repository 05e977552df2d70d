/*
 * Implements the gRPC services as thin adapters over the shared state. Each handler passes its
 * context, method name and a callback through one wrapper to ServeCall, and the callback does the
 * work against the state. Unary handlers are generated from method lists. The search streams
 * collect their whole result first and then send it in chunks, while the change stream sends a
 * backlog and then polls a subscriber's queue until something ends it. All services share one
 * environment holding the state, planned faults, change hub and stop flag.
 */
#include "services.h"

#include "srvc/pb/convert.h"

#include "core/account.grpc.pb.h"
#include "core/changes.grpc.pb.h"
#include "core/documents.grpc.pb.h"
#include "core/events.grpc.pb.h"
#include "core/groups.grpc.pb.h"
#include "core/health.grpc.pb.h"
#include "core/objects.grpc.pb.h"
#include "core/vfs.grpc.pb.h"
#include "core/workspaces.grpc.pb.h"
#include "standin/backend/ids.h"
#include "status.h"
#include "unary_methods.h"

#include <chrono>
#include <thread>

namespace standin::backend {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

namespace {

// The type URL an Any packing an object carries.
const std::string kObjectTypeUrl = "type.googleapis.com/" + core::Object::descriptor()->full_name();

// The longest that Listen waits for a message before it looks again at the stop flag, cancellation
// and the subscriber's end, and so roughly the delay before an idle stream notices them.
constexpr auto kPoll = std::chrono::milliseconds(50);

// A string_ref points into gRPC's memory and need not end in a zero byte, so the copy goes by
// length.
std::string Str(const grpc::string_ref& s) { return std::string(s.data(), s.size()); }

// Runs one gRPC call through the shared wrapper.
template <class Req, class Fn>
Status Serve(ServiceEnv& env, ServerContext* ctx, const char* method, const Req& req, bool needs_auth, Fn&& fn) {
  CallStart start;
  start.transport = Transport::kGrpc;
  start.method = method;
  for (const auto& [k, v] : ctx->client_metadata()) start.metadata.emplace(Str(k), Str(v));
  // gRPC metadata keys are lowercase, so this one spelling is enough. The value is passed on
  // whole, with no scheme prefix removed; without the header the token keeps its default.
  auto auth = start.metadata.find("authorization");
  if (auth != start.metadata.end()) start.token = auth->second;
  start.peer = ctx->peer();
  start.needs_auth = needs_auth;
  // Holds the bare context pointer, so it may be called only while this gRPC call is running.
  start.cancelled = [ctx] { return ctx->IsCancelled(); };
  return ServeCall(env, std::move(start), req, std::forward<Fn>(fn));
}

// Sends `count` items in chunks as stream messages of type Msg, honouring a
// planned stream end: `pack(k, any)` packs item k. One message is cleared
// and filled again for each chunk, so a long result reuses its memory.
template <class Msg, class AddFn, class PackFn>
Status WriteChunks(ServiceEnv& env, const char* method, size_t count, grpc::ServerWriter<Msg>* writer, AddFn add,
                   PackFn pack) {
  // Taken once per stream, before any output. A limit of 0 ends the stream with the planned status
  // even when there is nothing to send.
  auto limit = env.faults->TakeStreamLimit(method);
  if (limit && limit->messages == 0) return limit->status;
  size_t chunk = static_cast<size_t>(env.state->StreamChunkSize());
  int sent = 0;
  Msg msg;
  // With 250 items and a chunk size of 100, i takes 0, 100 and 200, giving messages of 100, 100
  // and 50 items. No items means no message and an OK status. The chunk size must be above zero,
  // or i would not advance.
  for (size_t i = 0; i < count; i += chunk) {
    msg.Clear();
    for (size_t k = i; k < count && k < i + chunk; ++k) pack(k, add(&msg));
    if (env.stopping->load()) return Status(StatusCode::UNAVAILABLE, "server is shutting down");
    if (!writer->Write(msg)) return Status(StatusCode::CANCELLED, "client went away");
    // Counts messages, not items, and only when a limit is planned. A limit of 2 on three chunks
    // ends after the second. A limit equal to the chunk count still ends with the planned status,
    // while a larger one is not reached and the stream ends OK.
    if (limit && ++sent >= limit->messages) return limit->status;
  }
  return Status::OK;
}

// Defines one authenticated unary override. The service's method list applies it to each entry, so
// a class using it needs only an env_ member. The name is built as in the REST method table, so
// both transports use the same string for a method.
#define STANDIN_UNARY(Svc, Method, Req, Resp, StateFn)                                                       \
  Status Method(ServerContext* ctx, const core::Req* req, core::Resp* resp) override {                       \
    return Serve(*env_, ctx, "/core." #Svc "/" #Method, *req, true,                                          \
                 [&](const Caller& who, const core::Req& r) { return env_->state->StateFn(who, r, resp); }); \
  }

class Health final : public core::HealthService::Service {
 public:
  explicit Health(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  // Open to everyone: clients ask for the version before they authenticate.
  Status IsAlive(ServerContext* ctx, const core::IsAliveRequest* req, core::IsAliveResponse*) override {
    // Has no work of its own, but still goes through the shared wrapper, with authentication off.
    return Serve(*env_, ctx, "/core.HealthService/IsAlive", *req, false,
                 [](const Caller&, const auto&) { return Status::OK; });
  }
  Status GetVersion(ServerContext* ctx, const core::GetVersionRequest* req, core::GetVersionResponse* resp) override {
    return Serve(*env_, ctx, "/core.HealthService/GetVersion", *req, false,
                 [&](const Caller&, const auto& r) { return env_->state->GetVersion(r, resp); });
  }

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Account final : public core::AccountService::Service {
 public:
  explicit Account(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_ACCOUNT_METHODS(STANDIN_UNARY)

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Objects final : public core::ObjectService::Service {
 public:
  explicit Objects(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_OBJECT_METHODS(STANDIN_UNARY)

  Status SearchStream(ServerContext* ctx, const core::SearchStreamObjectsRequest* req,
                      grpc::ServerWriter<core::SearchObjectsMessage>* writer) override {
    // Used for both the call and its chunks, so that a stream end planned for this method is
    // looked up under the name the call is served by.
    static constexpr const char* kMethod = "/core.ObjectService/SearchStream";
    return Serve(*env_, ctx, kMethod, *req, true, [&](const Caller& who, const auto& r) {
      // The stream request and its unary twin are wire-identical by contract.
      auto unary = srvc::pb::ConvertRequest<core::SearchObjectsRequest>(r);
      if (!unary.ok()) return unary.error().ToStatus();
      // The matches' encodings, shared with the state: packed after its
      // lock is released.
      std::vector<std::shared_ptr<const std::string>> found;
      // Keeps a reference to each encoding rather than a copy of its bytes. The shared pointers
      // hold the encodings alive until they are packed, even if the state drops them meanwhile.
      auto collect = [&](const core::Object&, const std::shared_ptr<const std::string>& wire) {
        found.push_back(wire);
      };
      STANDIN_RETURN_IF_ERROR(env_->state->SearchObjects(who, *unary, collect));
      return WriteChunks(
          *env_, kMethod, found.size(), writer, [](core::SearchObjectsMessage* m) { return m->add_objects(); },
          [&](size_t k, google::protobuf::Any* any) {
            // Fills the Any by hand because the object is already encoded. The result has the form
            // PackFrom would give, without parsing and encoding the object again.
            any->set_type_url(kObjectTypeUrl);
            any->set_value(*found[k]);
          });
    });
  }

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Documents final : public core::DocumentService::Service {
 public:
  explicit Documents(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_DOCUMENT_METHODS(STANDIN_UNARY)

  Status SearchStream(ServerContext* ctx, const core::SearchStreamDocumentsRequest* req,
                      grpc::ServerWriter<core::SearchDocumentsMessage>* writer) override {
    static constexpr const char* kMethod = "/core.DocumentService/SearchStream";
    return Serve(*env_, ctx, kMethod, *req, true, [&](const Caller& who, const auto& r) {
      auto unary = srvc::pb::ConvertRequest<core::SearchDocumentsRequest>(r);
      if (!unary.ok()) return unary.error().ToStatus();
      // Unlike the object search, this one gathers full messages in a response that belongs to
      // this call, and each document is encoded only when its chunk is packed.
      core::SearchDocumentsResponse found;
      STANDIN_RETURN_IF_ERROR(env_->state->SearchDocuments(who, *unary, &found));
      return WriteChunks(
          *env_, kMethod, static_cast<size_t>(found.documents_size()), writer,
          [](core::SearchDocumentsMessage* m) { return m->add_documents(); },
          [&](size_t k, google::protobuf::Any* any) { any->PackFrom(found.documents(static_cast<int>(k))); });
    });
  }

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Events final : public core::EventService::Service {
 public:
  explicit Events(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_EVENT_METHODS(STANDIN_UNARY)

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Workspaces final : public core::WorkspaceService::Service {
 public:
  explicit Workspaces(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_WORKSPACE_METHODS(STANDIN_UNARY)

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Groups final : public core::WorkspaceGroupService::Service {
 public:
  explicit Groups(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_GROUP_METHODS(STANDIN_UNARY)

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Vfs final : public core::VFSService::Service {
 public:
  explicit Vfs(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_VFS_METHODS(STANDIN_UNARY)

 private:
  std::shared_ptr<ServiceEnv> env_;
};

class Changes final : public core::ChangeNotificationService::Service {
 public:
  explicit Changes(std::shared_ptr<ServiceEnv> env) : env_(std::move(env)) {}
  STANDIN_CHANGE_METHODS(STANDIN_UNARY)

  Status Listen(ServerContext* ctx, const core::ChangeNotificationRequest* req,
                grpc::ServerWriter<core::ChangeNotificationMessage>* writer) override {
    return Serve(*env_, ctx, kListenMethod, *req, true, [&](const Caller& who, const auto& r) {
      std::vector<core::ChangeNotificationMessage> backlog;
      std::shared_ptr<Subscriber> sub;
      STANDIN_RETURN_IF_ERROR(env_->state->OpenListen(who, r, &backlog, &sub));
      // Unsubscribes on every way out of the callback from here on, whether by limit,
      // cancellation, shutdown or a failed write. It is set up only after OpenListen succeeds, so
      // a refused call has no subscriber to remove.
      struct Leave {
        ChangeHub* hub;
        std::shared_ptr<Subscriber> sub;
        ~Leave() { hub->Unsubscribe(sub); }
      } leave{env_->hub, sub};

      auto limit = env_->faults->TakeStreamLimit(kListenMethod);
      int sent = 0;
      // Both the backlog and live messages go through here, so they share one count. The refresh
      // time moves only after a successful write.
      auto send = [&](const core::ChangeNotificationMessage& msg) {
        if (!writer->Write(msg)) return false;
        ++sent;
        sub->refreshed_at.store(UnixNow());
        return true;
      };
      auto limit_reached = [&] { return limit && sent >= limit->messages; };
      // Checked before the first write, so a limit of 0 sends nothing. With a limit of 3 and a
      // backlog of 2, the stream ends after the first live message.
      if (limit_reached()) return limit->status;
      // The backlog goes out in full before the queue is read, so a live change cannot overtake
      // it. Whatever is queued meanwhile waits for the loop below.
      for (const auto& msg : backlog) {
        if (!send(msg)) return Status(StatusCode::CANCELLED, "client went away");
        if (limit_reached()) return limit->status;
      }
      while (true) {
        // The stop first: a stopping server's calls end UNAVAILABLE, never
        // CANCELLED, so that clients treat them as a lost connection.
        if (env_->stopping->load()) return Status(StatusCode::UNAVAILABLE, "server is shutting down");
        if (ctx->IsCancelled()) return Status(StatusCode::CANCELLED, "client went away");
        // Ends the stream even if messages are still queued, rather than delivering what is left
        // after falling behind.
        if (sub->overrun.load()) return Status(StatusCode::ABORTED, "change stream fell behind");
        {
          // The status is copied out under its mutex. The inner block releases the lock before the
          // wait below, so a thread that wants to set the end is not held up for the poll
          // interval.
          std::lock_guard lock(sub->end_mu);
          if (sub->ended) return *sub->ended;
        }
        auto msg = sub->queue.RecvFor(kPoll);
        if (!msg) {
          // An empty result means either a timeout, which goes round again to the checks above, or
          // a closed queue. The end status is read again because it may have been set since the
          // check above; without one, the client gets UNAVAILABLE.
          if (sub->queue.Closed()) {
            std::lock_guard lock(sub->end_mu);
            return sub->ended ? *sub->ended : Status(StatusCode::UNAVAILABLE, "change stream closed");
          }
          continue;
        }
        if (!send(*msg)) return Status(StatusCode::CANCELLED, "client went away");
        if (limit_reached()) return limit->status;
      }
    });
  }

 private:
  std::shared_ptr<ServiceEnv> env_;
};

#undef STANDIN_UNARY

}  // namespace

// The caller owns the services and must keep them alive as long as the server they are registered
// with, since gRPC does not take ownership. Each holds a share of env, so the environment lasts at
// least as long as they do.
std::vector<std::unique_ptr<grpc::Service>> MakeServices(const std::shared_ptr<ServiceEnv>& env) {
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<Health>(env));
  out.push_back(std::make_unique<Account>(env));
  out.push_back(std::make_unique<Objects>(env));
  out.push_back(std::make_unique<Documents>(env));
  out.push_back(std::make_unique<Events>(env));
  out.push_back(std::make_unique<Workspaces>(env));
  out.push_back(std::make_unique<Groups>(env));
  out.push_back(std::make_unique<Vfs>(env));
  out.push_back(std::make_unique<Changes>(env));
  return out;
}

}  // namespace standin::backend
