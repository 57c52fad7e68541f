// The linked SQLite must be new enough for the application schema: FTS5 with
// contentless delete, and run-time extension loading for the CRDT runtime.
#include <gtest/gtest.h>
#include <sqlite3.h>

TEST(SqliteFeatures, VersionFts5AndExtensionLoading) {
  EXPECT_GE(sqlite3_libversion_number(), 3046000) << sqlite3_libversion();
  EXPECT_EQ(sqlite3_compileoption_used("ENABLE_FTS5"), 1);
  EXPECT_EQ(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db,
                        "CREATE VIRTUAL TABLE t USING fts5(body, content='', contentless_delete=1, "
                        "tokenize='porter unicode61');"
                        "INSERT INTO t(rowid, body) VALUES (1, 'hello world');"
                        "DELETE FROM t WHERE rowid = 1;",
                        nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr), SQLITE_OK);
  // A missing library is refused by the loader itself, which proves loading is compiled in.
  err = nullptr;
  rc = sqlite3_load_extension(db, "/nonexistent/libnothing.so", nullptr, &err);
  EXPECT_EQ(rc, SQLITE_ERROR);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(std::string(err).find("not authorized"), std::string::npos) << err;
  sqlite3_free(err);
  sqlite3_close(db);
}
