#pragma once

#include <pybind11/pybind11.h>

namespace python {

// Registers the class `Attributes`. It is held by a shared pointer, so the
// `attributes` property of `Api` hands out the object itself.
void bindAttributes(pybind11::module_& m);

}  // namespace python
