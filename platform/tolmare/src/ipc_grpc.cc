#include "ipc_grpc.h"

#include "tolmare/daemon_launcher.h"

#include "ipc_internal.h"
#include "mirrend/ipc.grpc.pb.h"
#include "store.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qvsync::detail {

namespace {
std::atomic<int64_t> timeoutMs{10000};
}  // namespace

std::chrono::milliseconds ipcTimeout() { return std::chrono::milliseconds(timeoutMs.load()); }
void setIpcTimeoutForTesting(std::chrono::milliseconds timeout) { timeoutMs.store(timeout.count()); }

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() < 1000) return std::to_string(d.count()) + "ms";
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000);
  return std::string(text) + "s";
}

std::error_code ipcTimedOut() {
  return make_message_error("the daemon did not answer within " + durationText(ipcTimeout()));
}

namespace {

using Clock = std::chrono::steady_clock;

// The session the daemon reads from every call's metadata.
void addSession(grpc::ClientContext& context, const Api& api) {
  context.AddMetadata("qv-session-client", api.getClientName());
  context.AddMetadata("qv-session-api", api.getApi());
  context.AddMetadata("qv-session-grpc-api", api.getGrpcApi());
  context.AddMetadata("qv-session-account", api.getAccount());
}

std::error_code callError(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return make_error_code(SyncError::server_unavailable);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ipcTimedOut();
    case grpc::StatusCode::CANCELLED:
      return make_error_code(SyncError::cancelled);
    case grpc::StatusCode::INVALID_ARGUMENT:
      return make_error_code(SyncError::invalid_argument);
    default:
      return make_message_error(status.error_message());
  }
}

mirrend::IPCMessage toWire(const IpcMessage& message) {
  mirrend::IPCMessage wire;
  wire.set_sender_id(message.sender);
  wire.set_topic(message.topic);
  wire.set_kind(message.kind);
  for (const auto& [k, v] : message.header) (*wire.mutable_header())[k] = v;
  wire.set_body(message.body);
  return wire;
}

IpcMessage fromWire(mirrend::IPCMessage&& wire) {
  IpcMessage m;
  m.sender = std::move(*wire.mutable_sender_id());
  m.topic = std::move(*wire.mutable_topic());
  m.kind = std::move(*wire.mutable_kind());
  for (auto& [k, v] : *wire.mutable_header()) m.header.emplace(k, v);
  m.body = std::move(*wire.mutable_body());
  return m;
}

// One subscription: its reader thread, the call it holds open and its queue.
struct Reader {
  enum class First { connecting, live, failed };

  std::string topic;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<IpcMessage> queue;
  First first = First::connecting;
  std::error_code firstError;
  bool stopping = false;
  grpc::ClientContext* call = nullptr;  // the call in progress, for cancelling
  std::atomic<bool> finished{false};    // the thread has ended: joining it does not wait
  std::thread thread;

  // Ends the reader's call and its pause; does not wait for the thread.
  void stop() {
    std::lock_guard lock(mu);
    stopping = true;
    if (call) call->TryCancel();
    changed.notify_all();
  }
};

enum Tag : intptr_t { kStart = 1, kMetadata, kRead, kFinish };

void* tagOf(Tag t) { return reinterpret_cast<void*>(t); }

constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(2000);

}  // namespace

std::string encodeIpcMessage(const IpcMessage& message) { return toWire(message).SerializeAsString(); }

std::optional<IpcMessage> decodeIpcMessage(const std::string& bytes) {
  mirrend::IPCMessage wire;
  if (!wire.ParseFromString(bytes)) return std::nullopt;
  return fromWire(std::move(wire));
}

struct GrpcIpc::Impl {
  std::shared_ptr<Api> api;
  std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;  // made on first use, made anew after a daemon restart
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers;  // by subscription id
  std::vector<std::shared_ptr<Reader>> retired;  // ended, their threads not yet joined

  std::shared_ptr<grpc::Channel> currentChannel() {
    std::string address = api->getAddress();
    if (address.empty()) address = DaemonLauncher::getDaemonAddress();
    std::lock_guard lock(mu);
    if (!channel) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      // Whatever the daemon passes on arrives, also from publishers that
      // keep to no limit.
      args.SetMaxReceiveMessageSize(-1);
      channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    }
    return channel;
  }

  // Starts the daemon again, or finds the one another client started, and
  // follows it to its new address.
  Status restartDaemon() {
    std::string path = DaemonLauncher::getDaemonPath();
    if (path.empty()) path = DaemonLauncher::getDefaultDaemonPath();
    if (auto started = DaemonLauncher::start(path); !started) return started.error();
    std::string now = DaemonLauncher::getDaemonAddress();
    if (!now.empty()) api->setAddress(now);
    std::shared_ptr<grpc::Channel> old;
    {
      std::lock_guard lock(mu);
      old.swap(channel);
    }
    return outcome::success();
  }

  std::shared_ptr<Reader> find(const IpcSubscription& s) {
    std::lock_guard lock(mu);
    auto it = readers.find(s.id);
    if (it == readers.end() || it->second->topic != s.topic) return nullptr;
    return it->second;
  }

  // Keeps an ended reader until its thread can be joined without waiting;
  // joins those that have ended meanwhile.
  void retire(std::shared_ptr<Reader> reader) {
    std::vector<std::shared_ptr<Reader>> done;
    {
      std::lock_guard lock(mu);
      if (reader) retired.push_back(std::move(reader));
      auto ended = std::stable_partition(retired.begin(), retired.end(),
                                         [](const auto& r) { return !r->finished.load(); });
      done.assign(std::make_move_iterator(ended), std::make_move_iterator(retired.end()));
      retired.erase(ended, retired.end());
    }
    for (auto& r : done)
      if (r->thread.joinable()) r->thread.join();
  }

  // One call of the reader: open the stream, report it live, queue what
  // arrives until it ends. Answers whether the stream ever became live.
  static bool stream(Impl& self, Reader& r) {
    grpc::ClientContext context;
    {
      std::lock_guard lock(r.mu);
      if (r.stopping) return false;
      r.call = &context;
    }
    grpc::CompletionQueue cq;
    mirrend::IPCSubscribeRequest request;
    request.set_topic(r.topic);
    auto stub = mirrend::IPCService::NewStub(self.currentChannel());
    auto call = stub->PrepareAsyncSubscribe(&context, request, &cq);
    call->StartCall(tagOf(kStart));
    call->ReadInitialMetadata(tagOf(kMetadata));

    void* tag = nullptr;
    bool ok = false;
    bool started = true;
    for (int pending = 2; pending > 0 && cq.Next(&tag, &ok); --pending) started = started && ok;

    bool live = started;
    if (live) {
      std::lock_guard lock(r.mu);
      if (r.first == Reader::First::connecting) r.first = Reader::First::live;
      r.changed.notify_all();
      mirrend::IPCMessage wire;
      for (;;) {
        // r.mu is not held while waiting; it guards only the queue.
        r.mu.unlock();
        call->Read(&wire, tagOf(kRead));
        bool got = cq.Next(&tag, &ok) && ok;
        r.mu.lock();
        if (!got) break;
        r.queue.push_back(fromWire(std::move(wire)));
        wire.Clear();
      }
    }
    grpc::Status status;
    call->Finish(&status, tagOf(kFinish));
    cq.Next(&tag, &ok);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    std::lock_guard lock(r.mu);
    r.call = nullptr;
    if (!live && r.first == Reader::First::connecting) {
      r.first = Reader::First::failed;
      r.firstError = callError(status);
      r.changed.notify_all();
    }
    return live;
  }

  // The reader thread: the first call decides whether the subscription
  // exists. After that, an end that nobody asked for means the daemon went
  // away: the reader brings it back (or finds the one another client
  // started) and subscribes again, pausing between failed rounds. The pause
  // ends early when the subscription is ended.
  static void run(Impl& self, Reader& r) {
    if (stream(self, r)) {
      auto pause = std::chrono::milliseconds(0);
      for (;;) {
        {
          std::unique_lock lock(r.mu);
          r.changed.wait_for(lock, pause, [&] { return r.stopping; });
          if (r.stopping) break;
        }
        bool live = self.restartDaemon() && stream(self, r);
        pause = live ? std::chrono::milliseconds(0) : std::min(std::max(pause * 2, kFirstPause), kLongestPause);
      }
    }
    r.finished = true;
  }
};

GrpcIpc::GrpcIpc(std::shared_ptr<Api> api) : impl_(std::make_unique<Impl>()) { impl_->api = std::move(api); }

GrpcIpc::~GrpcIpc() {
  std::vector<std::shared_ptr<Reader>> readers;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, reader] : impl_->readers) readers.push_back(std::move(reader));
    impl_->readers.clear();
    for (auto& reader : impl_->retired) readers.push_back(std::move(reader));
    impl_->retired.clear();
  }
  for (auto& reader : readers) reader->stop();
  for (auto& reader : readers)
    if (reader->thread.joinable()) reader->thread.join();
}

Result<IpcSubscription> GrpcIpc::subscribe(const std::string& topic, const Interrupted& interrupted) {
  impl_->retire(nullptr);
  auto reader = std::make_shared<Reader>();
  reader->topic = topic;
  Impl* impl = impl_.get();
  reader->thread = std::thread([impl, r = reader.get()] { Impl::run(*impl, *r); });

  // The daemon answers a subscription at once; one that was stopped
  // (SIGSTOP) answers nothing, and its first answer is waited for at most
  // the time limit.
  const auto deadline = Clock::now() + ipcTimeout();
  bool gaveUp = false, stopped = false;
  std::unique_lock lock(reader->mu);
  while (reader->first == Reader::First::connecting) {
    auto now = Clock::now();
    if (now >= deadline) {
      gaveUp = true;
      break;
    }
    reader->changed.wait_for(lock, std::min<Clock::duration>(kAskEvery, deadline - now));
    if (reader->first != Reader::First::connecting || !interrupted) continue;
    lock.unlock();
    stopped = interrupted();
    lock.lock();
    if (stopped) break;
  }
  if (reader->first == Reader::First::failed) {
    std::error_code error = reader->firstError;
    lock.unlock();
    reader->thread.join();
    return error;
  }
  if (gaveUp || stopped) {
    lock.unlock();
    reader->stop();
    impl_->retire(std::move(reader));
    return gaveUp ? ipcTimedOut() : make_error_code(SyncError::cancelled);
  }
  lock.unlock();
  IpcSubscription handle{topic, newId()};
  std::lock_guard registry(impl_->mu);
  impl_->readers.emplace(handle.id, std::move(reader));
  return handle;
}

Result<bool> GrpcIpc::hasMessages(const IpcSubscription& subscription) {
  auto reader = impl_->find(subscription);
  if (!reader) return make_error_code(SyncError::not_found);
  std::lock_guard lock(reader->mu);
  return !reader->queue.empty();
}

Result<std::optional<IpcMessage>> GrpcIpc::tryGetMessage(const IpcSubscription& subscription) {
  auto reader = impl_->find(subscription);
  if (!reader) return make_error_code(SyncError::not_found);
  std::lock_guard lock(reader->mu);
  if (reader->queue.empty()) return std::optional<IpcMessage>();
  std::optional<IpcMessage> m(std::move(reader->queue.front()));
  reader->queue.pop_front();
  return m;
}

Status checkIpcMessageSize(const IpcMessage& message, const std::string& clientName) {
  // Measured as subscribers receive it: the daemon names the sender when the
  // publisher did not.
  mirrend::IPCMessage delivered = toWire(message);
  if (delivered.sender_id().empty()) delivered.set_sender_id(clientName);
  if (delivered.ByteSizeLong() > kMaxIpcMessageBytes)
    return make_message_error("the message is larger than the limit of " + std::to_string(kMaxIpcMessageBytes) +
                              " bytes");
  return outcome::success();
}

Status GrpcIpc::publish(const IpcMessage& message, const Interrupted& interrupted) {
  if (auto fits = checkIpcMessageSize(message, impl_->api->getClientName()); !fits) return fits;
  mirrend::IPCPublishRequest request;
  *request.mutable_message() = toWire(message);

  const auto deadline = Clock::now() + ipcTimeout();
  bool stopped = false;
  // One call, waited for in steps so that the caller can be asked.
  auto attempt = [&]() {
    grpc::ClientContext context;
    addSession(context, *impl_->api);
    context.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
    grpc::CompletionQueue cq;
    mirrend::IPCPublishResponse response;
    grpc::Status status;
    {
      auto stub = mirrend::IPCService::NewStub(impl_->currentChannel());
      auto rpc = stub->AsyncPublish(&context, request, &cq);
      rpc->Finish(&response, &status, tagOf(kFinish));
      void* tag = nullptr;
      bool ok = false;
      while (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kAskEvery) ==
             grpc::CompletionQueue::TIMEOUT) {
        if (!interrupted || stopped) continue;
        stopped = interrupted();
        if (stopped) context.TryCancel();
      }
    }
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  };
  grpc::Status status = attempt();
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !stopped) {
    // The daemon ended (or never ran): bring it back and try once more.
    if (auto restarted = impl_->restartDaemon(); !restarted) return restarted.error();
    if (Clock::now() >= deadline) return ipcTimedOut();
    status = attempt();
  }
  if (stopped) return make_error_code(SyncError::cancelled);
  if (!status.ok()) return callError(status);
  return outcome::success();
}

Status GrpcIpc::unsubscribe(const IpcSubscription& subscription) {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->readers.find(subscription.id);
    if (it == impl_->readers.end() || it->second->topic != subscription.topic)
      return make_error_code(SyncError::not_found);
    reader = std::move(it->second);
    impl_->readers.erase(it);
  }
  reader->stop();
  impl_->retire(std::move(reader));
  return outcome::success();
}

}  // namespace qvsync::detail
