/*
 * Carries message operations out of a process that calls RelayClient into a helper process that
 * runs them through GrpcIpc, over a local stream socket. call() gets or starts the relay, sends a
 * numbered request that begins with the session's settings, and waits; serveIpcRelay() answers
 * requests on separate threads, so replies may come back in another order and are matched by id. A
 * reader thread per connection hands replies to the waiting calls. Closing the client's socket
 * ends the relay, which is why fork handlers keep track of these sockets and close a child's
 * copies.
 */
#include "ipc_relay.h"

#include "tolmare/daemon_launcher.h"

#include "ipc_grpc.h"
#include "ipc_internal.h"
#include "launcher_internal.h"
#include "process_spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#if !defined(TOLMARE_INSTALLED_RELAY)
#error "TOLMARE_INSTALLED_RELAY must be defined"
#endif

namespace qvsync::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Frames larger than this are refused: no message comes near it.
constexpr uint32_t kMaxFrameBytes = 256u * 1024 * 1024;
// The relay keeps to the time limit itself; the client waits this much
// longer only in case the relay stopped answering.
constexpr auto kRelayGrace = std::chrono::seconds(2);
// Texts of the session that come first in every request.
constexpr size_t kSessionTexts = 8;

// Sends the whole buffer, however many partial sends that takes. MSG_NOSIGNAL turns a vanished
// peer into a false return; without it SIGPIPE could kill the client process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False on an error and on end of stream alike, even when the stream ends after part of the bytes.
bool receiveAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Lowest byte first, whatever the machine's byte order: 258 in 4 bytes becomes 02 01 00 00.
void putInteger(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Inverse of putInteger(). The step through unsigned char matters: a byte of 0x80 or more in a
// signed char would extend its sign over the higher bytes.
uint64_t getInteger(const char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

// An error as texts (kind, value, message) and back. Only the library's
// own codes keep their value; other errors travel as their message.
std::vector<std::string> errorTexts(const std::error_code& error) {
  if (!error) return {"", "0", ""};
  if (error.category() == sync_category()) return {"sync", std::to_string(error.value()), error.message()};
  if (error.category() == daemon_category()) return {"daemon", "0", error.message()};
  return {"message", "0", error.message()};
}

// Inverse of errorTexts(); an empty kind means success. A sync value must parse and lie between 1
// and the number of known errors, otherwise it becomes `internal` rather than an enum value that
// does not exist.
std::error_code errorOf(const std::string& kind, const std::string& value, const std::string& text) {
  if (kind.empty()) return {};
  if (kind == "sync") {
    int code = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
    if (ec == std::errc() && code >= 1 && static_cast<size_t>(code) <= syncErrors().size())
      return make_error_code(static_cast<SyncError>(code));
    return make_error_code(SyncError::internal);
  }
  if (kind == "daemon") return make_daemon_error(text);
  return make_message_error(text);
}

// ---- fork ----

std::atomic<uint64_t> generationCount{0};
// The relay sockets of this process: a child closes its copies, so that a
// relay ends when the process that started it does.
std::mutex* relayFdsMu = new std::mutex();  // leaked: used until the very end
std::set<int>* relayFds = new std::set<int>();

// Registers once per process image; children inherit the handlers. The mutex is held across fork()
// so that the child gets a complete set and a lock its only thread can release.
void registerForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { relayFdsMu->lock(); }, [] { relayFdsMu->unlock(); },
                   [] {
                     for (int fd : *relayFds) ::close(fd);
                     relayFds->clear();
                     // Counts in the child only, so parent and child differ from here on: a parent
                     // at 0 has a child at 1, and that child's own child is at 2.
                     generationCount.fetch_add(1);
                     relayFdsMu->unlock();
                   });
  });
}

void trackRelayFd(int fd) {
  std::lock_guard lock(*relayFdsMu);
  relayFds->insert(fd);
}

void forgetRelayFd(int fd) {
  std::lock_guard lock(*relayFdsMu);
  relayFds->erase(fd);
}

// ---- the relay's side ----

RelayFrame answer(Api& api, GrpcIpc& ipc, const RelayFrame& request, const Interrupted& interrupted) {
  RelayFrame reply{kRelayReply, request.id, {}};
  const auto& t = request.texts;
  std::error_code error;
  std::vector<std::string> payload;
  // Subscribe and publish need one text after the session's eight (9 in all), the other operations
  // the two texts of a handle (10). Checked before any indexing below.
  const size_t wanted =
      request.kind == kRelaySubscribe || request.kind == kRelayPublish ? kSessionTexts + 1 : kSessionTexts + 2;
  if (t.size() < wanted) {
    error = make_error_code(SyncError::invalid_argument);
  } else {
    api.setClientName(t[0]);
    api.setApi(t[1]);
    api.setGrpcApi(t[2]);
    api.setAccount(t[3]);
    // An empty address or daemon path leaves the relay's present one in place, while the other
    // settings are taken over even when empty.
    if (!t[4].empty()) api.setAddress(t[4]);
    if (!t[5].empty()) DaemonLauncher::setDaemonPath(t[5]);
    DaemonLauncher::setDaemonAddress(t[6]);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(t[7].data(), t[7].data() + t[7].size(), ms);
    // A time that is zero, negative or not a number is ignored, and the limit set before stays.
    if (ec == std::errc() && ms > 0) setIpcTimeoutForTesting(std::chrono::milliseconds(ms));
    const IpcSubscription handle{t[kSessionTexts], t.size() > kSessionTexts + 1 ? t[kSessionTexts + 1] : ""};
    switch (request.kind) {
      case kRelaySubscribe:
        if (auto r = ipc.subscribe(t[kSessionTexts], interrupted)) {
          payload.push_back(r.value().id);
        } else {
          error = r.error();
        }
        break;
      case kRelayPublish:
        if (auto message = decodeIpcMessage(t[kSessionTexts])) {
          if (auto r = ipc.publish(*message, interrupted); !r) error = r.error();
        } else {
          error = make_error_code(SyncError::invalid_argument);
        }
        break;
      case kRelayHasMessages:
        if (auto r = ipc.hasMessages(handle)) {
          payload.push_back(r.value() ? "1" : "0");
        } else {
          error = r.error();
        }
        break;
      case kRelayTryGetMessage:
        if (auto r = ipc.tryGetMessage(handle)) {
          // No waiting message is a success without payload, which the client can tell from a
          // message by the number of texts.
          if (r.value()) payload.push_back(encodeIpcMessage(*r.value()));
        } else {
          error = r.error();
        }
        break;
      case kRelayUnsubscribe:
        if (auto r = ipc.unsubscribe(handle); !r) error = r.error();
        break;
      default:
        error = make_error_code(SyncError::invalid_argument);
    }
  }
  reply.texts = errorTexts(error);
  // Read after the operation, so that it includes an address the operation changed; sent with
  // failures too.
  reply.texts.push_back(api.getAddress());
  for (auto& p : payload) reply.texts.push_back(std::move(p));
  return reply;
}

}  // namespace

// Layout: 4 bytes of length (not counting themselves), 1 of kind, 8 of id, then each text behind
// its own 4-byte length. One text "ab" gives 9 + 4 + 2 = 15, so 19 bytes are sent. Callers must
// hold a write lock, or frames of several threads could mix.
bool writeRelayFrame(int fd, const RelayFrame& frame) {
  std::string out;
  size_t size = 1 + 8;
  for (const auto& t : frame.texts) size += 4 + t.size();
  // Refused before the first byte goes out, so the stream stays in step for the next frame.
  if (size > kMaxFrameBytes) return false;
  out.reserve(4 + size);
  putInteger(out, size, 4);
  out.push_back(static_cast<char>(frame.kind));
  putInteger(out, frame.id, 8);
  for (const auto& t : frame.texts) {
    putInteger(out, t.size(), 4);
    out += t;
  }
  return sendAll(fd, out.data(), out.size());
}

// Gives nullopt for a closed stream and for a malformed frame alike; both readers then stop, since
// the start of the next frame could no longer be found.
std::optional<RelayFrame> readRelayFrame(int fd) {
  char head[4];
  if (!receiveAll(fd, head, sizeof head)) return std::nullopt;
  uint64_t size = getInteger(head, 4);
  // Kind and id alone take 9 bytes. The upper bound is checked before the body is allocated.
  if (size < 9 || size > kMaxFrameBytes) return std::nullopt;
  std::string body(size, '\0');
  if (!receiveAll(fd, body.data(), body.size())) return std::nullopt;
  RelayFrame frame;
  frame.kind = static_cast<uint8_t>(body[0]);
  frame.id = getInteger(body.data() + 1, 8);
  size_t at = 9;
  while (at < body.size()) {
    if (body.size() - at < 4) return std::nullopt;
    uint64_t length = getInteger(body.data() + at, 4);
    at += 4;
    // Compared with what is left rather than as at + length; `at` never passes the end, so the
    // subtraction cannot wrap.
    if (length > body.size() - at) return std::nullopt;
    frame.texts.emplace_back(body, at, length);
    at += length;
  }
  return frame;
}

int serveIpcRelay(int fd) {
  // The relay ends when its client's socket closes, not on a Ctrl-C meant
  // for the client, and not on a write to a client that is gone.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  // Shared ownership is needed because the threads are detached: the last one still has to unlock
  // `mu` after it has set `running` to 0, when this function may already have returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    std::map<uint64_t, std::shared_ptr<std::atomic<bool>>> cancels;
    std::mutex writeMu;
  };
  auto shared = std::make_shared<Shared>();
  auto api = std::make_shared<Api>("", "", "", "");
  auto ipc = std::make_unique<GrpcIpc>(api);
  while (auto frame = readRelayFrame(fd)) {
    if (frame->kind == kRelayCancel) {
      std::lock_guard lock(shared->mu);
      // A cancel for a request that has already been answered finds no entry and does nothing.
      if (auto it = shared->cancels.find(frame->id); it != shared->cancels.end()) it->second->store(true);
      continue;
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      // Entered here, before the thread starts and before the next frame is read, so a cancel that
      // follows its request finds the flag and the final wait counts the request.
      std::lock_guard lock(shared->mu);
      shared->cancels[frame->id] = cancelled;
      ++shared->running;
    }
    // `api` and `ipc` outlive every request: they go only after the last
    // one has answered.
    std::thread([shared, apiRef = api.get(), ipcRef = ipc.get(), fd, cancelled, request = std::move(*frame)] {
      RelayFrame reply = answer(*apiRef, *ipcRef, request, [cancelled] { return cancelled->load(); });
      {
        // A frame may take several sends; the lock keeps replies of parallel requests whole.
        std::lock_guard lock(shared->writeMu);
        (void)writeRelayFrame(fd, reply);
      }
      std::lock_guard lock(shared->mu);
      shared->cancels.erase(request.id);
      if (--shared->running == 0) shared->idle.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(shared->mu);
    // The client is gone, so requests still running are told to stop instead of being waited out
    // to their time limit.
    for (auto& [id, cancelled] : shared->cancels) cancelled->store(true);
    shared->idle.wait(lock, [&] { return shared->running == 0; });
  }
  ipc.reset();  // ends the subscriptions and joins their readers
  return 0;
}

// ---- the client's side ----

struct RelayClient::Connection {
  int fd = -1;
  pid_t pid = -1;
  std::thread reader;
  std::mutex mu;
  std::condition_variable changed;
  std::map<uint64_t, std::optional<RelayFrame>> replies;  // requests waiting for their reply
  bool ended = false;
  uint64_t nextId = 1;
  std::mutex writeMu;

  bool send(const RelayFrame& frame) {
    std::lock_guard lock(writeMu);
    return writeRelayFrame(fd, frame);
  }

  void readReplies() {
    while (auto frame = readRelayFrame(fd)) {
      if (frame->kind != kRelayReply) continue;
      std::lock_guard lock(mu);
      // A reply whose call has given up has no entry any more and is dropped. The waiting calls
      // share `changed`, so all are woken and each looks for its own id.
      if (auto it = replies.find(frame->id); it != replies.end()) it->second = std::move(*frame);
      changed.notify_all();
    }
    std::lock_guard lock(mu);
    // Set under `mu`, so a call that is about to wait cannot miss it.
    ended = true;
    changed.notify_all();
  }
};

RelayClient::RelayClient(std::shared_ptr<Api> api) : api_(std::move(api)) { registerForkHandlers(); }

// The order matters: shutdown wakes a reader blocked in recv, the join ends its use of the
// descriptor, and the number is forgotten before close. Otherwise the number could be reused and a
// forked child would close an unrelated file.
RelayClient::~RelayClient() {
  std::vector<std::shared_ptr<Connection>> all = std::move(ended_);
  if (current_) all.push_back(std::move(current_));
  for (auto& c : all) {
    ::shutdown(c->fd, SHUT_RDWR);  // the relay sees the end of its input and ends
    if (c->reader.joinable()) c->reader.join();
    forgetRelayFd(c->fd);
    ::close(c->fd);
    ::waitpid(c->pid, nullptr, WNOHANG);
  }
}

// Returns the running relay or starts one. `mu_` is held throughout, so calls arriving together
// share one relay instead of each starting their own.
Result<std::shared_ptr<RelayClient::Connection>> RelayClient::connection() {
  std::lock_guard lock(mu_);
  if (current_) {
    std::lock_guard state(current_->mu);
    if (!current_->ended) return current_;
  }
  if (current_) {
    ::waitpid(current_->pid, nullptr, WNOHANG);
    // Kept until the destructor: its reader thread has yet to be joined, and destroying a joinable
    // thread terminates the process.
    ended_.push_back(std::move(current_));
  }
  const std::string path = ipcRelayPath();
  if (path.empty() || ::access(path.c_str(), X_OK) != 0)
    return make_message_error("the message relay " + path + " cannot be run");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return make_error_code(SyncError::internal);

  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  // This process closes its copy of sv[1] right afterwards, whatever the result; while it stayed
  // open, the reader would not see the end of the stream when the relay dies.
  int rc = detail::spawnHelper(path.c_str(), argv, sv[1], sv[1], &pid);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return make_message_error("the message relay " + path + " cannot be run");
  }
  auto c = std::make_shared<Connection>();
  c->fd = sv[0];
  c->pid = pid;
  trackRelayFd(c->fd);
  // The plain pointer holds because current_ or ended_ keeps the connection until the reader is
  // joined. An owning one could make the reader destroy its own thread object.
  c->reader = std::thread([c = c.get()] { c->readReplies(); });
  current_ = c;
  return c;
}

Result<std::vector<std::string>> RelayClient::call(RelayKind kind, std::vector<std::string> texts,
                                                   const Interrupted& interrupted) {
  TOLMARE_ASSIGN_OR_RETURN(auto opened, connection());
  Connection& c = *opened;
  RelayFrame request{
      kind,
      0,
      {api_->getClientName(), api_->getApi(), api_->getGrpcApi(), api_->getAccount(), api_->getAddress(),
       DaemonLauncher::getDaemonPath(), configuredDaemonAddress(), std::to_string(ipcTimeout().count())}};
  for (auto& t : texts) request.texts.push_back(std::move(t));
  {
    std::lock_guard lock(c.mu);
    request.id = c.nextId++;
    // Entered before sending, as the reply may arrive before send() returns and would be dropped
    // without an entry.
    c.replies.emplace(request.id, std::nullopt);
  }
  const auto relayEnded = [] { return make_message_error("the message relay ended"); };
  const auto forget = [&] {
    std::lock_guard lock(c.mu);
    c.replies.erase(request.id);
  };
  if (!c.send(request)) {
    forget();
    return relayEnded();
  }
  // To be called without c.mu, which forget() takes itself. The cancel frame carries the id of the
  // request it is meant for.
  const auto cancel = [&] {
    forget();
    (void)c.send(RelayFrame{kRelayCancel, request.id, {}});
  };

  RelayFrame reply;
  // With the usual 10 s this is 12 s, so the relay's own timeout normally arrives first, as an
  // ordinary reply.
  const auto deadline = Clock::now() + ipcTimeout() + kRelayGrace;
  std::unique_lock lock(c.mu);
  for (;;) {
    // Always found: the reader fills entries but does not remove them, and only this call erases
    // its own.
    auto it = c.replies.find(request.id);
    // Looked at before `ended`, so a reply that came in just before the relay stopped still
    // counts.
    if (it->second) {
      reply = std::move(*it->second);
      c.replies.erase(it);
      break;
    }
    if (c.ended) {
      c.replies.erase(it);
      return relayEnded();
    }
    auto now = Clock::now();
    if (now >= deadline) {
      lock.unlock();
      cancel();
      return ipcTimedOut();
    }
    // With 30 ms left it waits 30 ms, not the full 100, so the deadline is not overrun by a round.
    c.changed.wait_for(lock, std::min<Clock::duration>(kAskEvery, deadline - now));
    // A reply or an ended relay is dealt with at once, without asking. The caller's function runs
    // with the lock released, so that a slow one does not hold up the reader and other calls.
    if (c.replies.find(request.id)->second || c.ended || !interrupted) continue;
    lock.unlock();
    if (interrupted()) {
      cancel();
      return make_error_code(SyncError::cancelled);
    }
    lock.lock();
  }
  lock.unlock();
  if (reply.texts.size() < 4) return make_error_code(SyncError::internal);
  // The relay follows a restarted daemon to its new address; so does the
  // handle.
  if (!reply.texts[3].empty() && reply.texts[3] != api_->getAddress()) api_->setAddress(reply.texts[3]);
  // Comes after the address is taken over, so a failed request updates it as well.
  if (auto error = errorOf(reply.texts[0], reply.texts[1], reply.texts[2])) return error;
  // Only the payload goes back: {"", "0", "", address, "1"} becomes {"1"}.
  return std::vector<std::string>(std::make_move_iterator(reply.texts.begin() + 4),
                                  std::make_move_iterator(reply.texts.end()));
}

// Differs from an earlier value once the process is a fork of the one that took it. Forks made
// before the first registration are not counted, hence the registration here.
uint64_t processGeneration() {
  registerForkHandlers();
  return generationCount.load();
}

std::string ipcRelayPath() { return libraryProgram("tolmare-ipc-relay", TOLMARE_INSTALLED_RELAY); }

}  // namespace qvsync::detail
