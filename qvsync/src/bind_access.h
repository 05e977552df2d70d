#pragma once
// Access levels of the current user, and the members of workspaces and
// projects.

#include <pybind11/pybind11.h>

namespace python {

// Step 19: `AccessLevel`, `get_workspace_access`, `get_group_access`, the
// member classes and lists, and the member functions.
void bindAccess(pybind11::module_& m);

}  // namespace python
