#include "mirr/server/vfs_service.h"

#include "backend_handler.h"
#include "mirr/database/database.h"
#include "mirr/grpc_client/calls.h"
#include "mirr/server/session.h"
#include "mirr/server/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirr::server {

namespace {

using detail::OnlineSession;
using detail::RequestContext;

srvc::base::Error Missing(std::string_view field) {
  return srvc::base::Error(grpc::StatusCode::INVALID_ARGUMENT, "missing " + std::string(field));
}

// The text an event carries for a failed path: a status error as the
// backend's tooling prints it, anything else as its text.
std::string Detail(const srvc::base::Error& error) {
  if (!error.HasCode()) return error.Text();
  const grpc::Status status = error.ToStatus();
  return fmt::format("rpc error: code = {} desc = {}", srvc::base::CodeName(status.error_code()),
                     status.error_message());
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

// The registry of running transfers and the few workers that run them.
//
// Joining and finishing happen under its mutex; the work and the handing out
// of events happen outside it. A worker takes the listener list and removes
// the key in one step, so a request either joins in time to receive the event
// or starts a new transfer.
//
// A new transfer waits in the queue of the request that started it (a
// Batch); idle workers take one transfer from each waiting request in turn,
// so a request of thousands of paths neither takes a thread per path nor
// holds back a small request that comes after it. When the starting request
// ends (its client cancels or leaves, its deadline passes), its transfers
// still queued are dropped at once: each ends with the request's error as
// its event, for every request that joined it.
class VFSTransfers : public std::enable_shared_from_this<VFSTransfers> {
 public:
  // Hands a transfer's event to every request waiting for it; may be called
  // from any thread, also after the work returned.
  template <class Msg>
  using Reply = std::function<void(std::shared_ptr<const Msg>)>;
  // The work of one transfer: answers through `reply`, once, from `dropped`
  // alone when the transfer was dropped before it ran.
  template <class Msg>
  using Work = std::function<void(const std::optional<srvc::base::Error>& dropped, Reply<Msg> reply)>;

  struct Batch {
    std::deque<std::function<void(const std::optional<srvc::base::Error>&)>> jobs;
    srvc::base::ContextPtr ctx;  // of the starting request; read by workers, cleared when dropped
    bool ready = false;          // in ready_
  };

  // Starts the workers, which wait for transfers (using no processor while
  // none comes) and hold the registry until Stop.
  void Start() {
    std::lock_guard lock(mu_);
    for (size_t i = workers_.size(); i < kTransferWorkers; ++i) {
      workers_.emplace_back([self = shared_from_this()] { self->Serve(); });
    }
  }

  // Ends the workers once their transfers at hand are done; transfers still
  // queued are forgotten.
  void Stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      workers = std::move(workers_);
    }
    cv_.notify_all();
    for (auto& w : workers) {
      if (w.get_id() == std::this_thread::get_id()) {
        w.detach();
      } else {
        w.join();
      }
    }
  }

  // A queue for the transfers one request starts, dropped when `ctx` ends.
  std::shared_ptr<Batch> NewBatch(const srvc::base::ContextPtr& ctx) {
    auto batch = std::make_shared<Batch>();
    batch->ctx = ctx;
    std::weak_ptr<VFSTransfers> weak_self = weak_from_this();
    std::weak_ptr<Batch> weak_batch = batch;
    std::weak_ptr<srvc::base::Context> weak_ctx = ctx;
    ctx->OnCancel([weak_self, weak_batch, weak_ctx] {
      auto transfers = weak_self.lock();
      auto b = weak_batch.lock();
      auto c = weak_ctx.lock();
      if (!transfers || !b) return;
      std::optional<srvc::base::Error> why = c ? c->Err() : std::nullopt;
      transfers->Drop(
          b, why.value_or(srvc::base::Error(grpc::StatusCode::CANCELLED, "context canceled", srvc::base::kCanceled)));
    });
    return batch;
  }

  template <class Msg>
  void Run(const std::string& key, const std::shared_ptr<VFSListener<Msg>>& listener,
           const std::shared_ptr<Batch>& batch, Work<Msg> work) {
    std::unique_lock lock(mu_);
    auto [it, created] = actions_.try_emplace(key);
    it->second.push_back(listener);
    if (!created) return;
    batch->jobs.push_back(
        [weak = weak_from_this(), key, work = std::move(work)](const std::optional<srvc::base::Error>& dropped) {
          work(dropped, [weak, key](std::shared_ptr<const Msg> event) {
            if (auto self = weak.lock()) self->Finish<Msg>(key, event);
          });
        });
    ++queued_;
    // A batch already dropped (its request ended while it was queueing) is
    // never taken again: its new transfer ends at once.
    if (!batch->ctx) {
      lock.unlock();
      Drop(batch, srvc::base::Error(grpc::StatusCode::CANCELLED, "context canceled", srvc::base::kCanceled));
      return;
    }
    if (!batch->ready) {
      batch->ready = true;
      ready_.push_back(batch);
    }
    cv_.notify_one();
  }

  size_t Running() const {
    std::lock_guard lock(mu_);
    return actions_.size();
  }
  size_t Queued() const {
    std::lock_guard lock(mu_);
    return queued_;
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

 private:
  // Ends every queued transfer of `batch` with `why`, now.
  void Drop(const std::shared_ptr<Batch>& batch, const srvc::base::Error& why) {
    std::deque<std::function<void(const std::optional<srvc::base::Error>&)>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(batch->jobs);
      batch->ctx = nullptr;
      queued_ -= jobs.size();
      if (batch->ready) {
        batch->ready = false;
        ready_.erase(std::find(ready_.begin(), ready_.end(), batch));
      }
    }
    const std::optional<srvc::base::Error> dropped = why;
    for (auto& job : jobs) job(dropped);
  }

  template <class Msg>
  void Finish(const std::string& key, const std::shared_ptr<const Msg>& event) {
    std::vector<std::shared_ptr<void>> listeners;
    {
      std::lock_guard lock(mu_);
      auto it = actions_.find(key);
      listeners = std::move(it->second);
      actions_.erase(it);
    }
    for (const auto& l : listeners) std::static_pointer_cast<VFSListener<Msg>>(l)->Deliver(event);
  }

  // One worker: takes the next transfer of the request whose turn it is.
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      std::shared_ptr<Batch> batch = std::move(ready_.front());
      ready_.pop_front();
      auto job = std::move(batch->jobs.front());
      batch->jobs.pop_front();
      --queued_;
      if (!batch->jobs.empty()) {
        ready_.push_back(batch);
      } else {
        batch->ready = false;
      }
      const srvc::base::ContextPtr ctx = batch->ctx;
      batch.reset();
      std::function<void()> gate = gate_;
      lock.unlock();
      if (gate) gate();
      std::optional<srvc::base::Error> dropped;
      if (ctx) dropped = ctx->Err();
      job(dropped);
      lock.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Listeners of one kind per key: the kind is part of the key.
  std::map<std::string, std::vector<std::shared_ptr<void>>> actions_;
  // Requests with queued transfers, in turn order.
  std::deque<std::shared_ptr<Batch>> ready_;
  size_t queued_ = 0;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::function<void()> gate_;
};

namespace {

// The steps the three streams share: the online session, the target, the
// store of its workspace, then one transfer per path. `work(store, ctx, path,
// dropped, reply)` answers the path's event through `reply` (from `dropped`
// alone when the transfer was dropped before it ran); `key(session, path)`
// names its transfer.
template <class Msg, class Req, class Key, class Work>
grpc::ServerWriteReactor<Msg>* Transfer(std::string_view method, grpc::CallbackServerContext* context,
                                        const Req* request, const std::shared_ptr<VFSTransfers>& transfers, Key&& key,
                                        Work&& work) {
  return OpenStream<Msg>(method, [&](EventStream<Msg>& stream) -> srvc::base::Status {
    QV_ASSIGN_OR_RETURN(auto session, OnlineSession(*context));
    if (!request->has_target()) return Missing("target");
    QV_ASSIGN_OR_RETURN(auto store, database::Open(session, request->target().workspace_id()));
    // The transfers this request starts run under its cancellation.
    auto ctx = srvc::base::Context::WithCancel(RequestContext(*context));
    auto batch = transfers->NewBatch(ctx);
    auto listener = std::make_shared<VFSListener<Msg>>();
    listener->SetWaker(stream.Waker());
    stream.SetSource([listener] { return listener->Next(); });
    stream.SetDone([listener] { return listener->Done(); });
    stream.OnEnd([ctx] { ctx->Cancel(); });
    auto shared_store = std::make_shared<database::Store>(std::move(store));
    for (const auto& path : request->paths()) {
      listener->Expect();
      transfers->Run<Msg>(key(session, path), listener, batch,
                          [shared_store, ctx, path, work](const std::optional<srvc::base::Error>& dropped,
                                                          VFSTransfers::Reply<Msg> reply) {
                            work(*shared_store, ctx, path, dropped, std::move(reply));
                          });
    }
    return srvc::base::Status::Ok();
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

// A reply message holding one event, filled by `fill`.
template <class Msg, class Fill>
std::shared_ptr<const Msg> OneEvent(Fill&& fill) {
  auto msg = std::make_shared<Msg>();
  fill(*msg->add_events());
  return msg;
}

// The backend request for a local List or Stat: target and path are required.
template <class Backend, class Local>
srvc::base::Result<Backend> PathRequest(const Local& request) {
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
void Cached(const srvc::base::Result<std::string>& copy, const Path& asked, Event& event) {
  event.mutable_path()->set_object_id(asked.object_id());
  event.mutable_path()->set_remote(asked.remote());
  if (copy.ok()) event.mutable_path()->set_local(*copy);
  Settle(copy, event);
}

}  // namespace

VFSServer::VFSServer() : transfers_(std::make_shared<VFSTransfers>()) { transfers_->Start(); }
VFSServer::~VFSServer() { transfers_->Stop(); }

size_t VFSServer::RunningTransfers() const { return transfers_->Running(); }
size_t VFSServer::QueuedTransfers() const { return transfers_->Queued(); }
size_t VFSServer::WaitingPaths() const { return transfers_->Waiting(); }
void VFSServer::SetTransferGateForTest(std::function<void()> gate) { transfers_->SetGate(std::move(gate)); }

grpc::Status VFSServer::List(grpc::ServerContext* context, const mirrend::VFSListRequest* request,
                             mirrend::VFSListResponse* response) {
  return detail::Relay(kList, context, response,
                       [&](const srvc::base::ContextPtr& ctx,
                           const session::Session& s) -> srvc::base::Result<mirrend::VFSListResponse> {
                         QV_ASSIGN_OR_RETURN(auto r, PathRequest<core::VFSListRequest>(*request));
                         r.set_recursive(false);
                         QV_ASSIGN_OR_RETURN(auto files, grpc_client::VFSList(ctx, s, r));
                         mirrend::VFSListResponse out;
                         for (auto& f : files) *out.add_files() = std::move(f);
                         return out;
                       });
}

grpc::Status VFSServer::Stat(grpc::ServerContext* context, const mirrend::VFSStatRequest* request,
                             mirrend::VFSStatResponse* response) {
  return detail::Relay(kStat, context, response,
                       [&](const srvc::base::ContextPtr& ctx,
                           const session::Session& s) -> srvc::base::Result<mirrend::VFSStatResponse> {
                         QV_ASSIGN_OR_RETURN(auto r, PathRequest<core::VFSStatRequest>(*request));
                         QV_ASSIGN_OR_RETURN(auto file, grpc_client::VFSStat(ctx, s, r));
                         mirrend::VFSStatResponse out;
                         *out.mutable_file() = std::move(file);
                         return out;
                       });
}

grpc::Status VFSServer::CopyAll(grpc::ServerContext* context, const mirrend::VFSCopyAllRequest* request,
                                mirrend::VFSCopyAllResponse* response) {
  return detail::Relay(kCopyAll, context, response,
                       [&](const srvc::base::ContextPtr& ctx,
                           const session::Session& s) -> srvc::base::Result<mirrend::VFSCopyAllResponse> {
                         if (!request->has_target()) return Missing("target");
                         core::VFSCopyAllRequest r;
                         r.set_workspace_id(request->target().workspace_id());
                         r.set_repo_name(request->target().repo_name());
                         r.set_src_object_id(request->src_object_id());
                         r.set_dst_object_id(request->dst_object_id());
                         QV_RETURN_IF_ERROR(grpc_client::VFSCopyAll(ctx, s, r));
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
      kPut, context, request, transfers_,
      [&](const session::Session& s, const mirrend::VFSLocalPath& p) {
        return JoinKey({"put", s.Key(), t.workspace_id(), repo, p.object_id(), p.remote(), p.local()});
      },
      [repo](database::Store& store, const srvc::base::ContextPtr& ctx, const mirrend::VFSLocalPath& p,
             const std::optional<srvc::base::Error>& dropped, VFSTransfers::Reply<mirrend::VFSPutResponse> reply) {
        auto answer = [p, reply = std::move(reply)](const srvc::base::Result<std::string>& copy) {
          reply(OneEvent<mirrend::VFSPutResponse>([&](auto& event) { Cached(copy, p, event); }));
        };
        if (dropped) return answer(*dropped);
        auto put = store.files().PutFile(ctx, repo, p.object_id(), p.remote(), p.local());
        if (!put.ok()) return answer(put.error());
        // The event waits for the digest's commit; this worker does not.
        store.files().Record(*put, [answer, file = put->file](const srvc::base::Status& recorded) {
          answer(recorded.ok() ? srvc::base::Result<std::string>(file)
                               : srvc::base::Result<std::string>(recorded.error()));
        });
      });
}

grpc::ServerWriteReactor<mirrend::VFSGetResponse>* VFSServer::Get(grpc::CallbackServerContext* context,
                                                                  const mirrend::VFSGetRequest* request) {
  const auto& t = request->target();
  const std::string repo = t.repo_name();
  return Transfer<mirrend::VFSGetResponse>(
      kGet, context, request, transfers_,
      [&](const session::Session& s, const mirrend::VFSRemotePath& p) {
        return JoinKey({"get", s.Key(), t.workspace_id(), repo, p.object_id(), p.remote()});
      },
      [repo](database::Store& store, const srvc::base::ContextPtr& ctx, const mirrend::VFSRemotePath& p,
             const std::optional<srvc::base::Error>& dropped, VFSTransfers::Reply<mirrend::VFSGetResponse> reply) {
        auto copy = dropped ? srvc::base::Result<std::string>(*dropped)
                            : store.files().Get(ctx, repo, p.object_id(), p.remote());
        reply(OneEvent<mirrend::VFSGetResponse>([&](auto& event) { Cached(copy, p, event); }));
      });
}

grpc::ServerWriteReactor<mirrend::VFSDeleteResponse>* VFSServer::Delete(grpc::CallbackServerContext* context,
                                                                        const mirrend::VFSDeleteRequest* request) {
  const auto& t = request->target();
  const std::string repo = t.repo_name();
  return Transfer<mirrend::VFSDeleteResponse>(
      kDelete, context, request, transfers_,
      [&](const session::Session& s, const mirrend::VFSRemotePath& p) {
        return JoinKey({"delete", s.Key(), t.workspace_id(), repo, p.object_id(), p.remote()});
      },
      [repo](database::Store& store, const srvc::base::ContextPtr& ctx, const mirrend::VFSRemotePath& p,
             const std::optional<srvc::base::Error>& dropped, VFSTransfers::Reply<mirrend::VFSDeleteResponse> reply) {
        auto done = dropped ? srvc::base::Status(*dropped) : store.files().Delete(ctx, repo, p.object_id(), p.remote());
        reply(OneEvent<mirrend::VFSDeleteResponse>([&](auto& event) {
          *event.mutable_path() = p;
          Settle(done, event);
        }));
      });
}

}  // namespace mirr::server
