#pragma once
// Results and error codes of the sync library.
//
// Every fallible operation returns Result<T>: the value, or a std::error_code.
// Callers test the result before taking its value, and use nothing of an error
// but its value, its category and its message text.

#include <boost/outcome.hpp>

#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace qvsync {

namespace outcome = boost::outcome_v2;

template <class T>
using Result = outcome::result<T, std::error_code>;
using Status = outcome::result<void, std::error_code>;

// The library's own failures. Each value has one fixed text (the category's
// message); callers compare codes by value and category, never by text.
// Values are part of the contract: never renumber, only append.
enum class SyncError : int {
  internal = 1,             // "internal error in the sync library"
  store_unavailable = 2,    // "sync store unavailable"
  not_found = 3,            // "not found"
  not_authenticated = 4,    // "no authenticated user"
  path_in_no_project = 5,   // "path in no project"
  daemon_not_found = 6,     // "daemon executable not found"
  daemon_start_failed = 7,  // "daemon could not be started"
  server_unavailable = 8,   // "server unavailable"
  invalid_argument = 9,     // "invalid argument"
  home_unavailable = 10,    // "no home directory for the sync library"
  already_exists = 11,      // "already exists"
  permission_denied = 12,   // "permission denied"
  locked = 13,              // "locked"
  cancelled = 14,           // "cancelled"
  not_a_folder = 15,        // "not a folder"
  not_a_file = 16,          // "not a file"
  store_busy = 17,          // "the library's store is busy"
};

// Every code with its name (as the test control's Python module spells it)
// and its text, in value order. The one list the texts come from.
struct SyncErrorInfo {
  SyncError code;
  const char* name;
  const char* text;
};
std::span<const SyncErrorInfo> syncErrors() noexcept;

const std::error_category& sync_category() noexcept;
std::error_code make_error_code(SyncError e) noexcept;

// Failures that the daemon reported in its own words when it was asked to
// start. The text is kept as the code's message so that a caller can show why
// the start failed; these codes compare equal only to themselves.
const std::error_category& daemon_category() noexcept;
std::error_code make_daemon_error(const std::string& message);

// Failures described in their own words that no SyncError names (a planted
// failure of the test control with a free text, a launcher check that says
// why a start cannot work). Equal texts give equal codes.
const std::error_category& message_category() noexcept;
std::error_code make_message_error(const std::string& message);

}  // namespace qvsync

namespace std {
template <>
struct is_error_code_enum<qvsync::SyncError> : true_type {};
}  // namespace std

// Passing a failure on, in a function that returns a Result or a Status (or
// anything a std::error_code converts to):
//
//   TOLMARE_RETURN_IF_ERROR(st.run());                         // returns its error, if any
//   TOLMARE_ASSIGN_OR_RETURN(auto project, loadProject(tx, id));  // declares project, the value
//   TOLMARE_ASSIGN_OR_RETURN(user_, currentUser(tx));           // assigns to what exists
//
// The error goes back as it is; the expression is evaluated once.
// TOLMARE_ASSIGN_OR_RETURN is several statements: use it where a declaration
// may stand, not as the body of an if without braces.
#define TOLMARE_RETURN_IF_ERROR(...)                              \
  do {                                                            \
    if (auto tolmare_result_ = (__VA_ARGS__); !tolmare_result_) { \
      return tolmare_result_.error();                             \
    }                                                             \
  } while (false)

#define TOLMARE_ASSIGN_OR_RETURN(lhs, ...) \
  TOLMARE_ASSIGN_OR_RETURN_(TOLMARE_CONCAT_(tolmare_result_, __COUNTER__), lhs, __VA_ARGS__)
#define TOLMARE_ASSIGN_OR_RETURN_(result, lhs, ...) \
  auto result = (__VA_ARGS__);                      \
  if (!result) return result.error();               \
  lhs = std::move(result).value()
#define TOLMARE_CONCAT_(a, b) TOLMARE_CONCAT_INNER_(a, b)
#define TOLMARE_CONCAT_INNER_(a, b) a##b
