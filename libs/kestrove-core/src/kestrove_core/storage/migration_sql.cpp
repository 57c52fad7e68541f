// Internal helpers of the migration code (see migration_sql.hpp).
#include "kestrove_core/storage/migration_sql.hpp"

#include <sqlite3.h>

#include <utility>

#include "kestrove_core/sqlite/sqlite.hpp"

namespace kestrove_core::storage::migration::sql {

namespace {

using sqlite::Statement;

// Shared start of exec_with_key and query_int64. The SQL must contain a parameter, because binding
// index 1 fails otherwise.
std::expected<Statement, DatabaseError> prepare_with_key(sqlite3* db, std::string_view sql,
                                                         std::string_view key) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(DatabaseError::sqlite(stmt.error()));
  if (auto bound = stmt->bind_text(1, key); !bound) {
    return std::unexpected(DatabaseError::sqlite(bound.error()));
  }
  return std::move(*stmt);
}

}  // namespace

// Statements run one after another and stop at the first error. Those already completed stay in
// effect unless the caller has a transaction open around the batch.
std::expected<void, DatabaseError> exec(sqlite3* db, std::string_view sql) {
  // sqlite3_exec needs a terminated string; the text is fixed and small.
  if (auto done = sqlite::exec(db, std::string(sql).c_str()); !done) {
    return std::unexpected(DatabaseError::sqlite(done.error()));
  }
  return {};
}

std::expected<void, DatabaseError> exec_with_key(sqlite3* db, std::string_view sql,
                                                 std::string_view key) {
  auto stmt = prepare_with_key(db, sql, key);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  // Steps until SQLite reports the end, discarding returned rows, because a statement that yields
  // rows is not finished after its first step.
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(DatabaseError::sqlite(row.error()));
    if (!*row) return {};
  }
}

std::expected<std::int64_t, DatabaseError> query_int64(sqlite3* db, std::string_view sql,
                                                       std::string_view key) {
  auto stmt = prepare_with_key(db, sql, key);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return std::unexpected(DatabaseError::sqlite(row.error()));
  // An empty result is an error and not 0, so callers should pass queries that yield a row even
  // without a match, such as COUNT(*) or EXISTS.
  if (!*row) {
    return std::unexpected(
        DatabaseError::sqlite(SqliteError{SQLITE_DONE, "Query returned no rows"}));
  }
  return stmt->column_int64(0);
}

std::expected<bool, DatabaseError> query_bool(sqlite3* db, std::string_view sql,
                                              std::string_view key) {
  auto value = query_int64(db, sql, key);
  if (!value) return std::unexpected(std::move(value).error());
  // Any nonzero count is true, so a COUNT of 3 works as well as an EXISTS of 1.
  return *value != 0;
}

std::expected<bool, DatabaseError> query_has_row(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(DatabaseError::sqlite(stmt.error()));
  // One step is enough, as the row's contents do not matter.
  auto row = stmt->step();
  if (!row) return std::unexpected(DatabaseError::sqlite(row.error()));
  return *row;
}

std::expected<std::vector<std::string>, DatabaseError> column_names(sqlite3* db,
                                                                    std::string_view table) {
  std::string pragma = "PRAGMA table_info(";
  pragma.append(table).append(")");
  auto stmt = Statement::prepare(db, pragma);
  if (!stmt) return std::unexpected(DatabaseError::sqlite(stmt.error()));
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(DatabaseError::sqlite(row.error()));
    if (!*row) return names;
    // Column 0 of table_info is the column's position and column 1 its name.
    names.emplace_back(stmt->column_text(1));
  }
}

}  // namespace kestrove_core::storage::migration::sql
