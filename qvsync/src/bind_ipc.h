#pragma once
// Messages between local processes: `IpcMessage` and the ipc functions over
// one process-wide registry of subscriptions.

#include <pybind11/pybind11.h>

namespace python {

// Step 20. Also arranges the registry's teardown at process exit, ahead of
// the release of the process-wide API object.
void bindIpc(pybind11::module_& m);

}  // namespace python
