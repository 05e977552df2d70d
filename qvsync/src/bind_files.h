#pragma once
// Registrations of the user, file and folder areas, each called at its own
// step of the module's registration order.

#include <pybind11/pybind11.h>

namespace python {

// Step 5: the class `User`.
void bindUserClass(pybind11::module_& m);
// Step 6: `get_users`.
void bindGetUsers(pybind11::module_& m);
// Step 13: `VariableIdentifier` and the copy and rename functions; all but
// `resolve_variables` release the interpreter lock around the library work.
void bindCopyService(pybind11::module_& m);
// Step 14: `comment_file`, `get_next_version_path`, `create_next_version`,
// `toggle_version_control`.
void bindVersionFunctions(pybind11::module_& m);
// Step 21: `ObjectType`, object ids both ways and folder icons.
void bindObjectIds(pybind11::module_& m);

}  // namespace python
