/*
 * Binds the file side of the module to Python: the users of a workspace or project, copies and
 * renames that carry metadata, incremental versions, and the ids and icons of files and folders.
 * Each call builds small service objects on PyApi::instance(), mostly works with the interpreter
 * lock released, and raises when the library reports a failure. No service is stored between
 * calls. bindUserClass() belongs with bindGetUsers(), whose result cannot be converted unless the
 * User class is registered.
 */
#include "bind_files.h"

#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "text_arguments.h"
#include "tolmare/account_api.h"
#include "tolmare/copy_service.h"
#include "tolmare/inc_version_api.h"
#include "tolmare/members_api.h"
#include "tolmare/object_api.h"

#include <pybind11/stl.h>

#include <map>

namespace py = pybind11;

namespace python {

using qvsync::AccountApi;
using qvsync::CopyService;
using qvsync::GroupsApi;
using qvsync::Icon;
using qvsync::IncVersionServiceHelperApi;
using qvsync::Member;
using qvsync::ObjectApi;
using qvsync::ObjectType;
using qvsync::ProjectObject;
using qvsync::PyApi;
using qvsync::SyncException;
using qvsync::VariableIdentifier;
using qvsync::WorkspacesApi;

namespace {

// A flat copy for Python, with no link to the member it was made from: writing to a field changes
// that copy only.
struct PyUser {
  std::string name;
  std::string email;
  std::string id;
  std::string pictureUrl;
};

// The first part that is present decides: a first name gives first and last name, else the
// nickname is used, else the e-mail address. A last name alone is not enough: with lastname "Li"
// and nickname "kit" the result is "kit".
PyUser userOf(const Member& member) {
  const auto& p = member.profile;
  std::string name = !p.firstname.empty()  ? p.firstname + " " + p.lastname
                     : !p.nickname.empty() ? p.nickname
                                           : member.email;
  return PyUser{std::move(name), member.email, member.id, p.picture};
}

using Variables = std::map<std::string, std::string>;

// Runs with the interpreter lock released: everything it uses was converted
// before, and what it gives back is converted after.
CopyService copyService() { return CopyService(PyApi::instance()); }

}  // namespace

void bindUserClass(py::module_& m) {
  py::class_<PyUser>(m, "User")
      .def(py::init<>())
      .def_readwrite("name", &PyUser::name)
      .def_readwrite("email", &PyUser::email)
      .def_readwrite("id", &PyUser::id)
      .def_readwrite("picture_url", &PyUser::pictureUrl);
}

void bindGetUsers(py::module_& m) {
  // The project decides the source: None lists the members of the workspace, a project lists the
  // members of its group. workspace_id is needed in both cases, since the group is looked up with
  // it too.
  m.def(
      "get_users",
      [](const std::string& workspaceId, const std::optional<ProjectObject>& project) {
        std::vector<PyUser> users;
        if (!project) {
          auto members = WorkspacesApi(PyApi::instance()).listMembers(workspaceId);
          // Here and in the project branch a fixed text replaces the library's own message, unlike
          // in the functions that use valueOrThrow.
          if (!members) throw SyncException("No Members Found");
          for (const auto& member : members.value()) users.push_back(userOf(member));
        } else {
          auto members = GroupsApi(PyApi::instance()).listMembers(workspaceId, project->groupId);
          if (!members) throw SyncException("No Project Found");
          for (const auto& member : members.value()) users.push_back(userOf(member));
        }
        return users;
      },
      py::arg("workspace_id"), py::arg("project") = py::none(),
      "Returns a list of all users in the workspace or project.\n\nAttributes:\n    workspace_id (str): The id of the "
      "workspace\n    project (Project): The project, or None",
      releasesInterpreterLock());
}

void bindCopyService(py::module_& m) {
  // The template functions below take no such argument and pass SquareBrackets themselves, so
  // their variables are written like [project], with the brackets as part of the key.
  py::enum_<VariableIdentifier>(m, "VariableIdentifier")
      .value("SquareBrackets", VariableIdentifier::SquareBrackets)
      .value("CurlyBrackets", VariableIdentifier::CurlyBrackets);

  // Copies and renames work without the interpreter lock.
  using release = py::call_guard<InterpreterLockReleased>;
  // The guard starts after the arguments are converted and ends before the result is, or while an
  // exception passes, so pybind11 has the lock again when it builds the Python value or error.
  m.def(
      "copy_folder",
      [](const std::string& source, const std::string& target, bool overwrite, const std::optional<std::string>& ws) {
        // The lambda returns nothing, so throwOnError is the only way a failed copy becomes
        // visible to Python.
        throwOnError(copyService().copyFolder(source, target, overwrite, ws));
      },
      py::arg("source"), py::arg("target"), py::arg("overwrite") = false, py::arg("workspace_id") = py::none(),
      release(),
      "Copies the entire content from the source folder to the target folder, including all metadata (e.g. "
      "attributes).\n\nRaises when overwrite is False and there are conflicts in the target folder.\n\nArgs:\n    "
      "source (str): The source folder\n    target (str): The target folder\n    overwrite (bool): Overwrite "
      "conflicting entries\n    workspace_id (str): Apply the changes in this workspace, or the user workspace if not "
      "set\n\nExample:\n    >>> qvsync.copy_folder(\"/projects/a/shots\", \"/projects/b/shots\")",
      textArguments());
  m.def(
      "copy_file",
      [](const std::string& source, const std::string& target, bool overwrite, const std::optional<std::string>& ws) {
        throwOnError(copyService().copyFile(source, target, overwrite, ws));
      },
      py::arg("source"), py::arg("target"), py::arg("overwrite") = false, py::arg("workspace_id") = py::none(),
      release(),
      "Copies the file from source to target including all metadata (e.g. reviews).\n\nRaises when overwrite is "
      "False and the target already exists.\n\nArgs:\n    source (str): The source file\n    target (str): The target "
      "file\n    overwrite (bool): Overwrite an existing target\n    workspace_id (str): Apply the changes in this "
      "workspace, or the user workspace if not set\n\nExample:\n    >>> qvsync.copy_file(\"/p/a.blend\", "
      "\"/p/b.blend\")",
      textArguments());
  // Unlike the copies, the two renames take neither overwrite nor workspace_id, so a caller has no
  // way to ask for an existing target to be replaced.
  m.def(
      "rename_file",
      [](const std::string& source, const std::string& target) {
        throwOnError(copyService().renameFile(source, target));
      },
      py::arg("source"), py::arg("target"), release(),
      "Renames the source file to the target name and adjusts the metadata (e.g. attributes).\n\nRaises when the "
      "target already exists; use os.remove to delete it first.\n\nArgs:\n    source (str): The file\n    target "
      "(str): The new path\n\nExample:\n    >>> qvsync.rename_file(\"/p/a.blend\", \"/p/b.blend\")",
      textArguments());
  // Goes to a service method of its own. Nothing here tells files and folders apart, so the caller
  // has to pick the function that suits the path.
  m.def(
      "rename_folder",
      [](const std::string& source, const std::string& target) {
        throwOnError(copyService().renameFolder(source, target));
      },
      py::arg("source"), py::arg("target"), release(),
      "Renames the source folder to the target name and adjusts the metadata (e.g. attributes).\n\nRaises when the "
      "target already exists; use os.remove to delete it first.\n\nArgs:\n    source (str): The folder\n    target "
      "(str): The new path\n\nExample:\n    >>> qvsync.rename_folder(\"/p/shots\", \"/p/sequences\")",
      textArguments());
  // `variables` becomes a std::map, which is sorted by key, so the order in which the Python dict
  // was filled does not reach the service.
  m.def(
      "copy_from_template",
      [](const std::string& source, const std::string& target, const Variables& variables, bool skipRoot,
         const std::optional<std::string>& ws) {
        // Shares copyFromTemplate with copy_file_from_template. The caller chooses skipRoot here,
        // and the flag after the identifier is false. Both flags are plain bools, so a swap would
        // compile.
        return valueOrThrow(copyService().copyFromTemplate(source, target, variables, skipRoot,
                                                           VariableIdentifier::SquareBrackets, false, ws));
      },
      py::arg("source"), py::arg("target"), py::arg("variables") = Variables{}, py::arg("skip_root") = true,
      py::arg("workspace_id") = py::none(), release(),
      "Copies the source (template) folder to the target path and adjusts the metadata.\n\nThe variables are applied "
      "to the folder and all of its content.\n\nArgs:\n    source (str): The template folder\n    target (str): The "
      "target path\n    variables (dict[str, str]): Variables such as {\"[project]\": \"Commercial\", \"[client]\": "
      "\"Quorvane\"}\n    skip_root (bool): If true, the root folder of source is skipped\n    workspace_id (str): "
      "Apply the changes in this workspace, or the user workspace if not set\n\nReturns:\n    str: The newly created "
      "target folder\n\nExample:\n    >>> qvsync.copy_from_template(\"/templates/shot\", "
      "\"C:/Projects/[client]_[project]\", "
      "{\"[project]\": \"Commercial\", \"[client]\": \"Quorvane\"})",
      textArguments());
  m.def(
      "copy_file_from_template",
      [](const std::string& source, const std::string& target, const Variables& variables,
         const std::optional<std::string>& ws) {
        // Both flags are fixed to true here: the root folder is skipped, which is why Python sees
        // no skip_root, and the flag after the identifier separates this call from
        // copy_from_template.
        return valueOrThrow(copyService().copyFromTemplate(source, target, variables, true,
                                                           VariableIdentifier::SquareBrackets, true, ws));
      },
      py::arg("source"), py::arg("target"), py::arg("variables") = Variables{}, py::arg("workspace_id") = py::none(),
      release(),
      "Copies the source (template) folder to the target path and copies the metadata for the files (e.g. "
      "reviews).\n\nThe variables are applied to the content of the folder.\n\nReturns:\n    str: The newly created "
      "target folder\n\nExample:\n    >>> qvsync.copy_file_from_template(\"/templates/shot\", \"/p/[shot]\", "
      "{\"[shot]\": \"010\"})",
      textArguments());
  // The service gives the string itself and not a result to unwrap. `variables` has no default
  // here, unlike in the template copies.
  m.def(
      "resolve_variables",
      [](const std::string& text, const Variables& variables) {
        return copyService().resolveVariables(text, variables, VariableIdentifier::SquareBrackets);
      },
      py::arg("text"), py::arg("variables"),
      "Converts an input text such as \"C:/Projects/[client]_[project]\" into a resolved text using the "
      "variables.\n\nReturns:\n    str: The text with resolved variables\n\nExample:\n    >>> "
      "qvsync.resolve_variables(\"C:/Projects/[client]_[project]\", {\"[project]\": \"Commercial\", \"[client]\": "
      "\"Quorvane\"})");
}

void bindVersionFunctions(py::module_& m) {
  // A factory and not a service: the bound functions outlive this call, so they copy the lambda,
  // which holds nothing. Capturing it by reference would leave them with a dangling one.
  // PyApi::instance() is thus asked at each call and not when the module is loaded.
  auto versions = [] { return IncVersionServiceHelperApi(PyApi::instance()); };
  // `comment` may be None but has no default, so it must be passed; None reaches the service as an
  // empty optional.
  m.def(
      "comment_file",
      [versions](const std::string& path, const std::optional<std::string>& comment) {
        throwOnError(versions().commentFile(path, comment));
      },
      py::arg("file_path"), py::arg("comment"),
      "Adds a comment by the current user to the file identified by file_path.\n\nArgs:\n    file_path (str): The "
      "file\n    comment (str): The comment to put on the file\n\nExample:\n    >>> "
      "qvsync.comment_file(\"/p/a.blend\", "
      "\"Looks good\")",
      releasesInterpreterLock(), textArguments());
  m.def(
      "get_next_version_path",
      [versions](const std::string& path) { return valueOrThrow(versions().getNextVersionName(path)); },
      py::arg("file_path"),
      "Returns the path of the file that is used when running create new version\n\nArgs:\n    file_path (str): The "
      "file\n\nReturns:\n    str: The file path\n\nExample:\n    >>> "
      "qvsync.get_next_version_path(\"/p/monkey_v001.blend\")"
      "\n    '/p/monkey_v002.blend'",
      releasesInterpreterLock());
  // Takes the current file and not a name got from get_next_version_path, so nothing ties the two
  // calls together; the path returned here is the one that counts.
  m.def(
      "create_next_version",
      [versions](const std::string& path) { return valueOrThrow(versions().createNextVersion(path)); },
      py::arg("file_path"),
      "Creates a new incremental version of file_path.\n\nArgs:\n    file_path (str): The file\n\nReturns:\n    str: "
      "The path to the newly created file\n\nExample:\n    >>> qvsync.create_next_version(\"/p/monkey_v001.blend\")\n"
      "    '/p/monkey_v002.blend'",
      releasesInterpreterLock(), textArguments());
  // Asks for the state named by `enable` and does not flip the current one, so passing True twice
  // asks for the same state.
  m.def(
      "toggle_version_control",
      [versions](const std::string& path, bool enable) { throwOnError(versions().toggleVersionControl(path, enable)); },
      py::arg("path"), py::arg("enable"),
      "Toggles incremental version control for the folder that 'path' points to. Pass enable=True to enable version "
      "control, pass enable=False to disable it.\n\nArgs:\n    path (str): The path to the folder\n    enable (bool): "
      "Whether version control should be enabled or disabled\n\nExample:\n    >>> "
      "qvsync.toggle_version_control(\"/p/shots\", True)\n    >>> qvsync.toggle_version_control(\"/p/shots\", False)",
      releasesInterpreterLock(), textArguments());
}

void bindObjectIds(py::module_& m) {
  py::enum_<ObjectType>(m, "ObjectType")
      .value("File", ObjectType::File)
      .value("Folder", ObjectType::Folder)
      .value("Task", ObjectType::Task);

  auto objects = [] { return ObjectApi(PyApi::instance()); };
  // Shared by get_file_by_id and get_folder_by_id, which differ only in `type`. It copies
  // `objects`, and they in turn copy `resolve`, so the bound functions hold what they need after
  // this function has returned.
  auto resolve = [objects](const std::string& id, const std::optional<ProjectObject>& project, ObjectType type) {
    std::string workspaceId;
    // The workspace comes from the project when one is given. Without one it is the userspaceId of
    // the user, which costs one more library call and raises if that call fails.
    if (project) {
      workspaceId = project->workspaceId;
    } else {
      workspaceId = valueOrThrow(AccountApi(PyApi::instance()).getUser(true)).userspaceId;
    }
    // The optional type gives Python a str or None; a failed lookup raises and does not show up as
    // None.
    return std::optional<std::string>(
        valueOrThrow(objects().resolvePath(project, id, workspaceId, type, nullptr, nullptr)));
  };
  m.def(
      "get_file_id", [objects](const std::string& path) { return valueOrThrow(objects().identifyFile(path)).id; },
      releasesInterpreterLock(), textArguments());
  m.def(
      "get_file_by_id",
      [resolve](const std::string& id, const std::optional<ProjectObject>& project) {
        return resolve(id, project, ObjectType::File);
      },
      py::arg("id"), py::arg("project") = py::none(), releasesInterpreterLock());
  m.def(
      "get_folder_id", [objects](const std::string& path) { return valueOrThrow(objects().identifyFolder(path)).id; },
      releasesInterpreterLock(), textArguments());
  m.def(
      "get_folder_by_id",
      [resolve](const std::string& id, const std::optional<ProjectObject>& project) {
        return resolve(id, project, ObjectType::Folder);
      },
      py::arg("id"), py::arg("project") = py::none(), releasesInterpreterLock());
  m.def(
      "set_folder_icon",
      [objects](const std::string& path, const std::optional<Icon>& icon) {
        auto api = objects();
        // Identified first, so a path that cannot be identified raises before an icon is set. The
        // same service object then sets the icon on the folder it returned.
        auto folder = valueOrThrow(api.identifyFolder(path));
        // None for `icon` becomes a default-built Icon, so the service is handed an icon in either
        // case.
        throwOnError(api.setFolderIcon(folder, icon.value_or(Icon{})));
      },
      py::arg("folder_path"), py::arg("icon"), releasesInterpreterLock(), textArguments());
  // Reads the icon off the identified folder, so this function makes no separate request for it.
  m.def(
      "get_folder_icon",
      [objects](const std::string& path) { return valueOrThrow(objects().identifyFolder(path)).icon; },
      py::arg("folder_path"), releasesInterpreterLock());
}

}  // namespace python
