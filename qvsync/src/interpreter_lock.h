#pragma once
// Waiting for the library without the interpreter lock.
//
// Module functions that may wait (the daemon's start, the message service,
// the library's store) release the interpreter lock first, so other Python
// threads run on. While a call waits, nothing of the module is locked when
// the interpreter lock is taken back: the module's own locks are held only
// for a few steps that neither wait nor call the library.
//
// Taking the lock back is the one dangerous step. While the interpreter
// finishes (after the script's end or sys.exit), it ends every other thread
// that asks for the lock from inside that request, by unwinding the thread's
// stack: through a destructor (pybind11's gil_scoped_release) or any other
// noexcept frame that unwinding aborts the process. So the lock is taken
// back only by retakeInterpreterLock, in plain code, and a thread that
// finds the interpreter finishing waits there for the process to end
// instead of asking.

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

namespace python {

// Whether this thread holds the interpreter lock (false before the
// interpreter starts and after it has finished).
bool holdsInterpreterLock();

// Whether this is the interpreter's main thread: the one that runs Python's
// signal handlers and, at the end, finishes the interpreter.
bool isMainThread();

// Records the main thread and, when the interpreter starts to finish, the
// thread that finishes it. Called once while the module is initialised.
void watchInterpreterEnd();

// Takes the interpreter lock back for `saved` (from PyEval_SaveThread). A
// thread that would be ended for asking (the interpreter is finishing and
// this is not the thread finishing it) never returns: it waits, holding
// nothing of the module, until the process ends. It never unwinds.
void retakeInterpreterLock(PyThreadState* saved);

// While it lives, this thread works without the interpreter lock (when it
// held it; else nothing changes); its destructor takes the lock back by
// retakeInterpreterLock, so it never unwinds either. Also a call guard
// (py::call_guard<InterpreterLockReleased>) for a bound function whose body
// touches no Python object: its arguments are converted before, its result
// after.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased();
  ~InterpreterLockReleased();
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* saved_ = nullptr;
  bool releasedBefore_ = false;
};

// The call guard that runs a bound function's body without the interpreter
// lock (see InterpreterLockReleased).
inline pybind11::call_guard<InterpreterLockReleased> releasesInterpreterLock() { return {}; }

// Runs `work` without the interpreter lock and gives back what it returns
// or throws, with the lock taken back. `work` touches no Python object.
template <class F>
decltype(auto) withoutInterpreterLock(F&& work) {
  InterpreterLockReleased released;
  return std::forward<F>(work)();
}

// Calls `callable` with `args` (a tuple, or none) holding the interpreter
// lock; Python's error is raised as error_already_set. Python code gives
// the lock up now and then (to other threads, around input and output); a
// thread that the finishing interpreter ends while it asks for it back
// waits here for the process to end, before any Python object of its
// callers could be released without the lock.
pybind11::object callPython(pybind11::handle callable, pybind11::handle args = {});

// PyErr_WarnEx under the same rule (a warning runs Python code to show it).
int warnPython(PyObject* category, const char* text);

// Handed to a library call that waits, as its `interrupted`: the library
// calls it about every 100 ms, on this thread, holding nothing. On the main
// thread it takes the interpreter lock for a moment and runs Python's signal
// handlers, so that Ctrl-C reaches the script while the call waits; a
// handler that raises (KeyboardInterrupt) ends the wait. raiseIfInterrupted(),
// called with the lock back, then raises that exception in place of the
// call's result. Other threads run no signal handlers: there it never takes
// the lock (which could end the thread inside the library at exit).
class SignalCheck {
 public:
  bool operator()();
  void raiseIfInterrupted();

 private:
  std::optional<pybind11::error_already_set> raised_;
};

}  // namespace python
