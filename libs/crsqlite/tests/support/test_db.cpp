// Test helpers for the runtime (see test_db.hpp).
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace crsql_test {

std::string extension_path() {
  return std::string(KESTROVE_CRSQLITE_PATH);
}

// A failed open or load is recorded as a non-fatal test failure and never thrown, so the object
// exists either way. After a failed load the connection stays open without the runtime, and later
// statements that need it fail by themselves.
TestDb::TestDb(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    ADD_FAILURE() << "open failed: " << sqlite3_errmsg(db_);
    return;
  }
  // SQLite refuses to load extensions unless this is switched on; it is switched off again below
  // once the runtime is in.
  sqlite3_enable_load_extension(db_, 1);
  char* err = nullptr;
  if (sqlite3_load_extension(db_, extension_path().c_str(), nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "loading the runtime failed: " << (err != nullptr ? err : "?");
  }
  sqlite3_free(err);
  sqlite3_enable_load_extension(db_, 0);
}

TestDb::~TestDb() {
  if (db_ == nullptr) return;
  // The runtime keeps its own prepared statements on the connection, and sqlite3_close refuses to
  // close while statements are still open, so they are finalized first. The result is ignored
  // because the runtime may not have loaded.
  sqlite3_exec(db_, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
  if (sqlite3_close(db_) != SQLITE_OK) ADD_FAILURE() << "close failed: " << sqlite3_errmsg(db_);
}

std::string TestDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string out = err != nullptr ? err : "error";
  sqlite3_free(err);
  // An empty message is replaced by a word, because callers such as must() read "" as success.
  return out.empty() ? "error" : out;
}

void TestDb::must(const std::string& sql) {
  const std::string err = exec(sql);
  EXPECT_EQ(err, "") << "in: " << sql;
}

// The query is placed inside a subquery, so it must be one SELECT without a trailing semicolon.
std::vector<std::string> TestDb::rows(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  // Wrap every column in quote() so types show: 5, 5.0, '5', X'05', NULL.
  const std::string wrapped = "SELECT * FROM (" + sql + ")";
  if (sqlite3_prepare_v2(db_, wrapped.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << " in: " << sql;
    return out;
  }
  // A second statement does the quoting, one value at a time. Binding the column's value keeps its
  // type, so a row with the integer 5, the text a and a null becomes "5|'a'|NULL".
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db_, "SELECT quote(?1)", -1, &q, nullptr);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i > 0) row += "|";
      sqlite3_bind_value(q, 1, sqlite3_column_value(s, i));
      sqlite3_step(q);
      row += reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      // A statement that has been stepped must be reset before its parameter can be bound again.
      sqlite3_reset(q);
    }
    out.push_back(row);
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db_) << " in: " << sql;
  sqlite3_finalize(q);
  sqlite3_finalize(s);
  return out;
}

std::string TestDb::one(const std::string& sql) {
  const auto r = rows(sql);
  if (r.size() != 1) {
    ADD_FAILURE() << "expected one row from: " << sql;
    return {};
  }
  return r.front();
}

// Reads the first column of the first row. A query error or an empty result records a failure and
// returns 0.
std::int64_t TestDb::integer(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  std::int64_t v = 0;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    v = sqlite3_column_int64(s, 0);
  } else {
    ADD_FAILURE() << "query failed: " << sqlite3_errmsg(db_) << " in: " << sql;
  }
  sqlite3_finalize(s);
  return v;
}

void exchange_changes(TestDb& from, TestDb& to) {
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(from.get(), "SELECT * FROM crsql_changes", -1, &sel, nullptr),
            SQLITE_OK);
  ASSERT_EQ(
      sqlite3_prepare_v2(to.get(), "INSERT INTO crsql_changes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &ins, nullptr),
      SQLITE_OK);
  to.must("BEGIN");
  while (sqlite3_step(sel) == SQLITE_ROW) {
    // Result columns count from 0 but parameters count from 1, hence i + 1.
    for (int i = 0; i < 9; ++i) sqlite3_bind_value(ins, i + 1, sqlite3_column_value(sel, i));
    // This expectation does not leave the function, so a rejected change still lets the loop, the
    // COMMIT and the finalize calls run.
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(to.get());
    sqlite3_reset(ins);
  }
  to.must("COMMIT");
  sqlite3_finalize(sel);
  sqlite3_finalize(ins);
}

std::string site_literal(unsigned char b) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "X'";
  for (int i = 0; i < 16; ++i) {
    // The high half of the byte comes first: 0x1F gives hex[1] and hex[15], so "1F" is repeated 16
    // times.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + "'";
}

std::string eleven_tables_ddl() {
  std::ifstream in(std::string(KESTROVE_SOURCE_DIR) +
                   "/libs/crsqlite/tests/support/eleven_tables.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::vector<std::string>& crr_tables() {
  static const std::vector<std::string> tables = {
      "activity",      "activity_group", "activity_history", "activity_resource",
      "activity_item", "contact",        "contact_note",     "contact_channel",
      "focus_session", "synced_pref",    "work_log"};
  return tables;
}

}  // namespace crsql_test
