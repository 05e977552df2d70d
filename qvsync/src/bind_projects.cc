/*
 * Exposes project records and the operations on them to Python through pybind11. A call from
 * Python arrives as plain C++ values, goes through a ProjectsApi made for that call, and returns
 * either a ProjectObject, a list, a flag or nothing. Failures take one of two paths: most
 * functions pass the result through valueOrThrow or throwOnError, while the two path lookups,
 * is_project and get_project, turn a failure into False or None. The stl.h include must stay,
 * because it converts the optionals, vectors and string maps used in these signatures.
 */
#include "bind_projects.h"

#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "text_arguments.h"
#include "tolmare/projects_api.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <stdexcept>

namespace py = pybind11;

namespace python {

using qvsync::ProjectObject;
using qvsync::ProjectsApi;
using qvsync::PyApi;
using qvsync::Url;

namespace {

constexpr const char* kProjectDoc = R"(A Project identifies a quorvane project. It provides the name and path of the
project, plus an optional description, and can carry extra metadata as a
dictionary of strings. Create one with the host application's
``quorvane.Context.create_project``.

Attributes:
    id (str): The project id
    workspace_id (str): The id of the project's workspace
    group_id (str): The id of the project's group
    path (str): The project's folder on this machine
    name (str): The project's name
    desc (str): The project's description

Example:
    >>> project = qvsync.get_project("/path/to/project")
)";

// Builds a new ProjectsApi on the PyApi instance at each call, so the bindings keep no service
// object of their own between calls.
ProjectsApi projects() { return ProjectsApi(PyApi::instance()); }

// The text form, measured first and then written into a buffer of that size.
std::string projectRepr(const ProjectObject& p) {
  const char* format = "qvsync.Project(id='%s' workspace_id=%s name='%s', description='%s')";
  // The pointer borrows from p and is used only while p is alive. A missing description prints as
  // 'None' inside the quotes, so it looks the same as a description whose text is None.
  const char* description = p.description ? p.description->c_str() : "None";
  int length = std::snprintf(nullptr, 0, format, p.id.c_str(), p.workspaceId.c_str(), p.name.c_str(), description);
  // The check has to come before the cast to size_t, which would turn a negative length into a
  // meaningless size. pybind11 passes this exception on as a Python RuntimeError.
  if (length < 0) throw std::runtime_error("Error during formatting.");
  // snprintf reports the length without the terminating null but writes one, hence the extra byte.
  // With id p1, workspace w1, name Ad and no description the length is 69: the buffer gets 70
  // bytes and the final resize drops the null again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, p.id.c_str(), p.workspaceId.c_str(), p.name.c_str(), description);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

void bindProjects(py::module_& m) {
  // Registering the class before the functions lets their generated signatures show the Python
  // name. The getters return copies, so editing the dict from get_metadata leaves the project
  // unchanged; update_metadata is the way to change it.
  py::class_<ProjectObject>(m, "Project", kProjectDoc)
      .def(py::init<>())
      .def_property_readonly("id", [](const ProjectObject& p) { return p.id; })
      .def_property_readonly("workspace_id", [](const ProjectObject& p) { return p.workspaceId; })
      .def_property_readonly("group_id", [](const ProjectObject& p) { return p.groupId; })
      .def_property_readonly("path", [](const ProjectObject& p) { return p.path; })
      .def_property_readonly("name", [](const ProjectObject& p) { return p.name; })
      .def_property_readonly("description", [](const ProjectObject& p) { return p.description; })
      .def_property_readonly("archived", [](const ProjectObject& p) { return p.archived; })
      .def(
          "get_metadata", [](const ProjectObject& p) { return p.metadata; },
          R"(Gets the additional metadata that is stored on the project in form of a dict[str,str]

Example:
    >>> project.get_metadata()["client"]
)")
      .def(
          "update_metadata",
          [](ProjectObject& p, const std::unordered_map<std::string, std::string>& metadata) {
            // The service call comes first: if it throws, the next line is skipped and the object
            // keeps its old metadata.
            valueOrThrow(projects().setProjectMetadata(p.id, metadata, p.workspaceId));
            // The local map is replaced, not merged. If it held client and code and the new dict
            // has only client, get_metadata then returns only client.
            p.metadata = metadata;
          },
          py::arg("metadata"),
          R"(Updates the additional metadata that is stored on the project in form of a dict[str,str]

Example:
    >>> project.update_metadata({"client": "Quorvane"})
)",
          textArguments())
      .def("__repr__", &projectRepr);

  m.def(
      "create_project",
      [](const std::string& path, const std::string& name, const std::optional<std::string>& workspaceId,
         bool autoInviteAll) {
        // The flag becomes an optional string, "team" when true and empty when false. The explicit
        // optional type is needed because a bare literal and nullopt have no common type. A
        // workspace_id of None is passed on as an empty optional.
        return valueOrThrow(
            projects().createProject(Url{path, 1}, name, workspaceId, std::nullopt, std::nullopt, false,
                                     autoInviteAll ? std::optional<std::string>("team") : std::nullopt));
      },
      py::arg("path"), py::arg("name"), py::arg("workspace_id") = py::none(), py::arg("auto_invite_all") = false,
      R"(Creates a new Quorvane project at local_path with a given name.

Its use is discouraged: use the host application's ``quorvane.Context.create_project`` instead.

Args:
    path (str): The project's folder
    name (str): The project's name
    workspace_id (str): The workspace to create the project for, or None for the current user's workspace
    auto_invite_all (bool): Invite all workspace members to the project

Example:
    >>> project = qvsync.create_project("/path/to/project", "Commercial")
)",
      releasesInterpreterLock(), textArguments());

  m.def(
      "remove_project",
      [](const ProjectObject& project) {
        // A project without a path is still deleted by its id and workspace; the path is then
        // passed as empty.
        std::optional<Url> path;
        if (project.path) path = Url{*project.path, 0};
        throwOnError(projects().deleteProject(project.id, path, project.workspaceId));
      },
      py::arg("project"),
      "Removes / Deletes a project on the workspace.\n\nWarning: this deletes the project for all users and cannot be "
      "undone.");

  m.def(
      "get_projects",
      [](const std::string& workspaceId, bool includeArchived) {
        // include_archived is not passed to the service but applied here to the list it returns.
        auto all = valueOrThrow(projects().listProjects(workspaceId, false));
        if (includeArchived) return all;
        std::vector<ProjectObject> active;
        // Elements are moved out, which is fine because the full list is not used again. Order is
        // kept: of three projects with the second archived, the first and third are returned.
        for (auto& p : all)
          if (!p.archived) active.push_back(std::move(p));
        return active;
      },
      py::arg("workspace_id"), py::arg("include_archived") = false,
      "Returns a list of all projects in the workspace that you have access to.", releasesInterpreterLock());

  m.def(
      "create_project_file",
      [](const std::string& path, const std::string& projectId, const std::string& workspaceId, bool force) {
        // The service takes the project id first, while Python callers give the path first. Both
        // ids are strings, so swapping them would still compile.
        throwOnError(projects().createProjectFile(projectId, workspaceId, Url{path, 1}, std::nullopt, force));
      },
      py::arg("path"), py::arg("project_id"), py::arg("workspace_id"), py::arg("force") = false,
      "Creates the project file (project.json) for an quorvane project.\n\nThe project file is used to auto-detect "
      "that a given path belongs to a project.\n\nArgs:\n    force (bool): Overwrite an existing project file",
      releasesInterpreterLock(), textArguments());

  m.def(
      "is_project",
      [](const std::string& path, bool recursive) {
        auto answer = projects().isProject(Url{path, 1}, recursive);
        // A failed check gives False instead of an exception, so callers cannot tell it from a
        // real no. The value is read only after the result has tested as successful.
        return answer && answer.value();
      },
      py::arg("path"), py::arg("recursive") = false,
      "Checks whether or not the given folder is a project.\n\nWith recursive True the check applies to all "
      "subfolders as well.\n\nExample:\n    >>> qvsync.is_project(\"/path/to/project\")",
      releasesInterpreterLock());

  m.def(
      "get_project",
      [](const std::string& path) -> std::optional<ProjectObject> {
        auto project = projects().getProjectForPath(Url{path, 1});
        // Any failure of the lookup becomes None here. The lambda spells out its return type
        // because nullopt and a ProjectObject would otherwise deduce to different types.
        if (!project) return std::nullopt;
        return std::move(project).value();
      },
      py::arg("path"),
      "Returns the project (or None) for a given path (file or folder) by recursively checking for the hidden "
      "project.json on the file system.\n\nExample:\n    >>> project = "
      "qvsync.get_project(\"/path/to/project/file.blend\")",
      releasesInterpreterLock());

  m.def(
      "get_project_by_id",
      [](const std::string& id, const std::string& workspaceId) {
        // Unlike the lookup by path, a failure here is raised to the caller, so the function never
        // returns None for it.
        return valueOrThrow(projects().getProject(id, workspaceId));
      },
      py::arg("id"), py::arg("workspace_id"),
      "Returns the project given a project_id and workspace_id.\n\nExample:\n    >>> qvsync.get_project_by_id(id, "
      "workspace_id)",
      releasesInterpreterLock());
}

}  // namespace python
