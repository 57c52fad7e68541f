// RAII helpers over the SQLite C API (see sqlite.hpp).
#include "kestrove_core/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace kestrove_core::sqlite {

// Wraps the SQLite C API so that failures come back as SqliteError values and a statement is
// finalized by the object holding it. A Statement starts in prepare, takes its parameters through
// the bind methods, is advanced by step and is read through the column getters while a row is
// ready. Error details live on the connection, so they are fetched before another call on it can
// replace them. query_int64 walks this whole path for one integer, while exec goes straight to
// SQLite.
void ConnectionCloser::operator()(sqlite3* db) const noexcept {
  // A loaded cr-sqlite runtime caches prepared statements on the connection; without
  // releasing them the close would be delayed forever. Harmless where it is not loaded.
  sqlite3_exec(db, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
  // close_v2 never fails on a valid handle; outstanding statements only delay the close.
  sqlite3_close_v2(db);
}

SqliteError last_error(sqlite3* db) {
  // SQLite leaves the handle null when it cannot allocate the connection, so there is no message
  // to ask for.
  if (db == nullptr) return error_from_code(SQLITE_NOMEM);
  return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

SqliteError error_from_code(int rc) {
  return SqliteError{rc, sqlite3_errstr(rc)};
}

std::expected<void, SqliteError> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The text is copied into the error before the buffer is freed. The code is the extended one: a
  // unique violation gives 2067 here where rc may be just 19.
  SqliteError error{sqlite3_extended_errcode(db),
                    message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc))};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<Statement, SqliteError> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Passing the length means the view need not end in a zero byte; tail is set just past the first
  // statement.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    SqliteError error = last_error(db);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  // Owned from here on, so the early return below finalizes it.
  Statement result(db, stmt);
  // A second statement in the text would silently never run.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    // "SELECT 1; " passes, "SELECT 1; SELECT 2" stops at the second S, and a comment after the
    // semicolon is refused too.
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
      return std::unexpected(SqliteError{SQLITE_MISUSE, "Multiple statements provided"});
    }
  }
  return result;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would finalize the statement and then keep the dead pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

std::expected<void, SqliteError> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(last_error(db_));
}

std::expected<void, SqliteError> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

std::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, SqliteError> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, SqliteError> Statement::bind_blob(int index,
                                                      std::span<const std::uint8_t> value) {
  // A null data pointer would bind NULL instead of an empty blob.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

std::expected<bool, SqliteError> Statement::step() {
  // Blank or comment-only text prepares to a null statement, which counts as finished at once
  // instead of as misuse.
  if (stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_));
}

void Statement::reset() {
  // The result is dropped because it only repeats a failure that step has already returned.
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // Asked for after the text, since that call may convert the value: an integer 42 becomes "42"
  // with size 2.
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> Statement::column_blob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // A zero-length blob also gives a null pointer, so it reads the same as NULL here; column_type
  // tells them apart.
  if (blob == nullptr) return {};
  return {static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(size)};
}

std::expected<std::int64_t, SqliteError> query_int64(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // SQLITE_DONE lets a caller tell an empty result from a failed query.
  if (!*row) return std::unexpected(SqliteError{SQLITE_DONE, "Query returned no rows"});
  return stmt->column_int64(0);
}

}  // namespace kestrove_core::sqlite
