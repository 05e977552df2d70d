/*
 * Registers the module's general helpers: importing a script's own Python modules, comparing API
 * versions, and describing icons. import_local works by putting a folder at the front of
 * `sys.path` and importing the last part of the path by name, so it changes state that the whole
 * interpreter shares. An Icon holds an optional path and an optional color, and each way of
 * setting the path goes through iconResourcePath first.
 */
#include "bind_utilities.h"

#include "tolmare/api_version.h"
#include "tolmare/records.h"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace python {

using qvsync::ApiVersion;
using qvsync::Icon;
using qvsync::iconResourcePath;

namespace {

constexpr const char* kImportLocalDoc = R"(Imports local python scripts and modules.

Setting reload to True invalidates the import caches. This makes the script
slower, but the desktop application need not be restarted after the imported
scripts changed.

Args:
    relative_path (str): The relative folder path where the scripts are located
    reload (bool): Reload the script and ignore caches

Example:
    >>> callbacks = qvsync.import_local("callbacks/my_callbacks", False)
    >>> callbacks.on_save()

    >>> utilities = qvsync.import_local("utilities", False)
    >>> utilities.files.list_all()
)";

// True for a path that starts at a root: an optional root name ("//" and a
// printable character other than "/", up to the next "/") followed by "/".
bool isAbsolute(const std::string& path) {
  // Index where the root's "/" must stand: 0 unless a root name comes first. "/a" gives true,
  // "a/b" and "" give false.
  size_t at = 0;
  // For "//host/share" the search from index 2 finds the "/" at 6, so the path is absolute. "///a"
  // has no root name and is judged by its first character. The cast matters because isprint is
  // undefined for negative char values.
  if (path.size() > 2 && path[0] == '/' && path[1] == '/' && path[2] != '/' &&
      std::isprint(static_cast<unsigned char>(path[2]))) {
    at = path.find('/', 2);
    if (at == std::string::npos) return false;  // only a root name
  }
  return at < path.size() && path[at] == '/';
}

// With the script /work/run.py, "callbacks/my_callbacks" puts /work/callbacks first in `sys.path`
// and imports `my_callbacks`. The path must end in the bare module name, since that last part is
// what gets imported. Python errors on the way reach the caller as they are.
py::object importLocal(const std::string& relativePath, bool reload) {
  py::module_ os = py::module_::import("os");
  py::object folder = os.attr("path").attr("dirname")(relativePath);
  py::module_ sys = py::module_::import("sys");
  if (isAbsolute(relativePath)) {
    sys.attr("path").attr("insert")(0, folder);
  } else {
    // The outermost frame: the script that started it all, not the caller.
    py::object outermost = py::module_::import("inspect").attr("stack")().attr("pop")();
    py::object base = os.attr("path").attr("dirname")(outermost.attr("filename"));
    // A bare name such as "utilities" has an empty folder, and the join then gives the script's
    // own folder.
    sys.attr("path").attr("insert")(0, os.attr("path").attr("join")(base, folder));
  }
  py::object name = os.attr("path").attr("basename")(relativePath);
  py::module_ importlib = py::module_::import("importlib");
  // Import finders remember folder listings; without this, a module file added since the last look
  // could be missed.
  if (reload) importlib.attr("invalidate_caches")();
  py::object module = importlib.attr("import_module")(name);
  // import_module hands back a module that is already loaded without running it again, so changed
  // code takes effect only through reload, which needs the loaded module as its argument.
  if (reload) importlib.attr("reload")(module);
  return module;
}

// Gives "a.svg: green" for both parts, "a.svg" or "green" for one alone, and empty text for
// neither.
std::string iconText(const Icon& icon) {
  if (icon.path) return icon.color ? *icon.path + ": " + *icon.color : *icon.path;
  return icon.color.value_or("");
}

}  // namespace

void bindUtilities(py::module_& m) {
  m.def("import_local", &importLocal, py::arg("relative_path"), py::arg("reload"), kImportLocalDoc);

  // The operators accept only another ApiVersion: `>= "1.0.2"` raises TypeError, so a script wraps
  // the text in ApiVersion first.
  py::class_<ApiVersion>(
      m, "ApiVersion",
      R"(Identifies the version of the desktop application and of the module's API. Use it to check API compatibility.

Example:
    >>> print(qvsync.get_api_version())
    >>> if qvsync.get_api_version() >= qvsync.ApiVersion("1.0.2"):
    ...     pass
)")
      .def(py::init<int, int, int>(), py::arg("major"), py::arg("minor"), py::arg("patch"))
      .def(py::init<const std::string&>(), py::arg("version"))
      .def("__repr__", &ApiVersion::toString)
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def(py::self > py::self)
      .def(py::self >= py::self)
      .def(py::self < py::self)
      .def(py::self <= py::self);

  m.def(
      "get_api_version", [] { return ApiVersion(1, 39, 0); },
      "Returns the current version of the desktop application's and the module's API.");

  py::class_<Icon>(
      m, "Icon",
      R"(The icon of a folder or task in the desktop application. Get the path of a built-in icon from the application's icon picker.

Example:
    >>> icon = qvsync.Icon("qrc:/icons/multimedia/old video camera.svg", "green")
)")
      .def(py::init<>())
      .def(py::init([](const std::string& path) {
             return Icon{iconResourcePath(path), std::nullopt};
           }),
           py::arg("icon_path"))
      .def(py::init([](const std::string& path, const std::string& color) {
             return Icon{iconResourcePath(path), color};
           }),
           py::arg("icon_path"), py::arg("color"))
      .def_property(
          "path", [](const Icon& i) { return i.path; },
          [](Icon& i, const std::optional<std::string>& path) {
            // None clears the path; the test also keeps an empty optional from being dereferenced.
            i.path = path ? std::optional<std::string>(iconResourcePath(*path)) : std::nullopt;
          })
      .def_property(
          "color", [](const Icon& i) { return i.color; },
          [](Icon& i, const std::optional<std::string>& color) { i.color = color; })
      .def("__repr__", &iconText);
}

}  // namespace python
