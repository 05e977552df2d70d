#pragma once
// Calling the sync library from the module: the per-thread error slot
// through which results are unpacked, and the path steps that tasks and
// attributes share.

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

// The calling thread's error slot. Unpacking a failed result stores its
// error here and yields nothing; raiseIfFailed, called right after, empties
// the slot and raises the step's own text. No error outlives its call.
std::optional<std::error_code>& errorSlot();

template <class T>
std::optional<T> unpack(qvsync::Result<T> result) {
  if (result) return std::move(result).value();
  errorSlot() = result.error();
  return std::nullopt;
}

inline bool unpack(const qvsync::Status& status) {
  if (status) return true;
  errorSlot() = status.error();
  return false;
}

// Throws SyncException(text) when the slot holds an error, emptying it.
void raiseIfFailed(const char* text);

// The value of `result`, or SyncException with `text` (the library's own
// message is not passed on).
template <class T>
T expect(qvsync::Result<T> result, const char* text) {
  auto value = unpack(std::move(result));
  raiseIfFailed(text);
  return std::move(*value);
}

inline void expect(const qvsync::Status& status, const char* text) {
  unpack(status);
  raiseIfFailed(text);
}

// Runs library work without the interpreter lock: every wait for the
// library's store (its busy timeout included) happens there, while other
// Python threads run. `call` touches no Python object.
template <class F>
decltype(auto) unlocked(F&& call) {
  return qvsync::withoutInterpreterLock(std::forward<F>(call));
}

// expect of the result of `call`, made without the interpreter lock.
template <class F, std::enable_if_t<std::is_invocable_v<F&>, int> = 0>
auto expect(F&& call, const char* text) {
  return expect(unlocked(call), text);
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
