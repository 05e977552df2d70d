#pragma once
// PyApi: the process-wide library handle every module function works on.

#include "tolmare/api.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace qvsync {

class PyApi : public Api {
 public:
  using Api::Api;
  ~PyApi() override;

  // The process-wide handle, made on first use (and again after cleanup):
  // prints "Daemon path: <configured path>" on standard output, has the
  // daemon started unless configure_daemon was called, and takes the account
  // from QV_EMAIL. Throws SyncException when the daemon cannot be started;
  // nothing is kept then, and the next call tries again. Safe to call with
  // or without the interpreter lock: when the handle must be made (or
  // another thread is making it), a caller's interpreter lock is released
  // until it is there, so other Python threads run during the daemon's
  // start. No module lock is held while the interpreter lock is taken back.
  static std::shared_ptr<PyApi> instance();
};

}  // namespace qvsync

namespace python {

// Registers `Api`, `get_api`, the daemon configuration, the setters and
// getters of the process-wide handle, `InternalApi`, `get_internal_api` and
// `cleanup`.
void bindApi(pybind11::module_& m);

}  // namespace python
