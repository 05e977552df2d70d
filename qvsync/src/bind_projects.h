#pragma once

#include <pybind11/pybind11.h>

namespace python {

// Registers the class `Project` and the project functions `create_project`,
// `remove_project`, `get_projects`, `create_project_file`, `is_project`,
// `get_project` and `get_project_by_id`. Each call builds its ProjectsApi on
// the process-wide handle for the one call.
void bindProjects(pybind11::module_& m);

}  // namespace python
