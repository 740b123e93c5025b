// IoError: the I/O-style error of the identity and secret code. It is a
// category (one of a few kinds, or an operating-system error number), a
// message, and optionally the error it wraps; its text is the message, then
// ": " and the wrapped error's text. A wrapping error takes the category and
// the error number of the error it wraps. (Shared-file admission reports
// fixed texts and keeps its system error beside them: ShareError.)
#pragma once

#include <memory>
#include <string>

namespace vesk {

enum class IoKind {
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  AlreadyExists,
  Unsupported,
  WouldBlock,
  Other,
  Os,  // an operating-system error number (see `os_errno`)
};

class IoError {
 public:
  // A category and a message.
  IoError(IoKind kind, std::string message);

  // The operating-system error `err`; its text is "strerror text (os error N)".
  static IoError from_errno(int err);

  // `message` around `cause`, in the category of `cause`.
  static IoError wrapping(std::string message, IoError cause);

  IoKind kind() const noexcept { return kind_; }
  // The errno value when kind() is Os, else 0.
  int os_errno() const noexcept { return errno_; }
  // The error this one wraps, or null.
  const IoError* cause() const noexcept { return cause_.get(); }

  // The full text: own message, then ": " and the wrapped text when there is one.
  std::string message() const;

 private:
  IoKind kind_;
  int errno_ = 0;
  std::string message_;
  std::shared_ptr<const IoError> cause_;
};

}  // namespace vesk
