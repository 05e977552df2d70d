/*
 * Prepares the context in which a handler does one gRPC call's backend work: it refuses offline
 * sessions, carries the client's deadline over, and passes the client's cancellation on. A scope
 * registers its call with one process-wide watcher thread when it is built and takes it out when
 * it is destroyed. In between, the thread polls the call and cancels the scope's context once the
 * client has cancelled.
 */
#include "backend_handler.h"

#include "mirr/errs/errs.h"
#include "mirr/server/session.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace mirr::server::detail {
namespace {

// How often the watcher asks the open calls whether their client cancelled.
constexpr std::chrono::milliseconds kCancelPoll{5};

class CancelWatcher {
 public:
  static CancelWatcher& Instance() {
    // Never deleted: the detached thread keeps using the mutex and the condition variable until
    // the process ends.
    static auto* watcher = new CancelWatcher;
    return *watcher;
  }

  uint64_t Add(const grpc::ServerContextBase* call, srvc::base::ContextPtr ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    const uint64_t id = next_id_++;
    calls_.emplace(id, Watched{call, std::move(ctx)});
    cv_.notify_one();
    return id;
  }

  // After this returns the watcher no longer touches the call.
  void Remove(uint64_t id) {
    // Run holds mu_ while it asks the calls, so this waits for a poll in progress before the
    // handler lets go of its context.
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

 private:
  struct Watched {
    const grpc::ServerContextBase* call;
    srvc::base::ContextPtr ctx;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !calls_.empty(); });
      std::vector<srvc::base::ContextPtr> cancelled;
      for (const auto& [id, w] : calls_) {
        // An entry stays listed until Remove, so the Done check keeps an ended context from being
        // cancelled again at each poll.
        if (!w.ctx->Done() && w.call->IsCancelled()) cancelled.push_back(w.ctx);
      }
      if (!cancelled.empty()) {
        // The cancellation callbacks (a client call's TryCancel, say) run
        // without the watcher's lock.
        lock.unlock();
        for (const auto& ctx : cancelled) ctx->Cancel();
        lock.lock();
      }
      cv_.wait_for(lock, kCancelPoll);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Watched> calls_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

srvc::base::Result<session::Session> OnlineSession(const grpc::ServerContextBase& context) {
  auto session = GetSessionFromContext(context);
  if (!session.ok()) return session.error();
  if (session::Sessions().Get(*session).Offline) return errs::OfflineModeUnsupported();
  return session;
}

srvc::base::ContextPtr RequestContext(const grpc::ServerContextBase& context) {
  const auto deadline = context.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return srvc::base::Context::Background();
  // The deadline is on the system clock and the context runs on its own clock, so the time left is
  // carried over, not the time point.
  const auto left = deadline - std::chrono::system_clock::now();
  return srvc::base::Context::WithDeadline(
      srvc::base::Context::Background(),
      srvc::base::Context::Clock::now() + std::chrono::duration_cast<srvc::base::Context::Clock::duration>(left));
}

CallScope::CallScope(const grpc::ServerContextBase& context)
    : ctx_(srvc::base::Context::WithCancel(RequestContext(context))),
      id_(CancelWatcher::Instance().Add(&context, ctx_)) {}

CallScope::~CallScope() { CancelWatcher::Instance().Remove(id_); }

}  // namespace mirr::server::detail
