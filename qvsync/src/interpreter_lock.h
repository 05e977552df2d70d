#pragma once
// Waiting for the library without the interpreter lock.
//
// Module functions that may wait long (the daemon's start, the message
// service) release the interpreter lock first, so other Python threads run
// on. While a call waits, nothing of the module is locked when the
// interpreter lock is taken back: the module's own locks are held only for
// a few steps that neither wait nor call the library.

#include <pybind11/pybind11.h>

#include <optional>

namespace qvsync {

// Whether this thread holds the interpreter lock (false before the
// interpreter starts and after it has finished).
bool holdsInterpreterLock();

// Handed to a library call that waits, as its `interrupted`: the library
// calls it about every 100 ms, on this thread, holding nothing. It takes the
// interpreter lock for a moment and runs Python's signal handlers, so that
// Ctrl-C reaches the script while the call waits; a handler that raises
// (KeyboardInterrupt) ends the wait. raiseIfInterrupted(), called with the
// lock back, then raises that exception in place of the call's result.
class SignalCheck {
 public:
  bool operator()();
  void raiseIfInterrupted();

 private:
  std::optional<pybind11::error_already_set> raised_;
};

}  // namespace qvsync
