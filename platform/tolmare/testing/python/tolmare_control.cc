// Python face of the sync library's test control, for tests that drive the
// library through other programs (the qvsync module) in separate processes.

#include "tolmare/testing/control.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;
using namespace qvsync;

namespace {

template <class T>
T take(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

void check(Status s) {
  if (!s) throw std::runtime_error(s.error().message());
}

}  // namespace

PYBIND11_MODULE(tolmare_control, m) {
  m.doc() = "Seeds the sync library's store under TOLMARE_HOME and plants failures (tests only).";

  py::enum_<SyncError>(m, "SyncError")
      .value("internal", SyncError::internal)
      .value("store_unavailable", SyncError::store_unavailable)
      .value("not_found", SyncError::not_found)
      .value("not_authenticated", SyncError::not_authenticated)
      .value("path_in_no_project", SyncError::path_in_no_project)
      .value("daemon_not_found", SyncError::daemon_not_found)
      .value("daemon_start_failed", SyncError::daemon_start_failed)
      .value("server_unavailable", SyncError::server_unavailable)
      .value("invalid_argument", SyncError::invalid_argument)
      .value("home_unavailable", SyncError::home_unavailable);

  m.def(
      "add_user",
      [](const std::string& email, const std::string& firstname, const std::string& lastname,
         const std::string& nickname, const std::string& picture) {
        UserObject u = take(control::addUser(email, UserProfile{firstname, lastname, nickname, picture}));
        py::dict d;
        d["id"] = u.id;
        d["auth_id"] = u.authId;
        d["userspace_id"] = u.userspaceId;
        d["email"] = u.email;
        return d;
      },
      py::arg("email"), py::arg("firstname") = "", py::arg("lastname") = "", py::arg("nickname") = "",
      py::arg("picture") = "", "Adds a user with a new user workspace; returns its ids.");

  m.def("add_workspace", [](const std::string& name) { return take(control::addWorkspace(name)); },
        py::arg("name"), "Adds a workspace; returns its id.");

  m.def(
      "add_project",
      [](const std::string& workspaceId, const std::string& name, std::optional<std::string> path,
         const std::string& groupId, std::optional<std::string> description) {
        ProjectObject p;
        p.workspaceId = workspaceId;
        p.name = name;
        p.path = std::move(path);
        p.groupId = groupId;
        p.description = std::move(description);
        return take(control::addProject(std::move(p))).id;
      },
      py::arg("workspace_id"), py::arg("name"), py::arg("path") = py::none(), py::arg("group_id") = "",
      py::arg("description") = py::none(), "Adds a project to a workspace; returns its id.");

  m.def("sign_in", [](const std::string& email, const std::string& api, const std::string& grpcApi) {
    check(control::signIn(email, api, grpcApi));
  }, py::arg("email"), py::arg("api"), py::arg("grpc_api"));
  m.def("sign_out", [] { check(control::signOut()); });
  m.def("set_server_version", [](const std::string& v) { check(control::setServerVersion(v)); },
        py::arg("version"));
  m.def("set_daemon_path", [](const std::string& p) { check(control::setDaemonPath(p)); }, py::arg("path"));
  m.def("fail", [](const std::string& op, int times, SyncError code) {
    check(control::failOperation(op, times, code));
  }, py::arg("operation"), py::arg("times"), py::arg("code"),
        "The next `times` calls of `operation` fail with `code`.");
  m.def("remaining_failures", [](const std::string& op) { return take(control::remainingFailures(op)); },
        py::arg("operation"));
}
