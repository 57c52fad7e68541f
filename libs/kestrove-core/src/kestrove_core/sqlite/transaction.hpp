// A transaction on one connection that rolls back unless it was committed, so that every
// early return of the code inside it leaves nothing behind.
#pragma once

#include <expected>

#include "kestrove_core/sqlite/error.hpp"

struct sqlite3;

namespace kestrove_core::sqlite {

class Transaction {
 public:
  // BEGIN DEFERRED; fails (and owns nothing) when the connection is already inside one.
  static std::expected<Transaction, SqliteError> begin(sqlite3* db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when not committed and the connection is still inside the transaction; an
  // error of the rollback itself is ignored.
  ~Transaction();

  // COMMIT. On failure the transaction may still be open (or already undone by SQLite);
  // either way it is rolled back when this goes.
  std::expected<void, SqliteError> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null once committed or moved from
};

}  // namespace kestrove_core::sqlite
