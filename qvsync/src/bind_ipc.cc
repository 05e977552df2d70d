#include "bind_ipc.h"

#include "py_api.h"
#include "sync_exception.h"
#include "tolmare/ipc_api.h"

#include <pybind11/stl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace py = pybind11;

namespace qvsync {
namespace {

// One IPC service and at most one subscription per topic for the whole
// process. A script polls a topic; the first poll subscribes.
class PyIpc {
 public:
  explicit PyIpc(std::shared_ptr<IpcApi> ipc) : ipc_(std::move(ipc)) {}

  // Ends every subscription (results ignored) and then the service, which
  // joins its readers. Touches no Python object.
  ~PyIpc() {
    for (const auto& [topic, handle] : subscriptions_) (void)ipc_->unsubscribe(handle);
  }

  static std::shared_ptr<PyIpc> instance();

  IpcApi& service() { return *ipc_; }

  bool hasMessages(const std::string& topic) {
    std::unique_lock lock(registryLock());
    return valueOrThrow(ipc_->hasMessages(getSubscription(topic)));
  }

  std::optional<IpcMessage> tryGetMessage(const std::string& topic) {
    std::unique_lock lock(registryLock());
    return valueOrThrow(ipc_->tryGetMessage(getSubscription(topic)));
  }

  // The entry goes too: the next poll of the topic subscribes anew.
  void unsubscribe(const std::string& topic) {
    std::unique_lock lock(registryLock());
    auto it = subscriptions_.find(topic);
    if (it == subscriptions_.end()) return;
    IpcSubscription handle = it->second;
    subscriptions_.erase(it);
    throwOnError(ipc_->unsubscribe(handle));
  }

  static std::shared_mutex& registryLock();
  static std::shared_ptr<PyIpc>& registry();

 private:
  // The caller holds the registry lock.
  IpcSubscription getSubscription(const std::string& topic) {
    auto it = subscriptions_.find(topic);
    if (it != subscriptions_.end()) return it->second;
    IpcSubscription handle = valueOrThrow(ipc_->subscribe(topic));
    subscriptions_.emplace(topic, handle);
    return handle;
  }

  std::shared_ptr<IpcApi> ipc_;
  std::unordered_map<std::string, IpcSubscription> subscriptions_;
};

// Both leaked: the exit handler below releases the registry itself, and a
// thread still polling at exit must find the lock alive.
std::shared_mutex& PyIpc::registryLock() {
  static auto* lock = new std::shared_mutex();
  return *lock;
}

std::shared_ptr<PyIpc>& PyIpc::registry() {
  static auto* pointer = new std::shared_ptr<PyIpc>();
  return *pointer;
}

std::shared_ptr<PyIpc> PyIpc::instance() {
  std::unique_lock lock(registryLock());
  auto& current = registry();
  if (!current) current = std::make_shared<PyIpc>(std::make_shared<IpcApi>(PyApi::instance()));
  return current;
}

// Registered while the module is initialised, so after the handler that
// releases the API object: at exit the registry goes first, and its readers
// are joined before static objects are destroyed. A thread that holds the
// lock at exit keeps the registry rather than block exit.
void releaseRegistryAtExit() {
  static const bool registered = [] {
    std::atexit([] {
      std::shared_ptr<PyIpc> last;
      std::unique_lock lock(PyIpc::registryLock(), std::try_to_lock);
      if (lock.owns_lock()) last.swap(PyIpc::registry());
      if (lock.owns_lock()) lock.unlock();
      // `last` ends the subscriptions here, outside the lock.
    });
    return true;
  }();
  (void)registered;
}

}  // namespace

void bindIpc(py::module_& m) {
  releaseRegistryAtExit();

  py::class_<IpcMessage>(m, "IpcMessage")
      .def(py::init<>())
      .def_readonly("sender", &IpcMessage::sender)
      .def_readwrite("topic", &IpcMessage::topic)
      .def_readwrite("kind", &IpcMessage::kind)
      .def_readwrite("header", &IpcMessage::header)
      .def_readwrite("body", &IpcMessage::body);

  m.def(
      "ipc_unsubscribe", [](const std::string& topic) { PyIpc::instance()->unsubscribe(topic); },
      py::arg("topic"), "Unsubscribes to all IPC messages given a subscription topic.");
  m.def(
      "ipc_publish",
      [](const IpcMessage* message) {
        if (message == nullptr) throw py::type_error("ipc_publish(): message must be an IpcMessage, not None");
        throwOnError(PyIpc::instance()->service().publish(*message));
      },
      py::arg("message"), "Publishes an IPC message");
  m.def(
      "ipc_has_messages", [](const std::string& topic) { return PyIpc::instance()->hasMessages(topic); },
      py::arg("topic"), "Checks if new messages are available.");
  m.def(
      "ipc_get_message", [](const std::string& topic) { return PyIpc::instance()->tryGetMessage(topic); },
      py::arg("topic"), "Returns a new message or None if no message is available.");
}

}  // namespace qvsync
