// The common shape of every error in the project: a display text and the chain of
// underlying causes (outermost first) that the error report lists under "Caused by:".
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrove_shared {

// A lower-layer error kept whole: its display text and, if it has one, its own cause.
class ErrorCause {
 public:
  explicit ErrorCause(std::string text, std::shared_ptr<const ErrorCause> source = nullptr)
      : text_(std::move(text)), source_(std::move(source)) {}
  const std::string& text() const { return text_; }
  const ErrorCause* source() const { return source_.get(); }
  // This cause followed by its own causes, outermost first.
  std::vector<std::string> chain() const;

 private:
  std::string text_;
  std::shared_ptr<const ErrorCause> source_;
};

// An I/O failure: an operating-system error (errno) or a message-only error.
class IoError {
 public:
  enum class Kind { Os, AlreadyExists, InvalidData, Interrupted, UnexpectedEof, Other };

  // The system's text for `err`, optionally followed by the path it concerns.
  static IoError from_errno(int err, std::string_view path = {});
  static IoError message(Kind kind, std::string text) { return IoError(kind, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  int os_error() const { return errno_; }
  const std::string& text() const { return text_; }
  ErrorCause as_cause() const { return ErrorCause(text_); }

 private:
  IoError(Kind kind, int err, std::string text)
      : kind_(kind), errno_(err), text_(std::move(text)) {}
  Kind kind_;
  int errno_;
  std::string text_;
};

// Renders the failure report: "Error: " + message, then the causes, then a newline.
std::string render_error_report(const std::string& message, const std::vector<std::string>& causes);

}  // namespace kestrove_shared
