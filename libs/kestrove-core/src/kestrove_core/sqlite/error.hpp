// The error of the SQLite access layer, below the storage code and everything that uses
// SQLite directly.
#pragma once

#include <string>
#include <utility>

namespace kestrove_core::sqlite {

// An error of the SQLite access layer: SQLite's message for the failing call, or a text
// of the layer itself (the parameter-name error, the value-conversion error).
struct SqliteError {
  int code = 0;  // SQLite result code, 0 for errors the access layer raises itself
  std::string message;

  static SqliteError invalid_parameter_name(std::string text) {
    return {0, "Invalid parameter name: " + std::move(text)};
  }
  // A value that could not be converted; its display is exactly the text.
  static SqliteError conversion(std::string text) { return {0, std::move(text)}; }
  const std::string& display() const { return message; }
};

}  // namespace kestrove_core::sqlite
