// CRR registration (checks and their texts, objects, backfill), local write tracking,
// the alter bracket, the runtime's own tables, and the SELECT side of crsql_changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_db.hpp"

namespace {

using crsql_test::TestDb;
using Rows = std::vector<std::string>;

// One rejected table shape: `ddl` creates a table that must be called t, since the loop registers
// that name, and `message` is the whole error text, compared for equality and not as a substring.
struct CheckCase {
  const char* ddl;
  const char* message;  // {t} is "t"
};

TEST(AsCrr, RejectsIncompatibleTablesWithFixedTexts) {
  // Each entry breaks one rule. `id INTEGER PRIMARY KEY` is refused although such a rowid alias
  // cannot hold NULL: the check wants NOT NULL declared on the column itself. The composite case
  // has one key column declared NOT NULL and one not, and gets a text of its own.
  const CheckCase cases[] = {
      {"CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, x TEXT UNIQUE)",
       "Table t has unique indices besidesthe primary key. This is not allowed for CRRs"},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)",
       "Table t has no primary key or primary key is nullable. CRRs must have a non nullable "
       "primary key"},
      {"CREATE TABLE t (x TEXT)",
       "Table t has no primary key or primary key is nullable. CRRs must have a non nullable "
       "primary key"},
      {"CREATE TABLE t (a TEXT NOT NULL, b TEXT, PRIMARY KEY (a, b))",
       "Table t has composite primary key part of which is nullable. CRRs must have a non "
       "nullable primary key"},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL)",
       "t has auto-increment primary keys. This is likely a mistake as two concurrent nodes will "
       "assign unrelated rows the same primary key. Either use a primary key that represents the "
       "identity of your row or use a database friendly UUID such as UUIDv7"},
      {"CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, p TEXT REFERENCES p(id))",
       "Table t has checked foreign key constraints. CRRs may have foreign keys but must not "
       "have checked foreign key constraints as they can be violated by row level security or "
       "replication."},
      {"CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, x TEXT NOT NULL)",
       "Table t has a NOT NULL column without a DEFAULT VALUE. This is not allowed as it "
       "prevents forwards and backwards compatibility between schema versions. Make the column "
       "nullable or assign a default value to it."},
  };
  // A fresh database per case lets every entry reuse the name t. The parent table p is needed only
  // by the foreign key case but is harmless to the others.
  for (const auto& c : cases) {
    TestDb db;
    db.must("CREATE TABLE p (id TEXT NOT NULL PRIMARY KEY)");
    db.must(c.ddl);
    // `exec` hands back the error text, with an empty string standing for success, so a table that
    // was wrongly accepted fails here too.
    EXPECT_EQ(db.exec("SELECT crsql_as_crr('t')"), c.message) << c.ddl;
    // A refused registration must leave no t__ tables or indexes behind. The underscores are
    // escaped because a bare `_` in LIKE matches any single character.
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name LIKE 't\\_\\_%' ESCAPE "
                         "'\\'"),
              0)
        << c.ddl;
  }
  TestDb db;
  EXPECT_EQ(db.exec("SELECT crsql_as_crr()"),
            "Wrong number of args provided to crsql_as_crr. Provide the schema \n          name "
            "and table name or just the table name.");
  // A failure inside an open transaction leaves the caller's transaction usable.
  db.must("CREATE TABLE ok (id TEXT NOT NULL PRIMARY KEY)");
  db.must("BEGIN");
  db.must("INSERT INTO ok VALUES ('kept')");
  // Only the presence of an error matters here. Had the failing call rolled back the whole
  // transaction, the COMMIT below would find none open and the row 'kept' would be gone.
  EXPECT_NE(db.exec("SELECT crsql_as_crr('missing')"), "");
  db.must("COMMIT");
  EXPECT_EQ(db.rows("SELECT id FROM ok"), Rows{"'kept'"});
}

// Shapes that must be accepted: WITHOUT ROWID, STRICT, a CHECK on a nullable column, a composite
// key and a non-unique index. The rest of the test uses c to pin down exactly which objects
// registration creates.
TEST(AsCrr, AllowedShapesAndObjects) {
  TestDb db;
  db.must("CREATE TABLE w (id TEXT NOT NULL PRIMARY KEY, x TEXT CHECK (x != 'bad')) WITHOUT ROWID");
  db.must("CREATE TABLE s (id INTEGER NOT NULL PRIMARY KEY, x TEXT) STRICT");
  // The key order (a, b) is the reverse of the declared column order (b, a), so a mix-up of the
  // two shows in the lookup table and in the packed key below.
  db.must("CREATE TABLE c (b TEXT NOT NULL, a INTEGER NOT NULL, v, PRIMARY KEY (a, b))");
  db.must("CREATE INDEX c_v ON c (v)");
  // 'C' names the table that 'c' has just registered, so this covers both case-insensitive lookup
  // and repeated registration. Together with the two-argument call below, c is registered three
  // times, yet the object list that follows holds a single set.
  for (const char* t : {"w", "s", "c", "C"}) {
    EXPECT_EQ(db.one(std::string("SELECT crsql_as_crr('") + t + "')"), "'OK'") << t;
  }
  EXPECT_EQ(db.one("SELECT crsql_as_crr('main', 'c')"), "'OK'");
  // Filtering on `tbl_name` gathers the indexes and triggers along with their tables. The user's
  // own index c_v is left out, while sqlite_autoindex_c_1 is listed because SQLite makes it for
  // the composite primary key.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE tbl_name IN ('c', 'c__crsql_clock', "
                    "'c__crsql_pks') AND name != 'c_v' ORDER BY name"),
            (Rows{"'c'", "'c__crsql_clock'", "'c__crsql_clock_dbv_idx'", "'c__crsql_dtrig'",
                  "'c__crsql_itrig'", "'c__crsql_pks'", "'c__crsql_pks_pks'", "'c__crsql_utrig'",
                  "'sqlite_autoindex_c_1'"}));
  // The lookup table holds the key columns in PRIMARY KEY order.
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('c__crsql_pks') ORDER BY cid"),
            (Rows{"'__crsql_key'", "'a'", "'b'"}));
  EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('c__crsql_clock') "
                    "ORDER BY cid"),
            (Rows{"'key'|'INTEGER'|1|1", "'col_name'|'TEXT'|1|2", "'col_version'|'INTEGER'|1|0",
                  "'db_version'|'INTEGER'|1|0", "'site_id'|'INTEGER'|1|0", "'seq'|'INTEGER'|1|0"}));
  db.must("INSERT INTO c VALUES ('x', 2, 'v')");
  // The packed key has a's integer 2 ahead of b's 'x' (byte 78), although the INSERT gives 'x'
  // first. Only v appears as a change, because key columns travel in pk and get no row of their
  // own.
  EXPECT_EQ(db.rows("SELECT hex(pk), cid, val FROM crsql_changes"),
            (Rows{"'0209020B0178'|'v'|'v'"}));
}

TEST(AsCrr, ClockTablesWithoutTheVersionIndexKeepEveryChange) {
  // With the setting off, a clock table made afterwards has no db_version index, and
  // everything read or merged through crsql_changes is as with it.
  auto history = [](TestDb& db) {
    // The three writes take db_versions 1, 2 and 3. Both rows of the INSERT share version 1
    // because they come from one statement.
    db.must("CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT, b INTEGER)");
    db.must("SELECT crsql_as_crr('t')");
    db.must("INSERT INTO t VALUES ('1', 'x', 1), ('2', 'y', 2)");
    db.must("UPDATE t SET a = 'z' WHERE id = '1'");
    db.must("DELETE FROM t WHERE id = '2'");
  };
  // Skips the insert and keeps the update and the delete, which makes this a range read over
  // db_version, the column the index covers. site_id is left out because each database has its
  // own, and the two results could then never be equal.
  const char* since =
      "SELECT \"table\", hex(pk), cid, val, col_version, db_version, cl, seq "
      "FROM crsql_changes WHERE db_version > 1";
  TestDb with;
  history(with);
  TestDb without;
  EXPECT_EQ(without.one("SELECT crsql_config_get('clock-version-index')"), "1");
  // The setting has to be changed before `history` runs, as the index is made or skipped at the
  // time `crsql_as_crr` creates the clock table.
  without.must("SELECT crsql_config_set('clock-version-index', 0)");
  history(without);
  EXPECT_EQ(
      without.integer("SELECT count(*) FROM sqlite_master WHERE name = 't__crsql_clock_dbv_idx'"),
      0);
  EXPECT_EQ(
      with.integer("SELECT count(*) FROM sqlite_master WHERE name = 't__crsql_clock_dbv_idx'"), 1);
  EXPECT_EQ(without.rows(since), with.rows(since));

  // Changes merged into such a table land as in one with the index.
  TestDb merged_with;
  TestDb merged_without;
  merged_without.must("SELECT crsql_config_set('clock-version-index', 0)");
  // Both targets take the same changes from the same source in the same order, so even their raw
  // clock tables can be compared, local keys and site numbers included.
  for (TestDb* target : {&merged_with, &merged_without}) {
    target->must("CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT, b INTEGER)");
    target->must("SELECT crsql_as_crr('t')");
    // Rows render as quoted values joined by '|', which none of these values holds.
    for (std::string row : with.rows("SELECT \"table\", pk, cid, val, col_version, db_version, "
                                     "site_id, cl, seq FROM crsql_changes")) {
      // Turns a rendered row into a VALUES list: 't'|X'..'|'a' becomes 't',X'..','a'. This is why
      // the query selects pk itself and not hex(pk), which would come back as text.
      std::replace(row.begin(), row.end(), '|', ',');
      target->must(
          "INSERT INTO crsql_changes (\"table\", pk, cid, val, col_version, db_version, "
          "site_id, cl, seq) VALUES (" +
          row + ")");
    }
  }
  const char* state = "SELECT * FROM t ORDER BY id";
  const char* clocks = "SELECT * FROM t__crsql_clock ORDER BY key, col_name";
  EXPECT_EQ(merged_without.rows(state), merged_with.rows(state));
  EXPECT_EQ(merged_without.rows(clocks), merged_with.rows(clocks));
  EXPECT_EQ(merged_without.rows(since), merged_with.rows(since));

  // Turned on again, the next table made has its index.
  without.must("SELECT crsql_config_set('clock-version-index', 1)");
  without.must("CREATE TABLE u (id TEXT NOT NULL PRIMARY KEY, a TEXT)");
  without.must("SELECT crsql_as_crr('u')");
  EXPECT_EQ(
      without.integer("SELECT count(*) FROM sqlite_master WHERE name = 'u__crsql_clock_dbv_idx'"),
      1);
}

TEST(AsCrr, BackfillsExistingRows) {
  TestDb db;
  db.must("CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT, b INTEGER DEFAULT 3)");
  db.must("CREATE TABLE k (id TEXT NOT NULL PRIMARY KEY)");
  db.must("INSERT INTO t VALUES ('1', 'x', NULL), ('2', NULL, 3)");
  db.must("INSERT INTO k VALUES ('only')");
  db.must("SELECT crsql_as_crr('t')");
  // A clock row is written for every non-key column, including those that hold NULL (b of row 1, a
  // of row 2) or the default. The whole backfill shares db_version 1, and seq runs on across the
  // rows from 0 to 3.
  EXPECT_EQ(db.rows("SELECT key, col_name, col_version, db_version, site_id, seq FROM "
                    "t__crsql_clock ORDER BY seq"),
            (Rows{"1|'a'|1|1|0|0", "1|'b'|1|1|0|1", "2|'a'|1|1|0|2", "2|'b'|1|1|0|3"}));
  EXPECT_EQ(db.integer("SELECT crsql_db_version()"), 1);
  db.must("SELECT crsql_as_crr('k')");
  // With no non-key column to record, the row is tracked by the sentinel '-1' alone. This second
  // backfill takes the next db_version, 2.
  EXPECT_EQ(db.rows("SELECT col_name, col_version, db_version FROM k__crsql_clock"),
            (Rows{"'-1'|1|2"}));
  // An empty table does not move the db_version; a second call changes nothing.
  db.must("CREATE TABLE e (id TEXT NOT NULL PRIMARY KEY, a TEXT)");
  db.must("SELECT crsql_as_crr('e')");
  db.must("SELECT crsql_as_crr('t')");
  EXPECT_EQ(db.integer("SELECT crsql_db_version()"), 2);
  EXPECT_EQ(db.integer("SELECT count(*) FROM t__crsql_clock"), 4);
}

// Ordinary DML records a clock row per written column (none for an unchanged value), a
// sentinel once a row is deleted or re-created, and moves the clocks with a row whose key
// changes.
TEST(LocalWrites, RecordInsertUpdateDeleteAndKeyChange) {
  TestDb db;
  db.must(
      "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER DEFAULT 0, "
      "c NOT NULL DEFAULT 'z')");
  db.must("SELECT crsql_as_crr('t')");
  // Ordering by db_version and seq replays the writes in the order they were made. The final
  // column is 1 when the change is credited to this database.
  const std::string q =
      "SELECT hex(pk), cid, val, col_version, db_version, cl, seq, site_id = crsql_site_id() "
      "FROM crsql_changes ORDER BY db_version, seq";
  db.must("INSERT INTO t (id, a) VALUES (1, 'x')");
  // Columns left out of the INSERT are recorded with their defaults. A first insert writes no
  // sentinel, and cl is still reported as 1.
  EXPECT_EQ(db.rows(q), (Rows{"'010901'|'a'|'x'|1|1|1|0|1", "'010901'|'b'|0|1|1|1|1|1",
                              "'010901'|'c'|'z'|1|1|1|2|1"}));
  db.must("UPDATE t SET a = 'y', b = 0");
  // b is assigned the 0 it already holds, so only a moves, to col_version 2 and db_version 2. Its
  // seq is 0 again because seq restarts with each db_version.
  EXPECT_EQ(db.rows(q), (Rows{"'010901'|'b'|0|1|1|1|1|1", "'010901'|'c'|'z'|1|1|1|2|1",
                              "'010901'|'a'|'y'|2|2|1|0|1"}));
  db.must("DELETE FROM t");
  // The delete drops the column clocks and leaves one sentinel, whose col_version equals the
  // causal length cl. Even means deleted and odd means alive: 1 on creation, 2 now.
  EXPECT_EQ(db.rows(q), (Rows{"'010901'|'-1'|NULL|2|3|2|0|1"}));
  db.must("INSERT INTO t (id, a) VALUES (1, 'x')");
  // Re-creation takes the sentinel to 3 and starts the columns over at col_version 1. They still
  // outrank leftovers of the deleted row because cl is compared first.
  EXPECT_EQ(db.rows(q), (Rows{"'010901'|'-1'|NULL|3|4|3|0|1", "'010901'|'a'|'x'|1|4|3|1|1",
                              "'010901'|'b'|0|1|4|3|2|1", "'010901'|'c'|'z'|1|4|3|3|1"}));
  db.must("UPDATE t SET id = 2");
  // The column clocks move to key 2 with their versions, db_version 4 and seq unchanged. Only two
  // sentinels are new at db_version 5: the old key goes from 3 to 4, meaning deleted, and the new
  // key starts at 1.
  EXPECT_EQ(db.rows(q), (Rows{"'010902'|'a'|'x'|1|4|1|1|1", "'010902'|'b'|0|1|4|1|2|1",
                              "'010902'|'c'|'z'|1|4|1|3|1", "'010901'|'-1'|NULL|4|5|4|0|1",
                              "'010902'|'-1'|NULL|1|5|1|1|1"}));
  // Setting a column to the value it holds records nothing; a type change does.
  db.must("UPDATE t SET b = 0");
  EXPECT_EQ(db.integer("SELECT count(*) FROM t__crsql_clock WHERE db_version > 5"), 0);
  // c is declared without a type and so has no affinity: 1 stays an integer and '1' stays text,
  // which makes the second update a real change. The version goes from 1 to 2 to 3; in a TEXT
  // column both would be stored as '1'.
  db.must("UPDATE t SET c = 1");
  db.must("UPDATE t SET c = '1'");
  EXPECT_EQ(db.rows("SELECT col_version FROM t__crsql_clock WHERE col_name = 'c'"), Rows{"3"});
}

// A key-only row has nothing but its sentinel, so every delete and create must show in that one
// version. REPLACE is the awkward case, as SQLite fires delete triggers for it only when
// recursive_triggers is on.
TEST(LocalWrites, KeyOnlyTableAndInsertOrReplace) {
  TestDb db;
  db.must("CREATE TABLE k (id TEXT NOT NULL PRIMARY KEY)");
  db.must("SELECT crsql_as_crr('k')");
  db.must("INSERT INTO k VALUES ('a')");
  db.must("INSERT OR REPLACE INTO k VALUES ('a')");  // delete + create of a live row: +2
  EXPECT_EQ(db.rows("SELECT col_version FROM k__crsql_clock"), Rows{"3"});
  db.must("DELETE FROM k");
  db.must("INSERT INTO k VALUES ('a')");
  // Continues from 3: the delete makes it 4 and the insert 5, odd again for a live row.
  EXPECT_EQ(db.rows("SELECT col_version FROM k__crsql_clock"), Rows{"5"});
}

// A database written by ordinary SQL produces changes that rebuild it elsewhere.
TEST(RoundTrip, ChangesRebuildAnotherDatabase) {
  TestDb a;
  TestDb b;
  // Both databases need the same tables, registered, before any change is exchanged, since a merge
  // fails for a table it has no schema information for.
  for (TestDb* db : {&a, &b}) {
    db->must("CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, n INTEGER, r REAL, s TEXT, x BLOB)");
    db->must(
        "CREATE TABLE p (ns TEXT NOT NULL, k TEXT NOT NULL, v TEXT DEFAULT 'null', "
        "PRIMARY KEY (ns, k))");
    db->must("SELECT crsql_as_crr('t')");
    db->must("SELECT crsql_as_crr('p')");
  }
  // The two sides write different keys, so no value tie-break decides the outcome. The columns
  // cover every storage class, with NULL and an empty blob among them.
  a.must("INSERT INTO t VALUES ('1', 1, 1.5, 'one', X'01'), ('2', 2, NULL, NULL, X'')");
  a.must("INSERT INTO p VALUES ('ui', 'theme', '\"dark\"'), ('', '', NULL)");
  b.must("INSERT INTO t VALUES ('3', 3, -0.5, 'three', NULL)");
  a.must("UPDATE t SET s = 'uno' WHERE id = '1'");
  a.must("DELETE FROM t WHERE id = '2'");
  b.must("UPDATE t SET n = 30 WHERE id = '3'");
  a.must("DELETE FROM p WHERE ns = ''");
  a.must("INSERT INTO p VALUES ('', '', 'back')");
  // Two calls are needed, one per direction. The second also offers back what the first has just
  // merged, which must change nothing.
  crsql_test::exchange_changes(a, b);
  crsql_test::exchange_changes(b, a);
  for (const char* q : {"SELECT * FROM t ORDER BY id", "SELECT * FROM p ORDER BY ns, k"}) {
    EXPECT_EQ(a.rows(q), b.rows(q)) << q;
  }
  // Agreement between the databases would also hold if both had lost the same rows, so the
  // contents are checked against literals as well.
  EXPECT_EQ(a.rows("SELECT * FROM t ORDER BY id"),
            (Rows{"'1'|1|1.5|'uno'|X'01'", "'3'|30|-0.5|'three'|NULL"}));
  EXPECT_EQ(a.rows("SELECT * FROM p ORDER BY ns, k"),
            (Rows{"''|''|'back'", "'ui'|'theme'|'\"dark\"'"}));
  // Each side reports the other's changes under the other's site id.
  EXPECT_EQ(b.integer("SELECT count(*) FROM crsql_changes WHERE site_id = " +
                      a.one("SELECT crsql_site_id()")),
            a.integer("SELECT count(*) FROM crsql_changes WHERE site_id = crsql_site_id()"));
}

TEST(Alter, AddColumnBetweenBeginAndCommit) {
  TestDb db;
  db.must("CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  db.must("INSERT INTO t VALUES ('1', 'x'), ('2', 'y')");
  EXPECT_EQ(db.integer("SELECT crsql_db_version()"), 1);
  // The bracket's two ends answer differently: begin returns 'OK' and commit returns NULL.
  EXPECT_EQ(db.one("SELECT crsql_begin_alter('t')"), "'OK'");
  db.must("ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'dd'");
  db.must("UPDATE t SET d = 'set' WHERE id = '2'");
  db.must("INSERT INTO t VALUES ('3', 'z', 'dd')");
  EXPECT_EQ(db.one("SELECT crsql_commit_alter('t')"), "NULL");
  // Row 1 gets no clock for d because its value is just the new default, while row 2 was set to
  // 'set' and gets one. Row 3 had no clocks at all, so every column is recorded, even a d equal to
  // the default.
  EXPECT_EQ(db.rows("SELECT p.id, c.col_name, c.col_version, c.db_version FROM t__crsql_clock c "
                    "JOIN t__crsql_pks p ON p.__crsql_key = c.key ORDER BY p.id, c.col_name"),
            (Rows{"'1'|'a'|1|1", "'2'|'a'|1|1", "'2'|'d'|1|1", "'3'|'a'|1|1", "'3'|'d'|1|1"}));
  // Clocks added by the commit reuse the current db_version, so an alter does not advance it.
  EXPECT_EQ(db.integer("SELECT crsql_db_version()"), 1);
  // Tracking covers the new column afterwards.
  db.must("UPDATE t SET d = 'later' WHERE id = '1'");
  EXPECT_EQ(db.rows("SELECT cid, val, db_version FROM crsql_changes WHERE db_version = 2"),
            (Rows{"'d'|'later'|2"}));
  // Merges reach the new column too.
  db.must("INSERT INTO crsql_changes VALUES ('t', X'010B0131', 'd', 'merged', 5, 9, X'AA', 1, 0)");
  // The merged col_version 5 outranks the single local write to d, so 'later' is replaced.
  EXPECT_EQ(db.one("SELECT d FROM t WHERE id = '1'"), "'merged'");
  // The bracket was already closed above, so a commit without its begin must fail.
  EXPECT_EQ(db.exec("SELECT crsql_commit_alter('t')"), "failed compacting tables post alteration");
  EXPECT_EQ(db.exec("SELECT crsql_begin_alter()"),
            "Wrong number of args provided to crsql_begin_alter. Provide the \n          schema "
            "name and table name or just the table name.");
}

TEST(Alter, DroppedColumnLosesItsClocks) {
  TestDb db;
  db.must("CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT, gone TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  db.must("INSERT INTO t VALUES ('1', 'x', 'g')");
  db.must("SELECT crsql_begin_alter('t')");
  db.must("ALTER TABLE t DROP COLUMN gone");
  db.must("SELECT crsql_commit_alter('t')");
  // The commit removes the clocks of a column the table no longer has, and a keeps its own.
  EXPECT_EQ(db.rows("SELECT col_name FROM t__crsql_clock ORDER BY 1"), Rows{"'a'"});
  // The commit also stores the db_version from before compaction. Removing clock rows can remove
  // the highest version among them, and this record keeps the number known.
  EXPECT_EQ(db.rows("SELECT key, value FROM crsql_master WHERE key = 'pre_compact_dbversion'"),
            Rows{"'pre_compact_dbversion'|1"});
}

TEST(Alter, BackfillFindsKeysAsTheTableComparesThem) {
  // A merge whose key arrived as TEXT '1' recorded that lookup key for the INTEGER row 1.
  // The table's comparison matches them, so the alter adds no second key for the row; a
  // row written while untracked still gets its key and clocks.
  TestDb db;
  db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  // The packed key holds the text '1', which the INTEGER PRIMARY KEY column converts to 1. The
  // base table and the lookup table therefore hold different types for the same row.
  db.must("INSERT INTO crsql_changes VALUES ('t', X'010B0131', 'a', 'x', 1, 1, X'AA', 1, 0)");
  db.must("SELECT crsql_begin_alter('t')");
  db.must("INSERT INTO t VALUES (2, 'y')");
  db.must("SELECT crsql_commit_alter('t')");
  // `typeof` exposes the difference: the text key stays as it was merged, and only row 2 gains an
  // integer key. A lookup by exact storage class would have added a third line for the integer 1.
  EXPECT_EQ(db.rows("SELECT p.id, typeof(p.id), c.col_name, c.col_version FROM t__crsql_pks p "
                    "JOIN t__crsql_clock c ON c.key = p.__crsql_key ORDER BY p.__crsql_key"),
            (Rows{"'1'|'text'|'a'|1", "2|'integer'|'a'|1"}));
}

TEST(Changes, ErrorsAndMisuse) {
  TestDb db;
  db.must("CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  db.must("INSERT INTO t VALUES ('1', 'x')");
  EXPECT_EQ(db.exec("UPDATE crsql_changes SET val = 'y'"),
            "Only INSERT and SELECT statements are allowed against the crsql changes table");
  EXPECT_EQ(db.exec("DELETE FROM crsql_changes"),
            "Only INSERT and SELECT statements are allowed against the crsql changes table");
  // SQLite calls the virtual table's update method once per affected row. With WHERE 0 there is
  // none, so the refusal above never triggers.
  db.must("DELETE FROM crsql_changes WHERE 0");
  // Table names in a change are matched case-sensitively, so 'T' is unknown here although
  // `crsql_as_crr` accepts either case.
  EXPECT_EQ(db.exec("INSERT INTO crsql_changes VALUES ('T', X'010B0131', 'a', 'v', 1, 1, NULL, 1, "
                    "0)"),
            "crsql - could not find the schema information for table T");
  // The literal is 17 bytes long, one more than the 16 of a site id.
  EXPECT_EQ(db.exec("INSERT INTO crsql_changes VALUES ('t', X'010B0131', 'a', 'v', 1, 1, "
                    "X'0102030405060708090A0B0C0D0E0F1011', 1, 0)"),
            "crsql - site id exceeded max length");
  // A column that is not a non-key column of the table fails only once the change would win.
  for (const char* cid : {"id", "A", "nope\"; DROP TABLE t; --"}) {
    EXPECT_NE(db.exec(std::string("INSERT INTO crsql_changes VALUES ('t', X'010B0131', '") + cid +
                      "', 'v', 9, 1, NULL, 1, 0)"),
              "")
        << cid;
    // With a losing causal length the name is never looked at.
    db.must(std::string("INSERT INTO crsql_changes VALUES ('t', X'010B0131', '") + cid +
            "', 'v', 9, 1, NULL, 0, 0)");
  }
  // The third name was treated as a plain name and not run as SQL, so t is still there.
  EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
  // The table exists only under its module's own name. SQLite reports such a module as missing
  // when CREATE VIRTUAL TABLE asks for it.
  EXPECT_EQ(db.exec("CREATE VIRTUAL TABLE x USING crsql_changes"), "no such module: crsql_changes");
}

TEST(Changes, QuotedIdentifiers) {
  TestDb db;
  // The table is really named we'ird "t". As an identifier its double quotes are doubled; as a
  // string literal its single quote is. The test needs both forms because the functions take the
  // name as a value.
  db.must(
      "CREATE TABLE \"we'ird \"\"t\"\"\" (\"k\"\"ey\" TEXT NOT NULL PRIMARY KEY, \"v'al\" TEXT)");
  EXPECT_EQ(db.one("SELECT crsql_as_crr('we''ird \"t\"')"), "'OK'");
  db.must("INSERT INTO \"we'ird \"\"t\"\"\" VALUES ('1', 'x')");
  EXPECT_EQ(db.rows("SELECT [table], cid, val FROM crsql_changes"),
            (Rows{"'we''ird \"t\"'|'v''al'|'x'"}));
  db.must(
      "INSERT INTO crsql_changes VALUES ('we''ird \"t\"', X'010B0131', 'v''al', 'y', 5, 1, "
      "X'AA', 1, 0)");
  // Reading the base table shows that the merge's generated SQL quoted both the table and the
  // column correctly, as the change alone would not prove.
  EXPECT_EQ(db.one("SELECT \"v'al\" FROM \"we'ird \"\"t\"\"\""), "'y'");
}

TEST(Runtime, SiteIdTablesAndSettingsPersist) {
  // The process id keeps parallel runs apart. A real path is needed because the test reopens the
  // same database several times.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("crsqlite_crr_test_" + std::to_string(getpid()) + ".db"))
                               .string();
  // A leftover from an aborted run would already hold a site id and settings, and the first-open
  // checks below would fail.
  std::filesystem::remove(path);
  std::string site;
  {
    TestDb db(path);
    site = db.one("SELECT hex(crsql_site_id())");
    // The rendered value keeps its quotes: 16 bytes give 32 hex digits, plus 2 quotes makes 34.
    // For the same reason index 13 is the 13th digit and index 17 the 17th.
    EXPECT_EQ(site.size(), 34u);
    EXPECT_EQ(site[13], '4');  // UUIDv4 version nibble
    EXPECT_NE(std::string("89AB").find(site[17]), std::string::npos);
    EXPECT_EQ(db.rows("SELECT key, value FROM crsql_master"), Rows{"'crsqlite_version'|160300"});
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name IN ('crsql_site_id', "
                         "'crsql_site_id_site_id', 'crsql_tracked_peers', 'crsql_master')"),
              4);
    // The default of 0 is answered without a stored row, as crsql_master held only the version
    // just above.
    EXPECT_EQ(db.one("SELECT crsql_config_get('merge-equal-values')"), "0");
    db.must("SELECT crsql_config_set('merge-equal-values', 1)");
    EXPECT_EQ(db.exec("SELECT crsql_config_set('other', 1)"), "Unknown setting name");
  }
  {
    TestDb db(path);
    EXPECT_EQ(db.one("SELECT hex(crsql_site_id())"), site);
    EXPECT_EQ(db.one("SELECT crsql_config_get('merge-equal-values')"), "1");
    // Writes the row directly, since the next block needs a stored value that is not an integer.
    db.must("UPDATE crsql_master SET value = 'yes' WHERE key = 'config.merge-equal-values'");
  }
  {
    // A non-integer setting makes the load fail.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // SQLite leaves extension loading off by default, so a plain handle has to turn it on first.
    sqlite3_enable_load_extension(raw, 1);
    EXPECT_NE(sqlite3_load_extension(raw, crsql_test::extension_path().c_str(), nullptr, nullptr),
              SQLITE_OK);
    sqlite3_exec(raw, "UPDATE crsql_master SET value = 140000 WHERE key = 'crsqlite_version'",
                 nullptr, nullptr, nullptr);
    // Clearing the bad setting leaves the old version number as the only reason for the next load
    // to fail.
    sqlite3_exec(raw, "DELETE FROM crsql_master WHERE key LIKE 'config.%'", nullptr, nullptr,
                 nullptr);
    char* err = nullptr;
    EXPECT_NE(sqlite3_load_extension(raw, crsql_test::extension_path().c_str(), nullptr, &err),
              SQLITE_OK);
    // A substring match is used because SQLite puts its own prefix before an extension's
    // initialization error.
    EXPECT_PRED_FORMAT2(
        ::testing::IsSubstring,
        "Opening a db created with cr-sqlite version 140000 is not supported. Upcoming "
        "release 0.15.0 is a breaking change.",
        std::string(err != nullptr ? err : ""));
    // The message was allocated by SQLite and belongs to the caller, so it goes back through
    // `sqlite3_free`, which accepts null.
    sqlite3_free(err);
    sqlite3_close(raw);
  }
  std::filesystem::remove(path);
}

}  // namespace
