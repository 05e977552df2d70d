#pragma once

#include "task_api.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace python {

using TasksClass = pybind11::class_<python::TaskApi, std::shared_ptr<python::TaskApi>>;

// Registers `Tasks` (no constructor) with its task-list methods, and
// `TaskList`.
TasksClass registerTaskLists(pybind11::module_& m);
// Registers `Task` and adds the task methods to `Tasks`.
void bindTasks(pybind11::module_& m, TasksClass& tasks);

}  // namespace python
