#include "tolmare/ipc_api.h"

#include "tolmare/daemon_launcher.h"

#include "mirrend/ipc.grpc.pb.h"
#include "operation_names.h"
#include "store.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qvsync {

namespace {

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
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return make_error_code(SyncError::server_unavailable);
    case grpc::StatusCode::CANCELLED:
      return make_error_code(SyncError::cancelled);
    case grpc::StatusCode::INVALID_ARGUMENT:
      return make_error_code(SyncError::invalid_argument);
    default:
      return make_message_error(status.error_message());
  }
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
  std::thread thread;

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      if (call) call->TryCancel();
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

enum Tag : intptr_t { kStart = 1, kMetadata, kRead, kFinish };

constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(2000);

}  // namespace

struct IpcApi::Impl {
  std::shared_ptr<Api> api;
  std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;  // made on first use, made anew after a daemon restart
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers;  // by subscription id

  std::string address() const {
    std::string a = api->getAddress();
    return a.empty() ? DaemonLauncher::getDaemonAddress() : a;
  }

  std::shared_ptr<grpc::Channel> currentChannel() {
    std::lock_guard lock(mu);
    if (!channel) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      channel = grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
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
    std::lock_guard lock(mu);
    channel.reset();
    return outcome::success();
  }

  std::shared_ptr<Reader> find(const IpcSubscription& s) {
    std::lock_guard lock(mu);
    auto it = readers.find(s.id);
    if (it == readers.end() || it->second->topic != s.topic) return nullptr;
    return it->second;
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
    call->StartCall(reinterpret_cast<void*>(kStart));
    call->ReadInitialMetadata(reinterpret_cast<void*>(kMetadata));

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
        call->Read(&wire, reinterpret_cast<void*>(kRead));
        bool got = cq.Next(&tag, &ok) && ok;
        r.mu.lock();
        if (!got) break;
        r.queue.push_back(fromWire(std::move(wire)));
        wire.Clear();
      }
    }
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(kFinish));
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
    if (!stream(self, r)) return;
    auto pause = std::chrono::milliseconds(0);
    for (;;) {
      {
        std::unique_lock lock(r.mu);
        r.changed.wait_for(lock, pause, [&] { return r.stopping; });
        if (r.stopping) return;
      }
      bool live = self.restartDaemon() && stream(self, r);
      pause = live ? std::chrono::milliseconds(0) : std::min(std::max(pause * 2, kFirstPause), kLongestPause);
    }
  }
};
IpcApi::IpcApi(std::shared_ptr<Api> api) : impl_(std::make_unique<Impl>()) { impl_->api = std::move(api); }

IpcApi::~IpcApi() {
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers;
  {
    std::lock_guard lock(impl_->mu);
    readers.swap(impl_->readers);
  }
  for (auto& [id, reader] : readers) reader->stop();
}

Result<IpcSubscription> IpcApi::subscribe(const std::string& topic) {
  if (auto entered = detail::enterOperation(detail::op::kIpcSubscribe); !entered) return entered.error();
  auto reader = std::make_shared<Reader>();
  reader->topic = topic;
  Impl* impl = impl_.get();
  reader->thread = std::thread([impl, r = reader.get()] { Impl::run(*impl, *r); });
  {
    std::unique_lock lock(reader->mu);
    reader->changed.wait(lock, [&] { return reader->first != Reader::First::connecting; });
    if (reader->first == Reader::First::failed) {
      std::error_code error = reader->firstError;
      lock.unlock();
      reader->thread.join();
      return error;
    }
  }
  IpcSubscription handle{topic, detail::newId()};
  std::lock_guard lock(impl_->mu);
  impl_->readers.emplace(handle.id, std::move(reader));
  return handle;
}

Result<bool> IpcApi::hasMessages(const IpcSubscription& subscription) {
  if (auto entered = detail::enterOperation(detail::op::kIpcHasMessages); !entered) return entered.error();
  auto reader = impl_->find(subscription);
  if (!reader) return make_error_code(SyncError::not_found);
  std::lock_guard lock(reader->mu);
  return !reader->queue.empty();
}

Result<std::optional<IpcMessage>> IpcApi::tryGetMessage(const IpcSubscription& subscription) {
  if (auto entered = detail::enterOperation(detail::op::kIpcTryGetMessage); !entered) return entered.error();
  auto reader = impl_->find(subscription);
  if (!reader) return make_error_code(SyncError::not_found);
  std::lock_guard lock(reader->mu);
  if (reader->queue.empty()) return std::optional<IpcMessage>();
  std::optional<IpcMessage> m(std::move(reader->queue.front()));
  reader->queue.pop_front();
  return m;
}

Status IpcApi::publish(const IpcMessage& message) {
  if (auto entered = detail::enterOperation(detail::op::kIpcPublish); !entered) return entered.error();
  mirrend::IPCPublishRequest request;
  auto* wire = request.mutable_message();
  wire->set_sender_id(message.sender);
  wire->set_topic(message.topic);
  wire->set_kind(message.kind);
  for (const auto& [k, v] : message.header) (*wire->mutable_header())[k] = v;
  wire->set_body(message.body);

  auto attempt = [&]() {
    grpc::ClientContext context;
    addSession(context, *impl_->api);
    mirrend::IPCPublishResponse response;
    return mirrend::IPCService::NewStub(impl_->currentChannel())->Publish(&context, request, &response);
  };
  grpc::Status status = attempt();
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    // The daemon ended (or never ran): bring it back and try once more.
    if (auto restarted = impl_->restartDaemon(); !restarted) return restarted.error();
    status = attempt();
  }
  if (!status.ok()) return callError(status);
  return outcome::success();
}

Status IpcApi::unsubscribe(const IpcSubscription& subscription) {
  if (auto entered = detail::enterOperation(detail::op::kIpcUnsubscribe); !entered) return entered.error();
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
  return outcome::success();
}

}  // namespace qvsync
