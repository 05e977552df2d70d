#pragma once
// SyncException: the one way a failure of the sync library leaves a bound
// function. The module's translator turns it into qvsync.SyncError with the
// same text.

#include "tolmare/result.h"

#include <exception>
#include <string>
#include <utility>

namespace qvsync {

class SyncException : public std::exception {
 public:
  explicit SyncException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace qvsync

namespace python {

// What a library failure raises: `text`, or the error's own message when
// no text is given. A store that stayed locked by another writer for the
// whole of its wait says so in every step's place.
inline qvsync::SyncException libraryFailure(const std::error_code& error, const char* text = nullptr) {
  if (error == qvsync::make_error_code(qvsync::SyncError::store_busy))
    return qvsync::SyncException(
        "The library's store is busy: another process or thread kept it locked for longer than a call waits; "
        "try again");
  return qvsync::SyncException(text ? std::string(text) : error.message());
}

// The value of a library result. A failure raises a SyncException with
// `text` (the step's own words, the library's message not passed on), or with
// the error's own message when no text is given.
template <class T>
T valueOrThrow(qvsync::Result<T> result, const char* text = nullptr) {
  if (!result) throw libraryFailure(result.error(), text);
  return std::move(result).value();
}

inline void throwOnError(const qvsync::Status& status, const char* text = nullptr) {
  if (!status) throw libraryFailure(status.error(), text);
}

}  // namespace python
