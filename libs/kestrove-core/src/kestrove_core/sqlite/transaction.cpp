// RAII transaction (see transaction.hpp).
#include "kestrove_core/sqlite/transaction.hpp"

#include <sqlite3.h>

#include <utility>

#include "kestrove_core/sqlite/sqlite.hpp"

namespace kestrove_core::sqlite {

std::expected<Transaction, SqliteError> Transaction::begin(sqlite3* db) {
  if (auto r = exec(db, "BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed COMMIT may have ended the transaction already (a commit hook turns it into a
  // rollback); only an open one is rolled back.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

std::expected<void, SqliteError> Transaction::commit() {
  if (auto r = exec(db_, "COMMIT"); !r) return r;
  db_ = nullptr;
  return {};
}

}  // namespace kestrove_core::sqlite
