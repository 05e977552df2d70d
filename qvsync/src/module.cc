// The module's entry point: the interpreter check, qvsync.SyncError and the
// registration of the Python API in its fixed order. Later registrations use
// classes of earlier ones in their signatures, so the order matters.

#include "attribute_search.h"
#include "bind_access.h"
#include "bind_attribute_cells.h"
#include "bind_attributes.h"
#include "bind_files.h"
#include "bind_ipc.h"
#include "bind_locks.h"
#include "bind_project_services.h"
#include "bind_projects.h"
#include "bind_tasks.h"
#include "bind_utilities.h"
#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "version_check.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace py = pybind11;

namespace python {

using qvsync::SyncException;

namespace {

// The interpreter line this module works in; a test build overrides it to
// see the refusal.
#ifdef QVSYNC_BUILT_FOR
constexpr const char* kBuiltFor = QVSYNC_BUILT_FOR;
#else
constexpr const char* kBuiltFor = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
#endif

// The exception type, made once per process and never released: the
// translator may run during interpreter teardown, and a py::object in a
// static would be destroyed after the interpreter is gone.
PyObject* syncErrorType = nullptr;

void createSyncError(py::module_& m) {
  static const bool created = [&] {
    std::string name = py::str(m.attr("__name__")).cast<std::string>() + ".SyncError";
    if (py::hasattr(m, "__dict__") && m.attr("__dict__").contains("SyncError"))
      py::pybind11_fail("Error during initialization: multiple incompatible definitions with name \"SyncError\"");
    PyObject* type = PyErr_NewException(name.c_str(), PyExc_Exception, nullptr);
    if (!type) throw py::error_already_set();
    m.attr("SyncError") = py::handle(type);
    syncErrorType = type;
    std::atexit([] { syncErrorType = nullptr; });
    return true;
  }();
  (void)created;
}

void translateSyncException(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const SyncException& e) {
    // Emptied only at process exit, when no Python code runs any more.
    PyErr_SetString(syncErrorType ? syncErrorType : PyExc_RuntimeError, e.what());
  }
}

// The Python API in its fixed order of 24 steps, one call per step. A
// signature names a class only when that class is registered by then, so
// later steps come after the classes they use (`Icon` of step 1, `Project` of
// step 2, `TaskList` of step 7, `ObjectType` of step 21).
void registerAll(py::module_& m) {
  watchInterpreterEnd();
  createSyncError(m);
  py::register_exception_translator(&translateSyncException);

  bindUtilities(m);                   //  1
  bindProjects(m);                    //  2
  bindTemplateType(m);                //  3
  bindCreateTemplate(m);              //  4
  bindUserClass(m);                   //  5
  bindGetUsers(m);                    //  6
  auto tasks = registerTaskLists(m);  //  7
  bindTasks(m, tasks);                //  8
  bindAttributeSearch(m);             //  9
  bindAttributes(m);                  // 10
  bindAttributeCellHelpers(m);        // 11
  bindThumbnails(m);                  // 12
  bindCopyService(m);                 // 13
  bindVersionFunctions(m);            // 14
  bindSettings(m);                    // 15
  bindConfig(m);                      // 16
  bindTimeline(m);                    // 17
  bindExchange(m);                    // 18
  bindAccess(m);                      // 19
  bindIpc(m);                         // 20
  bindObjectIds(m);                   // 21
  bindApi(m);                         // 22
  bindLocks(m);                       // 23
  bindCommitTrailers(m);              // 24
}

}  // namespace
}  // namespace python

static PyModuleDef qvsyncModuleDef;

extern "C" PYBIND11_EXPORT PyObject* PyInit_qvsync() {
  const char* runtime = Py_GetVersion();
  if (!python::interpreterVersionMatches(python::kBuiltFor, runtime)) {
    PyErr_SetString(PyExc_ImportError, python::versionMismatchMessage(python::kBuiltFor, runtime).c_str());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  py::module_ m;
  try {
    m = py::module_::create_extension_module("qvsync", nullptr, &qvsyncModuleDef);
  } catch (py::error_already_set& e) {
    // No module object: the interpreter's own error is the answer.
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  try {
    python::registerAll(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
