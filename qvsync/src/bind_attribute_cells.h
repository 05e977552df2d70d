#pragma once

#include <pybind11/pybind11.h>

namespace python {

// Registers `DatabaseType` and the attribute cell functions by path. The
// attribute classes must be registered first: the defaults of `type` are
// AttributeType objects.
void bindAttributeCellHelpers(pybind11::module_& m);

}  // namespace python
