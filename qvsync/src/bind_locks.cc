#include "bind_locks.h"

#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "tolmare/account_api.h"
#include "tolmare/commit_trailers_api.h"
#include "tolmare/locks_api.h"

#include <pybind11/stl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace py = pybind11;

namespace python {

using qvsync::AccountApi;
using qvsync::CommitTrailer;
using qvsync::CommitTrailersApi;
using qvsync::LinkedIssue;
using qvsync::LockObject;
using qvsync::LocksApi;
using qvsync::ProjectObject;
using qvsync::PyApi;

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

// The Python faces of a trailer and of its props. The props share their
// linked issue, and a trailer its props, with every Python object read from
// them: such an object refers to the record held inside (a change through it
// shows in the owner) and keeps it alive, so clearing or replacing the
// owner's member never leaves it pointing at freed storage.
struct PyTrailerProps {
  std::shared_ptr<LinkedIssue> linkedIssue;  // null: no issue
};

struct PyTrailer {
  std::string id;
  std::string projectId;
  std::shared_ptr<PyTrailerProps> props = std::make_shared<PyTrailerProps>();
};

PyTrailer toPython(CommitTrailer trailer) {
  PyTrailer out{std::move(trailer.id), std::move(trailer.project_id), std::make_shared<PyTrailerProps>()};
  if (trailer.props.linked_issue)
    out.props->linkedIssue = std::make_shared<LinkedIssue>(std::move(*trailer.props.linked_issue));
  return out;
}

const LinkedIssue& required(const LinkedIssue* issue, const char* function) {
  if (issue == nullptr)
    throw py::type_error(std::string(function) + "(): linked_issue must be a LinkedIssue, not None");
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
  py::class_<LinkedIssue, std::shared_ptr<LinkedIssue>>(m, "LinkedIssue")
      .def(py::init<>())
      .def_readwrite("integration_tag", &LinkedIssue::integration_tag)
      .def_readwrite("issue_key", &LinkedIssue::issue_key)
      .def_readwrite("issue_id", &LinkedIssue::issue_id)
      .def_readwrite("issue_url", &LinkedIssue::issue_url)
      .def_readwrite("issue_name", &LinkedIssue::issue_name)
      .def_readwrite("issue_type", &LinkedIssue::issue_type)
      .def_readwrite("provider_data", &LinkedIssue::provider_data);

  py::class_<PyTrailerProps, std::shared_ptr<PyTrailerProps>>(m, "CommitTrailerProps")
      .def(py::init<>())
      .def_property(
          "linked_issue", [](const PyTrailerProps& props) { return props.linkedIssue; },
          [](PyTrailerProps& props, const LinkedIssue* issue) {
            if (!issue) {
              props.linkedIssue.reset();  // objects read before keep their own
            } else if (props.linkedIssue) {
              *props.linkedIssue = *issue;  // objects read before see the new values
            } else {
              props.linkedIssue = std::make_shared<LinkedIssue>(*issue);
            }
          });

  py::class_<PyTrailer>(m, "CommitTrailer")
      .def(py::init<>())
      .def_readonly("id", &PyTrailer::id)
      .def_readonly("project_id", &PyTrailer::projectId)
      .def_property_readonly("props", [](const PyTrailer& t) { return t.props; });

  m.def(
      "create_commit_trailer",
      [](const std::string& workspaceId, const std::string& projectId, const LinkedIssue* issue) {
        const auto& linked = required(issue, "create_commit_trailer");
        return toPython(valueOrThrow(trailers().createCommitTrailer(workspaceId, projectId, linked)));
      },
      py::arg("workspace_id"), py::arg("project_id"), py::arg("linked_issue"));
  m.def(
      "get_commit_trailer",
      [](const std::string& workspaceId, const std::string& projectId, const std::string& objectId) {
        auto found = valueOrThrow(trailers().getCommitTrailer(workspaceId, projectId, objectId));
        return found ? std::optional<PyTrailer>(toPython(std::move(*found))) : std::nullopt;
      },
      py::arg("workspace_id"), py::arg("project_id"), py::arg("object_id"), releasesInterpreterLock());
  m.def(
      "get_commit_trailers",
      [](const std::string& workspaceId, const std::string& projectId, const std::vector<std::string>& objectIds) {
        std::vector<PyTrailer> out;
        for (auto& t : valueOrThrow(trailers().getCommitTrailers(workspaceId, projectId, objectIds)))
          out.push_back(toPython(std::move(t)));
        return out;
      },
      py::arg("workspace_id"), py::arg("project_id"), py::arg("object_ids"), releasesInterpreterLock());
  m.def(
      "delete_commit_trailer",
      [](const std::string& workspaceId, const std::string& objectId) {
        throwOnError(trailers().deleteCommitTrailer(workspaceId, objectId));
      },
      py::arg("workspace_id"), py::arg("object_id"), releasesInterpreterLock());
  m.def(
      "update_commit_trailer",
      [](const std::string& workspaceId, const std::string& objectId, const LinkedIssue* issue) {
        const auto& linked = required(issue, "update_commit_trailer");
        throwOnError(trailers().updateCommitTrailer(workspaceId, objectId, linked));
      },
      py::arg("workspace_id"), py::arg("object_id"), py::arg("linked_issue"));
}

}  // namespace python
