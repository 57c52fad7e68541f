// Internal helpers of the migration code: running fixed SQL text and the few queries the
// framework needs, with failures as DatabaseError values. Values pass as parameters;
// only fixed table and column names from the migration code are spliced into SQL.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_core/storage/error.hpp"

struct sqlite3;

// Returns the error of a failed step from the enclosing function.
#define KESTROVE_TRY(expr)                                            \
  do {                                                                \
    if (auto kestrove_try_result = (expr); !kestrove_try_result) {    \
      return std::unexpected(std::move(kestrove_try_result).error()); \
    }                                                                 \
  } while (false)

namespace kestrove_core::storage::migration::sql {

// Runs one or more statements of fixed text.
std::expected<void, DatabaseError> exec(sqlite3* db, std::string_view sql);
// Runs one statement with ?1 bound to `key`.
std::expected<void, DatabaseError> exec_with_key(sqlite3* db, std::string_view sql,
                                                 std::string_view key);
// The first column of the first row (which must exist) of a query with ?1 bound to `key`.
std::expected<std::int64_t, DatabaseError> query_int64(sqlite3* db, std::string_view sql,
                                                       std::string_view key);
std::expected<bool, DatabaseError> query_bool(sqlite3* db, std::string_view sql,
                                              std::string_view key);
// Whether a query without parameters yields a row.
std::expected<bool, DatabaseError> query_has_row(sqlite3* db, std::string_view sql);
// The column names of `table` in order (none when the table does not exist).
std::expected<std::vector<std::string>, DatabaseError> column_names(sqlite3* db,
                                                                    std::string_view table);

}  // namespace kestrove_core::storage::migration::sql
