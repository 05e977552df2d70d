#pragma once
// Text the module stores must be text it can hand back.
//
// The binding layer takes bytes wherever a str is expected and hands them on
// unchanged; bytes that are not UTF-8 would be stored and then fail every
// read and search that meets them. A function registered with textArguments()
// refuses them before it runs, with a ValueError naming the argument and the
// value: its arguments, and the items and keys of lists, tuples and dicts
// among them, must be str or bytes holding UTF-8. (A str the binding layer
// cannot encode, one with lone surrogates as os.listdir gives for such
// names, is refused by the binding layer itself with TypeError.)

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace python {

struct TextArguments {};
inline TextArguments textArguments() { return {}; }

// Binds the member as a read/write property whose setter refuses text that
// is not UTF-8 (def_readwrite would take the check to its getter only).
template <class Class, class C, class D>
Class& defTextMember(Class& cls, const char* name, D C::*member) {
  return cls.def_property(
      name, [member](const C& object) -> const D& { return object.*member; },
      pybind11::cpp_function([member](C& object, const D& value) { object.*member = value; }, pybind11::is_method(cls),
                             pybind11::arg("value"), TextArguments{}));
}

// Whether `text` is UTF-8, as Python decodes it (strictly). Needs the
// interpreter lock.
bool isUtf8(std::string_view text);

// ValueError "<what> must be text: <value> is not UTF-8" unless `text` is
// UTF-8 (the value shown as bytes, shortened).
void requireUtf8(std::string_view text, const std::string& what);

// The check of textArguments() on the arguments of one call.
void checkTextArguments(const pybind11::detail::function_call& call);

// A str of UTF-8 `text`, or else the same bytes decoded with
// surrogateescape, as os.listdir gives a name that is not UTF-8: never fails.
pybind11::str pathText(std::string_view text);

}  // namespace python

namespace pybind11::detail {

template <>
struct process_attribute<python::TextArguments> : process_attribute_default<python::TextArguments> {
  static void precall(function_call& call) { python::checkTextArguments(call); }
};

}  // namespace pybind11::detail
