/*
 * Registers the attribute value types with pybind11 so that Python can build, read, edit and print
 * timestamps, attribute types, colors, tags, tag lists and attributes. Registration enters through
 * bindAttributeTypes, which calls bindTagList once the tag class exists and before the attribute
 * class that exposes such a list. Tag list elements cross to Python as copies, while a tag's color
 * and an attribute's type and tags are handed out as references into their owner. Repr texts are
 * built by a printf-style formatter and then turned into Python strings.
 */
#include "attribute_types.h"

#include "text_arguments.h"
#include "tolmare/database_api.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <stdexcept>

namespace py = pybind11;

namespace python {

using qvsync::AttributeFieldTag;
using qvsync::AttributeTimestamp;
using qvsync::AttributeType;
using qvsync::newTagId;
using qvsync::randomTagColor;
using qvsync::TagColor;

namespace {

// Arguments go straight to C varargs, so each must match its conversion in fmt: strings as
// c_str(), integers in the width the format names. Nothing here checks the pairing at run time.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  // The first pass writes nothing and only measures; a negative result means the text could not be
  // formatted.
  int size = std::snprintf(nullptr, 0, fmt, args...);
  if (size < 0) throw std::runtime_error("Error during formatting.");
  // The measured size leaves out the terminating null, which snprintf still writes. A text of 5
  // characters needs a buffer of 6, and the final resize cuts it back to 5.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(size));
  return out;
}

// A Python str from UTF-8 text; invalid text raises the decoding error.
py::str utf8(const std::string& text) { return py::str(text); }

std::string colorRepr(const TagColor& c) { return formatString("qvsync.TagColor(color='%s')", c.name); }

// Each call asks newTagId for an id, so building a tag twice from one name does not reuse the
// first tag's id.
AttributeFieldTag newTag(const std::string& name, TagColor color) { return {newTagId(), name, std::move(color)}; }

using TagList = std::vector<AttributeFieldTag>;

// Turns a Python index into a valid position or raises IndexError; negative values count from the
// end. With 3 tags, -1 becomes 2, while 3 and -4 are rejected. The size is made signed first,
// because comparing a negative i with an unsigned size would turn it into a huge number.
size_t index(const TagList& list, py::ssize_t i) {
  auto n = static_cast<py::ssize_t>(list.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw py::index_error();
  return static_cast<size_t>(i);
}

// pybind11 tries overloads in the order they are registered. A tag list is itself iterable, so the
// TagList forms of the constructor and extend stand ahead of the iterable ones and copy directly,
// without a trip through Python objects.
void bindTagList(py::module_& m) {
  // Elements are handed out as copies: a list may grow or shrink under a
  // view of one of its elements, and a copy never dangles.
  py::class_<TagList>(m, "AttributeTagList")
      .def(py::init<>())
      .def(py::init<const TagList&>(), "Copy constructor")
      .def(py::init([](const py::iterable& items) {
        // Each cast copies the tag, so later edits to the Python object do not reach the list. An
        // item that is not a tag raises and no list is made.
        TagList list;
        for (auto item : items) list.push_back(item.cast<AttributeFieldTag>());
        return list;
      }))
      .def(
          "append", [](TagList& l, const AttributeFieldTag& x) { l.push_back(x); }, py::arg("x"),
          "Add an item to the end of the list")
      .def(
          "clear", [](TagList& l) { l.clear(); }, "Clear the contents")
      .def(
          "extend", [](TagList& l, const TagList& other) { l.insert(l.end(), other.begin(), other.end()); },
          py::arg("L"), "Extend the list by appending all the items in the given list")
      .def(
          "extend",
          [](TagList& l, const py::iterable& items) {
            // Items are gathered apart first, so a bad item halfway through raises with the target
            // list still unchanged.
            TagList added;
            for (auto item : items) added.push_back(item.cast<AttributeFieldTag>());
            l.insert(l.end(), added.begin(), added.end());
          },
          py::arg("L"), "Extend the list by appending all the items in the given list")
      .def(
          "insert",
          [](TagList& l, py::ssize_t i, const AttributeFieldTag& x) {
            // Unlike index(), this accepts i == n, which appends. With 3 tags, -1 inserts before
            // the last one and 3 adds at the end, but 4 raises IndexError, where a Python list
            // would clamp it.
            auto n = static_cast<py::ssize_t>(l.size());
            if (i < 0) i += n;
            if (i < 0 || i > n) throw py::index_error();
            l.insert(l.begin() + i, x);
          },
          py::arg("i"), py::arg("x"), "Insert an item at a given position.")
      .def(
          "pop",
          [](TagList& l) {
            // Calling back() on an empty vector is undefined, so emptiness is tested first.
            if (l.empty()) throw py::index_error();
            // This must be a copy, since pop_back destroys the element it came from.
            auto x = l.back();
            l.pop_back();
            return x;
          },
          "Remove and return the last item")
      .def(
          "pop",
          [](TagList& l, py::ssize_t i) {
            // The position is checked before anything changes, and the tag is copied before erase
            // shifts the later ones down.
            auto at = index(l, i);
            auto x = l[at];
            l.erase(l.begin() + static_cast<py::ssize_t>(at));
            return x;
          },
          py::arg("i"), "Remove and return the item at index ``i``")
      .def("__getitem__", [](const TagList& l, py::ssize_t i) { return l[index(l, i)]; })
      .def(
          "__getitem__",
          [](const TagList& l, const py::slice& slice) {
            // compute clips the slice to the list and returns false with a Python error set, for
            // instance for a step of 0; error_already_set passes that error on.
            size_t start, stop, step, length;
            if (!slice.compute(l.size(), &start, &stop, &step, &length)) throw py::error_already_set();
            TagList out;
            // The loop counts by length and never compares with stop, which lets negative steps
            // work: step is then a wrapped unsigned value and the addition wraps back. For 4 tags
            // and [::-1], start runs 3, 2, 1, 0.
            for (size_t k = 0; k < length; ++k, start += step) out.push_back(l[start]);
            return out;
          },
          py::arg("s"), "Retrieve list elements using a slice object")
      .def("__setitem__", [](TagList& l, py::ssize_t i, const AttributeFieldTag& x) { l[index(l, i)] = x; })
      .def(
          "__setitem__",
          [](TagList& l, const py::slice& slice, const TagList& value) {
            size_t start, stop, step, length;
            if (!slice.compute(l.size(), &start, &stop, &step, &length)) throw py::error_already_set();
            // Slice assignment never resizes, even with a step of 1: giving three tags to [0:2]
            // raises. The test comes before the first write, so a mismatch leaves the list as it
            // was.
            if (length != value.size())
              throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
            for (size_t k = 0; k < length; ++k, start += step) l[start] = value[k];
          },
          "Assign list elements using a slice object")
      .def(
          "__delitem__", [](TagList& l, py::ssize_t i) { l.erase(l.begin() + static_cast<py::ssize_t>(index(l, i))); },
          "Delete the list elements at index ``i``")
      .def(
          "__delitem__",
          [](TagList& l, const py::slice& slice) {
            size_t start, stop, step, length;
            if (!slice.compute(l.size(), &start, &stop, &step, &length)) throw py::error_already_set();
            // Positions are marked first and the survivors copied afterwards, because erasing one
            // by one would shift the positions still to come. It also makes the slice's direction
            // irrelevant: with 5 tags, [::2] marks 0, 2 and 4 and keeps 1 and 3.
            std::vector<bool> drop(l.size(), false);
            for (size_t k = 0; k < length; ++k, start += step) drop[start] = true;
            TagList kept;
            for (size_t k = 0; k < l.size(); ++k)
              if (!drop[k]) kept.push_back(l[k]);
            l = std::move(kept);
          },
          "Delete list elements using a slice object")
      .def("__iter__",
           [](const TagList& l) {
             // Iteration runs over a snapshot, so appending or deleting inside a Python loop
             // neither disturbs it nor shows up in it. Changing a loop item leaves the stored tag
             // alone; it has to be assigned back by index.
             py::list copies;
             for (const auto& t : l) copies.append(py::cast(t));
             return py::iter(copies);
           })
      .def(
          "__bool__", [](const TagList& l) { return !l.empty(); }, "Check whether the list is nonempty")
      .def("__len__", [](const TagList& l) { return l.size(); });
}

}  // namespace

// Gives other code the one-string case without exposing the template. fmt must hold exactly one %s
// and no other conversion; the argument is read up to its first null character.
std::string formatString(const char* fmt, const std::string& argument) { return format(fmt, argument.c_str()); }

// A type is registered ahead of those that use it, because pybind11 writes docstring signatures
// when a method is defined and falls back to the raw C++ name for a type it does not know yet.
void bindAttributeTypes(py::module_& m) {
  py::class_<AttributeTimestamp>(m, "AttributeTimestamp")
      .def(py::init<>())
      .def_readwrite("user_id", &AttributeTimestamp::userId)
      .def_readwrite("seconds", &AttributeTimestamp::seconds)
      .def_readwrite("date", &AttributeTimestamp::date)
      .def_readwrite("edited", &AttributeTimestamp::edited)
      .def_readwrite("comment", &AttributeTimestamp::comment)
      .def("__repr__", [](const AttributeTimestamp& t) {
        // The cast makes date match %llu whatever its own integer type is. A missing comment
        // prints as comment='None', inside the quotes like a real text.
        return utf8(format("qvsync.AttributeTimestamp(user_id='%s' seconds=%i date=%llu edited=%i comment='%s')",
                           t.userId.c_str(), t.seconds, static_cast<unsigned long long>(t.date), t.edited ? 1 : 0,
                           t.comment ? t.comment->c_str() : "None"));
      });

  // The constructor takes the string as it is, without checking it against the known types. The
  // static getters receive the Python class as their argument and ignore it; each read yields a
  // new object.
  py::class_<AttributeType>(m, "AttributeType", R"(Identifies the type of an attribute.

Properties:
    single_choice_tag: one tag out of a list of tags
    multiple_choice_tag: any number of tags out of a list of tags
    text: a text
    rating: a rating from 0 to the attribute's maximum
    hyperlink: a link to a website, a file or a folder
    date: a date
    checkbox: checked or not
    timestamp: time tracking entries
    user: users of the workspace

Example:
    >>> qvsync.AttributeType.rating
)")
      .def(py::init([](const std::string& type) { return AttributeType{type}; }), py::arg("type"))
      .def_property_readonly_static("single_choice_tag", [](py::object) { return AttributeType::singleChoiceTag(); })
      .def_property_readonly_static("multiple_choice_tag",
                                    [](py::object) { return AttributeType::multipleChoiceTag(); })
      .def_property_readonly_static("text", [](py::object) { return AttributeType::text(); })
      .def_property_readonly_static("rating", [](py::object) { return AttributeType::rating(); })
      .def_property_readonly_static("hyperlink", [](py::object) { return AttributeType::hyperlink(); })
      .def_property_readonly_static("date", [](py::object) { return AttributeType::date(); })
      .def_property_readonly_static("checkbox", [](py::object) { return AttributeType::checkbox(); })
      .def_property_readonly_static("timestamp", [](py::object) { return AttributeType::timestamp(); })
      .def_property_readonly_static("user", [](py::object) { return AttributeType::user(); })
      .def("__repr__",
           [](const AttributeType& t) { return utf8(formatString("qvsync.AttributeType(type='%s')", t.name)); });

  // With no argument the color comes from randomTagColor; a string is stored unchecked as the
  // color's name.
  py::class_<TagColor>(m, "TagColor", R"(The color of a single or multiple choice tag.

It can be built from a string; the properties are recommended.

Properties:
    red, orange, yellow, green, turk, blue, purple, grey: the known colors

Example:
    >>> qvsync.TagColor.red
)")
      .def(py::init([] { return randomTagColor(); }))
      .def(py::init([](const std::string& color) { return TagColor{color}; }), py::arg("color"))
      .def_property_readonly_static("red", [](py::object) { return TagColor::red(); })
      .def_property_readonly_static("orange", [](py::object) { return TagColor::orange(); })
      .def_property_readonly_static("yellow", [](py::object) { return TagColor::yellow(); })
      .def_property_readonly_static("green", [](py::object) { return TagColor::green(); })
      .def_property_readonly_static("turk", [](py::object) { return TagColor::turk(); })
      .def_property_readonly_static("blue", [](py::object) { return TagColor::blue(); })
      .def_property_readonly_static("purple", [](py::object) { return TagColor::purple(); })
      .def_property_readonly_static("grey", [](py::object) { return TagColor::grey(); })
      .def("__repr__", [](const TagColor& c) { return utf8(colorRepr(c)); });

  py::class_<AttributeFieldTag> tag(m, "AttributeTag", R"(A tag of a single or multiple choice attribute.

Properties:
    id: the tag's id
    name: the tag's name
    color: the tag's TagColor

Example:
    >>> tag = qvsync.AttributeTag("Done", "yellow")
)");
  // Without a color the tag gets a random one. A color may also be given as plain text, which is
  // wrapped in a TagColor, so "yellow" and TagColor("yellow") give the same color name.
  tag.def(py::init([](const std::string& name) { return newTag(name, randomTagColor()); }), py::arg("name"),
          textArguments())
      .def(py::init([](const std::string& name, const TagColor& color) { return newTag(name, color); }),
           py::arg("name"), py::arg("color"), textArguments())
      .def(py::init([](const std::string& name, const std::string& color) { return newTag(name, TagColor{color}); }),
           py::arg("name"), py::arg("color"), textArguments());
  defTextMember(tag, "id", &AttributeFieldTag::id);
  defTextMember(tag, "name", &AttributeFieldTag::name);
  // The getter points into the tag and keeps it alive. The setter assigns in place, so a color
  // object read earlier shows the new value too.
  tag.def_property(
         "color", [](AttributeFieldTag& t) -> TagColor& { return t.color; },
         [](AttributeFieldTag& t, const TagColor& c) { t.color = c; }, py::return_value_policy::reference_internal)
      .def("__repr__", [](const AttributeFieldTag& t) {
        // The color's own repr is nested in the tag's, as in
        // color='qvsync.TagColor(color='yellow')'. The temporary string behind that c_str() lives
        // until the whole expression ends, after format has copied it.
        return utf8(format("qvsync.AttributeTag(id='%s' name='%s' color='%s')", t.id.c_str(), t.name.c_str(),
                           colorRepr(t.color).c_str()));
      });

  bindTagList(m);

  // Python can read id and type but not assign them; name, rating_max and tags can be replaced.
  py::class_<python::Attribute> attribute(m, "Attribute");
  attribute.def(py::init<>()).def_property_readonly("id", [](const python::Attribute& a) { return a.id; });
  defTextMember(attribute, "name", &python::Attribute::name);
  // reference_internal makes attribute.tags the attribute's own list, so
  // attribute.tags.append(tag) changes the attribute. Assigning a list copies its contents
  // instead, and later edits to the assigned list do not carry over.
  attribute
      .def_property_readonly(
          "type", [](python::Attribute& a) -> AttributeType& { return a.type; },
          py::return_value_policy::reference_internal)
      .def_readwrite("rating_max", &python::Attribute::ratingMax)
      .def_property(
          "tags", [](python::Attribute& a) -> TagList& { return a.tags; },
          [](python::Attribute& a, const TagList& tags) { a.tags = tags; },
          py::return_value_policy::reference_internal);
}

}  // namespace python
