#include "interpreter_lock.h"

namespace py = pybind11;

namespace qvsync {

bool holdsInterpreterLock() { return Py_IsInitialized() && PyGILState_Check(); }

bool SignalCheck::operator()() {
  if (raised_ || !Py_IsInitialized()) return bool(raised_);
  py::gil_scoped_acquire lock;
  if (PyErr_CheckSignals() == 0) return false;
  raised_.emplace();  // takes the exception the handler raised
  return true;
}

void SignalCheck::raiseIfInterrupted() {
  if (raised_) throw *raised_;
}

}  // namespace qvsync
