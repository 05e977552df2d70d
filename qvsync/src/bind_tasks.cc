/*
 * Builds the Python side of task lists and tasks: one `Tasks` class that carries the operations,
 * and the classes `TaskList` and `Task` that carry the data. Registration runs in two steps over
 * one class object: registerTaskLists creates `Tasks` and hands it back, and bindTasks adds the
 * task methods to that same object. The operations go straight to TaskApi, while the properties
 * only read fields of the C++ object behind `self` and make no library call. A script therefore
 * gets a list or task from `Tasks` and passes that object back in for the next operation.
 */
#include "bind_tasks.h"
#include "text_arguments.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace python {

using python::Task;
using PyTasks = python::TaskApi;
using python::TaskList;

// Returns the class object so that bindTasks can go on adding methods to it. The returned value is
// a handle to the Python type, so definitions made through it land on the one `Tasks` registered
// here, not on a copy.
TasksClass registerTaskLists(py::module_& m) {
  // With no `init` defined, calling `Tasks()` in Python raises TypeError; instances have to come
  // from C++. The shared_ptr holder lets Python and C++ own the same TaskApi together.
  TasksClass tasks(m, "Tasks");
  // Registered ahead of the methods below because pybind11 writes each signature when `def` runs:
  // a class it knows by then appears under its Python name, a later one under its raw C++ name.
  // The properties have no setter, so assigning to one raises AttributeError.
  py::class_<TaskList>(m, "TaskList")
      .def(py::init<>())
      .def_property_readonly("name", [](const TaskList& l) { return l.name; })
      .def_property_readonly("id", [](const TaskList& l) { return l.id; })
      .def_property_readonly("workspace_id", [](const TaskList& l) { return l.workspaceId; })
      .def_property_readonly("project_id", [](const TaskList& l) { return l.projectId; });

  tasks
      .def("create_task_list", &PyTasks::createTaskList, py::arg("target"), py::arg("name"),
           R"(Creates a new empty list of tasks

Args:
    target (str): The folder where the task list will be created
    name (str): The name of the task list

Example:
    >>> task_list = api.tasks.create_task_list("/path/to/folder", "Todo")
)",
           textArguments())
      .def("rename_task_list", &PyTasks::renameTaskList, py::arg("task_list"), py::arg("name"),
           R"(Renames a task list

Args:
    task_list (TaskList): The task list that is renamed
    name (str): The new name of the task list

Example:
    >>> api.tasks.rename_task_list(task_list, "Done")
)",
           textArguments())
      .def("remove_task_list", &PyTasks::removeTaskList, py::arg("task_list"),
           R"(Removes a task list and deletes all tasks. Cannot be undone

Args:
    task_list (TaskList): The task list to remove

Example:
    >>> api.tasks.remove_task_list(task_list)
)")
      .def("get_task_lists", &PyTasks::getTaskLists, py::arg("target"),
           R"(Returns a list of all task lists in a given folder

Args:
    target (str): The folder used to search for task lists

Example:
    >>> task_lists = api.tasks.get_task_lists("/path/to/folder")
)")
      .def("get_task_list", &PyTasks::getTaskList, py::arg("target"), py::arg("name"),
           R"(Returns the task list or None

Args:
    target (str): The folder used to search for task lists
    name (str): The name of the task list to look for

Example:
    >>> task_list = api.tasks.get_task_list("/path/to/folder", "Todo")
)")
      .def("get_task_list_by_id", &PyTasks::getTaskListById, py::arg("id"),
           R"(Returns the task list

Args:
    id (str): The id of the task list

Example:
    >>> task_list = api.tasks.get_task_list_by_id(task_list_id)
)");
  return tasks;
}

// Needs the `tasks` object that registerTaskLists returned, and `Icon` must be registered before a
// script reads `Task.icon` or passes an icon, since pybind11 can only convert classes it knows.
void bindTasks(py::module_& m, TasksClass& tasks) {
  py::class_<Task>(m, "Task")
      .def(py::init<>())
      .def_property_readonly("name", [](const Task& t) { return t.name; })
      .def_property_readonly("id", [](const Task& t) { return t.id; })
      // The icon inside this Task object: changing it changes this object
      // only, never the task in the library.
      .def_property_readonly("icon",
                             [](py::object self) -> py::object {
                               // The getter takes the Python object, not a `const Task&`, because
                               // the cast below needs it as the parent. Casting to `Task&` reaches
                               // the C++ object inside it without a copy.
                               auto& task = self.cast<Task&>();
                               if (!task.icon) return py::none();
                               // reference_internal makes the Python Icon point into this Task and
                               // keeps `self` alive as long as that Icon lives; otherwise `icon =
                               // make_task().icon` would be left pointing into a freed Task.
                               // Returning a copy would make `task.icon.color = "green"` change a
                               // temporary object and leave the Task as it was.
                               return py::cast(&*task.icon, py::return_value_policy::reference_internal, self);
                             })
      .def_property_readonly("list_id", [](const Task& t) { return t.listId; })
      .def_property_readonly("workspace_id", [](const Task& t) { return t.workspaceId; })
      .def_property_readonly("project_id", [](const Task& t) { return t.projectId; });

  tasks
      .def(
          "create_task",
          [](const std::shared_ptr<PyTasks>& self, const TaskList& list, const std::string& name) {
            // createTask is overloaded in C++ too, so its bare address would be ambiguous in
            // `def`; inside a lambda the argument types choose.
            return self->createTask(list, name);
          },
          py::arg("task_list"), py::arg("name"),
          "Creates a new task in the given task list.\n\nExample:\n    >>> task = api.tasks.create_task(task_list, "
          "\"Model\")",
          textArguments())
      .def(
          "create_task",
          [](const std::shared_ptr<PyTasks>& self, const std::string& target, const std::string& listName,
             const std::string& name) { return self->createTask(target, listName, name); },
          py::arg("target"), py::arg("task_list_name"), py::arg("name"),
          "Creates a new task, finding the task list by name in the folder and creating the list when it cannot "
          "find one.\n\nExample:\n    >>> task = api.tasks.create_task(\"/path/to/folder\", \"Todo\", \"Model\")",
          textArguments())
      .def("get_task", &PyTasks::getTask, py::arg("task_list"), py::arg("name"),
           "Returns the task of that name from a task list, or None.\n\n"
           "Example:\n    >>> task = api.tasks.get_task(task_list, \"Model\")")
      .def("get_task_by_id", &PyTasks::getTaskById, py::arg("id"),
           "Returns the task with that id.\n\nExample:\n    >>> task = api.tasks.get_task_by_id(task_id)")
      .def("get_tasks", &PyTasks::getTasks, py::arg("task_list"),
           "Returns all tasks of a task list.\n\nExample:\n    >>> tasks = api.tasks.get_tasks(task_list)")
      .def("rename_task", &PyTasks::renameTask, py::arg("task"), py::arg("name"),
           "Renames a task.\n\nExample:\n    >>> api.tasks.rename_task(task, \"Rig\")", textArguments())
      .def("remove_task", &PyTasks::removeTask, py::arg("task"),
           "Removes a task. This cannot be undone.\n\nExample:\n    >>> api.tasks.remove_task(task)")
      .def("copy_task", &PyTasks::copyTask, py::arg("task"),
           "Copies a task.\n\nExample:\n    >>> copy = api.tasks.copy_task(task)")
      .def("set_task_icon", &PyTasks::setTaskIcon, py::arg("task"), py::arg("icon"),
           "Sets the Icon of a task; None removes it.\n\n"
           "Example:\n    >>> api.tasks.set_task_icon(task, qvsync.Icon(\"qrc:/icons/star.svg\", \"green\"))")
      .def("set_task_icons", &PyTasks::setTaskIcons, py::arg("tasks"), py::arg("icon"),
           "Sets the Icon of many tasks at once; None removes it. Faster than setting icons one by one.\n\n"
           "Example:\n    >>> api.tasks.set_task_icons(tasks, None)");
}

}  // namespace python
