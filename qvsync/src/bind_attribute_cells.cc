/*
 * Registers the Python functions that read and write one attribute cell, found by the path of a
 * file or folder and the title of the attribute. Each function is a thin lambda: pybind11 converts
 * the arguments, withHelper() builds the services and calls one DatabaseApiHelper method with the
 * interpreter lock released, and the result is converted once the lock is held again. No state is
 * kept between calls. Most doc strings are put together by getterDoc() and setterDoc() while the
 * module is being set up.
 */
#include "bind_attribute_cells.h"

#include "attribute_types.h"
#include "attributes_api.h"
#include "interpreter_lock.h"
#include "py_api.h"
#include "sync_exception.h"
#include "text_arguments.h"
#include "tolmare/database_api.h"

#include <pybind11/stl.h>

#include <type_traits>

namespace py = pybind11;

namespace python {

using qvsync::AttributeFieldTag;
using qvsync::AttributeType;
using qvsync::DatabaseApi;
using qvsync::DatabaseApiHelper;
using qvsync::DatabaseType;
using qvsync::ObjectApi;
using qvsync::ProjectsApi;
using qvsync::PyApi;
using qvsync::Status;
using qvsync::TagColor;

namespace {

using Workspace = std::optional<std::string>;

// Runs one helper call on services built for this call alone; a library
// failure raises its own message unchanged.
// The helper works without the interpreter lock: every argument was
// converted before, and the result is converted after.
template <class F>
auto withHelper(F call) {
  // The services are created inside the released section too, so neither they nor `call` may touch
  // Python objects here.
  auto result = withoutInterpreterLock([&] {
    auto api = PyApi::instance();
    DatabaseApiHelper helper(std::make_shared<ObjectApi>(api), std::make_shared<DatabaseApi>(api),
                             std::make_shared<ProjectsApi>(api));
    return call(helper);
  });
  // A Status carries no value, so those calls return void; the others return the unwrapped value.
  // if constexpr is needed because the branches give different return types, which a plain if
  // could not deduce.
  if constexpr (std::is_same_v<decltype(result), Status>) {
    throwOnError(result);
  } else {
    return valueOrThrow(std::move(result));
  }
}

// Creates Python objects, so it is called on the result of withHelper() and not inside the call.
// py::cast copies the tag, so the Python object does not depend on the optional.
py::object tagObject(const std::optional<AttributeFieldTag>& tag) {
  if (!tag) return py::none();
  return py::cast(*tag);
}

const char* kPathDoc = "    absolute_path: Path to the file or folder\n    attribute_title: Title of the attribute\n";

// `what` serves twice, in the sentence and in the name of the example: "text" gives
// qvsync.get_attribute_text(...). It must therefore match the suffix of the bound function.
std::string getterDoc(const char* what, bool mayBeNone) {
  std::string doc = std::string("Retrieves the ") + what +
                    " content of an attribute for a given file or folder.\n\nArgs:\n" + kPathDoc +
                    "    workspace_id: The workspace id, or None\n";
  if (mayBeNone) doc += "\nReturns None when there is none.\n";
  return doc + "\nExample:\n    >>> qvsync.get_attribute_" + what + "(\"/path/to/shot.png\", \"Notes\")";
}

// `what` is only wording here, so set_attribute_checked can pass "checkbox"; `parameter` must
// equal the py::arg name of the new content.
std::string setterDoc(const char* what, const char* parameter) {
  return std::string("Sets the ") + what + " content of an attribute for a given file or folder.\n" +
         "Creates the attribute if it cannot be found and auto_create is True.\n\nArgs:\n" + kPathDoc + "    " +
         parameter + ": The new content\n    workspace_id: The workspace id, or None\n" +
         "    auto_create: Create the attribute if it cannot be found\n"
         "    update_timeline: True if the timeline should be notified about the update\n";
}

}  // namespace

void bindAttributeCellHelpers(py::module_& m) {
  py::class_<DatabaseType>(m, "DatabaseType")
      .def(py::init([](const std::string& type) { return DatabaseType{type}; }), py::arg("type"))
      .def_property_readonly_static("file", [](py::object) { return DatabaseType::file(); })
      .def_property_readonly_static("folder", [](py::object) { return DatabaseType::folder(); })
      .def("__repr__",
           [](const DatabaseType& t) { return py::str(formatString("qvsync.DatabaseType(type='%s')", t.name)); });

  // pybind11 matches these to the lambda parameters by position, so their order in each m.def must
  // follow the order of its lambda. A swap of auto_create and update_timeline would compile, as
  // both are bool, and exchange their meaning.
  auto path = py::arg("absolute_path");
  auto title = py::arg("attribute_title");
  auto ws = [] { return py::arg("workspace_id") = py::none(); };
  auto autoCreate = [] { return py::arg("auto_create") = true; };
  auto timeline = [] { return py::arg("update_timeline") = false; };
  using S = const std::string&;
  using H = DatabaseApiHelper&;

  // The temporary doc string lives until the end of the m.def statement, and pybind11 copies the
  // text during it, so c_str() is enough here and below. The references captured by the inner
  // lambda stay valid because withHelper() runs it before returning.
  m.def(
      "get_attribute_text",
      [](S p, S t, const Workspace& w) { return withHelper([&](H h) { return h.getCellText(p, t, w); }); }, path, title,
      ws(), getterDoc("text", true).c_str());
  m.def(
      "set_attribute_text",
      [](S p, S t, S text, const Workspace& w, bool a, bool u) {
        withHelper([&](H h) { return h.setCellText(p, t, text, w, a, u); });
      },
      path, title, py::arg("text"), ws(), autoCreate(), timeline(), setterDoc("text", "text").c_str(), textArguments());
  m.def(
      "get_attribute_link",
      [](S p, S t, const Workspace& w) { return withHelper([&](H h) { return h.getCellLink(p, t, w); }); }, path, title,
      ws(), getterDoc("link", true).c_str());
  m.def(
      "set_attribute_link",
      [](S p, S t, S link, const Workspace& w, bool a, bool u) {
        withHelper([&](H h) { return h.setCellLink(p, t, link, w, a, u); });
      },
      path, title, py::arg("link"), ws(), autoCreate(), timeline(),
      (setterDoc("link", "link") + "\nA link can point to a website or to a file or folder.").c_str(), textArguments());
  m.def(
      "get_attribute_checked",
      [](S p, S t, const Workspace& w) { return withHelper([&](H h) { return h.getCellChecked(p, t, w); }); }, path,
      title, ws(), getterDoc("checked", false).c_str());
  m.def(
      "set_attribute_checked",
      [](S p, S t, bool checked, const Workspace& w, bool a, bool u) {
        withHelper([&](H h) { return h.setCellChecked(p, t, checked, w, a, u); });
      },
      path, title, py::arg("checked"), ws(), autoCreate(), timeline(), setterDoc("checkbox", "checked").c_str(),
      textArguments());
  m.def(
      "get_attribute_date",
      [](S p, S t, const Workspace& w) { return withHelper([&](H h) { return h.getCellDate(p, t, w); }); }, path, title,
      ws(), (getterDoc("date", false) + "\nThe date is given in seconds since the epoch.").c_str());
  m.def(
      "set_attribute_date",
      [](S p, S t, uint64_t seconds, const Workspace& w, bool a, bool u) {
        // Checked before the helper runs, so a date out of range raises with nothing written. The
        // conversion loses nothing near the limit: a double holds whole numbers exactly up to
        // 2^53, about 9.0e15, and the limit is about 2.5e11.
        python::checkDate(static_cast<double>(seconds), std::to_string(seconds));
        withHelper([&](H h) { return h.setCellDate(p, t, seconds, w, a, u); });
      },
      path, title, py::arg("secs_since_epoch"), ws(), autoCreate(), timeline(),
      (setterDoc("date", "secs_since_epoch") +
       "\nA date after 253402214399 (9999-12-30 23:59:59 UTC), which datetime cannot show in every time zone, "
       "raises ValueError.")
          .c_str(),
      textArguments());
  m.def(
      "get_attribute_rating",
      [](S p, S t, const Workspace& w) { return withHelper([&](H h) { return h.getCellRating(p, t, w); }); }, path,
      title, ws(), getterDoc("rating", false).c_str());
  // The parameter is int32_t, so a larger number fails in the argument conversion with TypeError
  // and does not reach the helper.
  m.def(
      "set_attribute_rating",
      [](S p, S t, int32_t rating, const Workspace& w, bool a, bool u) {
        withHelper([&](H h) { return h.setCellRating(p, t, rating, w, a, u); });
      },
      path, title, py::arg("rating"), ws(), autoCreate(), timeline(), setterDoc("rating", "rating").c_str(),
      textArguments());
  m.def(
      "get_attribute_tag",
      [](S p, S t, const Workspace& w) { return tagObject(withHelper([&](H h) { return h.getCellTag(p, t, w); })); },
      path, title, ws(), getterDoc("tag", true).c_str());
  // The default of `type` is single choice here, while set_attribute_tags and the add and remove
  // functions default to multiple choice. The default object is made once, at registration, and
  // shared by the calls that leave `type` out.
  m.def(
      "set_attribute_tag",
      [](S p, S t, S tag, const AttributeType& type, const Workspace& w, bool a, const std::optional<TagColor>& color,
         bool u) { withHelper([&](H h) { return h.setCellTag(p, t, tag, type, w, a, color, u); }); },
      path, title, py::arg("tag_name"), py::arg("type") = AttributeType::singleChoiceTag(), ws(), autoCreate(),
      py::arg("tag_color") = py::none(), timeline(),
      (setterDoc("tag", "tag_name") +
       "    type: The type of attribute\n    tag_color: The color of a created tag, None for a random color\n"
       "\nA new tag is created when the name is unknown.")
          .c_str(),
      textArguments());
  // The vector parameter takes a sequence of strings but not a bare str: ["Done"] is one tag,
  // while "Done" raises TypeError and is not split into letters.
  m.def(
      "set_attribute_tags",
      [](S p, S t, const std::vector<std::string>& tags, const AttributeType& type, const Workspace& w, bool a,
         bool u) { withHelper([&](H h) { return h.setCellTags(p, t, tags, type, w, a, u); }); },
      path, title, py::arg("tag_names"), py::arg("type") = AttributeType::multipleChoiceTag(), ws(), autoCreate(),
      timeline(),
      (setterDoc("tags", "tag_names") +
       "    type: The type of the attribute to create, either multiple or single choice tag\n"
       "\nOverwrites the tags the attribute had.")
          .c_str(),
      textArguments());
  m.def(
      "get_attribute_tags",
      [](S p, S t, const Workspace& w) {
        py::list out;
        // withHelper() returns the vector by value, and the loop keeps that temporary alive to its
        // end. The lock is held again by then, which cast and append need. The caller gets a new
        // plain list, so changing it does not touch the attribute.
        for (const auto& tag : withHelper([&](H h) { return h.getCellTags(p, t, w); })) out.append(py::cast(tag));
        return out;
      },
      path, title, ws(), "Returns the list of assigned tags of a single or multiple choice tag attribute.");
  m.def(
      "add_attribute_tags",
      [](S p, S t, const std::vector<std::string>& tags, const AttributeType& type, const Workspace& w, bool a,
         bool u) { withHelper([&](H h) { return h.addCellTags(p, t, tags, type, w, a, u); }); },
      path, title, py::arg("tag_names"), py::arg("type") = AttributeType::multipleChoiceTag(), ws(), autoCreate(),
      timeline(),
      "Adds a list of tags, identified by name, to the attribute. When no tags are assigned yet, the same as "
      "set_attribute_tags.",
      textArguments());
  // tag_color sits between auto_create and update_timeline, as in set_attribute_tag, so a caller
  // that passes update_timeline by position has to pass a color or None first.
  m.def(
      "add_attribute_tag",
      [](S p, S t, S tag, const AttributeType& type, const Workspace& w, bool a, const std::optional<TagColor>& color,
         bool u) { withHelper([&](H h) { return h.addCellTag(p, t, tag, type, w, a, color, u); }); },
      path, title, py::arg("tag_name"), py::arg("type") = AttributeType::multipleChoiceTag(), ws(), autoCreate(),
      py::arg("tag_color") = py::none(), timeline(),
      "Adds a tag, identified by name, to the attribute. When no tags are assigned yet, the same as "
      "set_attribute_tag.",
      textArguments());
  // The one changing function without auto_create and update_timeline, so a caller cannot ask for
  // either on a removal.
  m.def(
      "remove_attribute_tag",
      [](S p, S t, S tag, const AttributeType& type, const Workspace& w) {
        withHelper([&](H h) { return h.removeCellTag(p, t, tag, type, w); });
      },
      path, title, py::arg("tag_name"), py::arg("type") = AttributeType::multipleChoiceTag(), ws(),
      "Removes the tag of that name from the attribute.", textArguments());
}

}  // namespace python
