#include "bind_ipc.h"

#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "text_arguments.h"
#include "tolmare/ipc_api.h"

#include <pthread.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace py = pybind11;

namespace python {

using qvsync::Interrupted;
using qvsync::IpcApi;
using qvsync::IpcMessage;
using qvsync::IpcSubscription;
using qvsync::PyApi;
using qvsync::Result;
using qvsync::Status;
using qvsync::SyncError;

namespace {

// One IPC service and at most one subscription per topic for the whole
// process. A script polls a topic; the first poll subscribes.
//
// Every function works without the interpreter lock from the moment its
// arguments are converted. The registry's lock guards the registry pointer
// and the map only: it is never held while the library is called, while the
// API object is made, or while the interpreter lock is taken back, so no
// thread ever waits for it long.
class PyIpc {
 public:
  explicit PyIpc(std::shared_ptr<IpcApi> ipc) : ipc_(std::move(ipc)) {}

  // Ends every subscription (results ignored) and then the service, which
  // joins its readers. Touches no Python object.
  ~PyIpc() {
    for (const auto& [topic, handle] : subscriptions_) (void)ipc_->unsubscribe(handle);
  }

  // The registry, made first when absent (which may start the daemon).
  static std::shared_ptr<PyIpc> instance() {
    {
      std::lock_guard lock(mutex());
      if (registry()) return registry();
    }
    auto made = std::make_shared<PyIpc>(std::make_shared<IpcApi>(PyApi::instance()));
    std::lock_guard lock(mutex());
    if (!registry()) registry() = made;
    return registry();  // a registry made by another thread meanwhile wins; `made` had no subscriptions
  }

  IpcApi& service() { return *ipc_; }

  // The topic's handle, subscribing when it has none.
  Result<IpcSubscription> subscription(const std::string& topic, const Interrupted& interrupted) {
    {
      std::lock_guard lock(mutex());
      if (auto it = subscriptions_.find(topic); it != subscriptions_.end()) return it->second;
    }
    auto handle = ipc_->subscribe(topic, interrupted);
    if (!handle) return handle.error();
    std::optional<IpcSubscription> kept;
    {
      std::lock_guard lock(mutex());
      auto [it, added] = subscriptions_.emplace(topic, handle.value());
      if (!added) kept = it->second;
    }
    if (!kept) return handle;
    // Another thread subscribed the topic meanwhile: one subscription stays.
    (void)ipc_->unsubscribe(handle.value());
    return *kept;
  }

  // Polls the topic with `poll` (a library call taking the handle). A poll
  // that raced an unsubscribe of its topic finds nothing waiting; a handle
  // the service no longer knows (its relay was started anew) is dropped and
  // the topic subscribed again.
  template <class T, class Poll>
  Result<T> poll(const std::string& topic, const Interrupted& interrupted, Poll&& call, T nothing) {
    for (int round = 0;; ++round) {
      auto handle = subscription(topic, interrupted);
      if (!handle) return handle.error();
      Result<T> answer = call(handle.value());
      if (answer || answer.error() != SyncError::not_found) return answer;
      std::lock_guard lock(mutex());
      auto it = subscriptions_.find(topic);
      if (it == subscriptions_.end() || it->second.id != handle.value().id) return nothing;
      if (round > 0) return answer;
      subscriptions_.erase(it);
    }
  }

  // The entry goes too: the next poll of the topic subscribes anew.
  Status unsubscribe(const std::string& topic) {
    IpcSubscription handle;
    {
      std::lock_guard lock(mutex());
      auto it = subscriptions_.find(topic);
      if (it == subscriptions_.end()) return qvsync::outcome::success();
      handle = it->second;
      subscriptions_.erase(it);
    }
    return ipc_->unsubscribe(handle);
  }

  // Both leaked: the exit handler below releases the registry itself, and a
  // thread still polling at exit must find the lock alive.
  static std::mutex& mutex() {
    static auto* lock = new std::mutex();
    return *lock;
  }
  static std::shared_ptr<PyIpc>& registry() {
    static auto* pointer = new std::shared_ptr<PyIpc>();
    return *pointer;
  }

 private:
  std::shared_ptr<IpcApi> ipc_;
  std::unordered_map<std::string, IpcSubscription> subscriptions_;  // guarded by mutex()
};

// Registered while the module is initialised, so after the handler that
// releases the API object: at exit the registry goes first, and its readers
// are joined before static objects are destroyed. A thread that holds the
// lock at exit keeps the registry rather than block exit.
//
// Across fork(): the registry is not changed while the process forks. A
// child keeps its parent's registry untouched (its subscriptions and
// readers live in the parent) and makes its own on first use.
void registerProcessHandlers() {
  static const bool registered = [] {
    std::atexit([] {
      std::shared_ptr<PyIpc> last;
      std::unique_lock lock(PyIpc::mutex(), std::try_to_lock);
      if (lock.owns_lock()) last.swap(PyIpc::registry());
      if (lock.owns_lock()) lock.unlock();
      // `last` ends the subscriptions here, outside the lock.
    });
    pthread_atfork([] { PyIpc::mutex().lock(); }, [] { PyIpc::mutex().unlock(); },
                   [] {
                     new std::shared_ptr<PyIpc>(std::move(PyIpc::registry()));  // left alone: the parent's
                     PyIpc::mutex().unlock();
                   });
    return true;
  }();
  (void)registered;
}

// The text members of a message travel as text: what is not UTF-8 is
// refused at once (the body travels as bytes).
void checkSendable(const IpcMessage& message) {
  requireUtf8(message.sender, "sender");
  requireUtf8(message.topic, "topic");
  requireUtf8(message.kind, "kind");
  for (const auto& [key, value] : message.header) {
    requireUtf8(key, "header");
    requireUtf8(value, "header");
  }
}

// Runs `call` (which gets the registry and a SignalCheck to pass to the
// library) without the interpreter lock, then raises what a signal handler
// raised meanwhile, or the library's error, with the lock back.
template <class F>
auto withRegistry(F&& call) {
  SignalCheck check;
  auto result = withoutInterpreterLock([&] { return call(check); });
  check.raiseIfInterrupted();
  return valueOrThrow(std::move(result));
}

}  // namespace

void bindIpc(py::module_& m) {
  registerProcessHandlers();

  // Topic, kind and header travel as text (UTF-8, else refused when set);
  // the body as bytes: a body that is not UTF-8 reads back as bytes.
  py::class_<IpcMessage> message(m, "IpcMessage");
  message.def(py::init<>()).def_readonly("sender", &IpcMessage::sender);
  defTextMember(message, "topic", &IpcMessage::topic);
  defTextMember(message, "kind", &IpcMessage::kind);
  defTextMember(message, "header", &IpcMessage::header);
  message.def_property(
      "body",
      [](const IpcMessage& message) -> py::object {
        if (isUtf8(message.body)) return py::str(message.body);
        return py::bytes(message.body);
      },
      [](IpcMessage& message, const std::string& body) { message.body = body; });

  m.def(
      "ipc_unsubscribe",
      [](const std::string& topic) {
        withRegistry([&](SignalCheck&) -> Status { return PyIpc::instance()->unsubscribe(topic); });
      },
      py::arg("topic"), "Unsubscribes to all IPC messages given a subscription topic.", textArguments());
  m.def(
      "ipc_publish",
      [](const IpcMessage* message) {
        if (message == nullptr) throw py::type_error("ipc_publish(): message must be an IpcMessage, not None");
        IpcMessage copy = *message;  // the Python object is not touched without the interpreter lock
        checkSendable(copy);
        withRegistry(
            [&](SignalCheck& check) -> Status { return PyIpc::instance()->service().publish(copy, std::ref(check)); });
      },
      py::arg("message"), "Publishes an IPC message");
  m.def(
      "ipc_has_messages",
      [](const std::string& topic) {
        return withRegistry([&](SignalCheck& check) -> Result<bool> {
          auto ipc = PyIpc::instance();
          return ipc->poll(
              topic, std::ref(check), [&](const IpcSubscription& h) { return ipc->service().hasMessages(h); }, false);
        });
      },
      py::arg("topic"), "Checks if new messages are available.", textArguments());
  m.def(
      "ipc_get_message",
      [](const std::string& topic) {
        return withRegistry([&](SignalCheck& check) -> Result<std::optional<IpcMessage>> {
          auto ipc = PyIpc::instance();
          return ipc->poll(
              topic, std::ref(check), [&](const IpcSubscription& h) { return ipc->service().tryGetMessage(h); },
              std::optional<IpcMessage>());
        });
      },
      py::arg("topic"), "Returns a new message or None if no message is available.", textArguments());
}

}  // namespace python
