// Thin RAII layer over the SQLite C API for the storage code: an owning connection handle,
// a prepared statement that finalizes itself, and the conversion of SQLite's failures into
// SqliteError values. Statements are prepared per use; values always pass as parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "kestrove_core/sqlite/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrove_core::sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept;
};
// Owns one connection; closing it finalizes nothing for the caller, so every Statement
// on it must be gone first.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// The connection's current error (extended code and message).
SqliteError last_error(sqlite3* db);
// An error known only by its result code (for example an open that gave no handle).
SqliteError error_from_code(int rc);

// Runs one or more statements of fixed SQL text, discarding any rows.
std::expected<void, SqliteError> exec(sqlite3* db, const char* sql);

class Statement {
 public:
  // Prepares exactly one statement; trailing text other than white space is an error.
  static std::expected<Statement, SqliteError> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1; text and blobs are copied by SQLite.
  std::expected<void, SqliteError> bind_null(int index);
  std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteError> bind_double(int index, double value);
  std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  std::expected<void, SqliteError> bind_blob(int index, std::span<const std::uint8_t> value);

  // True when a row is ready, false when the statement has finished.
  std::expected<bool, SqliteError> step();
  // Makes the statement runnable again; bindings are kept.
  void reset();

  int column_count() const;
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, ...
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Views stay valid until the next step, reset or column conversion of that column.
  std::string_view column_text(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::expected<void, SqliteError> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // null for SQL text holding no statement
};

// Runs a query that yields at least one row and returns the first column of the first row
// as an integer (NULL reads as 0). No row at all is an error.
std::expected<std::int64_t, SqliteError> query_int64(sqlite3* db, std::string_view sql);

}  // namespace kestrove_core::sqlite
