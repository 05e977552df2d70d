#pragma once

#include <pybind11/pybind11.h>

namespace python {

// Registers `import_local`, `ApiVersion`, `get_api_version` and `Icon`, the
// first classes later registrations name in their signatures.
void bindUtilities(pybind11::module_& m);

}  // namespace python
