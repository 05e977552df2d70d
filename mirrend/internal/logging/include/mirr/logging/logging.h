#pragma once
// The daemon's one process-wide structured logger.
//
// Every record becomes one line:
//   <local RFC 3339 time> <DBG|INF|WRN|ERR> <message> error=<e> a=<x> b=<y>
// Parts are separated by single blanks and an empty part is left out with its
// blank. Fields follow the message as name=value, "error" first, then by name.
// A text value is written bare unless it holds a blank, a double quote, a
// backslash or a byte outside 0x20..0x7e; then it is a double-quoted string
// with escapes. Numbers are decimal; other values are their JSON text.
//
// Lines go to standard error with terminal colours and, when a log directory
// is set, without colours to "mirrend.log" there, which is rotated before it
// would pass its size limit. A line is formatted and written as one unit, so
// lines of concurrent records never interleave. Logging never fails a call:
// a line that cannot be written to the file is lost.

#include "srvc/base/error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirr::logging {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// One named value of a record. Texts, numbers, booleans and any value that
// converts to JSON are accepted.
struct Field {
  std::string key;
  nlohmann::json value;
};

// The field "error" holding the error's whole text.
Field Err(const srvc::base::Error& error);

struct Record {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<Field> fields;
};

// The record's line, ending in a line feed, with or without colour codes.
// The time is shown in the process's local zone ("Z" when that is UTC).
std::string FormatLine(const Record& record, bool color);

struct Options {
  // Directory of "mirrend.log"; empty means standard error only.
  std::string log_dir;
  // The file is rotated before a write would make it larger than this.
  uint64_t max_file_bytes = 5ull * 1048576;
  // Backups kept after a rotation: at most this many, none older than max_age.
  int max_backups = 3;
  std::chrono::hours max_age{28 * 24};
  // Whether lines also go to standard error.
  bool console = true;
};

// Sets up the process-wide logger from the log directory parameter
// (params::LogDir) with the standard limits. Creates the directory with its
// missing parents (mode 0700); fails when that is impossible, or when the log
// file's name holds a symbolic link, something other than a regular file, or
// a file of another user (the file is opened without following links and
// only ever as the user's own regular file, mode 0600).
srvc::base::Status Initialize();
// The same with explicit options; replaces any earlier set-up.
srvc::base::Status Initialize(const Options& options);

// Until Initialize runs, records go to standard error only.
// Records below debug level are dropped.
void Log(Level level, std::string message, std::vector<Field> fields = {});
// Whether a record of `level` would be written anywhere now, so that a
// caller with a record per item can skip building the ones nobody takes.
bool Enabled(Level level);

inline void Debug(std::string message, std::initializer_list<Field> fields = {}) {
  Log(Level::kDebug, std::move(message), fields);
}
inline void Info(std::string message, std::initializer_list<Field> fields = {}) {
  Log(Level::kInfo, std::move(message), fields);
}
inline void Warn(std::string message, std::initializer_list<Field> fields = {}) {
  Log(Level::kWarn, std::move(message), fields);
}
inline void Error(std::string message, std::initializer_list<Field> fields = {}) {
  Log(Level::kError, std::move(message), fields);
}

// Formatted messages: each "{}" of the format takes the next argument.
template <class... A>
void Debugf(fmt::format_string<A...> format, A&&... args) {
  Log(Level::kDebug, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void Infof(fmt::format_string<A...> format, A&&... args) {
  Log(Level::kInfo, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void Warnf(fmt::format_string<A...> format, A&&... args) {
  Log(Level::kWarn, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> format, A&&... args) {
  Log(Level::kError, fmt::format(format, std::forward<A>(args)...));
}

// The adapter through which the retrying HTTP clients log their attempts.
// Each method writes one record at its level with `message`; the list holds
// alternating keys and values, and every pair whose key is a text becomes a
// field. Pairs with another kind of key, and a last key without a value, are
// skipped.
class RetryableLogger {
 public:
  void Error(std::string message, const std::vector<nlohmann::json>& keys_and_values) const;
  void Info(std::string message, const std::vector<nlohmann::json>& keys_and_values) const;
  void Debug(std::string message, const std::vector<nlohmann::json>& keys_and_values) const;
  void Warn(std::string message, const std::vector<nlohmann::json>& keys_and_values) const;
};

}  // namespace mirr::logging
