// Python face of the sync library's test control, for tests that drive the
// library through other programs (the qvsync module) in separate processes.

#include "tolmare/testing/control.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;
using namespace qvsync;

namespace {

// Turns a failed result into an exception, which pybind11 raises in Python as RuntimeError. Only
// the message text crosses over, so a Python test can tell errors apart by their text but not by
// their code. The result is taken by value so that its content can be moved out.
template <class T>
T take(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

// The same for calls that give no value; on success the Python function returns None.
void check(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

}  // namespace

// The name must equal that of the built extension, because Python looks up the module's init
// function by it.
PYBIND11_MODULE(tolmare_control, m) {
  m.doc() = "Seeds the sync library's store under TOLMARE_HOME and plants failures (tests only).";

  // Local to this module: the module under test may bind the library's
  // types itself. The members come from the library's own list of codes.
  py::enum_<SyncError> errors(m, "SyncError", py::module_local());
  // The enum has to be registered before `fail` is defined further down. pybind11 converts a
  // default argument when the function is defined, and `SyncError.internal` could not be converted
  // without its type.
  for (const auto& info : syncErrors()) errors.value(info.name, info.code);

  m.def(
      "add_user",
      [](const std::string& email, const std::string& firstname, const std::string& lastname,
         const std::string& nickname, const std::string& picture) {
        UserObject u = take(control::addUser(email, UserProfile{firstname, lastname, nickname, picture}));
        // A plain dict saves binding UserObject as a class. The profile is left out, since the
        // caller has just passed it in.
        py::dict d;
        d["id"] = u.id;
        d["auth_id"] = u.authId;
        d["userspace_id"] = u.userspaceId;
        d["email"] = u.email;
        return d;
      },
      py::arg("email"), py::arg("firstname") = "", py::arg("lastname") = "", py::arg("nickname") = "",
      py::arg("picture") = "", "Adds a user with a new user workspace; returns its ids.");

  m.def(
      "add_workspace", [](const std::string& name) { return take(control::addWorkspace(name)); }, py::arg("name"),
      "Adds a workspace; returns its id.");

  m.def(
      "add_project",
      [](const std::string& workspaceId, const std::string& name, std::optional<std::string> path,
         const std::string& groupId, std::optional<std::string> description, bool archived) {
        // The id stays empty, so `addProject` generates one. Metadata and creation time keep the
        // defaults of ProjectObject.
        ProjectObject p;
        p.archived = archived;
        p.workspaceId = workspaceId;
        p.name = name;
        p.path = std::move(path);
        p.groupId = groupId;
        p.description = std::move(description);
        // Only the id is returned. A test that passes a relative path does not get the normal form
        // back.
        return take(control::addProject(std::move(p))).id;
      },
      py::arg("workspace_id"), py::arg("name"), py::arg("path") = py::none(), py::arg("group_id") = "",
      py::arg("description") = py::none(), py::arg("archived") = false,
      "Adds a project to a workspace (a path becomes a project folder with its marker); returns its id.");

  // Both member functions give the level a default and pass it on unchanged.
  m.def(
      "add_workspace_member",
      [](const std::string& ws, const std::string& user, int level, bool pending) {
        check(control::addWorkspaceMember(ws, user, level, pending));
      },
      py::arg("workspace_id"), py::arg("user_id"), py::arg("access_level") = 64, py::arg("pending") = false);
  m.def(
      "add_group_member",
      [](const std::string& ws, const std::string& group, const std::string& user, int level) {
        check(control::addGroupMember(ws, group, user, level));
      },
      py::arg("workspace_id"), py::arg("group_id"), py::arg("user_id"), py::arg("access_level") = 64);
  m.def(
      "comments", [](const std::string& path) { return take(control::comments(path)); }, py::arg("path"),
      "Texts of the comments the library keeps for the file or folder (None for a comment without text).");
  // False also stands for a path the library has not registered.
  m.def(
      "version_controlled", [](const std::string& path) { return take(control::versionControlled(path)); },
      py::arg("path"));
  m.def(
      "add_lock",
      [](const std::string& path, bool folder, const std::string& owner, std::optional<std::string> description,
         const std::unordered_map<std::string, std::string>& metadata) {
        // The kind comes from `folder` and not from the disk, so a caller locking a folder has to
        // pass `folder=True` even when it exists.
        return take(
            control::addLock(path, folder ? ObjectType::Folder : ObjectType::File, owner, description, metadata));
      },
      py::arg("path"), py::arg("folder") = false, py::arg("owner_id") = "", py::arg("description") = py::none(),
      py::arg("metadata") = std::unordered_map<std::string, std::string>{},
      "Locks the file (or folder) at a path inside a project folder for a user; returns the lock's id.");
  // Calling it again replaces the account, so switching users needs no `sign_out` first.
  m.def(
      "sign_in",
      [](const std::string& email, const std::string& api, const std::string& grpcApi) {
        check(control::signIn(email, api, grpcApi));
      },
      py::arg("email"), py::arg("api"), py::arg("grpc_api"));
  // Wrapped in a lambda like the others: bound directly, the function would return a Status, a
  // type this module does not register with Python.
  m.def("sign_out", [] { check(control::signOut()); });
  m.def(
      "set_server_version", [](const std::string& v) { check(control::setServerVersion(v)); }, py::arg("version"));
  m.def(
      "set_daemon_path", [](const std::string& p) { check(control::setDaemonPath(p)); }, py::arg("path"));
  // There is no result to check. None arrives as an empty optional and brings back the system's
  // clock.
  m.def(
      "set_clock", [](std::optional<int64_t> seconds) { control::setClock(seconds); }, py::arg("seconds") = py::none(),
      "Sets the time (Unix seconds) searches of this process take as now for relative dates; None: the system's.");
  m.def(
      "fail",
      [](const std::string& op, int times, SyncError code, int after, std::optional<std::string> message) {
        // The braces follow the member order of PlannedFailure (times, after, code, message),
        // which differs from the order of the Python arguments. With `times=2, after=1` the first
        // call succeeds and the next two fail. Negative numbers come back as a RuntimeError.
        check(control::failOperation(op, control::PlannedFailure{times, after, code, std::move(message)}));
      },
      py::arg("operation"), py::arg("times"), py::arg("code") = SyncError::internal, py::arg("after") = 0,
      py::arg("message") = py::none(),
      "After `after` successful calls, the next `times` calls of `operation` fail with `code`, or with "
      "`message` as their text when one is given.");
  m.def(
      "remaining_failures", [](const std::string& op) { return take(control::remainingFailures(op)); },
      py::arg("operation"));

  // Gates hold calls of this process; waiting releases the interpreter lock
  // so that the held call's thread can get as far as the gate.
  m.def("hold", &control::holdOperation, py::arg("operation"),
        "Calls of `operation` in this process wait at their start until released.");
  // Running without the interpreter lock is allowed here because pybind11 has already converted
  // the argument and the function touches no Python object.
  m.def("release", &control::releaseOperation, py::arg("operation"), py::call_guard<py::gil_scoped_release>());
  m.def("release_all", &control::releaseAll, py::call_guard<py::gil_scoped_release>());
  m.def(
      "set_ipc_timeout",
      [](double seconds) { control::setIpcTimeout(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000))); },
      py::arg("seconds"), "How long message calls of this process wait for the daemon (10 s unless set).");
  m.def(
      "wait_held",
      [](const std::string& op, int count, double seconds) {
        // Blocks without the interpreter lock for up to `timeout` seconds, so the body may use C++
        // values only. The bool is converted after the lock is taken back. Running out of time
        // raises nothing, so a test has to look at the result.
        return control::waitUntilHeld(op, count, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
      },
      py::arg("operation"), py::arg("count") = 1, py::arg("timeout") = 60.0, py::call_guard<py::gil_scoped_release>(),
      "Waits until `count` calls of `operation` wait at its gate; False when the timeout passed first.");
}
