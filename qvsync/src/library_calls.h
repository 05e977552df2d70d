#pragma once
// Calling the sync library from the module: a library call made without the
// interpreter lock whose failure raises in the step's own words, and the path
// steps that tasks and attributes share.

#include "interpreter_lock.h"
#include "sync_exception.h"
#include "tolmare/projects_api.h"
#include "tolmare/result.h"

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace python {

// Runs library work without the interpreter lock: every wait for the
// library's store (its busy timeout included) happens there, while other
// Python threads run. `call` touches no Python object.
template <class F>
decltype(auto) unlocked(F&& call) {
  return withoutInterpreterLock(std::forward<F>(call));
}

// The value of what `call` returns, made without the interpreter lock; a
// failure raises SyncException with `text` (valueOrThrow, throwOnError).
template <class F>
auto expect(F&& call, const char* text) {
  auto result = unlocked(call);
  if constexpr (std::is_same_v<decltype(result), qvsync::Status>) {
    throwOnError(result, text);
  } else {
    return valueOrThrow(std::move(result), text);
  }
}

// The project `path` lies in; nothing when it lies in none. Any other
// failure: SyncException "Could not get project from server".
std::optional<qvsync::ProjectObject> findProjectForPath(qvsync::ProjectsApi& projects, const std::string& path);

// Whether `path` (following links) is a directory; a missing path is not.
// Any other failure to read its status throws std::filesystem_error.
bool isDirectory(const std::string& path);

// The folder that holds `path`, by its text alone: /a/b/c gives /a/b, /a
// gives /, /a/b/ gives /a/b, a bare name gives "", a root is its own parent.
std::string parentFolderPath(const std::string& path);

}  // namespace python
