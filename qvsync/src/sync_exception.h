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

// The value of a library result; its error's message as a SyncException.
template <class T>
T valueOrThrow(Result<T> result) {
  if (!result) throw SyncException(result.error().message());
  return std::move(result).value();
}

inline void throwOnError(const Status& status) {
  if (!status) throw SyncException(status.error().message());
}

}  // namespace qvsync
