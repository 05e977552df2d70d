/*
 * Builds errors as a chain of causes and translates them to and from gRPC statuses. Wrap puts a
 * message in front of an existing error, and the queries walk from the outermost error inwards.
 * The code comes from the first link that has one, the text joins the messages, and the kinds of
 * the links are combined. Helpers render system call failures and status code names in a uniform
 * style.
 */
#include "srvc/base/error.h"

#include <cctype>
#include <cstring>

namespace srvc::base {

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  // The cause is immutable and shared, so copies of an error can use the same chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Renders NOT_FOUND with the message "no such key" as "rpc error: code = NotFound desc = no such
// key". The bare message is stored as well, so ToStatus can send it without this prefix.
Error Error::FromStatus(const grpc::Status& status) {
  const auto code = status.error_code();
  std::string text = "rpc error: code = ";
  text += CodeName(code);
  text += " desc = ";
  text += status.error_message();
  uint32_t kinds = kNoKind;
  if (code == grpc::StatusCode::CANCELLED) kinds |= kCanceled;
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED) kinds |= kDeadline;
  Error e(code, std::move(text), kinds);
  e.status_message_ = status.error_message();
  return e;
}

// The outermost code wins: wrapping a NOT_FOUND error without giving a code still reports
// NOT_FOUND, while a code on the wrapper hides the inner one.
grpc::StatusCode Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return *e->code_;
  }
  return grpc::StatusCode::UNKNOWN;
}

// Tells an error that carries UNKNOWN explicitly from one with no code, since Code() gives UNKNOWN
// for both.
bool Error::HasCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return true;
  }
  return false;
}

std::string Error::Text() const {
  if (!cause_) return message_;
  // An empty message adds no stray ": " in front of its cause.
  if (message_.empty()) return cause_->Text();
  return message_ + ": " + cause_->Text();
}

grpc::Status Error::ToStatus() const {
  // A status that came from the wire goes back out as it came: its own code
  // and its own description, not the "rpc error: ..." rendering.
  if (!cause_ && code_ && status_message_) return grpc::Status(*code_, *status_message_);
  // A wrapped error goes out with the joined text, so the context added by Wrap is kept, along
  // with the first code in the chain.
  return grpc::Status(Code(), Text());
}

// Kinds are bit flags collected over the chain, so a cancellation is still recognised after being
// wrapped.
bool Error::Is(ErrorKind kind) const { return (Kinds() & kind) != 0; }

uint32_t Error::Kinds() const {
  uint32_t k = 0;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) k |= e->kinds_;
  return k;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  // Lowers the first letter to fit mid-sentence, as in "open /tmp/x: no such file or directory".
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += msg;
  return Error(std::move(text));
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      break;
  }
  // A number outside the list stays readable: 42 gives "Code(42)".
  return "Code(" + std::to_string(static_cast<int>(code)) + ")";
}

}  // namespace srvc::base
