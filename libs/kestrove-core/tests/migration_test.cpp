// The migration framework and the data migrations: repeated runs, the migration keys,
// deferral of large backfills, the column helpers (including the cr-sqlite alter bracket),
// and every keyed migration and repair on a database holding an older version's tables.
#include "kestrove_core/storage/migration.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_core/automation/automation.hpp"
#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_shared/util/diagnostics.hpp"

namespace {

namespace migration = kestrove_core::storage::migration;
namespace sqlite = kestrove_core::sqlite;
using kestrove_core::storage::DatabaseError;

// The names stand in sorted order because tests compare the array, element by element, with
// `SELECT key ... ORDER BY key`. A new migration key must be inserted at its sorted place;
// appended at the end it would fail both comparisons even if the migration ran.
const char* const ALL_KEYS[] = {
    "coalesce_active_sync_channel_rows_v1",
    "contact_cross_link_identity_backfill_v1",
    "dedup_cleanup_v1",
    "delete_legacy_failed_sync_channel_rows_v1",
    "message_label_backfill_v1",
    "message_status_unread_to_pending_v1",
    "migrate_sender_rules_to_automation_v1",
    "model_fidelity_entity_source_id_v2",
    "model_fidelity_updated_at_source_id_v1",
    "reindex_message_bodies_v1",
    "search_index_health_cache_v1",
    "search_index_lookup_backfill_v1",
    "seed_indexing_table_v1",
};

sqlite::Connection open_empty() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  sqlite::Connection db(raw);
  EXPECT_TRUE(sqlite::exec(db.get(), "PRAGMA foreign_keys = ON;").has_value());
  return db;
}

// ASSERT leaves only this helper, not the test that called it. After a failed statement the test
// is marked failed but carries on, so later failures in the same test may just be consequences of
// the first.
void exec(sqlite3* db, const std::string& sql) {
  auto done = sqlite::exec(db, sql.c_str());
  ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

// Like exec, this records a failure without stopping the caller. Tests that expect run_all to fail
// call it directly and inspect the error instead.
void migrate(sqlite3* db) {
  auto done = migration::run_all(db);
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

// Flattens a result set to text: columns are joined with "|" and SQL NULL is written as the word
// NULL, so (1, NULL) becomes "1|NULL". A statement that cannot be prepared records a failure and
// yields an empty vector, which looks the same as a query without rows.
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  auto stmt = sqlite::Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message) << "\n" << sql;
  std::vector<std::string> out;
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    // Two different endings meet here: an error from step, already reported by the EXPECT above,
    // and a false value meaning there are no more rows. The error is tested first because a failed
    // result holds no value to dereference.
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) line += "|";
      // The type is checked before the text is read, which keeps SQL NULL apart from an empty
      // string: the first prints as NULL, the second as nothing, as in "orphan|" for a channel
      // with an empty source_id.
      line += stmt->column_type(c) == SQLITE_NULL ? "NULL" : std::string(stmt->column_text(c));
    }
    out.push_back(line);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Puts a whole result in one string, rows separated by ", ", so one comparison checks values, row
// count and order together. Queries that can return several rows therefore need an ORDER BY to
// give a stable answer, and no rows gives an empty string.
std::string q(sqlite3* db, const std::string& sql) {
  return join(rows(db, sql));
}

// Every table's rows and the schema itself, to compare whole databases.
std::map<std::string, std::vector<std::string>> dump(sqlite3* db) {
  std::map<std::string, std::vector<std::string>> out;
  // The schema is stored under its own map entry, ordered by object name, so a table, index, view
  // or trigger that is added, dropped or redefined shows up as a difference even when no row
  // changed.
  out["sqlite_schema"] = rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY 2");
  // Virtual tables are left out by their CREATE statement. The contents of an fts5 table are still
  // compared, because SQLite lists its shadow tables as ordinary tables.
  for (const std::string& table :
       rows(db,
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE "
            "'CREATE VIRTUAL%' ORDER BY name")) {
    out[table] = rows(db, "SELECT * FROM \"" + table + "\" ORDER BY 1");
  }
  return out;
}

// Wall-clock time in whole seconds. Tests place rows an hour or more from an age limit, so the few
// moments between this reading and the one made during a migration cannot change the outcome.
long long now_seconds() {
  return static_cast<long long>(std::time(nullptr));
}

// ---------------------------------------------------------------------------------------

TEST(RunAll, FreshDatabaseRecordsAllThirteenKeysAndDefersNothing) {
  auto db = open_empty();
  migrate(db.get());
  std::vector<std::string> keys = rows(db.get(), "SELECT key FROM _data_migration ORDER BY key");
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(ALL_KEYS), std::end(ALL_KEYS)));
  // The tables are empty on a fresh database, so no backfill is large enough to be put off and the
  // deferral table must stay empty.
  EXPECT_EQ(q(db.get(), "SELECT COUNT(*) FROM _data_backfill"), "0");
  // Counts offending rows, so 0 is the passing answer. A time with a fraction, such as
  // 1700000000.5, differs from its integer cast and is counted; so is a time left at 0, which
  // falls below the lower bound.
  EXPECT_EQ(q(db.get(),
              "SELECT COUNT(*) FROM _data_migration WHERE applied_at <> CAST(applied_at AS "
              "INTEGER) OR applied_at < 1700000000"),
            "0");
}

TEST(RunAll, SecondRunChangesNothingButTheRepairs) {
  auto db = open_empty();
  migrate(db.get());
  // These rows arrive after the keys are recorded and hold what the backfills work on: a sender,
  // label ids, an organizer. The sequences 7 and 9 are deliberately not 1 and 2, so that a
  // renumbering would be visible.
  exec(db.get(), R"(
    INSERT INTO message (id, channel_id, title, sender, metadata, timestamp) VALUES
      ('m', 'ch', 'Hi', 'ann@example.com', '{"label_ids":["A"]}', 5);
    INSERT INTO activity (id, title, organizer) VALUES ('a', 'Plan', 'org@example.com');
    INSERT INTO contact (id, first_name) VALUES ('c', 'Cy');
    INSERT INTO chat_session (id, created_at, updated_at) VALUES ('s', 1, 1);
    INSERT INTO chat_message (id, session_id, role, created_at, sequence) VALUES
      ('c1', 's', 'user', 1, 7), ('c2', 's', 'user', 2, 9);
  )");
  // The snapshot includes the bookkeeping tables and the schema as well as the data, so the
  // comparison also covers the recorded keys and their applied_at values.
  auto before = dump(db.get());
  migrate(db.get());
  EXPECT_EQ(dump(db.get()), before);

  // The repairs run on every open, keyed migrations do not.
  exec(db.get(), R"(
    INSERT INTO action_queue (id, queue) VALUES ('blank', '   '), ('named', 'mail');
    INSERT INTO connect_match (dedup_key, source_slug, rule_index, confidence, occurred_at,
                               rule_fingerprint)
      VALUES ('bare', 's', 0, 1, 1, ''), ('kept', 's', 0, 1, 1, 'fp');
    INSERT INTO sender_rule (id, sender_email) VALUES ('late', 'late@example.com');
  )");
  // One row is 25 hours old and one 23, so the test pins the purge age between the two. The hour
  // on either side absorbs the time the test itself takes.
  exec(db.get(),
       "INSERT INTO sweep_journal (id, op, scope_json, message_ids, action_ids, count, "
       "created_at) VALUES ('old', 'o', '{}', '[]', '[]', 0, " +
           std::to_string(now_seconds() - 25 * 3600) + "), ('new', 'o', '{}', '[]', '[]', 0, " +
           std::to_string(now_seconds() - 23 * 3600) + ")");
  migrate(db.get());
  // A queue name made only of spaces counts as missing and becomes "provider", while a real name
  // such as "mail" is left alone.
  EXPECT_EQ(q(db.get(), "SELECT id, queue FROM action_queue ORDER BY id"),
            "blank|provider, named|mail");
  EXPECT_EQ(q(db.get(), "SELECT dedup_key FROM connect_match"), "kept");
  EXPECT_EQ(q(db.get(), "SELECT id FROM sweep_journal"), "new");
  // The sender rule 'late' was added after its migration had been recorded, so it must not be
  // converted. A count of 1 would mean that the keyed migration had run a second time.
  EXPECT_EQ(q(db.get(), "SELECT COUNT(*) FROM automation_rule"), "0");
  // An existing sequence column is never renumbered.
  EXPECT_EQ(q(db.get(), "SELECT sequence FROM chat_message ORDER BY id"), "7, 9");
}

TEST(RunAll, AFailingStepIsReportedWithSqlitesMessageAndLeavesItsKeyUnmarked) {
  auto db = open_empty();
  // Sets up a collision that the sender rule migration cannot avoid. A converted rule keeps the id
  // of its sender_rule row, and 'r1' is already taken in automation_rule by a row with a different
  // fingerprint, so the insert breaks the primary key.
  exec(db.get(), R"(
    CREATE TABLE sender_rule (id TEXT NOT NULL PRIMARY KEY, sender_email TEXT NOT NULL UNIQUE,
                              action TEXT NOT NULL DEFAULT 'archive',
                              created_at REAL NOT NULL DEFAULT 0);
    INSERT INTO sender_rule (id, sender_email) VALUES ('r1', 'ann@example.com');
    CREATE TABLE automation_rule (id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL DEFAULT '',
      entity_type TEXT NOT NULL DEFAULT 'message', conditions TEXT NOT NULL DEFAULT '{}',
      action TEXT NOT NULL DEFAULT 'archive', action_params TEXT NOT NULL DEFAULT '{}',
      enabled INTEGER NOT NULL DEFAULT 1, source TEXT NOT NULL DEFAULT 'manual',
      fingerprint TEXT NOT NULL UNIQUE, hit_count INTEGER NOT NULL DEFAULT 0,
      last_run_at REAL, created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);
    INSERT INTO automation_rule (id, fingerprint) VALUES ('r1', 'another rule');
  )");
  auto result = migration::run_all(db.get());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DatabaseError::Kind::Sqlite);
  EXPECT_EQ(result.error().display(), "sqlite error: UNIQUE constraint failed: automation_rule.id");
  // Without the key, the next run_all attempts the migration again. Recording it despite the error
  // would leave the sender rules unconverted for good.
  EXPECT_EQ(q(db.get(),
              "SELECT COUNT(*) FROM _data_migration WHERE key = "
              "'migrate_sender_rules_to_automation_v1'"),
            "0");
  // A migration that finished before the failing one keeps its key, which shows that run_all does
  // not undo the whole run on an error. A later run resumes with what is still unrecorded.
  EXPECT_EQ(q(db.get(),
              "SELECT COUNT(*) FROM _data_migration WHERE key = "
              "'coalesce_active_sync_channel_rows_v1'"),
            "1");
}

// ---------------------------------------------------------------------------------------
// Backfill deferral.

TEST(Backfill, DefersOnlyAboveTheThresholdAndCleansUpOnceApplied) {
  auto db = open_empty();
  migrate(db.get());
  exec(db.get(), "CREATE TABLE probe (n INTEGER)");
  // A static local can be used by the lambda below without being captured. It keeps its value
  // between runs of the test in one process, hence the separate reset to 0 on the next line.
  static int runs = 0;
  runs = 0;
  // The body only counts its calls and touches no table, so whatever appears in the two
  // bookkeeping tables was written by run_or_defer_backfill or by the test itself.
  const migration::MigrationBody body = [](sqlite3*) -> std::expected<void, DatabaseError> {
    ++runs;
    return {};
  };
  auto backfill = [&](const char* key) {
    auto done = migration::run_or_defer_backfill(db.get(), key, "probe", body);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  };
  // Returns "applied|deferred" as two counts for a key: "1|0" after the body ran or the key was
  // marked, "0|1" while it waits for the background worker.
  auto state = [&](const std::string& key) {
    return q(db.get(), "SELECT (SELECT COUNT(*) FROM _data_migration WHERE key = '" + key +
                           "'), (SELECT COUNT(*) FROM _data_backfill WHERE key = '" + key + "')");
  };

  // Exactly the threshold still runs inline.
  exec(db.get(),
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10000) "
       "INSERT INTO probe SELECT i FROM c");
  backfill("at_threshold");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(state("at_threshold"), "1|0");

  // One more row brings the table to 10001, the smallest count that is deferred. The next call
  // uses a new key because "at_threshold" is already recorded and would be skipped whatever the
  // size.
  exec(db.get(), "INSERT INTO probe VALUES (10001)");
  backfill("above_threshold");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(state("above_threshold"), "0|1");

  // Once deferred it stays with the background worker, even if the table shrinks.
  exec(db.get(), "DELETE FROM probe");
  // The table now has 0 rows, so a decision on size alone would run the body here. That runs stays
  // at 1 shows the recorded deferral takes precedence.
  backfill("above_threshold");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(state("above_threshold"), "0|1");

  // The worker marks the key; the next open removes the deferral.
  ASSERT_TRUE(migration::mark_migration_applied(db.get(), "above_threshold").has_value());
  backfill("above_threshold");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(state("above_threshold"), "1|0");
}

TEST(Backfill, RunAllDefersTheBackfillsOfALargeMessageTable) {
  auto db = open_empty();
  migrate(db.get());
  // Forgetting the keys makes the next run treat the migrations as not yet applied, although the
  // tables already have their current columns. This imitates an old database without building one.
  exec(db.get(), "DELETE FROM _data_migration");
  // 10001 messages is one above the inline limit, which is enough to defer the backfills that
  // depend on the size of this table.
  exec(db.get(),
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10001) "
       "INSERT INTO message (id, title) SELECT 'm' || i, 't' FROM c");
  migrate(db.get());
  EXPECT_EQ(q(db.get(), "SELECT key FROM _data_backfill ORDER BY key"),
            "contact_cross_link_identity_backfill_v1, message_label_backfill_v1, "
            "model_fidelity_updated_at_source_id_v1, reindex_message_bodies_v1, "
            "search_index_lookup_backfill_v1, seed_indexing_table_v1");
  // Six keys are applied and six deferred, one short of thirteen. The one in neither list is
  // search_index_health_cache_v1, which has to wait until the search index lookup backfill is
  // done.
  EXPECT_EQ(q(db.get(), "SELECT key FROM _data_migration ORDER BY key"),
            "coalesce_active_sync_channel_rows_v1, dedup_cleanup_v1, "
            "delete_legacy_failed_sync_channel_rows_v1, message_status_unread_to_pending_v1, "
            "migrate_sender_rules_to_automation_v1, model_fidelity_entity_source_id_v2");

  // Plays the part of the background worker finishing one backfill. The next run should then drop
  // that deferral, taking the count from 6 to 5, and go on to the health cache migration that was
  // waiting for it.
  ASSERT_TRUE(
      migration::mark_migration_applied(db.get(), "search_index_lookup_backfill_v1").has_value());
  migrate(db.get());
  EXPECT_EQ(q(db.get(),
              "SELECT COUNT(*) FROM _data_backfill WHERE key = "
              "'search_index_lookup_backfill_v1'"),
            "0");
  EXPECT_EQ(q(db.get(), "SELECT COUNT(*) FROM _data_backfill"), "5");
  EXPECT_EQ(q(db.get(),
              "SELECT COUNT(*) FROM _data_migration WHERE key = "
              "'search_index_health_cache_v1'"),
            "1");
}

// ---------------------------------------------------------------------------------------
// Column helpers.

TEST(Columns, CrrColumnHelperRefusesTablesOutsideTheCrrList) {
  auto db = open_empty();
  migrate(db.get());
  // The column does not exist on message, so the call cannot end early and has to reach the check
  // of the CRR list, where it is refused with an error rather than altering the table without
  // change tracking.
  auto refused = migration::add_crr_column_if_missing(db.get(), "message", "extra", "TEXT");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DatabaseError::Kind::Sqlite);
  EXPECT_EQ(refused.error().display(),
            "sqlite error: Invalid parameter name: message is not a registered Kestrove CRR");

  // A present column ends the call before the list is consulted.
  auto before = q(db.get(), "SELECT sql FROM sqlite_schema WHERE name = 'message'");
  EXPECT_TRUE(migration::add_crr_column_if_missing(db.get(), "message", "title", "TEXT"));
  EXPECT_EQ(q(db.get(), "SELECT sql FROM sqlite_schema WHERE name = 'message'"), before);

  // A CRR-list table that is not a CRR yet gets a plain ALTER.
  EXPECT_TRUE(migration::add_crr_column_if_missing(db.get(), "contact", "extra", "TEXT", "'x'")
                  .has_value());
  EXPECT_EQ(q(db.get(),
              "SELECT type, dflt_value FROM pragma_table_info('contact') WHERE name = "
              "'extra'"),
            "TEXT|'x'");
}

// Stand-ins for the cr-sqlite alter functions that record their calls.
std::vector<std::string> alter_calls;
// One callback serves both SQL functions and learns which one it is from the user data given at
// registration. It appends "name:table" to the shared list, so the list also shows the order of
// the calls; tests clear it before each part.
void record_alter(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* name = static_cast<const char*>(sqlite3_user_data(ctx));
  alter_calls.push_back(std::string(name) + ":" +
                        reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
  // SQLITE_STATIC tells SQLite not to copy the text, which is valid because a string literal lives
  // as long as the program.
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

TEST(Columns, CrrColumnHelperBracketsTheAlterOfAnExistingCrr) {
  auto db = open_empty();
  migrate(db.get());
  // SQLite takes user data as a non-const void pointer and keeps it for as long as the function is
  // registered. Static, writable arrays satisfy both needs.
  static char begin_name[] = "begin";
  static char commit_name[] = "commit";
  ASSERT_EQ(sqlite3_create_function(db.get(), "crsql_begin_alter", 1, SQLITE_UTF8, begin_name,
                                    record_alter, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_create_function(db.get(), "crsql_commit_alter", 1, SQLITE_UTF8, commit_name,
                                    record_alter, nullptr, nullptr),
            SQLITE_OK);
  // An empty table named after the clock table is enough for the helper to treat activity as an
  // existing CRR, so the bracketed path can be tested without loading the extension.
  exec(db.get(), "CREATE TABLE activity__crsql_clock (x)");

  alter_calls.clear();
  ASSERT_TRUE(migration::add_crr_column_if_missing(db.get(), "activity", "extra", "INTEGER", "0"));
  // Begin must come before commit and both must name the altered table. The column check that
  // follows proves that the ALTER itself was carried out as well.
  EXPECT_EQ(alter_calls, (std::vector<std::string>{"begin:activity", "commit:activity"}));
  EXPECT_EQ(q(db.get(), "SELECT COUNT(*) FROM pragma_table_info('activity') WHERE name = 'extra'"),
            "1");

  // A failing ALTER is rolled back and reported; the bracket is not committed.
  alter_calls.clear();
  // The recording functions open no transaction, so the test opens one to give the helper's
  // rollback something to end.
  exec(db.get(), "BEGIN");
  // SQLite refuses to add a PRIMARY KEY column, so this ALTER is sure to fail, and it does so
  // after the begin call has been made.
  auto failed =
      migration::add_crr_column_if_missing(db.get(), "activity", "bad", "INTEGER PRIMARY KEY");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "sqlite error: Cannot add a PRIMARY KEY column");
  EXPECT_EQ(alter_calls, (std::vector<std::string>{"begin:activity"}));
  // A nonzero autocommit flag means that no transaction is open. Zero here would mean the failed
  // call had left the connection inside the BEGIN above.
  EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
}

TEST(Columns, CrrColumnHelperKeepsARealCrrSynchronised) {
  const std::filesystem::path runtime = std::filesystem::path(KESTROVE_CRSQLITE_PATH);
  // The extension is a separate file that may not be present where the tests run. The test is then
  // skipped, so a green run does not by itself show that the real extension was exercised.
  if (!std::filesystem::exists(runtime)) GTEST_SKIP() << "no cr-sqlite runtime at " << runtime;
  auto db = open_empty();
  migrate(db.get());
  namespace crsqlite = kestrove_core::storage::crsqlite;
  // The order matters: migrate creates the tables, the extension provides the functions, and only
  // then can the tables be registered as CRRs. The column is added last so that the helper meets
  // real clock tables.
  ASSERT_TRUE(crsqlite::load_extension(db.get(), runtime).has_value());
  ASSERT_TRUE(crsqlite::register_all_crrs(db.get()).has_value());
  exec(db.get(), "INSERT INTO activity (id, title) VALUES ('a', 't')");

  ASSERT_TRUE(migration::add_crr_column_if_missing(db.get(), "activity", "extra", "TEXT", "'x'")
                  .has_value());
  // The rebuilt clock triggers track the new column.
  exec(db.get(), "UPDATE activity SET extra = 'y' WHERE id = 'a'");
  // Triggers built before the column existed would not record a change to it, so finding the new
  // value 'y' in crsql_changes proves that they were rebuilt. The word table is bracketed because
  // it is an SQL keyword.
  EXPECT_EQ(
      q(db.get(), "SELECT val FROM crsql_changes WHERE [table] = 'activity' AND cid = 'extra'"),
      "y");

  // No BEGIN is issued by the test this time. Whatever transaction the real begin function opens
  // must be gone after the failure, which the autocommit check below confirms.
  auto failed =
      migration::add_crr_column_if_missing(db.get(), "activity", "bad", "INTEGER PRIMARY KEY");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
  // Opening a database whose tables are already CRRs repeats every step harmlessly.
  migrate(db.get());
}

// ---------------------------------------------------------------------------------------
// Keyed migrations and repairs on a database written by an older application version:
// tables without the columns added since, rows in shapes the migrations exist to fix.

class LegacyDatabase : public ::testing::Test {
 protected:
  // Builds the old database, fills it, then runs all migrations once; the tests only read the
  // outcome. GoogleTest creates a new fixture for each test, so they cannot affect one another.
  // The order is fixed: the rows must be in place before run_all, since recorded migrations would
  // not look at them later.
  void SetUp() override {
    db_ = open_empty();
    // A single clock reading is kept for the whole fixture, because it is written into the rows
    // and later appears in an expected value that must match to the second.
    now_ = now_seconds();
    // The rows come in groups that each set one case against another: channels with and without an
    // existing connection, activities sharing a key with equal or different update times, keys
    // that are empty or NULL, queue rows with and without a channel. Changing a value here usually
    // changes the expectations of several tests below.
    exec(db(), R"(
CREATE TABLE connection (id TEXT NOT NULL PRIMARY KEY, user_id TEXT NOT NULL DEFAULT '',
  source_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', status TEXT,
  last_sync_at REAL, created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0,
  source_data TEXT NOT NULL DEFAULT '{}', tokens TEXT);
INSERT INTO connection (id, source_id) VALUES ('c1', 'src1');

CREATE TABLE channel (id TEXT NOT NULL PRIMARY KEY, connection_id TEXT NOT NULL DEFAULT '',
  capability TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, metadata TEXT,
  state TEXT, last_sync_at REAL, next_sync_at REAL, created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0);
INSERT INTO channel (id, connection_id) VALUES ('ch1', 'c1'), ('orphan', 'gone');

CREATE TABLE thread (id TEXT NOT NULL PRIMARY KEY, channel_id TEXT, external_id TEXT,
  key TEXT UNIQUE, subject TEXT NOT NULL DEFAULT '', latest_message_at REAL NOT NULL DEFAULT 0,
  created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);
INSERT INTO thread (id, channel_id) VALUES ('t1', 'ch1'), ('t2', 'nowhere');

CREATE TABLE message (id TEXT NOT NULL PRIMARY KEY, channel_id TEXT, key TEXT,
  title TEXT NOT NULL DEFAULT '', preview TEXT NOT NULL DEFAULT '', data TEXT,
  metadata TEXT NOT NULL DEFAULT '{}', type TEXT NOT NULL DEFAULT 'notification',
  priority TEXT NOT NULL DEFAULT 'normal', timestamp REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending', created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0, is_read INTEGER NOT NULL DEFAULT 0,
  is_favorited INTEGER NOT NULL DEFAULT 0, source_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT, sender TEXT);

CREATE TABLE message_group (id TEXT NOT NULL PRIMARY KEY, title TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'active',
  updated_at REAL NOT NULL DEFAULT 0);
INSERT INTO message_group (id, created_at) VALUES ('g', 3);

CREATE TABLE activity (id TEXT NOT NULL PRIMARY KEY, channel_id TEXT, key TEXT,
  type TEXT NOT NULL DEFAULT 'task', title TEXT NOT NULL DEFAULT '',
  start_time REAL NOT NULL DEFAULT 0, end_time REAL NOT NULL DEFAULT 0,
  mode TEXT NOT NULL DEFAULT 'focus', status TEXT NOT NULL DEFAULT 'pending',
  color TEXT NOT NULL DEFAULT '#007AFF', message_group_id TEXT, description TEXT,
  updated_at REAL NOT NULL DEFAULT 0, is_all_day INTEGER NOT NULL DEFAULT 0, timezone TEXT,
  location TEXT, recurrence_rule TEXT, recurring_event_id TEXT, original_start_time REAL,
  sequence_number INTEGER NOT NULL DEFAULT 0, organizer TEXT, attendees TEXT, visibility TEXT,
  busy_status TEXT, reminders TEXT, conference_url TEXT, html_link TEXT,
  recurrence_status TEXT, source_type TEXT, group_id TEXT,
  group_sort_order INTEGER NOT NULL DEFAULT 0);
INSERT INTO activity (id, key, updated_at, start_time, end_time, original_start_time,
                      organizer, attendees, status) VALUES
  ('fill', NULL, 0, 10, 20, 30, 'Org <ORG@example.com>',
   '[{"email":"p@example.com"},{"name":"no address"},"q@example.com"]', 'pending'),
  ('dup1', 'k', 5, 0, 0, NULL, NULL, NULL, 'pending'),
  ('dup2', 'k', 5, 0, 0, NULL, NULL, NULL, 'pending'),
  ('dup3', 'k2', 7, 0, 0, NULL, NULL, NULL, 'pending'),
  ('dup4', 'k2', 3, 0, 0, NULL, NULL, NULL, 'cancelled'),
  ('blank1', '', 1, 0, 0, NULL, NULL, NULL, 'deleted'),
  ('blank2', '', 1, 0, 0, NULL, NULL, NULL, 'deleted');

CREATE TABLE contact (id TEXT NOT NULL PRIMARY KEY, first_name TEXT,
  status TEXT NOT NULL DEFAULT 'active', updated_at REAL NOT NULL DEFAULT 0,
  last_name TEXT, email TEXT);
INSERT INTO contact (id, status) VALUES ('ct1', 'active'), ('ct2', 'deleted');

CREATE TABLE contact_channel (id TEXT NOT NULL PRIMARY KEY,
  contact_id TEXT NOT NULL DEFAULT '', channel_id TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '', external_etag TEXT,
  is_primary INTEGER NOT NULL DEFAULT 0, last_synced_at REAL,
  metadata TEXT NOT NULL DEFAULT '{}', created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'active');
INSERT INTO contact_channel (id, channel_id, external_id, updated_at) VALUES
  ('cc1', 'ch', 'e', 2), ('cc2', 'ch', 'e', 1), ('cc3', '', 'e', 1), ('cc4', '', 'e', 1);

CREATE TABLE action_queue (id TEXT NOT NULL PRIMARY KEY, action_type TEXT NOT NULL DEFAULT '',
  entity_type TEXT NOT NULL DEFAULT '', entity_id TEXT, channel_id TEXT, connection_id TEXT,
  payload TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'queued',
  retries INTEGER NOT NULL DEFAULT 0, max_retries INTEGER NOT NULL DEFAULT 3,
  scheduled_for REAL, created_at REAL NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0);
INSERT INTO action_queue (id, action_type, channel_id, status, scheduled_for) VALUES
  ('q1', 'sync_channel', 'chA', 'queued', 1),
  ('q2', 'sync_channel', 'chA', 'queued', 2),
  ('q3', 'sync_channel', 'chA', 'queued', 3),
  ('q4', 'sync_channel', 'chB', 'processing', 99),
  ('q5', 'sync_channel', 'chC', 'failed', NULL),
  ('q6', 'send', 'chA', 'queued', NULL),
  ('q7', 'sync_channel', NULL, 'queued', NULL),
  ('q8', 'sync_channel', NULL, 'queued', NULL);

CREATE TABLE chat_session (id TEXT NOT NULL PRIMARY KEY, title TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL, updated_at REAL NOT NULL, status TEXT NOT NULL DEFAULT 'active');
CREATE TABLE chat_message (id TEXT NOT NULL PRIMARY KEY, session_id TEXT NOT NULL,
  role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL,
  model_slug TEXT, citations_json TEXT NOT NULL DEFAULT '[]',
  actions_json TEXT NOT NULL DEFAULT '[]');
CREATE INDEX idx_chat_message_session_created ON chat_message(session_id, created_at);
INSERT INTO chat_session (id, created_at, updated_at) VALUES ('s1', 1, 1), ('s2', 1, 1);
INSERT INTO chat_message (id, session_id, role, created_at) VALUES
  ('c1', 's1', 'user', 5), ('c4', 's2', 'user', 5), ('c2', 's1', 'bot', 5),
  ('c3', 's1', 'user', 5);

CREATE TABLE connect_match (dedup_key TEXT NOT NULL PRIMARY KEY, source_slug TEXT NOT NULL,
  rule_index INTEGER NOT NULL, confidence REAL NOT NULL, occurred_at REAL NOT NULL,
  posted INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_connect_match_rule ON connect_match(source_slug, rule_index);
INSERT INTO connect_match VALUES ('old', 's', 1, 0.5, 1, 0);

CREATE TABLE sender_rule (id TEXT NOT NULL PRIMARY KEY, sender_email TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL DEFAULT 'archive', created_at REAL NOT NULL DEFAULT 0);
INSERT INTO sender_rule (id, sender_email, created_at) VALUES
  ('r-late', 'Ann@Example.COM', 20), ('r-early', ' ann@example.com ', 10),
  ('r-blank', '  ', 5), ('r-bob', 'bob@example.com', 30), ('r-accent', 'ÉLAN@X.COM', 40);

CREATE TABLE mcp_client (id TEXT NOT NULL PRIMARY KEY, display_name TEXT NOT NULL,
  token_hash TEXT, created_at REAL NOT NULL DEFAULT 0);
INSERT INTO mcp_client (id, display_name, token_hash) VALUES ('cl', 'Old client', 'h');

CREATE TABLE sweep_journal (id TEXT NOT NULL PRIMARY KEY, op TEXT NOT NULL,
  scope_json TEXT NOT NULL, message_ids TEXT NOT NULL, action_ids TEXT NOT NULL,
  count INTEGER NOT NULL, created_at REAL NOT NULL, undone INTEGER NOT NULL DEFAULT 0);

CREATE VIRTUAL TABLE search_index USING fts5(entity_type, entity_id UNINDEXED, title, content,
  metadata, tokenize = 'porter unicode61');
INSERT INTO search_index (entity_type, entity_id, title) VALUES
  ('message', 'm-now', 'older copy'), ('contact', 'ct1', 'contact'),
  ('message', 'm-now', 'newest copy'), (NULL, 'x', 'no type');

CREATE TABLE embedding (id TEXT PRIMARY KEY, entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL, chunk_index INTEGER NOT NULL DEFAULT 0,
  content TEXT NOT NULL DEFAULT '', vector BLOB NOT NULL, model_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL, created_at REAL NOT NULL DEFAULT 0);
INSERT INTO embedding (id, entity_type, entity_id, chunk_index, vector, model_id, dimensions,
                       created_at) VALUES
  ('e1', 'message', 'm-zero', 0, x'00', 'mdl', 1, 11),
  ('e2', 'contact', 'ct1', 0, x'00', 'mdl', 1, 12),
  ('e3', 'activity', 'dup2', 1, x'00', 'mdl', 1, 13);
)");
    const std::string now = std::to_string(now_);
    exec(db(),
         "INSERT INTO sweep_journal (id, op, scope_json, message_ids, action_ids, count, "
         "created_at) VALUES ('25h', 'o', '{}', '[]', '[]', 0, " +
             std::to_string(now_ - 25 * 3600) + "), ('23h', 'o', '{}', '[]', '[]', 0, " +
             std::to_string(now_ - 23 * 3600) + ")");
    // Four messages cover the time and status cases: m-now is recent and still 'unread', m-old has
    // the old timestamp 1000 and metadata that is not JSON, m-gone is recent but deleted, and
    // m-zero has no channel and timestamp 0. The raw string is broken up to insert the current
    // time.
    exec(db(), R"(INSERT INTO message (id, channel_id, status, timestamp, created_at, updated_at,
                                      sender, metadata) VALUES
      ('m-now', 'ch1', 'unread', )" +
                   now + R"(, 5, 0, 'Sue <SUE@example.com>',
       '{"label_ids":["L1",2],"to":"x@example.com"}'),
      ('m-old', 'orphan', 'pending', 1000, 0, 0, NULL, 'not json'),
      ('m-gone', 'ch1', 'deleted', )" +
                   now + R"(, 0, 4, NULL, '{}'),
      ('m-zero', NULL, 'pending', 0, 0, 0, NULL, '{}'))");

    // Installed just before run_all, so the events come from the migrations and not from the
    // set-up above. The callback holds a pointer to this fixture.
    kestrove_shared::diag::set_sink([this](kestrove_shared::diag::Level level,
                                           std::string_view target, std::string_view message) {
      events_.push_back(
          std::string(level == kestrove_shared::diag::Level::Info ? "info " : "warn ") +
          std::string(target) + " " + std::string(message));
    });
    auto done = migration::run_all(db());
    // The sink is cleared before the ASSERT, which returns at once on failure. Left installed, it
    // would keep pointing at a fixture that is destroyed after the test.
    kestrove_shared::diag::set_sink({});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  sqlite3* db() { return db_.get(); }
  // The leading :: is needed because this member hides the free function of the same name; without
  // it the two-argument call would find only the member and not compile.
  std::string q(const std::string& sql) { return ::q(db(), sql); }

  sqlite::Connection db_;
  long long now_ = 0;
  // One string per diagnostic in the order received, as "level target message". Levels other than
  // Info are written as "warn".
  std::vector<std::string> events_;
};

TEST_F(LegacyDatabase, EveryKeyIsRecordedAndOldColumnsAreAdded) {
  EXPECT_EQ(rows(db(), "SELECT key FROM _data_migration ORDER BY key"),
            std::vector<std::string>(std::begin(ALL_KEYS), std::end(ALL_KEYS)));
  // Column numbers start at 0, so sender, the last of the 18 old columns, has cid 17. Including it
  // shows that the new columns follow directly after it.
  EXPECT_EQ(q("SELECT name FROM pragma_table_info('message') WHERE cid >= 17 ORDER BY cid"),
            "sender, snoozed_until, universal_reference, list_unsubscribe, "
            "list_unsubscribe_post, attachments, provider_fingerprint");
  EXPECT_EQ(q("SELECT COUNT(*) FROM pragma_index_list('message') WHERE name = "
              "'idx_message_effective_thread_latest'"),
            "1");
  // The old activity table has 31 columns, cid 0 to 30, so this list holds exactly the ones that
  // were added.
  EXPECT_EQ(q("SELECT name FROM pragma_table_info('activity') WHERE cid >= 31 ORDER BY cid"),
            "snoozed_until, universal_reference, duration, priority, created_at");
  // The old tables were created with both of these indexes, so a count of 0 means that they were
  // dropped, not that they never existed.
  EXPECT_EQ(q("SELECT COUNT(*) FROM sqlite_schema WHERE name IN "
              "('idx_chat_message_session_created', 'idx_connect_match_rule')"),
            "0");
}

TEST_F(LegacyDatabase, UnreadMessagesBecomePending) {
  EXPECT_EQ(q("SELECT id, status FROM message ORDER BY id"),
            "m-gone|deleted, m-now|pending, m-old|pending, m-zero|pending");
}

TEST_F(LegacyDatabase, CrossLinksAndLabelsAreBackfilledAsTheTriggersWouldWriteThem) {
  // Addresses are taken out of their display names and lowercased, and the attendee without an
  // address yields no link. The last column compares occurred_at with its integer value and gives
  // 1 for a whole number, which avoids writing the current time into the expected text.
  EXPECT_EQ(q("SELECT entity_type, entity_id, canonical_email, channel_id, occurred_at = "
              "CAST(occurred_at AS INTEGER) FROM contact_cross_link ORDER BY 1, 2, 3"),
            "activity|fill|org@example.com|NULL|1, activity|fill|p@example.com|NULL|1, "
            "activity|fill|q@example.com|NULL|1, message|m-now|sue@example.com|ch1|1, "
            "message|m-now|x@example.com|ch1|1");
  // The label list is ["L1",2]. The number is stored as the text "2", which sorts before "L1".
  EXPECT_EQ(q("SELECT message_id, label_external_id, channel_id FROM message_label ORDER BY 2"),
            "m-now|2|ch1, m-now|L1|ch1");
}

TEST_F(LegacyDatabase, SyncQueueKeepsOneQueuedRowPerChannel) {
  // Channel chA had three queued syncs and keeps q1 with its time of 1. The sync caught in
  // 'processing' goes back to 'queued' and loses its time of 99, and the failed q5 is deleted.
  // Rows q7 and q8 both survive, since a missing channel does not make them duplicates, and q6 is
  // a different action.
  EXPECT_EQ(q("SELECT id, channel_id, status, scheduled_for, rerun_requested, queue FROM "
              "action_queue ORDER BY id"),
            "q1|chA|queued|1.0|0|provider, q4|chB|queued|NULL|0|provider, "
            "q6|chA|queued|NULL|0|provider, q7|NULL|queued|NULL|0|provider, "
            "q8|NULL|queued|NULL|0|provider");
}

TEST_F(LegacyDatabase, SenderRulesBecomeOneAutomationRulePerAddress) {
  EXPECT_EQ(q("SELECT id, name, entity_type, conditions, action, action_params, enabled, source, "
              "hit_count, last_run_at, created_at, updated_at FROM automation_rule ORDER BY "
              "created_at"),
            "r-early|Archive messages from ann@example.com|message|"
            R"({"all":[{"field":"sender_email","op":"equals","value":"ann@example.com"}],"v":1})"
            "|archive|{}|1|migrated|0|NULL|10.0|10.0, "
            "r-bob|Archive messages from bob@example.com|message|"
            R"({"all":[{"field":"sender_email","op":"equals","value":"bob@example.com"}],"v":1})"
            "|archive|{}|1|migrated|0|NULL|30.0|30.0, "
            "r-accent|Archive messages from Élan@x.com|message|"
            R"({"all":[{"field":"sender_email","op":"equals","value":"Élan@x.com"}],"v":1})"
            "|archive|{}|1|migrated|0|NULL|40.0|40.0");
  // The expected value is computed by the automation code instead of being written out, so a
  // migrated rule must carry the same fingerprint that code gives to these conditions, action and
  // parameters.
  EXPECT_EQ(
      q("SELECT fingerprint FROM automation_rule WHERE id = 'r-early'"),
      kestrove_core::automation::rule_fingerprint(
          R"({"all":[{"field":"sender_email","op":"equals","value":"ann@example.com"}],"v":1})",
          "archive", "{}"));
  // The conversion copies and does not move: the five source rows remain, including the blank and
  // the duplicate one.
  EXPECT_EQ(q("SELECT COUNT(*) FROM sender_rule"), "5");
}

TEST_F(LegacyDatabase, SearchIndexKeepsTheNewestRowOfEachEntity) {
  // Joining through fts_rowid proves that the lookup points at a surviving row, and the title
  // shows that it is the later of the two m-now copies.
  EXPECT_EQ(q("SELECT l.entity_type, l.entity_id, s.title FROM search_index_lookup AS l JOIN "
              "search_index AS s ON s.rowid = l.fts_rowid ORDER BY 1"),
            "contact|ct1|contact, message|m-now|newest copy");
  // Of the four rows inserted, the older m-now copy and the row without an entity type are gone
  // from the index itself, not just absent from the lookup.
  EXPECT_EQ(q("SELECT COUNT(*) FROM search_index"), "2");
}

TEST_F(LegacyDatabase, TimesAndSourcesAreFilledIn) {
  // Zero update times are replaced by the message timestamp, so m-old gets 1000, while the 4 of
  // m-gone is kept and m-zero has nothing better than 0. The source is found by way of channel and
  // connection: ch1 leads to c1 and src1, but the connection of orphan does not exist, so m-old
  // stays empty.
  EXPECT_EQ(q("SELECT id, updated_at, source_id FROM message ORDER BY id"),
            "m-gone|4.0|src1, m-now|" + std::to_string(now_) + ".0|src1, m-old|1000.0|, " +
                "m-zero|0.0|");
  // With start 10, end 20 and original start 30, the update time becomes 30, the largest of the
  // three.
  EXPECT_EQ(q("SELECT updated_at FROM activity WHERE id = 'fill'"), "30.0");
  EXPECT_EQ(q("SELECT updated_at FROM message_group"), "3.0");
  EXPECT_EQ(q("SELECT id, source_id FROM channel ORDER BY id"), "ch1|src1, orphan|");
  EXPECT_EQ(q("SELECT id, source_id FROM thread ORDER BY id"), "t1|src1, t2|");
}

// An embedding for chunk 0 supplies the model and time of an indexed row, as for ct1 with 12. The
// embedding of dup2 has chunk_index 1, and that activity is still pending.
TEST_F(LegacyDatabase, IndexingIsSeededAndRecentMessagesRequeued) {
  // m-zero was embedded but its body is reindexed (timestamp 0 is not old); m-old stays
  // deferred; deleted and cancelled entities get no row.
  EXPECT_EQ(q("SELECT entity_type, entity_id, status, model_id, indexed_at FROM indexing "
              "ORDER BY 1, 2"),
            "activity|dup2|pending|NULL|NULL, activity|dup3|pending|NULL|NULL, "
            "activity|fill|pending|NULL|NULL, "
            "contact|ct1|indexed|mdl|12.0, message|m-now|pending|NULL|NULL, "
            "message|m-old|deferred|NULL|NULL, message|m-zero|pending|NULL|NULL");
}

TEST_F(LegacyDatabase, DuplicatesKeepTheNewestRowPerKey) {
  // On an equal update time of 5, dup2 wins over dup1; otherwise the later time wins, so dup3 with
  // 7 beats the cancelled dup4 with 3. An empty key is not treated as shared, so blank1 and blank2
  // both stay, as does the row whose key is NULL.
  EXPECT_EQ(q("SELECT id FROM activity ORDER BY id"), "blank1, blank2, dup2, dup3, fill");
  // The same channel and external id leave cc1, updated at 2, over cc2 at 1. Rows cc3 and cc4 also
  // match each other, but their channel is empty, so neither is removed.
  EXPECT_EQ(q("SELECT id FROM contact_channel ORDER BY id"), "cc1, cc3, cc4");
}

TEST_F(LegacyDatabase, RepairsRenumberChatsAndPurgeOldRows) {
  // Numbering starts at 1 within each session, so c4, alone in s2, gets 1 although it was inserted
  // second. All four messages share one creation time, so the time alone could not settle the
  // order in s1.
  EXPECT_EQ(q("SELECT id, sequence FROM chat_message ORDER BY id"), "c1|1, c2|2, c3|3, c4|1");
  // The old row predates the rule_fingerprint column and has no fingerprint to check, so it is
  // purged like the 'bare' row in the repeated-run test.
  EXPECT_EQ(q("SELECT COUNT(*) FROM connect_match"), "0");
  EXPECT_EQ(q("SELECT id FROM sweep_journal"), "23h");
}

TEST_F(LegacyDatabase, OutdatedToolClientTableIsReplacedWithANotice) {
  // The old table is replaced and not converted, so the stored client is lost on purpose; the new
  // identity column shows that the table was really recreated.
  EXPECT_EQ(q("SELECT COUNT(*) FROM mcp_client"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM pragma_table_info('mcp_client') WHERE name = 'identity'"), "1");
  // Comparing the whole list also requires that the migration run reported nothing besides this
  // notice.
  EXPECT_EQ(events_, std::vector<std::string>{
                         "info kestrove_core::storage::migration::mcp_client mcp: replaced the "
                         "pre-1.56 client table; re-approve any MCP clients"});
}

}  // namespace
