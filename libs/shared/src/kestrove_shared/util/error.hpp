// The common shape of every error in the project: a display text and the chain of
// underlying causes (outermost first) that the error report lists under "Caused by:".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one way errors travel up through std::expected: the caller's error type must be
// constructible from the callee's (map it first with transform_error when it is not).
//
//   RETURN_IF_ERROR(check(x));              // returns the error, or goes on
//   ASSIGN_OR_RETURN(auto value, make(x));  // returns the error, or binds the value
//
// The expression may contain commas; it is evaluated exactly once.
#define KESTROVE_CONCAT_INNER(a, b) a##b
#define KESTROVE_CONCAT(a, b) KESTROVE_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(...)                                        \
  do {                                                              \
    if (auto kestrove_result_ = (__VA_ARGS__); !kestrove_result_) { \
      return std::unexpected(std::move(kestrove_result_).error());  \
    }                                                               \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, ...) \
  KESTROVE_ASSIGN_OR_RETURN_IMPL(KESTROVE_CONCAT(kestrove_expected_, __LINE__), lhs, __VA_ARGS__)

#define KESTROVE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, ...)       \
  auto tmp = (__VA_ARGS__);                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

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
