#pragma once
// The interpreter check of the module's entry point. A binary module only
// works in the interpreter release line it was built for, so any other is
// refused before the module is created.

#include <string>
#include <string_view>

namespace python {

// True when the interpreter's version text (as Py_GetVersion gives it)
// belongs to the `required` release line ("3.11"): it starts with it, and
// the next character is no digit ("3.110" is another line).
bool interpreterVersionMatches(std::string_view required, std::string_view runtime);

// The ImportError text for an interpreter that does not match.
std::string versionMismatchMessage(std::string_view required, std::string_view runtime);

}  // namespace python
