#include "interpreter_lock.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace py = pybind11;

namespace python {
namespace {

std::atomic<unsigned long> mainThread{0};
std::atomic<bool> finisherKnown{false};
pthread_t finisher;  // written once, before finisherKnown is set

// Set while this thread runs work without the interpreter lock. The
// interpreter's own test cannot be trusted while it finishes: once it has
// dropped its per-thread records it answers yes on every thread.
thread_local bool releasedHere = false;

[[noreturn]] void waitForProcessEnd() {
  for (;;) pause();
}

// Whether this thread finishes the interpreter (known from the exit
// handler; the main thread until then).
bool isFinishingThread() {
  return finisherKnown.load() ? pthread_equal(finisher, pthread_self()) != 0 : isMainThread();
}

}  // namespace

bool holdsInterpreterLock() {
  if (releasedHere || !Py_IsInitialized()) return false;
  // While the interpreter finishes, only the thread finishing it holds the
  // lock: any other that asked for it was ended.
  if (_Py_IsFinalizing()) return isFinishingThread();
  return PyGILState_Check() != 0;
}

InterpreterLockReleased::InterpreterLockReleased() {
  if (!holdsInterpreterLock()) return;
  saved_ = PyEval_SaveThread();
  releasedBefore_ = std::exchange(releasedHere, true);
}

InterpreterLockReleased::~InterpreterLockReleased() {
  if (!saved_) return;
  releasedHere = releasedBefore_;
  retakeInterpreterLock(saved_);
}

bool isMainThread() {
  const unsigned long main = mainThread.load();
  return main != 0 && PyThread_get_thread_ident() == main;
}

void watchInterpreterEnd() {
  static const bool watching = [] {
    mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // Exit handlers run on the thread that finishes the interpreter, before
    // it starts to end the others.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
      if (finisherKnown.load()) return;
      finisher = pthread_self();
      finisherKnown = true;
    }));
    return true;
  }();
  (void)watching;
}

void retakeInterpreterLock(PyThreadState* saved) {
  if (_Py_IsFinalizing() && !isFinishingThread()) waitForProcessEnd();
  try {
    PyEval_RestoreThread(saved);
  } catch (...) {
    // The interpreter began to finish while this thread waited for the lock,
    // and ends the thread from inside the request (the one way anything can
    // leave this C function). Unwinding further would release Python objects
    // of the callers without the lock (and abort the process); the thread
    // stays here instead, holding nothing. (The handler binds no object: a
    // thread's forced unwinding has none.)
    waitForProcessEnd();
  }
}

py::object callPython(py::handle callable, py::handle args) {
  PyObject* result = nullptr;
  try {
    result = PyObject_CallObject(callable.ptr(), args.ptr());
  } catch (...) {  // only the thread's forced unwinding leaves the interpreter's C functions
    waitForProcessEnd();
  }
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

int warnPython(PyObject* category, const char* text) {
  try {
    return PyErr_WarnEx(category, text, 1);
  } catch (...) {  // only the thread's forced unwinding leaves the interpreter's C functions
    waitForProcessEnd();
  }
}

bool SignalCheck::operator()() {
  if (raised_) return true;
  if (!isMainThread() || !Py_IsInitialized() || _Py_IsFinalizing()) return false;
  py::gil_scoped_acquire lock;
  const bool before = std::exchange(releasedHere, false);  // a handler may call the module
  const int checked = PyErr_CheckSignals();
  releasedHere = before;
  if (checked == 0) return false;
  raised_.emplace();  // takes the exception the handler raised
  return true;
}

void SignalCheck::raiseIfInterrupted() {
  if (raised_) throw *raised_;
}

}  // namespace python
