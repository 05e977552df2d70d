/*
 * Matches an interpreter's version text against a release line by prefix and words the mismatch
 * error.
 */
#include "version_check.h"

namespace python {

bool interpreterVersionMatches(std::string_view required, std::string_view runtime) {
  if (runtime.substr(0, required.size()) != required) return false;
  if (runtime.size() == required.size()) return true;
  // In range, as equal lengths returned above. For "3.11", "3.11.4" passes on the dot and "3.110"
  // fails on the 0.
  char next = runtime[required.size()];
  return next < '0' || next > '9';
}

std::string versionMismatchMessage(std::string_view required, std::string_view runtime) {
  std::string text = "Python version mismatch: module was compiled for Python ";
  text += required;
  text += ", but the interpreter version is incompatible: ";
  text += runtime;
  text += ".";
  return text;
}

}  // namespace python
