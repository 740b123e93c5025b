// The error's text is built when asked for: a wrapping error keeps its cause
// whole (shared, so copies stay cheap) instead of a flattened string.
#include "common/io_error.hpp"

#include "common/sys_error.hpp"

namespace vesk {

IoError::IoError(IoKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

IoError IoError::from_errno(int err) {
  IoError e(IoKind::Os, sys_error_text(err));
  e.errno_ = err;
  return e;
}

IoError IoError::wrapping(std::string message, IoError cause) {
  IoError e(cause.kind_, std::move(message));
  e.errno_ = cause.errno_;
  e.cause_ = std::make_shared<const IoError>(std::move(cause));
  return e;
}

std::string IoError::message() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_->message();
}

}  // namespace vesk
