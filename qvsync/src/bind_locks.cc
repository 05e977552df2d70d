#include "bind_locks.h"

#include "py_api.h"
#include "sync_exception.h"
#include "tolmare/account_api.h"
#include "tolmare/commit_trailers_api.h"
#include "tolmare/locks_api.h"

#include <pybind11/stl.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace py = pybind11;

namespace qvsync {
namespace {

// Whether something exists at `path` (a symbolic link by its target). A
// status that cannot be read for another reason than absence is an error.
bool existsLocally(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw std::runtime_error(ec.message() + ": " + path);
  return std::filesystem::exists(status);
}

// The project's locks that matter here: the user's own, and others' on
// entries present on this machine; with `all`, every lock of the project.
std::vector<LockObject> getLocks(const std::string& workspaceId, const ProjectObject* project, bool all) {
  if (project == nullptr) throw py::type_error("get_locks(): project must be a Project, not None");
  auto api = PyApi::instance();
  LocksApi locks(api);
  AccountApi account(PyApi::instance());
  auto found = valueOrThrow(locks.getLocks(workspaceId, *project));
  auto userId = account.getUserId();
  std::string me = userId ? userId.value() : std::string();
  auto resolved = valueOrThrow(locks.resolveLockedPaths(std::move(found), *project));
  if (all) return resolved;
  std::vector<LockObject> kept;
  for (auto& lock : resolved) {
    if (!lock.path) continue;
    if (lock.ownerId == me || existsLocally(*lock.path)) kept.push_back(std::move(lock));
  }
  return kept;
}

CommitTrailersApi trailers() { return CommitTrailersApi(PyApi::instance()); }

const LinkedIssue& required(const LinkedIssue* issue, const char* function) {
  if (issue == nullptr) throw py::type_error(std::string(function) + "(): linked_issue must be a LinkedIssue, not None");
  return *issue;
}

}  // namespace

void bindLocks(py::module_& m) {
  py::class_<LockObject>(m, "Lock")
      .def(py::init<>())
      .def_readonly("project_id", &LockObject::projectId)
      .def_property_readonly("workspace_id", [](const LockObject& l) { return l.workspaceId; })
      .def_readonly("owner_id", &LockObject::ownerId)
      .def_readonly("path", &LockObject::path)
      .def_readwrite("metadata", &LockObject::metadata)
      .def_readonly("type", &LockObject::type)
      .def_readwrite("description", &LockObject::description);

  m.def("get_locks", &getLocks, py::arg("workspace_id"), py::arg("project"), py::arg("all") = false);
}

void bindCommitTrailers(py::module_& m) {
  py::class_<LinkedIssue>(m, "LinkedIssue")
      .def(py::init<>())
      .def_readwrite("integration_tag", &LinkedIssue::integration_tag)
      .def_readwrite("issue_key", &LinkedIssue::issue_key)
      .def_readwrite("issue_id", &LinkedIssue::issue_id)
      .def_readwrite("issue_url", &LinkedIssue::issue_url)
      .def_readwrite("issue_name", &LinkedIssue::issue_name)
      .def_readwrite("issue_type", &LinkedIssue::issue_type)
      .def_readwrite("provider_data", &LinkedIssue::provider_data);

  py::class_<CommitTrailerProps>(m, "CommitTrailerProps")
      .def(py::init<>())
      .def_property(
          "linked_issue",
          [](py::object self) -> py::object {
            auto& props = self.cast<CommitTrailerProps&>();
            if (!props.linked_issue) return py::none();
            // Refers into the props and keeps them alive.
            return py::cast(&*props.linked_issue, py::return_value_policy::reference_internal, self);
          },
          [](CommitTrailerProps& props, const LinkedIssue* issue) {
            if (issue) {
              props.linked_issue = *issue;
            } else {
              props.linked_issue.reset();
            }
          });

  py::class_<CommitTrailer>(m, "CommitTrailer")
      .def(py::init<>())
      .def_readonly("id", &CommitTrailer::id)
      .def_readonly("project_id", &CommitTrailer::project_id)
      .def_readonly("props", &CommitTrailer::props);

  m.def(
      "create_commit_trailer",
      [](const std::string& workspaceId, const std::string& projectId, const LinkedIssue* issue) {
        const auto& linked = required(issue, "create_commit_trailer");
        return valueOrThrow(trailers().createCommitTrailer(workspaceId, projectId, linked));
      },
      py::arg("workspace_id"), py::arg("project_id"), py::arg("linked_issue"));
  m.def(
      "get_commit_trailer",
      [](const std::string& workspaceId, const std::string& projectId, const std::string& objectId) {
        return valueOrThrow(trailers().getCommitTrailer(workspaceId, projectId, objectId));
      },
      py::arg("workspace_id"), py::arg("project_id"), py::arg("object_id"));
  m.def(
      "get_commit_trailers",
      [](const std::string& workspaceId, const std::string& projectId, const std::vector<std::string>& objectIds) {
        return valueOrThrow(trailers().getCommitTrailers(workspaceId, projectId, objectIds));
      },
      py::arg("workspace_id"), py::arg("project_id"), py::arg("object_ids"));
  m.def(
      "delete_commit_trailer",
      [](const std::string& workspaceId, const std::string& objectId) {
        throwOnError(trailers().deleteCommitTrailer(workspaceId, objectId));
      },
      py::arg("workspace_id"), py::arg("object_id"));
  m.def(
      "update_commit_trailer",
      [](const std::string& workspaceId, const std::string& objectId, const LinkedIssue* issue) {
        const auto& linked = required(issue, "update_commit_trailer");
        throwOnError(trailers().updateCommitTrailer(workspaceId, objectId, linked));
      },
      py::arg("workspace_id"), py::arg("object_id"), py::arg("linked_issue"));
}

}  // namespace qvsync
