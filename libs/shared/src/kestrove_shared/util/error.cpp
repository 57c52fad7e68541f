/*
 * Builds the texts of failures: an errno value becomes an IoError, and a message with its causes
 * becomes an indented report.
 */
#include "kestrove_shared/util/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kestrove_shared {

IoError IoError::from_errno(int err, std::string_view path) {
  std::string text = std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  if (!path.empty()) {
    text += ": ";
    text += path;
  }
  // EEXIST is the one errno value given a kind of its own here; the others become Os.
  return IoError(err == EEXIST ? Kind::AlreadyExists : Kind::Os, std::move(text));
}

namespace {
// Appends `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}
}  // namespace

std::string render_error_report(const std::string& message,
                                const std::vector<std::string>& causes) {
  std::string out = "Error: " + message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    // A single cause is not numbered, and its further lines align under the four-space margin.
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), 4);
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        char number[32];
        // Numbers start at 0. Five columns plus ": " make 7, the indent passed below, so
        // continuation lines align with the text for indexes up to 99999.
        std::snprintf(number, sizeof number, "\n%5zu: ", i);
        out += number;
        append_indented(out, causes[i], 7);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace kestrove_shared
