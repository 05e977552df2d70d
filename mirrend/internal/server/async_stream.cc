/*
 * Serves server-streaming gRPC calls through completion queues, one thread per queue, so an open
 * stream needs no thread of its own. Accept asks gRPC for a call; when it arrives, Open runs the
 * setup and sends the initial metadata, and then Pump writes items from the source until End
 * brings the status. busy_ allows one write at a time, held_ counts the operations gRPC still has,
 * and self_ keeps the stream alive until that count is zero. Stop must come after the server's own
 * shutdown, as gRPC requires.
 */
#include "mirr/server/async_stream.h"

#include "mirr/server/handler.h"
#include "mirr/server/stream.h"

#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace mirr::server {

// ---- AsyncStream

AsyncStream::AsyncStream(AsyncStreams& owner, grpc::ServerCompletionQueue* queue) : owner_(owner), queue_(queue) {
  for (int op = 0; op < kOps; ++op) tags_[op] = Tag{this, static_cast<Op>(op)};
}

void AsyncStream::SetSource(std::function<Item(bool* more)> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

void AsyncStream::OnEnd(std::function<void()> on_end) {
  std::lock_guard lock(mu_);
  on_end_ = std::move(on_end);
}

std::function<void()> AsyncStream::Waker() const {
  // Holds only a weak reference, so a producer may keep the waker after the stream is gone; it
  // then does nothing.
  return [weak = weak_] {
    if (auto stream = weak.lock()) Pump(stream);
  };
}

std::function<void(const grpc::Status&)> AsyncStream::Ender() const {
  return [weak = weak_](const grpc::Status& status) {
    if (auto stream = weak.lock()) stream->End(status, true);
  };
}

std::shared_ptr<AsyncStream> AsyncStream::Completed(Op op, bool ok) {
  detail::TakeOver(this);
  std::shared_ptr<AsyncStream> self;
  {
    std::lock_guard lock(mu_);
    self = self_;
  }
  switch (op) {
    case kRequest:
      // Not ok: the server shuts down and the call never came.
      if (ok) {
        {
          std::lock_guard lock(mu_);
          ++held_;       // the end of the call, which gRPC now reports
          busy_ = true;  // nothing is written before the setup and the initial metadata
        }
        // Asks for the next call before this one's setup runs, so the queue keeps a request
        // outstanding.
        owner_.Accept(queue_);
        Open();
      }
      break;
    case kMetadata:
    case kWrite: {
      bool finish = false;
      {
        std::lock_guard lock(mu_);
        busy_ = false;
        finish = FinishNowLocked();
      }
      if (finish) {
        SendFinish();
      } else if (!ok) {
        End(grpc::Status(grpc::StatusCode::CANCELLED, "stream closed"), false);  // the client is gone
      } else {
        Pump(self);
      }
      break;
    }
    case kFinish:
      break;
    case kDone: {
      // The lock covers just this block, because End below takes mu_ itself.
      std::lock_guard lock(mu_);
      done_ = true;
    }
      // After a status sent this changes nothing; otherwise the client
      // cancelled or went away.
      End(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"), false);
      break;
    case kOps:
      break;
  }
  std::lock_guard lock(mu_);
  // Moves the last reference out to Run, so the stream is destroyed after mu_, its own member, has
  // been unlocked.
  if (--held_ == 0) return std::move(self_);
  return nullptr;
}

void AsyncStream::Open() {
  detail::BeginCall(owner_.method_);
  grpc::Status status;
  bool log = true;
  try {
    status = ToGrpcStatus(owner_.setup_(context_, request_, *this));
  } catch (const std::exception& e) {
    status = detail::Fault(owner_.method_, e.what());
    log = false;
  } catch (...) {
    status = detail::Fault(owner_.method_, "unknown exception");
    log = false;
  }
  if (!status.ok()) {
    {
      std::lock_guard lock(mu_);
      // No metadata is under way, so End can send the status at once; with busy_ set it would wait
      // for a completion that never comes.
      busy_ = false;
    }
    End(status, log);
    return;
  }
  bool ended = false;
  bool finish = false;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    if (ended) {  // ended by its producer during the setup
      busy_ = false;
      // End could not finish while busy_ was set, so the status is sent from here.
      finish = FinishNowLocked();
    } else {
      ++held_;
    }
  }
  if (finish) SendFinish();
  if (ended) return;
  detail::HandOver(this);
  writer_.SendInitialMetadata(&tags_[kMetadata]);
}

void AsyncStream::Pump(const std::shared_ptr<AsyncStream>& stream) {
  std::unique_lock lock(stream->mu_);
  // A wake-up during a write is not lost: the completion of that write calls Pump again, which
  // asks the source once more.
  if (stream->busy_ || stream->ended_ || !stream->source_) return;
  bool more = false;
  // Runs under mu_, so the source must not call this stream's Waker or Ender, which take the same
  // lock.
  Item next = stream->source_(&more);
  if (!next) return;
  stream->busy_ = true;
  // Counted before the write starts, since the queue's thread may see it complete before this
  // function returns.
  ++stream->held_;
  lock.unlock();
  grpc::WriteOptions options;
  if (more) options.set_buffer_hint();
  detail::HandOver(stream.get());
  // The write takes its own reference to the bytes.
  stream->writer_.Write(*next, options, &stream->tags_[kWrite]);
}

void AsyncStream::End(const grpc::Status& status, bool log) {
  std::function<void()> on_end;
  bool finish = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    status_ = status;
    source_ = nullptr;
    on_end = std::move(on_end_);
    on_end_ = nullptr;
    // Once gRPC has reported the end of the call there is no one left to send a status to.
    finishing_ = !done_;
    finish = FinishNowLocked();
  }
  if (log) detail::EndCall(owner_.method_, status);
  if (on_end) on_end();
  if (finish) SendFinish();
}

// True for one caller only, which must then call SendFinish; that operation is already counted in
// held_ here. While a write is under way the answer is false, and the write's completion asks
// again.
bool AsyncStream::FinishNowLocked() {
  if (!finishing_ || busy_ || done_) return false;
  finishing_ = false;
  ++held_;
  return true;
}

void AsyncStream::SendFinish() {
  detail::HandOver(this);
  writer_.Finish(status_, &tags_[kFinish]);
}

// ---- AsyncStreams

namespace {

// Starts the queues' threads once the server has started.
class StartPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit StartPlugin(std::function<void()> start) : start_(std::move(start)) {}
  std::string name() override { return "mirr.async_streams"; }
  void InitServer(grpc::ServerInitializer*) override {}
  void Finish(grpc::ServerInitializer*) override { start_(); }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::function<void()> start_;
};

class StartOption final : public grpc::ServerBuilderOption {
 public:
  explicit StartOption(std::function<void()> start) : start_(std::move(start)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<StartPlugin>(start_));
  }

 private:
  std::function<void()> start_;
};

}  // namespace

size_t AsyncStreamQueues() {
  // With 8 hardware threads this gives 4. hardware_concurrency may return 0, and both 0 and 1
  // halve to 0, which the clamp lifts to 1.
  const size_t half = std::thread::hardware_concurrency() / 2;
  return std::clamp<size_t>(half, 1, kMaxAsyncStreamQueues);
}

AsyncStreams::AsyncStreams(std::string_view method, Request request, Setup setup, size_t queues)
    : method_(method), request_(std::move(request)), setup_(std::move(setup)), count_(queues) {}

AsyncStreams::~AsyncStreams() { Stop(); }

void AsyncStreams::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    // The lock keeps Accept from asking a queue for a call after its Shutdown, which gRPC does not
    // allow.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& queue : queues_) queue->Shutdown();
  }
  if (threads_.empty()) {
    // Never started: nothing was asked of the queues, but gRPC wants them drained.
    for (auto& queue : queues_) Run(queue.get());
  }
  for (auto& thread : threads_) thread.join();
}

void AsyncStreams::AddTo(grpc::ServerBuilder& builder) {
  for (size_t i = 0; i < count_; ++i) queues_.push_back(builder.AddCompletionQueue());
  // The lambda captures this, so the object must stay in place until the server has started.
  builder.SetOption(std::make_unique<StartOption>([this] { Start(); }));
}

void AsyncStreams::Start() {
  for (auto& queue : queues_) {
    threads_.emplace_back([this, queue = queue.get()] {
      Accept(queue);
      Run(queue);
    });
  }
}

void AsyncStreams::Accept(grpc::ServerCompletionQueue* queue) {
  std::shared_ptr<AsyncStream> stream(new AsyncStream(*this, queue));
  stream->weak_ = stream;
  // A queue that shuts down takes no more requests.
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stream->self_ = stream;
  stream->held_ = 1;
  // Has to be set before the call is requested. Its tag arrives only if the call does, so held_
  // starts at 1 and kRequest adds the second.
  stream->context_.AsyncNotifyWhenDone(&stream->tags_[AsyncStream::kDone]);
  detail::HandOver(stream.get());
  request_(&stream->context_, &stream->request_, &stream->writer_, queue, &stream->tags_[AsyncStream::kRequest]);
}

void AsyncStreams::Run(grpc::ServerCompletionQueue* queue) {
  void* raw = nullptr;
  bool ok = false;
  while (queue->Next(&raw, &ok)) {
    auto* tag = static_cast<AsyncStream::Tag*>(raw);
    // The stream goes here when gRPC held its last operation.
    auto last = tag->stream->Completed(tag->op, ok);
  }
}

}  // namespace mirr::server
