#include "server/vfs_service.h"

#include "backend_handler.h"
#include "database/database.h"
#include "grpc_client/calls.h"
#include "server/session.h"
#include "server/stream.h"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirr::server {

namespace {

using detail::OnlineSession;
using detail::RequestContext;

qv::Error Missing(std::string_view field) {
  return qv::Error(grpc::StatusCode::INVALID_ARGUMENT, "missing " + std::string(field));
}

// The text an event carries for a failed path: a status error as the
// backend's tooling prints it, anything else as its text.
std::string Detail(const qv::Error& error) {
  if (!error.HasCode()) return error.Text();
  const grpc::Status status = error.ToStatus();
  return fmt::format("rpc error: code = {} desc = {}", qv::CodeName(status.error_code()), status.error_message());
}

// Each field is prefixed by its length, so no two different requests share a
// key whatever characters their fields hold.
std::string JoinKey(std::initializer_list<std::string_view> fields) {
  std::string key;
  for (auto f : fields) {
    key += std::to_string(f.size());
    key += ':';
    key += f;
  }
  return key;
}

}  // namespace

// One stream request: the events of its paths, in the order they finished,
// and how many of its paths are still running.
template <class Msg>
class VFSListener {
 public:
  using Item = std::shared_ptr<const Msg>;

  void Expect() {
    std::lock_guard lock(mu_);
    ++remaining_;
  }
  void SetWaker(std::function<void()> wake) { wake_ = std::move(wake); }
  // One finished path.
  void Deliver(const Item& event) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(event);
      --remaining_;
    }
    if (wake_) wake_();
  }
  Item Next() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return nullptr;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }
  bool Done() const {
    std::lock_guard lock(mu_);
    return queue_.empty() && remaining_ == 0;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Item> queue_;
  size_t remaining_ = 0;
  std::function<void()> wake_;
};

// The registry of running transfers. Joining and finishing happen under its
// mutex; the work and the handing out of events happen outside it. A worker
// takes the listener list and removes the key in one step, so a request
// either joins in time to receive the event or starts a new transfer.
class VFSTransfers {
 public:
  template <class Msg>
  using Work = std::function<std::shared_ptr<const Msg>()>;

  template <class Msg>
  void Run(const std::string& key, const std::shared_ptr<VFSListener<Msg>>& listener, Work<Msg> work) {
    {
      std::lock_guard lock(mu_);
      auto [it, created] = actions_.try_emplace(key);
      it->second.push_back(listener);
      if (!created) return;
      ++running_;
    }
    std::thread([this, self = holder_.lock(), key, work = std::move(work)] {
      std::function<void()> gate;
      {
        std::lock_guard lock(mu_);
        gate = gate_;
      }
      if (gate) gate();
      const std::shared_ptr<const Msg> event = work();
      std::vector<std::shared_ptr<void>> listeners;
      {
        std::lock_guard lock(mu_);
        auto it = actions_.find(key);
        listeners = std::move(it->second);
        actions_.erase(it);
      }
      for (const auto& l : listeners) std::static_pointer_cast<VFSListener<Msg>>(l)->Deliver(event);
      std::lock_guard lock(mu_);
      --running_;
    }).detach();
  }

  size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, listeners] : actions_) n += listeners.size();
    return n;
  }
  void SetGate(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }

  // Keeps the registry alive while a worker runs, also past the server.
  std::weak_ptr<VFSTransfers> holder_;

 private:
  mutable std::mutex mu_;
  // Listeners of one kind per key: the kind is part of the key.
  std::map<std::string, std::vector<std::shared_ptr<void>>> actions_;
  size_t running_ = 0;
  std::function<void()> gate_;
};

namespace {

// The steps the three streams share: the online session, the target, the
// store of its workspace, then one transfer per path. `work(store, session,
// ctx, path)` answers the path's event; `key(session, path)` its transfer.
template <class Msg, class Req, class Key, class Work>
grpc::ServerWriteReactor<Msg>* Transfer(std::string_view method, grpc::CallbackServerContext* context,
                                        const Req* request, VFSTransfers& transfers, Key&& key, Work&& work) {
  return OpenStream<Msg>(method, [&](EventStream<Msg>& stream) -> qv::Status {
    auto session = OnlineSession(*context);
    if (!session.ok()) return session.error();
    if (!request->has_target()) return Missing("target");
    auto store = database::Open(*session, request->target().workspace_id());
    if (!store.ok()) return store.error();
    // The transfers this request starts run under its cancellation.
    auto ctx = qv::Context::WithCancel(RequestContext(*context));
    auto listener = std::make_shared<VFSListener<Msg>>();
    listener->SetWaker(stream.Waker());
    stream.SetSource([listener] { return listener->Next(); });
    stream.SetDone([listener] { return listener->Done(); });
    stream.OnEnd([ctx] { ctx->Cancel(); });
    auto shared_store = std::make_shared<database::Store>(std::move(*store));
    for (const auto& path : request->paths()) {
      listener->Expect();
      transfers.Run<Msg>(key(*session, path), listener, [shared_store, ctx, path, work] {
        auto msg = std::make_shared<Msg>();
        work(*shared_store, ctx, path, *msg->add_events());
        return std::shared_ptr<const Msg>(std::move(msg));
      });
    }
    return qv::Status::Ok();
  });
}

template <class Event, class Outcome>
void Settle(const Outcome& outcome, Event& event) {
  if (outcome.ok()) {
    event.set_status("ok");
    return;
  }
  event.set_status("error");
  event.set_detail(Detail(outcome.error()));
}

// The backend request for a local List or Stat: target and path are required.
template <class Backend, class Local>
qv::Result<Backend> PathRequest(const Local& request) {
  if (!request.has_target()) return Missing("target");
  if (!request.has_path()) return Missing("path");
  Backend r;
  r.set_workspace_id(request.target().workspace_id());
  r.set_repo_name(request.target().repo_name());
  r.mutable_path()->set_object_id(request.path().object_id());
  r.mutable_path()->set_remote(request.path().remote());
  return r;
}

// A put or get event: the path asked for, with the cached copy as `local`.
template <class Path, class Event>
void Cached(const qv::Result<std::string>& copy, const Path& asked, Event& event) {
  event.mutable_path()->set_object_id(asked.object_id());
  event.mutable_path()->set_remote(asked.remote());
  if (copy.ok()) event.mutable_path()->set_local(*copy);
  Settle(copy, event);
}

}  // namespace

VFSServer::VFSServer() : transfers_(std::make_shared<VFSTransfers>()) { transfers_->holder_ = transfers_; }
VFSServer::~VFSServer() = default;

size_t VFSServer::RunningTransfers() const { return transfers_->Running(); }
size_t VFSServer::WaitingPaths() const { return transfers_->Waiting(); }
void VFSServer::SetTransferGateForTest(std::function<void()> gate) { transfers_->SetGate(std::move(gate)); }

grpc::Status VFSServer::List(grpc::ServerContext* context, const mirrend::VFSListRequest* request,
                             mirrend::VFSListResponse* response) {
  return detail::Relay(kList, context, response,
                       [&](const qv::ContextPtr& ctx, const session::Session& s) -> qv::Result<mirrend::VFSListResponse> {
                         auto r = PathRequest<core::VFSListRequest>(*request);
                         if (!r.ok()) return r.error();
                         r->set_recursive(false);
                         auto files = grpc_client::VFSList(ctx, s, *r);
                         if (!files.ok()) return files.error();
                         mirrend::VFSListResponse out;
                         for (auto& f : *files) *out.add_files() = std::move(f);
                         return out;
                       });
}

grpc::Status VFSServer::Stat(grpc::ServerContext* context, const mirrend::VFSStatRequest* request,
                             mirrend::VFSStatResponse* response) {
  return detail::Relay(kStat, context, response,
                       [&](const qv::ContextPtr& ctx, const session::Session& s) -> qv::Result<mirrend::VFSStatResponse> {
                         auto r = PathRequest<core::VFSStatRequest>(*request);
                         if (!r.ok()) return r.error();
                         auto file = grpc_client::VFSStat(ctx, s, *r);
                         if (!file.ok()) return file.error();
                         mirrend::VFSStatResponse out;
                         *out.mutable_file() = std::move(*file);
                         return out;
                       });
}

grpc::Status VFSServer::CopyAll(grpc::ServerContext* context, const mirrend::VFSCopyAllRequest* request,
                                mirrend::VFSCopyAllResponse* response) {
  return detail::Relay(kCopyAll, context, response,
                       [&](const qv::ContextPtr& ctx, const session::Session& s) -> qv::Result<mirrend::VFSCopyAllResponse> {
                         if (!request->has_target()) return Missing("target");
                         core::VFSCopyAllRequest r;
                         r.set_workspace_id(request->target().workspace_id());
                         r.set_repo_name(request->target().repo_name());
                         r.set_src_object_id(request->src_object_id());
                         r.set_dst_object_id(request->dst_object_id());
                         if (auto st = grpc_client::VFSCopyAll(ctx, s, r); !st.ok()) return st.error();
                         mirrend::VFSCopyAllResponse out;
                         out.set_result(true);
                         return out;
                       });
}

grpc::ServerWriteReactor<mirrend::VFSPutResponse>* VFSServer::Put(grpc::CallbackServerContext* context,
                                                                  const mirrend::VFSPutRequest* request) {
  const auto& t = request->target();
  const std::string repo = t.repo_name();
  return Transfer<mirrend::VFSPutResponse>(
      kPut, context, request, *transfers_,
      [&](const session::Session& s, const mirrend::VFSLocalPath& p) {
        return JoinKey({"put", s.Key(), t.workspace_id(), repo, p.object_id(), p.remote(), p.local()});
      },
      [repo](database::Store& store, const qv::ContextPtr& ctx, const mirrend::VFSLocalPath& p,
             mirrend::VFSPutFileEvent& event) {
        Cached(store.files().Put(ctx, repo, p.object_id(), p.remote(), p.local()), p, event);
      });
}

grpc::ServerWriteReactor<mirrend::VFSGetResponse>* VFSServer::Get(grpc::CallbackServerContext* context,
                                                                  const mirrend::VFSGetRequest* request) {
  const auto& t = request->target();
  const std::string repo = t.repo_name();
  return Transfer<mirrend::VFSGetResponse>(
      kGet, context, request, *transfers_,
      [&](const session::Session& s, const mirrend::VFSRemotePath& p) {
        return JoinKey({"get", s.Key(), t.workspace_id(), repo, p.object_id(), p.remote()});
      },
      [repo](database::Store& store, const qv::ContextPtr& ctx, const mirrend::VFSRemotePath& p,
             mirrend::VFSGetFileEvent& event) {
        Cached(store.files().Get(ctx, repo, p.object_id(), p.remote()), p, event);
      });
}

grpc::ServerWriteReactor<mirrend::VFSDeleteResponse>* VFSServer::Delete(grpc::CallbackServerContext* context,
                                                                        const mirrend::VFSDeleteRequest* request) {
  const auto& t = request->target();
  const std::string repo = t.repo_name();
  return Transfer<mirrend::VFSDeleteResponse>(
      kDelete, context, request, *transfers_,
      [&](const session::Session& s, const mirrend::VFSRemotePath& p) {
        return JoinKey({"delete", s.Key(), t.workspace_id(), repo, p.object_id(), p.remote()});
      },
      [repo](database::Store& store, const qv::ContextPtr& ctx, const mirrend::VFSRemotePath& p,
             mirrend::VFSDeleteFileEvent& event) {
        auto done = store.files().Delete(ctx, repo, p.object_id(), p.remote());
        *event.mutable_path() = p;
        Settle(done, event);
      });
}

}  // namespace mirr::server
