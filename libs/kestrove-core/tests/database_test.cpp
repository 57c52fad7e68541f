// Opening the application database: the fresh-database check, the connection settings,
// the read-only companion pool, the shared handle's lifetime and the failure texts.
#include "kestrove_core/storage/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_core/sqlite/scratch_vfs.hpp"
#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_shared/util/diagnostics.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = kestrove_core::storage::database;
namespace sqlite = kestrove_core::sqlite;
using kestrove_core::storage::DatabaseError;
namespace diag = kestrove_shared::diag;

using kestrove_test::TempDir;

// Collects the warnings of the storage layer for the test's duration.
class WarningCapture {
 public:
  WarningCapture() {
    diag::set_sink([this](diag::Level level, std::string_view target, std::string_view message) {
      if (level == diag::Level::Warn && target == "kestrove_core::storage::database") {
        warnings.emplace_back(message);
      }
    });
  }
  ~WarningCapture() { diag::set_sink({}); }
  std::vector<std::string> warnings;
};

std::string text_of(sqlite3* connection, const std::string& sql) {
  auto stmt = sqlite::Statement::prepare(connection, sql);
  if (!stmt) return "error: " + stmt.error().message;
  auto row = stmt->step();
  if (!row) return "error: " + row.error().message;
  if (!*row) return "no row";
  return std::string(stmt->column_text(0));
}

void create_plain_database(const fs::path& path) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite::Connection connection(raw);
  ASSERT_TRUE(sqlite::exec(raw, "CREATE TABLE legacy (x); INSERT INTO legacy VALUES (1)"));
}

TEST(DatabaseOpen, FreshFileGetsEverySetting) {
  TempDir dir;
  const fs::path path = dir.path() / "fresh.sqlite";
  WarningCapture capture;
  auto opened = db::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(opened->path(), path.string());
  EXPECT_FALSE(opened->crsqlite_library().has_value());

  auto write = opened->lock_write();
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"auto_vacuum", "2"},       {"journal_mode", "wal"},
      {"synchronous", "1"},       {"foreign_keys", "1"},
      {"busy_timeout", "5000"},   {"cache_size", "-8000"},
      {"mmap_size", "268435456"}, {"journal_size_limit", "67108864"},
  };
  for (const auto& [pragma, expected] : settings) {
    EXPECT_EQ(text_of(write.connection(), "PRAGMA " + pragma), expected) << pragma;
  }
  // The schema was built without a runtime and the contact functions are registered.
  EXPECT_EQ(
      text_of(write.connection(), "SELECT count(*) > 40 FROM sqlite_schema WHERE type = 'table'"),
      "1");
  EXPECT_EQ(text_of(write.connection(), "SELECT count(*) FROM _data_backfill"), "0");
  EXPECT_EQ(text_of(write.connection(), "SELECT kestrove_contact_email('A <A@X.com>')"), "a@x.com");
  EXPECT_EQ(text_of(write.connection(),
                    "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%__crsql_clock'"),
            "0");

  EXPECT_EQ(opened->companion_count(), db::MAX_COMPANION_CONNECTIONS);
  EXPECT_TRUE(capture.warnings.empty());
}

// A scratch database: no companions, no file of its own, an exclusive lock and no syncs,
// yet a failed transaction still rolls back (its journal is in memory, not off), also once
// the database has outgrown its page cache and spilled.
TEST(DatabaseOpen, ScratchDatabaseDoesNoRecoveryWorkButRollsBack) {
  TempDir dir;
  const fs::path path = dir.path() / "scratch.sqlite";
  auto opened = db::open(path, std::nullopt, {.scratch = true});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->companion_count(), 0u);
  auto write = opened->lock_write();
  sqlite3* c = write.connection();
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"journal_mode", "persist"}, {"locking_mode", "exclusive"}, {"synchronous", "0"},
      {"temp_store", "1"},         {"foreign_keys", "1"},         {"auto_vacuum", "0"},
  };
  for (const auto& [pragma, expected] : settings) {
    EXPECT_EQ(text_of(c, "PRAGMA " + pragma), expected) << pragma;
  }
  EXPECT_EQ(text_of(c, "SELECT count(*) > 40 FROM sqlite_schema WHERE type = 'table'"), "1");
  ASSERT_TRUE(sqlite::exec(c, "CREATE TABLE probe (x); INSERT INTO probe VALUES (1)"));
  ASSERT_TRUE(sqlite::exec(c, "BEGIN; INSERT INTO probe VALUES (2); UPDATE probe SET x = 3"));
  ASSERT_TRUE(sqlite::exec(c, "ROLLBACK"));
  EXPECT_EQ(text_of(c, "SELECT group_concat(x) FROM probe"), "1");
  // Commits write their pages to the file (in memory), which leaves them clean: pages kept
  // dirty in the cache instead made every commit walk the whole database.
  int written = 0;
  int unused = 0;
  ASSERT_EQ(sqlite3_db_status(c, SQLITE_DBSTATUS_CACHE_WRITE, &written, &unused, 0), SQLITE_OK);
  EXPECT_GT(written, 0);
  auto where = sqlite::scratch_vfs::placement(c);
  ASSERT_TRUE(where.has_value());
  EXPECT_FALSE(where->on_disk);
  EXPECT_EQ(std::to_string(where->bytes),
            text_of(c, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"));

  // About 2 MB of rows through a 64 KiB cache, then a rewrite of all of them rolled back.
  ASSERT_TRUE(sqlite::exec(c, "PRAGMA cache_size = -64"));
  ASSERT_TRUE(
      sqlite::exec(c,
                   "CREATE TABLE big (n INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                   "WHERE n < 4000) INSERT INTO big SELECT n, printf('%.500c', 'a') FROM s"));
  ASSERT_TRUE(sqlite::exec(c,
                           "BEGIN; UPDATE big SET v = printf('%.500c', 'b'); DELETE FROM big "
                           "WHERE n % 2 = 0"));
  ASSERT_TRUE(sqlite::exec(c, "ROLLBACK"));
  EXPECT_EQ(text_of(c, "SELECT count(*) || ' ' || sum(v = printf('%.500c', 'a')) FROM big"),
            "4000 4000");
  EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");

  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(fs::exists(path.string() + "-journal"));
}

// A statement that fails inside a transaction undoes only itself, whether its journal stayed
// small or outgrew the part SQLite keeps in memory and went to the scratch VFS's own file
// (which stays open and is reused by the next transaction); the transaction then commits.
TEST(DatabaseOpen, ScratchDatabaseUndoesOnlyAFailedStatement) {
  TempDir dir;
  auto opened = db::open(dir.path() / "scratch.sqlite", std::nullopt, {.scratch = true});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto write = opened->lock_write();
  sqlite3* c = write.connection();
  ASSERT_TRUE(sqlite::exec(c,
                           "CREATE TABLE big (n INTEGER PRIMARY KEY, v TEXT UNIQUE);"
                           "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                           "WHERE n < 2000) INSERT INTO big SELECT n, printf('%.300d', n) FROM s"));
  for (const int rewritten : {5, 1500, 1500, 5}) {
    SCOPED_TRACE(rewritten);
    ASSERT_TRUE(sqlite::exec(c, "BEGIN; INSERT INTO big VALUES (5000, 'kept')"));
    // Rewrites the first rows, then runs into the unique value of row 2000.
    const std::string failing = "UPDATE big SET v = CASE WHEN n <= " + std::to_string(rewritten) +
                                " THEN 'x' || n ELSE printf('%.300d', 2000) END WHERE n <= " +
                                std::to_string(rewritten + 1);
    EXPECT_FALSE(sqlite::exec(c, failing.c_str()));
    ASSERT_TRUE(sqlite::exec(c, "DELETE FROM big WHERE n = 5000; COMMIT"));
    EXPECT_EQ(text_of(c, "SELECT count(*) || ' ' || sum(v = printf('%.300d', n)) FROM big"),
              "2000 2000");
  }
  EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A scratch database's search index merges its segments rarely (each row write flushes
// one), the application's own keeps the defaults; either way the index answers the same
// after many more flushes than a merge waits for.
TEST(DatabaseOpen, ScratchSearchIndexMergesRarelyAndKeepsItsContent) {
  TempDir dir;
  for (const bool scratch : {true, false}) {
    SCOPED_TRACE(scratch);
    auto opened = db::open(dir.path() / (scratch ? "scratch.sqlite" : "app.sqlite"), std::nullopt,
                           {.scratch = scratch});
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto write = opened->lock_write();
    sqlite3* c = write.connection();
    EXPECT_EQ(text_of(c,
                      "SELECT coalesce(group_concat(k || '=' || v, ' '), 'defaults') FROM "
                      "(SELECT k, v FROM search_index_config "
                      "WHERE k IN ('automerge', 'crisismerge') ORDER BY k)"),
              scratch ? "automerge=0 crisismerge=64" : "defaults");
    // 200 rows, each flushed at its own savepoint, then every fifth one replaced.
    ASSERT_TRUE(sqlite::exec(c, "BEGIN"));
    for (int n = 1; n <= 200; ++n) {
      const std::string row =
          "SAVEPOINT one; INSERT INTO search_index (rowid, entity_type, title) "
          "VALUES (" +
          std::to_string(n) + ", 'activity', 'plan" + std::to_string(n % 7) +
          " common'); RELEASE one";
      ASSERT_TRUE(sqlite::exec(c, row.c_str()));
    }
    ASSERT_TRUE(sqlite::exec(c,
                             "DELETE FROM search_index WHERE rowid % 5 = 0; COMMIT;"
                             "INSERT INTO search_index (search_index) VALUES ('integrity-check')"));
    EXPECT_EQ(text_of(c,
                      "SELECT count(*) || ' ' || sum(rowid) FROM search_index "
                      "WHERE search_index MATCH 'plan3 AND common'"),
              "23 2344");
  }
}

TEST(DatabaseOpen, ExistingDatabaseKeepsItsAutoVacuum) {
  TempDir dir;
  const fs::path path = dir.path() / "existing.sqlite";
  create_plain_database(path);
  auto opened = db::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto write = opened->lock_write();
  EXPECT_EQ(text_of(write.connection(), "PRAGMA auto_vacuum"), "0");
  // A pending auto_vacuum change would only show after the next VACUUM.
  ASSERT_TRUE(sqlite::exec(write.connection(), "VACUUM"));
  EXPECT_EQ(text_of(write.connection(), "PRAGMA auto_vacuum"), "0");
  EXPECT_EQ(text_of(write.connection(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(write.connection(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(write.connection(), "SELECT x FROM legacy"), "1");
  EXPECT_EQ(text_of(write.connection(),
                    "SELECT count(*) FROM sqlite_schema WHERE name = '_data_migration'"),
            "1");
}

TEST(DatabaseOpen, EmptyExistingFileCountsAsFresh) {
  TempDir dir;
  const fs::path path = dir.path() / "empty.sqlite";
  std::ofstream(path).close();
  auto opened = db::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(text_of(opened->lock_write().connection(), "PRAGMA auto_vacuum"), "2");
}

TEST(DatabaseOpen, InMemoryHasNoCompanions) {
  WarningCapture capture;
  auto opened = db::open(":memory:");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->companion_count(), 0u);
  EXPECT_TRUE(capture.warnings.empty());
  sqlite3* write = opened->lock_write().connection();
  EXPECT_EQ(opened->lease_read().connection(), write);  // reads share the write connection
}

TEST(DatabaseOpen, CompanionsReadCommittedWritesAndCannotWrite) {
  TempDir dir;
  auto opened = db::open(dir.path() / "pool.sqlite");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  {
    auto write = opened->lock_write();
    ASSERT_TRUE(
        sqlite::exec(write.connection(), "CREATE TABLE probe (x); INSERT INTO probe VALUES (7)"));
  }
  std::vector<db::Database::ReadLease> leases;
  for (std::size_t i = 0; i < db::MAX_COMPANION_CONNECTIONS; ++i)
    leases.push_back(opened->lease_read());
  for (std::size_t i = 0; i < leases.size(); ++i) {
    sqlite3* companion = leases[i].connection();
    EXPECT_NE(companion, opened->lock_write().connection());
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(companion, leases[j].connection());
    EXPECT_EQ(text_of(companion, "SELECT x FROM probe"), "7");
    EXPECT_EQ(text_of(companion, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(text_of(companion, "PRAGMA cache_size"), "-8000");
    EXPECT_EQ(sqlite3_db_readonly(companion, "main"), 1);
    EXPECT_FALSE(sqlite::exec(companion, "INSERT INTO probe VALUES (8)"));
  }
  // A returned companion is handed out again.
  sqlite3* returned = leases.back().connection();
  leases.pop_back();
  EXPECT_EQ(opened->lease_read().connection(), returned);
}

TEST(DatabaseOpen, CompanionFailureOnlyWarns) {
  TempDir dir;
  const fs::path path = dir.path() / "rw-only.sqlite";
  create_plain_database(path);
  WarningCapture capture;
  // A URI that permits read-write access only cannot be opened read-only.
  auto opened = db::open("file:" + path.string() + "?mode=rw");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->companion_count(), 0u);
  ASSERT_EQ(capture.warnings.size(), 2u);
  EXPECT_TRUE(capture.warnings[0].starts_with("read-only companion connection failed to open: "))
      << capture.warnings[0];
  EXPECT_EQ(capture.warnings[1],
            "no read-only companion connection could open — reads will share the write "
            "connection");
  sqlite3* write = opened->lock_write().connection();
  EXPECT_EQ(opened->lease_read().connection(), write);
}

TEST(DatabaseOpen, LastCopyClosesEveryConnection) {
  TempDir dir;
  const fs::path path = dir.path() / "shared.sqlite";
  const fs::path wal = path.string() + "-wal";
  {
    std::optional<db::Database> copy;
    {
      auto opened = db::open(path);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      copy = *opened;
    }
    auto write = copy->lock_write();
    copy.reset();
    // The guard keeps the database open on its own.
    ASSERT_TRUE(sqlite::exec(write.connection(), "CREATE TABLE after_drop (x)"));
    EXPECT_TRUE(fs::exists(wal));
  }
  // Closing the last connection checkpoints and removes the write-ahead log; a companion
  // left open would keep it.
  EXPECT_FALSE(fs::exists(wal));
}

TEST(DatabaseOpen, FailureTexts) {
  TempDir dir;
  const fs::path not_a_library = dir.path() / "libcrsqlite.so";
  std::ofstream(not_a_library) << "not a shared library\n";

  auto bad_runtime = db::open(dir.path() / "runtime.sqlite", not_a_library);
  ASSERT_FALSE(bad_runtime.has_value());
  EXPECT_EQ(bad_runtime.error().kind(), DatabaseError::Kind::CrSqlite);
  const std::string runtime_prefix =
      "cr-sqlite: failed to load cr-sqlite extension at " + not_a_library.string() + ": ";
  EXPECT_TRUE(bad_runtime.error().display().starts_with(runtime_prefix))
      << bad_runtime.error().display();
  EXPECT_GT(bad_runtime.error().display().size(), runtime_prefix.size());

  const std::string with_nul("db\0name.sqlite", 14);
  auto nul = db::open(dir.path() / with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), DatabaseError::Kind::Open);
  EXPECT_TRUE(nul.error().display().starts_with("failed to open database at " +
                                                (dir.path() / with_nul).string() + ": "))
      << nul.error().display();
  EXPECT_FALSE(fs::exists(dir.path() / "db"));

  const fs::path missing_dir = dir.path() / "missing" / "x.sqlite";
  auto unopenable = db::open(missing_dir);
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error().display(), "failed to open database at " + missing_dir.string() +
                                              ": unable to open database file");

  // A table squatting on an index name stops the migration with SQLite's message.
  const fs::path squatted = dir.path() / "squatted.sqlite";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(squatted.c_str(), &raw), SQLITE_OK);
    sqlite::Connection connection(raw);
    ASSERT_TRUE(sqlite::exec(raw, "CREATE TABLE idx_channel_status (x)"));
  }
  auto migration = db::open(squatted);
  ASSERT_FALSE(migration.has_value());
  EXPECT_EQ(migration.error().kind(), DatabaseError::Kind::Migration);
  EXPECT_EQ(migration.error().display(),
            "migration failed: sqlite error: there is already a table named idx_channel_status");
}

// Every synced table becomes a CRR. Only the application's own database, which peers sync
// from, keeps the clock tables' index on db_version; a scratch database is never read that way.
TEST(DatabaseOpen, WithRuntimeRegistersTheCrrs) {
  const fs::path runtime = fs::path(KESTROVE_CRSQLITE_PATH);
  if (!fs::exists(runtime)) GTEST_SKIP() << "no cr-sqlite runtime built at " << runtime;
  TempDir dir;
  for (const bool scratch : {false, true}) {
    SCOPED_TRACE(scratch);
    auto opened = db::open(dir.path() / (scratch ? "scratch.sqlite" : "crr.sqlite"), runtime,
                           {.scratch = scratch});
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->crsqlite_library(), runtime);
    sqlite3* c = opened->lock_write().connection();
    EXPECT_EQ(text_of(c,
                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('activity__crsql_clock', 'contact__crsql_clock', 'work_log__crsql_clock')"),
              "3");
    EXPECT_EQ(text_of(c,
                      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                      "name LIKE '%\\_\\_crsql\\_clock\\_dbv\\_idx' ESCAPE '\\'"),
              scratch ? "0" : "11");
  }
}

}  // namespace
