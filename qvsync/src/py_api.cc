#include "py_api.h"

#include "interpreter_lock.h"
#include "public_api.h"
#include "sync_exception.h"
#include "tolmare/daemon_launcher.h"
#include "tolmare/system_api.h"

#include <pthread.h>
#include <pybind11/options.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

namespace py = pybind11;

namespace python {

using qvsync::Api;
using qvsync::DaemonLauncher;
using qvsync::ProjectObject;
using qvsync::PyApi;
using qvsync::PyPublicApi;
using qvsync::Status;
using qvsync::SyncException;
using qvsync::SystemApi;

namespace {

constexpr const char* kDefaultClientName = "Unknown Client";
constexpr const char* kDefaultRestEndpoint = "https://api.quorvane.com";
constexpr const char* kDefaultGrpcEndpoint = "https://grpc.quorvane.com";

// The process-wide handle and whether a script configured the daemon itself.
// The lock is held only for a few steps that neither wait nor call the
// library nor need the interpreter lock: the daemon is started with no lock
// held (`starting` tells others to wait for it), so a thread that holds the
// interpreter lock can take this one without ever waiting long, and a fork
// can take it too.
struct ApiState {
  std::mutex mu;
  std::condition_variable changed;
  std::shared_ptr<PyApi> current;
  bool daemonConfigured = false;
  bool starting = false;  // a thread is starting the daemon for the first use
};

ApiState& state() {
  static auto* s = [] {
    auto* made = new ApiState();  // leaked: threads may still ask for it during exit
    // Across fork(): nobody changes the state while the process forks, and
    // a child does not wait for a start going on in its parent's threads.
    pthread_atfork([] { state().mu.lock(); }, [] { state().mu.unlock(); },
                   [] {
                     state().starting = false;
                     state().mu.unlock();
                   });
    return made;
  }();
  return *s;
}

// Releases the handle at exit. Registered when the module is loaded, before
// anything registered later, so it runs after their teardown. A thread that
// still holds the lock at exit keeps the handle alive rather than block exit.
[[maybe_unused]] const bool kReleaseAtExit = [] {
  std::atexit([] {
    std::shared_ptr<PyApi> last;
    std::unique_lock lock(state().mu, std::try_to_lock);
    if (lock.owns_lock()) last.swap(state().current);
  });
  return true;
}();

// Straight to the descriptor, not through Python's sys.stdout/sys.stderr, so
// the line appears even where Python's streams are redirected or buffered.
void writeLine(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void replaceInstance(std::shared_ptr<PyApi> next) {
  std::shared_ptr<PyApi> previous;
  {
    std::lock_guard lock(state().mu);
    previous = std::exchange(state().current, std::move(next));
  }
  // `previous` is released here, outside the lock.
}

// The handle, made first when absent; runs without the interpreter lock.
std::shared_ptr<PyApi> instanceUnlocked() {
  auto& s = state();
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.current) return s.current;
    if (!s.starting) break;
    s.changed.wait(lock);  // another thread is starting the daemon
  }
  s.starting = true;
  const bool configured = s.daemonConfigured;
  lock.unlock();

  std::string path = DaemonLauncher::getDaemonPath();
  writeLine(STDOUT_FILENO, "Daemon path: " + path);
  if (path.empty()) path = DaemonLauncher::getDefaultDaemonPath();
  Status started = configured ? Status(qvsync::outcome::success()) : DaemonLauncher::start(path);
  std::shared_ptr<PyApi> made;
  if (started) {
    const char* account = std::getenv("QV_EMAIL");
    made =
        std::make_shared<PyApi>(kDefaultClientName, kDefaultRestEndpoint, kDefaultGrpcEndpoint, account ? account : "");
  }

  lock.lock();
  s.starting = false;
  // A handle set meanwhile (init_daemon_from_authenticated_user) stays.
  if (made && !s.current) s.current = made;
  auto current = s.current;
  lock.unlock();
  s.changed.notify_all();
  if (!started) throw SyncException(started.error().message());
  return current;
}

constexpr const char* kApiDoc =
    R"(The Quorvane Sync Api is your swiss army knife to communicate with the Quorvane Server.

It is the entry point for reading and writing attributes, getting information
about projects and reading and writing settings.

Outside of the desktop application, get the project of a path and hand it to
:func:`~qvsync.get_api`::

    import qvsync
    project = qvsync.get_project("/path/to/project")
    api = qvsync.get_api(project)

Inside the desktop application, its own ``quorvane`` module provides the api::

    import quorvane
    api = quorvane.get_api()
)";

}  // namespace
}  // namespace python

namespace qvsync {

PyApi::~PyApi() = default;

std::shared_ptr<PyApi> PyApi::instance() {
  {
    std::lock_guard lock(python::state().mu);
    if (python::state().current) return python::state().current;
  }
  // The first use may start the daemon, or wait for another thread's start:
  // other Python threads run meanwhile.
  return python::withoutInterpreterLock(python::instanceUnlocked);
}

}  // namespace qvsync

namespace python {

void bindApi(py::module_& m) {
  py::class_<PyPublicApi, std::shared_ptr<PyPublicApi>>(m, "Api", kApiDoc)
      .def("set_workspace", &PyPublicApi::setWorkspaceId, py::arg("workspace_id"), "Sets the active workspace id.")
      .def("get_workspace", &PyPublicApi::getWorkspaceId, "Returns the active workspace id.")
      .def("set_project", &PyPublicApi::setProject, py::arg("project"), "Sets the active project for the api.")
      .def("get_project", &PyPublicApi::getProject, "Returns the active project for the api.")
      .def_property_readonly("tasks", &PyPublicApi::tasks, "Access the :class:`~qvsync.Tasks` api")
      .def_property_readonly("attributes", &PyPublicApi::attributes, "Access the :class:`~qvsync.Attributes` api");

  m.def(
      "get_api", [](const std::optional<ProjectObject>& project) { return PyPublicApi(PyApi::instance(), project); },
      py::arg("project") = py::none(),
      "Returns the :class:`~qvsync.Api` object. When writing an quorvane action use "
      ":func:`~quorvane.get_api` instead");

  m.def(
      "configure_daemon",
      [](const std::string& path, const std::string& address) {
        DaemonLauncher::setDaemonAddress(address);
        DaemonLauncher::setDaemonPath(path);
        std::lock_guard lock(state().mu);
        state().daemonConfigured = true;
      },
      "Private API. Use only for development.");

  m.def(
      "set_client_name", [](const std::string& name) { PyApi::instance()->setClientName(name); },
      R"(Sets the current client name (e.g. blender)

Example:
    >>> qvsync.set_client_name("blender")
)");
  m.def(
      "set_server_url", [](const std::string& url) { PyApi::instance()->setApi(url); },
      "Sets the quorvane server api url\n\nArgs:\n    url (str): The url to the Quorvane server");
  m.def(
      "set_grpc_server_url", [](const std::string& url) { PyApi::instance()->setGrpcApi(url); },
      "Sets the quorvane grpc server api url\n\nArgs:\n    url (str): The url to the Quorvane grpc server");
  m.def(
      "set_account_email", [](const std::string& account) { PyApi::instance()->setAccount(account); },
      "Sets the quorvane account email address\n\nArgs:\n    account (str): Your account email address");
  m.def(
      "set_daemon_address", [](const std::string& address) { PyApi::instance()->setAddress(address); },
      "Sets the quorvane daemon / mirrend address\n\nArgs:\n    address (str): The address");
  m.def(
      "get_server_version", [] { return valueOrThrow(SystemApi(PyApi::instance()).getVersion()); },
      "Returns the version of the Quorvane backend");
  m.def(
      "get_client_name", [] { return PyApi::instance()->getClientName(); }, "Returns the name of the client");
  m.def(
      "get_daemon_address", [] { return PyApi::instance()->getAddress(); }, "Returns the address of the daemon");
  m.def(
      "get_server_url", [] { return PyApi::instance()->getApi(); }, "Returns address of the backend API");
  m.def(
      "init_daemon_from_authenticated_user",
      [](const std::string& clientName) {
        auto created = Api::createFromAuthenticatedUser(clientName);
        if (!created) {
          writeLine(STDERR_FILENO, "Error: " + created.error().message());
          return;
        }
        const auto& api = created.value();
        replaceInstance(std::make_shared<PyApi>(clientName, api->getApi(), api->getGrpcApi(), api->getAccount()));
      },
      "Use the authenticated user instead to configure the daemon");

  {
    py::options options;
    options.disable_function_signatures();
    py::class_<Api, std::shared_ptr<Api>>(m, "InternalApi");
    m.def("get_internal_api", [] { return std::shared_ptr<Api>(PyApi::instance()); });
    m.def("cleanup", [] { replaceInstance(nullptr); });
  }
}

}  // namespace python
