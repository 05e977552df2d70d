/*
 * Checks that byte strings passed to bound functions hold UTF-8, and decodes paths that may not.
 * checkTextArguments goes through the arguments of one call, checkValue descends into containers,
 * and requireUtf8 raises the error. The functions use Python objects, so the interpreter lock must
 * be held.
 */
#include "text_arguments.h"

namespace py = pybind11;

namespace python {
namespace {

// At most this many characters of a refused value are shown.
constexpr size_t kShown = 80;

std::string shownBytes(std::string_view text) {
  // The repr of bytes is plain ASCII, so the cut cannot split a character. For 100 letters the
  // repr has 103 characters, shown as 80 plus the dots.
  std::string shown = py::repr(py::bytes(text.data(), text.size()));
  if (shown.size() > kShown) shown = shown.substr(0, kShown) + "...";
  return shown;
}

void checkValue(py::handle value, const std::string& what, int depth) {
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    const char* data = PyBytes_Check(value.ptr()) ? PyBytes_AS_STRING(value.ptr()) : PyByteArray_AS_STRING(value.ptr());
    const auto size = static_cast<size_t>(PyBytes_Check(value.ptr()) ? PyBytes_GET_SIZE(value.ptr())
                                                                     : PyByteArray_GET_SIZE(value.ptr()));
    requireUtf8(std::string_view(data, size), what);
    return;
  }
  // Comes after the bytes check, so bytes at the last level are still checked. Starting from 2, a
  // list within a list has its items checked, but a third container is not opened. This also ends
  // the recursion for a list that contains itself.
  if (depth == 0) return;
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (auto item : py::reinterpret_borrow<py::sequence>(value)) checkValue(item, what, depth - 1);
  } else if (PyDict_Check(value.ptr())) {
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
      checkValue(key, what, depth - 1);
      checkValue(item, what, depth - 1);
    }
  }
}

}  // namespace

bool isUtf8(std::string_view text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (decoded) {
    Py_DECREF(decoded);
    return true;
  }
  // The failed decode leaves a Python error set, which would otherwise leak into later calls.
  PyErr_Clear();
  return false;
}

void requireUtf8(std::string_view text, const std::string& what) {
  if (!isUtf8(text)) throw py::value_error(what + " must be text: " + shownBytes(text) + " is not UTF-8");
}

void checkTextArguments(const py::detail::function_call& call) {
  const auto& names = call.func.args;
  // The object a method or constructor is called on is no argument (for a
  // constructor it is not even a Python object).
  const size_t first = call.func.is_method || call.func.is_new_style_constructor ? 1 : 0;
  for (size_t i = first; i < call.args.size(); ++i) {
    // Without a registered name the position counts from one: index 0 of a plain function reads
    // "argument 1".
    const std::string what = i < names.size() && names[i].name ? names[i].name : "argument " + std::to_string(i + 1);
    checkValue(call.args[i], what, 2);
  }
}

py::str pathText(std::string_view text) {
  // A byte that does not decode becomes a lone surrogate, 0xff for instance U+DCFF, so the
  // original bytes can be recovered.
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace python
