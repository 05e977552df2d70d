#pragma once
// Long-lived server streams of the local API, on gRPC's callback API.
//
// An EventStream<Msg> is the reactor of one server-streaming call whose
// messages come from events (the message bus, a change relay, a transfer's
// progress). It holds no thread and wakes nobody while nothing happens, sends
// one message at a time as its source yields them, and ends as soon as the
// client cancels. Every such method of the frame (mirr/pb/frame.h,
// MIRR_FRAME_EVENT_STREAM) is written the same way:
//
//   grpc::ServerWriteReactor<Msg>* MyServer::Watch(grpc::CallbackServerContext* context,
//                                                  const Req* request) {
//     return OpenStream<Msg>(kWatch, [&](EventStream<Msg>& stream) -> srvc::base::Status {
//       auto feed = hub.Join(request->key());          // an error ends the stream with it
//       feed->SetWaker(stream.Waker());                 // called after each new item
//       stream.SetSource([feed] { return feed->Next(); });  // never blocks; null when empty
//       stream.OnEnd([feed] { hub.Leave(feed); });      // once, however the stream ends
//       return {};
//     });
//   }
//
// Contract:
// - The source is asked after every wake-up and after each completed write,
//   never by two threads at once, and never after the stream ended. It must
//   not block; it answers the next message (a shared pointer to const, kept
//   alive until its write completes) or null.
// - The waker and the ender may be called from any thread at any time, also
//   after the call is over (they hold the stream weakly).
// - The stream ends on the client's cancellation or disconnection, on a
//   failed write, or when the producer calls the ender with a status. OnEnd
//   runs once, on the thread that ended the stream, without the stream's lock:
//   that is where a subscription is given up. The reactor frees itself when
//   gRPC is done with the call.
// - OpenStream stamps the activity time and logs the call as Handle() does
//   (mirr/server/handler.h): an error returned by the setup ends the stream with
//   that status, an exception with INTERNAL "panic in <method>: <what>", and
//   an error end is logged once. A cancellation by the client is no error.
// - Shutting the server down cancels open streams after the stop's grace
//   period; they end like any cancelled stream.

#include "mirr/server/handler.h"

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace mirr::server {

namespace detail {
// gRPC hands a reactor from the thread that called into it (the handler's
// return, StartWrite, Finish) to the thread that runs its next callback,
// through synchronisation of its own that the thread sanitizer does not see
// (the system's gRPC is not built for it). These tell the sanitizer, so that
// what the reactor did before it called gRPC is ordered before its callbacks;
// they do nothing in other builds.
inline void HandOver(const void* reactor) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(reactor));
#else
  (void)reactor;
#endif
}
// At the start of a callback: what came before it, on its own thread too
// (gRPC's steps before it called the reactor), is ordered before what
// follows any later hand-over.
inline void TakeOver(const void* reactor) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(reactor));
  __tsan_release(const_cast<void*>(reactor));
#else
  (void)reactor;
#endif
}
}  // namespace detail

template <class Msg>
class EventStream final : public grpc::ServerWriteReactor<Msg> {
 public:
  using Item = std::shared_ptr<const Msg>;

  explicit EventStream(std::string_view method) : core_(std::make_shared<Core>()), method_(method) {
    core_->stream = this;
  }

  // Set during setup.
  void SetSource(std::function<Item()> source) {
    SetSource([source = std::move(source)](bool*) { return source(); });
  }
  // The same, for a source that also tells with each message whether it
  // holds more behind it. A write followed by more is sent with gRPC's
  // buffer hint, so a burst goes out in few frames; the last one of a burst
  // flushes it.
  void SetSource(std::function<Item(bool* more)> source) {
    std::lock_guard lock(core_->mu);
    core_->source = std::move(source);
  }
  // Optional: "the source will yield nothing more". Asked whenever the source
  // answered null; once it holds, the stream ends without error after every
  // message taken has been written.
  void SetDone(std::function<bool()> done) {
    std::lock_guard lock(core_->mu);
    core_->done = std::move(done);
  }
  void OnEnd(std::function<void()> on_end) {
    std::lock_guard lock(core_->mu);
    core_->on_end = std::move(on_end);
  }

  // "Something may be waiting in the source."
  std::function<void()> Waker() const {
    return [weak = std::weak_ptr<Core>(core_)] {
      if (auto core = weak.lock()) Core::Pump(core);
    };
  }
  // Ends the stream with `status` (logged when it is an error).
  std::function<void(const grpc::Status&)> Ender() const {
    return [weak = std::weak_ptr<Core>(core_)](const grpc::Status& status) {
      if (auto core = weak.lock()) Core::End(core, status, true);
    };
  }

  void OnWriteDone(bool ok) override {
    detail::TakeOver(this);
    std::shared_ptr<Core> core = core_;
    {
      std::unique_lock lock(core->mu);
      core->writing = false;
      core->current.reset();
      if (core->ended) {
        if (core->finish_sent) return;
        core->finish_sent = true;
        const grpc::Status status = core->status;
        lock.unlock();
        detail::HandOver(this);
        this->Finish(status);
        return;
      }
    }
    // A failed write: the client is gone.
    if (!ok) {
      Core::End(core, grpc::Status(grpc::StatusCode::CANCELLED, "stream closed"), false);
      return;
    }
    Core::Pump(core);
  }

  void OnCancel() override {
    detail::TakeOver(this);
    Core::End(core_, grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"), false);
  }

  void OnDone() override {
    detail::TakeOver(this);
    {
      std::lock_guard lock(core_->mu);
      core_->stream = nullptr;
    }
    delete this;
  }

 private:
  template <class M, class Setup>
  friend grpc::ServerWriteReactor<M>* OpenStream(std::string_view method, Setup&& setup);

  // What the waker and ender reach; outlives the reactor while they are held.
  struct Core {
    std::mutex mu;
    EventStream* stream = nullptr;  // null once gRPC is done with the call
    std::function<Item(bool* more)> source;
    std::function<bool()> done;
    std::function<void()> on_end;
    Item current;  // the message being written
    bool writing = false;
    bool ended = false;
    bool finish_sent = false;
    grpc::Status status;

    // Starts the next write when none is in flight and the source has a
    // message. The write is started outside the lock: no Finish can come
    // between (it waits for `writing` to clear), so the reactor is alive.
    static void Pump(const std::shared_ptr<Core>& core) {
      std::unique_lock lock(core->mu);
      if (core->ended || core->writing || !core->source || core->stream == nullptr) return;
      bool more = false;
      Item next = core->source(&more);
      if (!next) {
        if (core->done && core->done()) {
          lock.unlock();
          End(core, grpc::Status::OK, true);
        }
        return;
      }
      core->writing = true;
      core->current = std::move(next);
      EventStream* stream = core->stream;
      const Msg* message = core->current.get();
      grpc::WriteOptions options;
      if (more) options.set_buffer_hint();
      lock.unlock();
      detail::HandOver(stream);
      stream->StartWrite(message, options);
    }

    static void End(const std::shared_ptr<Core>& core, const grpc::Status& status, bool log) {
      std::unique_lock lock(core->mu);
      if (core->ended || core->stream == nullptr) return;
      core->ended = true;
      core->status = status;
      core->source = nullptr;
      core->done = nullptr;
      std::function<void()> on_end = std::move(core->on_end);
      core->on_end = nullptr;
      EventStream* stream = core->stream;
      const bool finish_now = !core->writing;  // else OnWriteDone finishes
      if (finish_now) core->finish_sent = true;
      lock.unlock();
      if (log) detail::EndCall(stream->method_, status);
      if (on_end) on_end();
      if (finish_now) {
        detail::HandOver(stream);
        stream->Finish(status);
      }
    }
  };

  std::shared_ptr<Core> core_;
  const std::string method_;
};

// Opens the callback stream of the full method name `method`: runs `setup`
// (returning grpc::Status or srvc::base::Status) on a new EventStream, then sends
// whatever the source already holds. See the header comment.
template <class Msg, class Setup>
grpc::ServerWriteReactor<Msg>* OpenStream(std::string_view method, Setup&& setup) {
  detail::BeginCall(method);
  auto* stream = new EventStream<Msg>(method);
  // Sent before the setup can make the source yield: a client that has the
  // metadata knows its stream is in place (a subscription, say, is in the
  // bus), before any message comes.
  detail::HandOver(stream);
  stream->StartSendInitialMetadata();
  grpc::Status status;
  bool log = true;
  try {
    status = ToGrpcStatus(std::forward<Setup>(setup)(*stream));
  } catch (const std::exception& e) {
    status = detail::Fault(method, e.what());
    log = false;
  } catch (...) {
    status = detail::Fault(method, "unknown exception");
    log = false;
  }
  if (!status.ok()) {
    EventStream<Msg>::Core::End(stream->core_, status, log);
  } else {
    EventStream<Msg>::Core::Pump(stream->core_);
  }
  detail::HandOver(stream);
  return stream;
}

}  // namespace mirr::server
