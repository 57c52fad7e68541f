// The common shape of every error in the project: a display text and the chain of
// underlying causes (outermost first) that the error report lists under "Caused by:".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrove_shared {

// An I/O failure: an operating-system error (errno) or a message-only error.
class IoError {
 public:
  enum class Kind { Os, AlreadyExists, InvalidData, Interrupted, UnexpectedEof, Other };

  // The system's text for `err`, optionally followed by the path it concerns.
  static IoError from_errno(int err, std::string_view path = {});
  static IoError message(Kind kind, std::string text) { return IoError(kind, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  IoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Renders the failure report: "Error: " + message, then the causes, then a newline.
std::string render_error_report(const std::string& message, const std::vector<std::string>& causes);

}  // namespace kestrove_shared
