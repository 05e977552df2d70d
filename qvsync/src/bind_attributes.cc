/*
 * Binds the class `Attributes` to Python and sorts the value given to set_attribute_value.
 * pybind11 runs the caster below on that argument: load() tests the Python object kind by kind and
 * stores the first match in a ValueArg, or the object itself when no kind fits. The lambda in
 * bindAttributes() then passes the inner value to setAttributeValue(). The other methods go
 * straight to AttributesApi or, for search, to createSearch().
 */
#include "bind_attributes.h"
#include "attribute_search.h"

#include "attributes_api.h"
#include "text_arguments.h"

#include <pybind11/stl.h>

#include <cstring>

namespace py = pybind11;

namespace python {

// The value of set_attribute_value, sorted into its kind without
// conversions. Bool comes before int, since a Python bool is an int too.
struct ValueArg {
  Value value;
};

}  // namespace python

namespace pybind11::detail {

// The specialization has to stand before bindAttributes(), since binding a function that takes a
// ValueArg instantiates its caster.
template <>
struct type_caster<python::ValueArg> {
  // The macro declares the member `value` of type ValueArg, which is why the code below writes
  // value.value. The text only shapes the signature in the Python help; what is accepted is
  // decided in load().
  PYBIND11_TYPE_CASTER(python::ValueArg, const_name("Union[int, str, list[str], ") +
                                             make_caster<qvsync::AttributeFieldTag>::name + const_name(", ") +
                                             make_caster<std::vector<qvsync::AttributeFieldTag>>::name +
                                             const_name(", object, bool]"));

  // Never answers false: an object that fits no kind is still taken, and an error raised by the
  // object itself passes on to the caller. The convert flag is ignored and the inner casters get
  // false, so a number is not turned into text. True gives a bool, 5 an int, "5" a text, ["a",
  // "b"] a list of texts, and 2.5 the object.
  bool load(handle src, bool) {
    PyObject* p = src.ptr();
    // numpy's own bool is not a Python bool, so it is recognised by its type name, which needs no
    // numpy header. The name differs between numpy releases, hence two comparisons.
    const char* typeName = Py_TYPE(p)->tp_name;
    if (PyBool_Check(p) || std::strcmp(typeName, "numpy.bool") == 0 || std::strcmp(typeName, "numpy.bool_") == 0) {
      int truth = PyObject_IsTrue(p);
      if (truth < 0) throw error_already_set();
      value.value = truth != 0;
      return true;
    }
    // Objects with __index__, such as numpy integers, count as integers. Floats are kept out
    // first, so that even a float subclass with __index__ is not read as an int.
    if (!PyFloat_Check(p) && (PyLong_Check(p) || PyIndex_Check(p))) {
      object index = reinterpret_steal<object>(PyNumber_Index(p));
      if (!index) throw error_already_set();
      int overflow = 0;
      // -1 is a valid result too, so only the error indicator tells a failure. A number beyond
      // long long sets `overflow` and no error.
      long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (n == -1 && PyErr_Occurred()) throw error_already_set();
      // 2147483647 is stored as an int; 2147483648 does not fit and goes on to the end of the
      // function, where the object itself is stored. Unix seconds after January 2038 take that
      // path.
      if (!overflow && n >= INT32_MIN && n <= INT32_MAX) {
        value.value = static_cast<int>(n);
        return true;
      }
    } else if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) {
      // Tested before sequences, since a str is a sequence too. A str without a UTF-8 form, such
      // as one with a lone surrogate, fails to load and is stored as the object.
      make_caster<std::string> text;
      if (text.load(src, false)) {
        value.value = cast_op<std::string&&>(std::move(text));
        return true;
      }
      // No Python error may stay pending when load() returns true, or it would surface at an
      // unrelated later call.
      PyErr_Clear();
    } else if (isinstance<qvsync::AttributeFieldTag>(src)) {
      value.value = src.cast<qvsync::AttributeFieldTag>();
      return true;
    } else if (isinstance<std::vector<qvsync::AttributeFieldTag>>(src)) {
      // The isinstance test looks for the bound list class, not for a Python list. It comes before
      // the sequence test, which such a class can pass as well.
      value.value = src.cast<std::vector<qvsync::AttributeFieldTag>>();
      return true;
    } else if (PySequence_Check(p)) {
      // Loads only if each item is text: [] gives an empty list of texts, while ["a", 1] or a
      // plain list of tags fails and is stored as the object.
      make_caster<std::vector<std::string>> list;
      if (list.load(src, false)) {
        value.value = cast_op<std::vector<std::string>&&>(std::move(list));
        return true;
      }
      PyErr_Clear();
    }
    // Takes a reference of its own, so the object lives as long as the ValueArg. None, floats and
    // datetime objects arrive here.
    value.value = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const python::ValueArg&, return_value_policy, handle) { return none().release(); }
};

}  // namespace pybind11::detail

namespace python {

void bindAttributes(py::module_& m) {
  using python::AttributesApi;
  py::class_<AttributesApi, std::shared_ptr<AttributesApi>> cls(m, "Attributes");
  // The types come before the methods, so that the signatures pybind11 writes for the methods show
  // Python class names and not C++ ones.
  bindAttributeTypes(m);
  // Only this method needs a lambda, to take the value out of its ValueArg. In the rest of the
  // chain pybind11 passes the object as the first argument, also to the free function
  // createSearch. C++ default arguments do not carry over to Python, so every default is given
  // with py::arg.
  cls.def(
         "set_attribute_value",
         [](AttributesApi& self, const python::Target& target, const python::AttributeArg& attribute,
            const python::ValueArg& value,
            bool updateTimeline) { self.setAttributeValue(target, attribute, value.value, updateTimeline); },
         py::arg("target"), py::arg("attribute"), py::arg("value"), py::arg("update_timeline") = false,
         R"(Sets the value of an attribute for a given file or folder.
Creates the attribute if it cannot be found.

Args:
    target: The path to the file or folder, or a Task
    attribute: The attribute title or object
    value: The value to set; a date is a datetime or Unix seconds, at most 253402214399
        (9999-12-30 23:59:59 UTC), the last that datetime shows in every time zone:
        a later one raises ValueError
    update_timeline: True if the timeline should be notified about the update

Example:
    >>> api.attributes.set_attribute_value("shot.png", "notes", "Approved")
    >>> api.attributes.set_attribute_value("shot.png", "artist", "ada@example.com")
)",
         textArguments())
      .def("get_attribute_value", &AttributesApi::getAttributeValue, py::arg("target"), py::arg("attribute"),
           R"(Retrieves the content of an attribute for a given file or folder.

Args:
    target: The target of the attribute (File, Folder, or Task)
    attribute: The attribute (title or class)

Returns:
    The attribute value, or None.

Example:
    >>> api.attributes.get_attribute_value("/path/to/shot.png", "notes")
)")
      .def("create_attribute", &AttributesApi::createAttribute, py::arg("name"), py::arg("type"),
           py::arg("tags") = py::none(), py::arg("rating_max") = py::none(),
           R"(Creates a new attribute in the workspace or project

Args:
    name: The name of the attribute, e.g. Status
    type: The AttributeType
    tags: The list of tags to create, or None
    rating_max: The maximum rating, or None. Only valid for rating attributes

Example:
    >>> tags = qvsync.AttributeTagList([qvsync.AttributeTag("Done", qvsync.TagColor.yellow)])
    >>> api.attributes.create_attribute("Status", qvsync.AttributeType.single_choice_tag, tags)
)",
           textArguments())
      .def("get_attribute", &AttributesApi::getAttribute, py::arg("name"), py::arg("type") = py::none(),
           "Returns the attribute or None\n\nArgs:\n    name: The name of the attribute\n"
           "    type: The attribute type to filter for, or None\n\n"
           "Example:\n    >>> api.attributes.get_attribute(\"Status\")")
      .def("get_attributes", &AttributesApi::getAttributes, py::arg("type") = py::none(),
           "Returns all attributes, possibly filtered with a type.\n\n"
           "Example:\n    >>> api.attributes.get_attributes(qvsync.AttributeType.text)")
      .def("get_attribute_by_id", &AttributesApi::getAttributeById, py::arg("id"),
           "Returns the attribute with a given id.\n\nExample:\n    >>> "
           "api.attributes.get_attribute_by_id(attribute_id)")
      .def("rename_attribute", &AttributesApi::renameAttribute, py::arg("attribute"), py::arg("name"),
           "Renames the attribute\n\nExample:\n    >>> api.attributes.rename_attribute(attribute, \"State\")",
           textArguments())
      .def("set_attribute_tags", &AttributesApi::setAttributeTags, py::arg("attribute"), py::arg("tags"),
           "Sets the available tags for a single or multiple choice tag attribute\n\n"
           "Example:\n    >>> api.attributes.set_attribute_tags(attribute, qvsync.AttributeTagList())",
           textArguments())
      .def("set_attribute_rating_max", &AttributesApi::setAttributeRatingMax, py::arg("attribute"), py::arg("max"),
           "Sets the maximum rating for a rating attribute\n\n"
           "Example:\n    >>> api.attributes.set_attribute_rating_max(attribute, 5)")
      .def("search", &python::createSearch, py::arg("filter"), py::arg("projects") = py::none(),
           py::arg("types") = py::none(), py::arg("batch_size") = 100, py::arg("changed_since") = py::none(),
           py::arg("attributes") = py::none(), py::arg("case_insensitive") = true, py::arg("strict") = true,
           py::arg("workspace_id") = py::none(), py::arg("skip_archived") = false,
           R"(Searches files, folders and tasks by their attribute values (qvsync).

Args:
    filter: An AttributeFilter built with qvsync.attr(...)
    projects: None for every project of the workspace, or a list of project ids, names or Project objects
    types: None, or "file", "folder", "task" or a list of them
    batch_size: Most items per batch (at least 1)
    changed_since: None, or a watermark: only objects with an attribute cell synced at or after it
    attributes: None (the attributes the filter names), "all", or a list of attribute names
    case_insensitive: Fall back to case-insensitive names when there is no exact match
    strict: A filter name that no searched project has raises (True) or warns (False)
    workspace_id: None for the workspace of this object
    skip_archived: Leave archived projects out

Every batch is scoped to one project, holds at most batch_size items sorted files first, then folders,
then tasks, and holds at least one item. Only objects with at least one attribute value are candidates, so
conditions satisfied by absence (is_empty, not_contains, equals(False)) never report untouched objects. An
| or & branch that names an attribute missing in a project makes the whole filter unresolvable there, with a
warning; a name matching two attributes of one project is ambiguous and raises or warns as strict says.
Archived projects are searched unless skip_archived=True. Relative hyperlink values are returned verbatim
unless absolute_path is filled for that item. With strict=True a name that resolves in no project raises
only after the last project was visited, after the real batches. Change detection sees only what has been
synced to this computer: a poll can repeat an item but never misses a change. A name in `attributes` that
no searched project has is reported once in warnings whatever strict says; "all" costs one extra query per
project. A filter name merely missing from some projects is neither an error nor a warning; the same project
listed twice is searched once.

Returns:
    AttributeSearch
)");
}

}  // namespace python
