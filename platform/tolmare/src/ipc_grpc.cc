#include "ipc_grpc.h"

#include "tolmare/daemon_launcher.h"

#include "ipc_internal.h"
#include "mirr/sockowner/sockowner.h"
#include "mirrend/ipc.grpc.pb.h"
#include "store.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel_posix.h>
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

// A channel to the daemon, or why there is none.
struct Connected {
  std::shared_ptr<grpc::Channel> channel;
  std::error_code error;
  // The daemon is not where it was looked for: nothing listens there (or the
  // daemon went away during the call), or a listener of another user does.
  // Asking for its address again (starting it as at first use) may find it.
  bool lookAgain = false;
  bool foreign = false;  // another user's listener
};

struct GrpcIpc::Impl {
  std::shared_ptr<Api> api;
  std::mutex mu;
  // Over a connection this process made and checked: made on first use, made
  // anew once a call on it finds the daemon gone. It never connects again by
  // itself, so no call reaches a listener that was not checked.
  std::shared_ptr<grpc::Channel> channel;
  std::unordered_map<std::string, std::shared_ptr<Reader>> readers;  // by subscription id
  std::vector<std::shared_ptr<Reader>> retired;                      // ended, their threads not yet joined

  // The channel, made first when there is none: a connection to the
  // daemon's address whose listening end the kernel knows as this user's
  // socket (a port the daemon freed may have been taken by another user),
  // handed to gRPC whole. Each connect waits at most `limit`.
  Connected currentChannel(std::chrono::milliseconds limit) {
    std::string address = api->getAddress();
    if (address.empty()) address = DaemonLauncher::getDaemonAddress();
    {
      std::lock_guard lock(mu);
      if (channel) return {channel, {}, false};
    }
    if (address.empty()) return {nullptr, make_error_code(SyncError::server_unavailable), true};
    auto connected = mirr::sockowner::ConnectToOwnListener(address, std::max(limit, std::chrono::milliseconds(1)));
    using Failure = mirr::sockowner::OwnConnection::Failure;
    switch (connected.failure) {
      case Failure::kNone:
        break;
      case Failure::kUnreachable:
        return {nullptr, make_error_code(SyncError::server_unavailable), true};
      case Failure::kForeign:
        return {nullptr, make_message_error(connected.error), true, true};
      case Failure::kAddress:
        return {nullptr, make_message_error(connected.error), false};
    }
    grpc::ChannelArguments args;
    // Whatever the daemon passes on arrives, also from publishers that keep
    // to no limit.
    args.SetMaxReceiveMessageSize(-1);
    auto made = grpc::CreateCustomInsecureChannelFromFd(address, connected.fd, args);
    std::lock_guard lock(mu);
    if (!channel) channel = std::move(made);  // else another thread's came first
    return {channel, {}, false};
  }

  // Forgets `failed` (a call on it found the daemon gone) unless it has been
  // replaced already.
  void dropChannel(const std::shared_ptr<grpc::Channel>& failed) {
    std::shared_ptr<grpc::Channel> old;
    std::lock_guard lock(mu);
    if (channel == failed) old.swap(channel);
  }

  // Starts the daemon again, or finds the one another client started, and
  // follows it to its new address.
  Status restartDaemon() {
    std::string path = DaemonLauncher::getDaemonPath();
    if (path.empty()) path = DaemonLauncher::getDefaultDaemonPath();
    TOLMARE_RETURN_IF_ERROR(DaemonLauncher::start(path));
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
      auto ended =
          std::stable_partition(retired.begin(), retired.end(), [](const auto& r) { return !r->finished.load(); });
      done.assign(std::make_move_iterator(ended), std::make_move_iterator(retired.end()));
      retired.erase(ended, retired.end());
    }
    for (auto& r : done)
      if (r->thread.joinable()) r->thread.join();
  }

  // One call of the reader: open the stream, report it live, queue what
  // arrives until it ends. Answers nothing when the stream became live, else
  // why it did not.
  static std::optional<Connected> stream(Impl& self, Reader& r) {
    auto connected = self.currentChannel(ipcTimeout());
    if (!connected.channel) return connected;
    grpc::ClientContext context;
    {
      std::lock_guard lock(r.mu);
      if (r.stopping) return Connected{nullptr, make_error_code(SyncError::cancelled), false};
      r.call = &context;
    }
    grpc::CompletionQueue cq;
    mirrend::IPCSubscribeRequest request;
    request.set_topic(r.topic);
    auto stub = mirrend::IPCService::NewStub(connected.channel);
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
    // An end nobody here asked for: the daemon went away (or is going), and
    // so did the connection.
    const bool gone = !r.stopping && (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                                      status.error_code() == grpc::StatusCode::CANCELLED);
    if (gone || live) self.dropChannel(connected.channel);
    if (live) return std::nullopt;
    if (gone) return Connected{nullptr, make_error_code(SyncError::server_unavailable), true};
    return Connected{nullptr, callError(status), false};
  }

  // Reports the subscription's first answer: it failed with `error`.
  static void failFirst(Reader& r, std::error_code error) {
    std::lock_guard lock(r.mu);
    if (r.first != Reader::First::connecting) return;
    r.first = Reader::First::failed;
    r.firstError = error;
    r.changed.notify_all();
  }

  // The reader thread: the first call decides whether the subscription
  // exists; when another user's listener holds the daemon's address, the
  // daemon is asked for again (started as at first use) and subscribed to
  // there. After that, an
  // end that nobody asked for means the daemon went away: the reader brings
  // it back (or finds the one another client started) and subscribes again,
  // pausing between failed rounds. The pause ends early when the
  // subscription is ended.
  static void run(Impl& self, Reader& r) {
    auto failed = stream(self, r);
    if (failed && failed->foreign && self.restartDaemon()) failed = stream(self, r);
    if (failed) {
      failFirst(r, failed->error);
    } else {
      auto pause = std::chrono::milliseconds(0);
      for (;;) {
        {
          std::unique_lock lock(r.mu);
          r.changed.wait_for(lock, pause, [&] { return r.stopping; });
          if (r.stopping) break;
        }
        bool live = self.restartDaemon() && !stream(self, r);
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
  TOLMARE_RETURN_IF_ERROR(checkIpcMessageSize(message, impl_->api->getClientName()));
  mirrend::IPCPublishRequest request;
  *request.mutable_message() = toWire(message);

  const auto deadline = Clock::now() + ipcTimeout();
  bool stopped = false;
  // One call, waited for in steps so that the caller can be asked.
  auto attempt = [&](const std::shared_ptr<grpc::Channel>& channel) {
    grpc::ClientContext context;
    addSession(context, *impl_->api);
    context.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
    grpc::CompletionQueue cq;
    mirrend::IPCPublishResponse response;
    grpc::Status status;
    {
      auto stub = mirrend::IPCService::NewStub(channel);
      auto rpc = stub->AsyncPublish(&context, request, &cq);
      rpc->Finish(&response, &status, tagOf(kFinish));
      void* tag = nullptr;
      bool ok = false;
      while (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kAskEvery) == grpc::CompletionQueue::TIMEOUT) {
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
  for (int round = 0;; ++round) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto connected = impl_->currentChannel(left);
    if (connected.channel) {
      grpc::Status status = attempt(connected.channel);
      if (stopped) return make_error_code(SyncError::cancelled);
      if (status.ok()) return outcome::success();
      // The daemon ended (or is ending, and cancelled the call without
      // handling it): the message went nowhere. Cancelled is the caller's
      // word only.
      const bool gone =
          status.error_code() == grpc::StatusCode::UNAVAILABLE || status.error_code() == grpc::StatusCode::CANCELLED;
      if (!gone) return callError(status);
      impl_->dropChannel(connected.channel);
      connected = {nullptr, make_error_code(SyncError::server_unavailable), true};
    }
    if (!connected.lookAgain || round > 0) return connected.error;
    // Not where it was: ask for the daemon's address again, starting it as
    // at first use, and send the message there.
    if (auto restarted = impl_->restartDaemon(); !restarted) {
      return connected.error == make_error_code(SyncError::server_unavailable) ? restarted.error() : connected.error;
    }
    if (Clock::now() >= deadline) return ipcTimedOut();
    if (interrupted && interrupted()) return make_error_code(SyncError::cancelled);
  }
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
