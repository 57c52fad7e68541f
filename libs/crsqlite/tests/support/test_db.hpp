// Test helpers for the runtime: a connection with libcrsqlite.so loaded, statement
// shortcuts, and rendering of query results as text (SQLite's quote() form per value).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crsql_test {

std::string extension_path();

class TestDb {
 public:
  // Opens `path` (":memory:" by default) and loads the runtime.
  explicit TestDb(const std::string& path = ":memory:");
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  sqlite3* get() const { return db_; }
  // Runs SQL; returns SQLite's error message, or "" on success.
  std::string exec(const std::string& sql);
  // Runs SQL that must succeed (fails the current test otherwise).
  void must(const std::string& sql);
  // Each row rendered as its columns' quote() texts joined with '|'.
  std::vector<std::string> rows(const std::string& sql);
  // The single value of a query, rendered with quote().
  std::string one(const std::string& sql);
  std::int64_t integer(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Merges every change `from` reports into `to` through crsql_changes, in one transaction.
void exchange_changes(TestDb& from, TestDb& to);

// Renders the 16-byte site id whose bytes are all `b` as an SQL blob literal.
std::string site_literal(unsigned char b);

// The DDL of the eleven synchronised tables, read from tests/support/eleven_tables.sql.
std::string eleven_tables_ddl();
// The eleven tables in registration order.
const std::vector<std::string>& crr_tables();

}  // namespace crsql_test
