#pragma once
// Error and Result: how every package of the project reports failure.
//
// An Error carries an optional gRPC status code, its own message, the error it
// wraps (the cause chain) and kind flags that callers test instead of parsing
// texts. Its Text() reads like a wrapped error in the backend's tooling:
// "outer: inner: innermost".

#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace srvc::base {

// Flags that classify an error independently of its code and text.
enum ErrorKind : uint32_t {
  kNoKind = 0,
  kNetwork = 1u << 0,      // a transport failure: connection refused, reset, DNS, TLS, timeout on the wire
  kNotFound = 1u << 1,     // the thing asked for does not exist
  kCanceled = 1u << 2,     // the caller's context was cancelled
  kDeadline = 1u << 3,     // the caller's deadline passed
  kEndOfStream = 1u << 4,  // a stream ended normally
  kDatabase = 1u << 5,     // the local database engine failed (full disk, I/O, a refused write, a damaged file, ...)
  kCorrupt = 1u << 6,      // a local database file is damaged or is no database at all
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, uint32_t kinds = kNoKind) : message_(std::move(message)), kinds_(kinds) {}
  Error(grpc::StatusCode code, std::string message, uint32_t kinds = kNoKind)
      : code_(code), message_(std::move(message)), kinds_(kinds) {}

  // A new error with the given message that wraps `cause` ("message: cause").
  // The code and kinds of the cause carry over unless the wrapper sets its own.
  static Error Wrap(std::string message, Error cause);

  // The error of a gRPC status as a Go client prints it:
  // "rpc error: code = NotFound desc = ...". Network-like codes are not marked
  // as network errors here; callers decide that.
  static Error FromStatus(const grpc::Status& status);

  // The status code: the error's own, else its cause's, else UNKNOWN.
  grpc::StatusCode Code() const;
  bool HasCode() const;
  // The message of this error alone, without its causes.
  const std::string& Message() const { return message_; }
  // The whole chain: "message: cause text".
  std::string Text() const;
  // The status of this error for a gRPC reply: its code and its whole text;
  // an error made by FromStatus and not wrapped answers the original status.
  grpc::Status ToStatus() const;

  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  uint32_t Kinds() const;
  Error& AddKind(ErrorKind kind) {
    kinds_ |= kind;
    return *this;
  }

 private:
  std::optional<grpc::StatusCode> code_;
  std::string message_;
  uint32_t kinds_ = kNoKind;
  std::shared_ptr<const Error> cause_;
  std::optional<std::string> status_message_;  // set when built from a gRPC status
};

// A failed system call on a path, worded like the platform's file errors:
// "open /x/y: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

// The Go name of a status code ("NotFound", "Unauthenticated", ...).
std::string CodeName(grpc::StatusCode code);

// Either a value or an Error. Result<void> holds only the error or nothing.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  static Result Ok() { return Result(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error& error() { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace srvc::base

// Passing a failure on, in a function that returns a Result or a Status:
//
//   QV_RETURN_IF_ERROR(WriteHeader(file));         // returns its error, if any
//   QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db));  // declares rows, the value
//   QV_ASSIGN_OR_RETURN(config_, LoadConfig());    // assigns to what exists
//
// The error goes back as it is (not wrapped, nothing logged); the expression
// is evaluated once. QV_ASSIGN_OR_RETURN is several statements: use it where
// a declaration may stand, not as the body of an if without braces.
#define QV_RETURN_IF_ERROR(...)                              \
  do {                                                       \
    if (auto qv_result_ = (__VA_ARGS__); !qv_result_.ok()) { \
      return std::move(qv_result_.error());                  \
    }                                                        \
  } while (false)

#define QV_ASSIGN_OR_RETURN(lhs, ...) QV_ASSIGN_OR_RETURN_(QV_CONCAT_(qv_result_, __COUNTER__), lhs, __VA_ARGS__)
#define QV_ASSIGN_OR_RETURN_(result, lhs, ...)        \
  auto result = (__VA_ARGS__);                        \
  if (!result.ok()) return std::move(result.error()); \
  lhs = std::move(result).value()
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)
#define QV_CONCAT_INNER_(a, b) a##b
