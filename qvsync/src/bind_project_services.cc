/*
 * Exposes templates, thumbnails, settings, project configuration, the timeline and project
 * exchange to Python. Most bound functions build short-lived library services around the shared
 * `PyApi` instance for one call and turn failed results into exceptions through `valueOrThrow` and
 * `throwOnError`. The settings classes differ: each Python object keeps its own service and a flag
 * telling whether loading worked, and converts values between Python and C++ itself. Functions
 * bound with `releasesInterpreterLock()` work on converted C++ values, while code that builds or
 * reads Python objects runs with the lock held.
 */
#include "bind_project_services.h"

#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "text_arguments.h"
#include "tolmare/account_api.h"
#include "tolmare/config_service.h"
#include "tolmare/copy_service.h"
#include "tolmare/exchange_service.h"
#include "tolmare/home.h"
#include "tolmare/logger.h"
#include "tolmare/object_api.h"
#include "tolmare/projects_api.h"
#include "tolmare/settings_service.h"
#include "tolmare/thumbnail_service.h"
#include "tolmare/timeline_api.h"

#include <pybind11/stl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

namespace py = pybind11;

namespace fs = std::filesystem;

namespace python {

using qvsync::AccountApi;
using qvsync::ColorApi;
using qvsync::ConfigService;
using qvsync::CopyService;
using qvsync::ExchangeService;
using qvsync::FileObject;
using qvsync::homeDirectory;
using qvsync::Icon;
using qvsync::JournalEntryCreator;
using qvsync::ObjectApi;
using qvsync::ObjectType;
using qvsync::ProjectObject;
using qvsync::ProjectsApi;
using qvsync::PyApi;
using qvsync::RequestAddHistoryCustomEntry;
using qvsync::SyncException;
using qvsync::TemplateInfo;
using qvsync::TemplateType;
using qvsync::ThumbnailService;
using qvsync::TimelineApi;
using qvsync::TimelineChannel;
using qvsync::TimelineChannelFeatures;
using qvsync::Url;

namespace {

// ---- templates ----

// A template's name becomes one folder below the templates root, so it must
// name exactly one entry there.
bool isTemplateName(const std::string& name) {
  // "Commercial" and "..." pass, while "a/b" would name two levels and ".." would leave the
  // templates root. A NUL is refused because a C call such as `mkdir` stops reading there, so the
  // folder would get a shorter name than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The folder below which templates live: "templates" in the library's home.
std::string templatesRoot() { return valueOrThrow(homeDirectory()).string() + "/templates"; }

// The last element of a path, runs of separators counting as one; empty
// when the path ends with a separator.
std::string lastElement(const std::string& path) { return fs::path(path).filename().string(); }

// Works in two steps: a project marked with the template type is created below the templates root,
// then the source is copied into it. The order matters, since both copy branches count on the
// template folder being there. A failure in either step raises.
void createTemplate(const std::string& path, const std::string& name, const std::string& workspaceId,
                    TemplateType type) {
  // Checked ahead of every library call, so a refused name leaves nothing on disk.
  if (!isTemplateName(name)) throw SyncException("Invalid template name: it must name a single folder");
  const std::string folder = templatesRoot() + "/" + name;
  {
    // The block ends this service before copying starts. The created project itself is not needed,
    // so `valueOrThrow` serves here just to raise on failure.
    ProjectsApi projects(PyApi::instance());
    valueOrThrow(projects.createProject(Url{folder, 1}, name, workspaceId, std::nullopt, TemplateInfo{type}, false,
                                        std::nullopt));
  }
  CopyService copies(PyApi::instance());
  if (type == TemplateType::File) {
    // The template folder exists (it holds the template's marker), so the
    // file goes into it under its own name.
    throwOnError(copies.copyFile(path, folder + "/" + lastElement(path), false, std::nullopt));
    // `Folder` and `Project` share the code below; the type makes a difference between them solely
    // through the `TemplateInfo` given to `createProject`.
    return;
  }
  // With name "Basic", the path "/work/shots" goes to "<root>/Basic/shots". The path
  // "/work/shots/" has an empty last element, so its target is "<root>/Basic/", the template
  // folder itself.
  const std::string target = folder + "/" + lastElement(path);
  std::error_code ec;
  // `mkdir` makes a single level, which is enough because the parent is the template folder. The
  // `error_code` overload keeps an unreadable target from throwing here, and the process's umask
  // narrows the 0777 mode.
  if (!fs::is_directory(target, ec)) ::mkdir(target.c_str(), 0777);  // a failure is met by the copy
  throwOnError(copies.copyFolder(path, target, false, std::nullopt));
}

// ---- thumbnails ----

bool isImageFile(const std::string& path) {
  // The extension keeps its dot, so "scene.PNG" gives ".PNG" and matches after lowering. A file
  // named just ".png" has no extension by the rules of `std::filesystem` and does not count as an
  // image.
  std::string extension = fs::path(path).extension().string();
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
  // which bytes above 127 in a non-ASCII name would be where `char` is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* known : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg"})
    if (extension == known) return true;
  return false;
}

// Every failure of the lookup reads as "no project", so callers cannot tell a path outside a
// project from a lookup that went wrong. Use the result directly where that difference matters.
std::optional<ProjectObject> projectOf(ProjectsApi& projects, const std::string& path) {
  auto project = projects.getProjectForPath(Url{path, 1});
  if (!project) return std::nullopt;
  return std::move(project).value();
}

// Shared by both attach functions: the caller leaves out the image it does not have with
// `nullopt`. The project may be absent, but a file that cannot be identified raises before any
// thumbnail is set.
void attach(const std::string& filePath, const std::optional<std::string>& preview,
            const std::optional<std::string>& detail) {
  ObjectApi objects(PyApi::instance());
  ProjectsApi projects(PyApi::instance());
  ThumbnailService thumbnails(PyApi::instance());
  auto project = projectOf(projects, filePath);
  FileObject file = valueOrThrow(objects.identifyFile(filePath));
  throwOnError(thumbnails.setThumbnails(project, file, preview, detail));
}

// An image file is its own thumbnail, for preview and detail alike: its path comes back at once,
// without a library call or a check that the file exists. For other files the file object must be
// found, or the call raises.
std::optional<std::string> getThumbnail(const std::string& filePath, bool isDetail) {
  if (isImageFile(filePath)) return filePath;
  ObjectApi objects(PyApi::instance());
  ThumbnailService thumbnails(PyApi::instance());
  auto file = valueOrThrow(objects.getFileObject(filePath));
  ColorApi colors(PyApi::instance());
  ProjectsApi projects(PyApi::instance());
  // The hash joins the file with its colour configuration. It stays unset when the project lookup,
  // the configuration or the configuration's hash fails; none of these raises, and the image is
  // then requested without a hash.
  std::optional<std::string> hash;
  // Two levels are tested here: the result says whether the lookup worked, the optional inside it
  // whether there is a project. A lookup that works but finds none still asks for a colour
  // configuration, with an empty workspace id.
  if (auto project = projects.getProjectByPath(filePath)) {
    const auto& found = project.value();
    if (auto config = colors.getConfig(found ? found->workspaceId : std::string(), found)) {
      if (auto colorHash = colors.getConfigHash(config.value()))
        hash = ThumbnailService::computeSimpleFileHash(filePath, colorHash.value());
    }
  }
  return isDetail ? thumbnails.getDetailImage(file, filePath, hash) : thumbnails.getPreviewImage(file, filePath, hash);
}

// Returns the paths the library reports as done, so the list can be shorter than the input. An
// empty input returns before any service is made, which also makes `paths.front()` below valid.
std::vector<std::string> generateThumbnails(const std::vector<std::string>& paths, const std::string& output,
                                            bool withPreview, bool withDetail,
                                            const std::optional<std::string>& workspaceId) {
  if (paths.empty()) return {};
  ProjectsApi projects(PyApi::instance());
  ThumbnailService thumbnails(PyApi::instance());
  // The first path decides for the whole list: its project and that project's workspace are used
  // for all paths, and a `workspaceId` from the caller is then ignored. This is why paths of
  // several projects must not be mixed.
  if (auto project = projectOf(projects, paths.front()))
    return thumbnails.generateThumbnails(project, project->workspaceId, paths, output, withPreview, withDetail);
  // Reached when the first path has no project. Without a workspace id either, nothing is
  // generated and the empty list is the answer rather than an error.
  if (workspaceId)
    return thumbnails.generateThumbnails(std::nullopt, *workspaceId, paths, output, withPreview, withDetail);
  return {};
}

// ---- settings ----

constexpr const char* kInvalidSettingsType =
    "Could not set settings, invalid type. Allowed types: str, bool, int, float, list[str], dict[str,str]";

// Needs the interpreter lock, as it asks Python for the type's name. An int gives "Unable to cast
// Python instance of type <class 'int'> to C++ type '...'", raised in Python as RuntimeError.
// Being `[[noreturn]]`, it lets callers use their value right after the check.
[[noreturn]] void castFailed(py::handle value, const char* target) {
  throw py::cast_error("Unable to cast Python instance of type " +
                       py::str(py::type::handle_of(value)).cast<std::string>() + " to C++ type '" + target + "'");
}

// A text from a str (as UTF-8) or bytes (as they are); nothing otherwise.
std::optional<std::string> textOf(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so the text is copied out below. Taking the size along
    // keeps text after an embedded NUL.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
  }
  if (PyBytes_Check(value.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Passing a size pointer allows NUL bytes inside; without it Python would refuse them. `data`
    // points into the bytes object and is copied at once.
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
  }
  return std::nullopt;
}

// A str decoded strictly from UTF-8 (UnicodeDecodeError otherwise).
py::str decoded(const std::string& text) {
  // Python hands back a new reference, which `reinterpret_steal` takes over; borrowing it instead
  // would leak one string per call.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace
}  // namespace python

// The settings wrappers: a Python object owns one library settings service
// and reaches it through the base's two accessors.
namespace qvsync {
namespace {

// Holds the conversions for both kinds of settings, while the derived classes own the service. If
// loading failed, the object stays usable but inert: `get` returns the fallback, `contains` is
// false, `keys` is empty, and the changing methods do nothing. The methods make or read Python
// objects, so they need the interpreter lock.
class BaseSettingsPy {
 public:
  // The first filled member of the stored value decides the Python type. The fallback is returned
  // as the very object passed in, whether the key is missing, the value has no filled member or
  // loading failed. Stored text that is not UTF-8 raises instead of falling back.
  py::object get(const std::string& key, py::object fallback) const {
    if (!loaded) return fallback;
    auto value = getService().get(key);
    if (!value) return fallback;
    if (value->boolValue) return py::bool_(*value->boolValue);
    if (value->textValue) return python::decoded(*value->textValue);
    if (value->intValue) return py::int_(*value->intValue);
    if (value->floatValue) return py::float_(static_cast<double>(*value->floatValue));
    // Items come back as str even if they were set as bytes: `[b"a"]` reads back as `["a"]`.
    if (value->listValue) {
      py::list out;
      for (const auto& item : *value->listValue) out.append(python::decoded(item));
      return out;
    }
    if (value->mapValue) {
      py::dict out;
      for (const auto& [k, v] : *value->mapValue) out[python::decoded(k)] = python::decoded(v);
      return out;
    }
    return fallback;
  }

  // Chooses the stored type from the Python type. Lists and dicts are converted completely before
  // the service is called, so one bad item leaves the stored value unchanged. Bytes are accepted
  // inside a list or dict, but not as the value itself.
  void set(const std::string& key, py::handle value) {
    if (!loaded) return;
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
      auto text = python::textOf(value);
      if (!text) python::castFailed(value, "std::string");
      getService().set(key, *text);
    } else if (PyBool_Check(o)) {
      // This test must stay ahead of the int test: bool is a subclass of int in Python, so True
      // would otherwise be stored as the number 1.
      getService().set(key, o == Py_True);
    } else if (PyLong_Check(o)) {
      int overflow = 0;
      // For a number beyond `long long`, Python returns -1 and sets `overflow` without raising.
      // Both signals are therefore needed: 2**64 would otherwise pass the range check as -1, while
      // 2**31 (2147483648) converts well and is stopped by the comparison with INT32_MAX.
      long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow || n < INT32_MIN || n > INT32_MAX) python::castFailed(value, "int");
      getService().set(key, static_cast<int32_t>(n));
    } else if (PyFloat_Check(o)) {
      // Narrowed to single precision: 0.1 is handed over as about 0.10000000149, so a script
      // should not expect to read back exactly the number it set.
      getService().set(key, static_cast<float>(PyFloat_AsDouble(o)));
    } else if (PyList_Check(o)) {
      std::vector<std::string> items;
      for (py::handle item : py::reinterpret_borrow<py::list>(value)) {
        auto text = python::textOf(item);
        // The error names the type of the whole list, not of the item that failed.
        if (!text) python::castFailed(value, "std::vector<std::string>");
        items.push_back(std::move(*text));
      }
      getService().set(key, items);
    } else if (PyDict_Check(o)) {
      std::map<std::string, std::string> entries;
      for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) {
        auto keyText = python::textOf(k), valueText = python::textOf(v);
        if (!keyText || !valueText) python::castFailed(value, "std::map<std::string, std::string>");
        // Distinct Python keys can meet here: 'a' and b'a' both become "a", and the one later in
        // the dict's order wins. The map is sorted, so the dict's own order is not passed on.
        entries[std::move(*keyText)] = std::move(*valueText);
      }
      getService().set(key, entries);
    } else {
      // None, tuples and top-level bytes end here, among others.
      throw SyncException(python::kInvalidSettingsType);
    }
  }

  void remove(const std::string& key) {
    if (loaded) getService().remove(key);
  }
  void clear() {
    if (!loaded) return;
    if (auto r = getService().clear(); !r)
      throw SyncException("Failed to clear action settings: " + r.error().message());
  }
  // After a failed load nothing is written, so settings that could not be read are not replaced by
  // an empty set. A failure to write raises, unlike a failure to load.
  void store() {
    if (!loaded) return;
    if (auto r = getService().serialize(); !r)
      throw SyncException("Failed to serialize action settings: " + r.error().message());
  }
  bool contains(const std::string& key) const { return loaded && getService().contains(key); }
  py::list keys() const {
    py::list out;
    if (loaded)
      for (const auto& key : getService().keys()) out.append(python::decoded(key));
    return out;
  }

 protected:
  // Protected and not virtual: deleting through a base pointer does not compile, and the derived
  // classes are final, so no virtual destructor is needed.
  ~BaseSettingsPy() = default;
  // Records whether the load worked; a failure is a warning, not an error.
  void loadedWith(const Status& status, const char* warning) {
    loaded = bool(status);
    if (!loaded) Logger::instance()->warning()->append(warning).append(status.error().message()).end();
  }
  // The base reaches the service through these because the service is a member of the derived
  // class. They must not be called from a base constructor, where the derived part does not exist
  // yet; loading therefore happens in the derived constructors.
  virtual BaseSettingsService& getService() = 0;
  virtual const BaseSettingsService& getService() const = 0;
  bool loaded = false;
};

class SettingsPy final : public BaseSettingsPy {
 public:
  SettingsPy(const std::optional<std::string>& name, const std::optional<std::string>& identifier,
             const std::optional<std::string>& location, bool user)
      : service_(PyApi::instance()) {
    // Mind the order: the constructor takes `location` before `user`, while `load` takes `user`
    // before `location`.
    loadedWith(service_.load(name, identifier, user, location), "Could not load settings.json ");
  }

 protected:
  BaseSettingsService& getService() override { return service_; }
  const BaseSettingsService& getService() const override { return service_; }

 private:
  SettingsService service_;
};

class SharedSettingsPy final : public BaseSettingsPy {
 public:
  SharedSettingsPy(const std::string& workspaceId, const std::string& identifier) : service_(PyApi::instance()) {
    loadedWith(service_.load(workspaceId, identifier), "Could not load shared settings ");
  }
  // The extra id comes first, so the first argument means a project here and a workspace in the
  // two-argument form. All are plain strings, and the compiler will not notice a mix-up.
  SharedSettingsPy(const std::string& projectId, const std::string& workspaceId, const std::string& identifier)
      : service_(PyApi::instance()) {
    loadedWith(service_.load(projectId, workspaceId, identifier), "Could not load shared settings ");
  }

 protected:
  BaseSettingsService& getService() override { return service_; }
  const BaseSettingsService& getService() const override { return service_; }

 private:
  SharedSettingsService service_;
};

}  // namespace
}  // namespace qvsync

namespace python {
namespace {

// `Class` is a `py::class_`, whose `type` is the wrapped C++ class. The lambdas take that concrete
// type, so `BaseSettingsPy` need not be known to Python and each class gets its own set of
// methods.
template <class Class>
void bindSettingsMembers(Class& c) {
  using T = typename Class::type;
  // Without a default, a missing key reads as "" rather than None. No method here releases the
  // interpreter lock, since values and fallbacks are Python objects.
  c.def(
       "get", [](const T& s, const std::string& key, py::object fallback) { return s.get(key, std::move(fallback)); },
       py::arg("key"), py::arg("default") = py::str(""), "The value of key, or default when there is none.")
      .def(
          "set", [](T& s, const std::string& key, py::object value) { s.set(key, value); }, py::arg("key"),
          py::arg("value"), "Sets key to a str, bool, int, float, list[str] or dict[str,str].")
      .def(
          "contains", [](const T& s, const std::string& key) { return s.contains(key); }, py::arg("key"))
      .def(
          "clear", [](T& s) { s.clear(); }, "Removes every value (a factory reset); follow it with store().")
      .def(
          "remove", [](T& s, const std::string& key) { s.remove(key); }, py::arg("key"))
      .def(
          "store", [](T& s) { s.store(); }, "Persists the changes.");
}

}  // namespace

// Call this before `bindCreateTemplate`: pybind11 writes a function's signature when it is
// defined, and an enum registered later would appear there under its C++ name.
void bindTemplateType(py::module_& m) {
  py::enum_<TemplateType>(m, "TemplateType")
      .value("File", TemplateType::File)
      .value("Folder", TemplateType::Folder)
      .value("Project", TemplateType::Project);
}

void bindCreateTemplate(py::module_& m) {
  m.def("create_template", &createTemplate, py::arg("path"), py::arg("name"), py::arg("workspace_id"), py::arg("type"),
        R"(Creates a new Quorvane template.

Args:
    path (str): The path (folder or file) from which to create the template
    name (str): The template's name
    workspace_id (str): The workspace to create the template for
    type (qvsync.TemplateType): The template's type

Example:
    >>> qvsync.create_template("/path/to/project", "Commercial", workspace_id, qvsync.TemplateType.Project)
)",
        releasesInterpreterLock(), textArguments());
}

void bindThumbnails(py::module_& m) {
  m.def(
      "attach_thumbnail",
      [](const std::string& filePath, const std::string& localFile, bool isDetail) {
        // `attach` takes the preview first and the detail second, both as optional strings, so
        // swapping them would compile and store the image in the wrong role.
        if (isDetail)
          attach(filePath, std::nullopt, localFile);
        else
          attach(filePath, localFile, std::nullopt);
      },
      py::arg("file_path"), py::arg("local_file"), py::arg("is_detail") = true,
      R"(Attaches the local_file as a thumbnail to file_path. Set is_detail = False to specifically set a an image for the Quorvane browser preview.

For the preview, use a downscaled image to improve browsing performance. Use
common image formats such as PNG and JPEG.

Args:
    file_path (str): The file the thumbnail is for
    local_file (str): The image file
    is_detail (bool): Attach the detail image (True) or the preview (False)

Example:
    >>> qvsync.attach_thumbnail("/path/to/project/scene.blend", "/tmp/scene.png", False)
)",
      releasesInterpreterLock(), textArguments());
  m.def(
      "attach_thumbnails",
      [](const std::string& filePath, const std::string& preview, const std::string& detail) {
        attach(filePath, preview, detail);
      },
      py::arg("file_path"), py::arg("local_preview_file"), py::arg("local_detail_file"),
      "Attach a preview and detail thumbnail to a file.", releasesInterpreterLock(), textArguments());
  m.def("get_thumbnail", &getThumbnail, py::arg("file_path"), py::arg("is_detail"),
        R"(Retrieves the thumbnail of file_path (or None).

Set is_detail = False to retrieve the preview image - if any.

Args:
    file_path (str): The file
    is_detail (bool): The detail image (True) or the preview (False)

Returns:
    The path to the locally cached thumbnail - or None.

Example:
    >>> qvsync.get_thumbnail("/path/to/project/scene.blend")
)",
        releasesInterpreterLock());
  m.def(
      "generate_thumbnail",
      [](const std::string& filePath, const std::string& output, bool withPreview, bool withDetail,
         const std::optional<std::string>& workspaceId) {
        // Success means the one path came back. False therefore also covers a file outside any
        // project when no workspace id was given.
        return generateThumbnails({filePath}, output, withPreview, withDetail, workspaceId).size() == 1;
      },
      py::arg("file_path"), py::arg("output_directory"), py::arg("with_preview") = true, py::arg("with_detail") = false,
      py::arg("workspace_id") = py::none(),
      R"(Generates a thumbnail for file_path

The results are named file_name_pt.png (preview) and file_name_dt.png (detail) in output_directory.
Set with_preview = False to skip generating preview thumbnail
Set with_detail = True to generate a detail thumbnail (not supported for all file formats)

Args:
    file_path (str): The file
    output_directory (str): Where the images go
    workspace_id (str): workspace id when files are not inside a project or None

Returns:
    bool if generation was successful
)");
  m.def("generate_thumbnails", &generateThumbnails, py::arg("file_paths"), py::arg("output_directory"),
        py::arg("with_preview") = true, py::arg("with_detail") = false, py::arg("workspace_id") = py::none(),
        R"(Generates thumbnails for multiple file_paths

The results are named file_name_pt.png (preview) and file_name_dt.png (detail) in output_directory.
Set with_preview = False to skip generating preview thumbnail
Set with_detail = True to generate a detail thumbnail (not supported for all file formats)

Args:
    file_paths (list[str]): The files (do not mix paths from multiple projects)
    output_directory (str): Where the images go
    workspace_id (str): workspace id when files are not inside a project or None

Returns:
    list of file_paths for which generation was successful
)",
        releasesInterpreterLock());
}

void bindSettings(py::module_& m) {
  py::class_<qvsync::SettingsPy> settings(m, "Settings", R"(Private settings of the user, kept on this machine.

Settings are not encrypted and local settings are never uploaded. Changes are
persisted only by store().

Args:
    name (str): Scripts that pass the same name share the settings
    identifier (str): Narrows the scope further, e.g. a project id makes them unique to that project
    location (str): Overrides where on disk the settings are stored
    user (bool): The settings belong to the user account (default) or to this machine
)");
  // The types in `py::init` and the argument names must follow the constructor's order;
  // `py::none()` reaches C++ as `nullopt`.
  settings.def(py::init<const std::optional<std::string>&, const std::optional<std::string>&,
                        const std::optional<std::string>&, bool>(),
               py::arg("name") = py::none(), py::arg("identifier") = py::none(), py::arg("location") = py::none(),
               py::arg("user") = true);
  bindSettingsMembers(settings);
  // Bound apart from the common members because `SharedSettings` does not offer `keys` in Python.
  settings.def(
      "keys", [](const qvsync::SettingsPy& s) { return s.keys(); }, "Lists all keys.");

  py::class_<qvsync::SharedSettingsPy> shared(
      m, "SharedSettings",
      R"(Settings of a workspace or project, kept in the cloud and shared with everyone who has access.

Settings are not encrypted. Changes are persisted only by store().
)");
  // pybind11 picks the overload by argument count or names. Passed by position, two strings are
  // workspace and identifier, while three are project, workspace and identifier.
  shared.def(py::init<const std::string&, const std::string&>(), py::arg("workspace_id"), py::arg("identifier"))
      .def(py::init<const std::string&, const std::string&, const std::string&>(), py::arg("project_id"),
           py::arg("workspace_id"), py::arg("identifier"));
  bindSettingsMembers(shared);
}

void bindConfig(py::module_& m) {
  // The library class is bound directly, without a wrapper. Defaults for section, delimiter and
  // fallback are spelled out in the definitions because a member function pointer carries no C++
  // default arguments.
  py::class_<ConfigService>(
      m, "Config",
      R"(Config reads project configuration from a config.ini file located in the project's quorvane/ or .qv/ folder.

The config file is a standard INI file with sections and key-value pairs.
Values are cached and automatically reloaded when the file changes on disk.

Note: Config is read-only. Edit the config.ini file directly to change values.
)")
      .def(py::init<const std::string&>(), py::arg("project_path"),
           R"(Create a Config object for a project. The config.ini file is searched in:

1. <project_path>/quorvane/config.ini
2. <project_path>/.qv/config.ini

Args:
    project_path (str): The root path of the project

Example:
    >>> config = qvsync.Config("/path/to/project")
)")
      .def("get", &ConfigService::get, py::arg("key"), py::arg("section") = "General", py::arg("default") = "",
           R"(Returns the value for a key in a section. Returns the default if not found.

Args:
    key (str): The key
    section (str): The section, "General" when not given
    default (str): The value returned when the key is not found

Returns:
    str: The value for the key, or the default value

Example:
    >>> config.get("auto_lock", "git", "false")
)")
      .def("get_list", &ConfigService::getList, py::arg("key"), py::arg("section") = "General",
           py::arg("delimiter") = ",",
           R"(Returns the value for a key split into a list. Each element is trimmed.

Args:
    key (str): The key
    section (str): The section, "General" when not given
    delimiter (str): The text the value is split at, "," when not given

Returns:
    list[str]: The split and trimmed values, or empty list if key not found

Example:
    >>> config.get_list("lock_patterns", "git")
)")
      .def("contains", &ConfigService::contains, py::arg("key"), py::arg("section") = "General",
           R"(Checks if a key exists in a section.

Args:
    key (str): The key
    section (str): The section, "General" when not given

Returns:
    bool: True if the key exists

Example:
    >>> config.contains("auto_lock", "git")
)")
      .def("keys", &ConfigService::keys, py::arg("section") = "General",
           R"(Returns all keys in a section.

Args:
    section (str): The section, "General" when not given

Returns:
    list[str]: All keys in the section

Example:
    >>> config.keys("git")
)")
      .def("sections", &ConfigService::sections,
           R"(Returns all section names in the config file.

Returns:
    list[str]: All section names

Example:
    >>> config.sections()
)")
      .def_property_readonly("is_valid", &ConfigService::isValid,
                             "True if a config.ini file was found for this project.")
      .def_property_readonly("config_path", &ConfigService::configPath,
                             "The absolute path to the config.ini file, or empty if not found.");
}

void bindTimeline(py::module_& m) {
  m.def(
      "add_timeline_entry",
      [](const std::string& path, const std::string& text) {
        AccountApi account(PyApi::instance());
        ProjectsApi projects(PyApi::instance());
        auto project = projects.getProjectForPath(Url{path, 1});
        // A path without a project is not an error: the call returns None and no entry is made.
        // Failures after this point raise.
        if (!project) return;
        const ProjectObject& p = project.value();
        std::string userId = valueOrThrow(account.getUserId());
        ObjectApi objects(PyApi::instance());
        auto request = std::make_shared<RequestAddHistoryCustomEntry>();
        // `status` follows links, so a link to a folder counts as a folder. A path that does not
        // exist is no directory and goes to the file branch.
        if (fs::is_directory(fs::status(path))) {
          request->objectId = valueOrThrow(objects.identifyFolder(path)).id;
          request->objectType = ObjectType::Folder;
        } else {
          request->objectId = valueOrThrow(objects.identifyFile(path)).id;
          request->objectType = ObjectType::File;
        }
        request->text = text;
        request->userId = userId;
        JournalEntryCreator creator(PyApi::instance());
        valueOrThrow(creator.addJournalEntry(p.id, p.workspaceId, request));
      },
      py::arg("path"), py::arg("text"),
      R"(Creates a timeline entry for the file or folder at path.

Args:
    path (str): The file or folder the entry is for
    text (str): The text that is displayed

Example:
    >>> qvsync.add_timeline_entry("assets/characters", "Character sheets approved")
)",
      releasesInterpreterLock(), textArguments());

  // Registered ahead of `TimelineChannel`, so that its `features` property shows the Python name
  // of this class.
  py::class_<TimelineChannelFeatures>(m, "TimelineChannelFeatures")
      .def(py::init<>())
      .def_readwrite("changed_files", &TimelineChannelFeatures::changedFiles)
      .def_readwrite("commit_details", &TimelineChannelFeatures::commitDetails)
      .def_readwrite("file_history", &TimelineChannelFeatures::fileHistory)
      .def_readwrite("sparse", &TimelineChannelFeatures::sparse)
      .def_readwrite("version", &TimelineChannelFeatures::version);

  // `icon` and `metadata` are read as copies: `channel.metadata["a"] = "b"` changes a temporary
  // dict, so a whole dict has to be assigned. `features` refers to the record inside the channel,
  // so `channel.features.sparse = True` does change the channel; `reference_internal` keeps the
  // channel alive as long as that object is used.
  py::class_<TimelineChannel>(m, "TimelineChannel")
      .def(py::init<>())
      .def_readwrite("id", &TimelineChannel::id)
      .def_readwrite("name", &TimelineChannel::name)
      .def_property(
          "icon", [](const TimelineChannel& c) { return c.icon; },
          [](TimelineChannel& c, const std::optional<Icon>& icon) { c.icon = icon; })
      .def_property(
          "metadata", [](const TimelineChannel& c) { return c.metadata; },
          [](TimelineChannel& c, const std::unordered_map<std::string, std::string>& metadata) {
            c.metadata = metadata;
          })
      .def_property(
          "features", [](TimelineChannel& c) -> TimelineChannelFeatures& { return c.features; },
          [](TimelineChannel& c, const TimelineChannelFeatures& f) { c.features = f; },
          py::return_value_policy::reference_internal);

  // Asks for the API object at each call, so importing the module does not need it. The functions
  // below keep their own copy of this lambda, which outlives `bindTimeline`.
  auto timeline = [] { return TimelineApi(PyApi::instance()); };
  // The project and channel refer to records held by Python objects, and the interpreter lock is
  // kept for the call. Releasing it would first require copies, as `ipc_publish` makes, since
  // another thread could change the records meanwhile.
  m.def(
      "add_timeline_channel",
      [timeline](const ProjectObject& project, const TimelineChannel& channel) {
        throwOnError(timeline().addChannel(project, channel));
      },
      py::arg("project"), py::arg("channel"));
  m.def(
      "remove_timeline_channel",
      [timeline](const ProjectObject& project, const std::string& channelId) {
        throwOnError(timeline().removeChannel(project, channelId));
      },
      py::arg("project"), py::arg("channelId"));
  m.def(
      "update_timeline_channel",
      [timeline](const ProjectObject& project, const TimelineChannel& channel) {
        throwOnError(timeline().updateChannel(project, channel));
      },
      py::arg("project"), py::arg("channel"));
  m.def(
      "get_timeline_channel",
      [timeline](const ProjectObject& project, const std::string& channelId) {
        auto channel = valueOrThrow(timeline().getChannel(project));
        // The lookup yields at most one channel for the project, whatever its id; the comparison
        // makes a different id answer None instead of the wrong channel.
        if (channel && channel->id == channelId) return channel;
        // Written out as an empty optional because both returns must have the same type for the
        // lambda's return type to be deduced; `std::nullopt` would not compile.
        return std::optional<TimelineChannel>();
      },
      py::arg("project"), py::arg("channelId"));
}

void bindExchange(py::module_& m) {
  m.def(
      "export_project",
      [](const ProjectObject& project, const std::optional<std::vector<std::string>>& userIds) {
        // The path is optional and is dereferenced below, so a project without a local folder has
        // to be refused first.
        if (!project.path) throw SyncException("Cannot export the project: it has no local path");
        ExchangeService exchange(PyApi::instance());
        // The export must be UTF-8 to become a str, otherwise UnicodeDecodeError is raised.
        // `decoded` creates a Python object, so this function keeps the interpreter lock, whereas
        // `import_project` handles C++ strings and releases it.
        return decoded(valueOrThrow(exchange.exportProject(project, *project.path, userIds)));
      },
      py::arg("project"), py::arg("userIds") = py::none(),
      R"(Exports an quorvane project.

Args:
    project (Project): The project to export

Example:
    >>> project = qvsync.get_project(os.getcwd())
    >>> if project:
    ...     data = qvsync.export_project(project)
)");
  // No argument names are given, so Python must pass data, path and workspace id by position.
  m.def(
      "import_project",
      [](const std::string& data, const std::string& path, const std::string& workspaceId) {
        ExchangeService exchange(PyApi::instance());
        throwOnError(exchange.importProject(data, path, workspaceId));
      },
      "Imports an quorvane project.", releasesInterpreterLock(), textArguments());
}

}  // namespace python
