// The merge rules pinned scenario by scenario (causal length, column version, value order,
// delete and resurrect paths, clock and db_version bookkeeping), one table row each: a start
// state built from changes, the incoming changes, and the resulting base row, clock rows and
// db_version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crsqlite/merge_entry.h"
#include "support/test_db.hpp"

namespace {

using crsql_test::site_literal;
using crsql_test::TestDb;

const std::string A = site_literal(0xAA);
const std::string B = site_literal(0xBB);
constexpr const char* PK1 = "X'010901'";

// One change for table t as an INSERT statement. `val` and `site` are SQL literals.
std::string ch(const std::string& cid, const std::string& val, int cv, std::int64_t dv,
               const std::string& site, int cl, int seq, const std::string& pk = PK1,
               const std::string& table = "t") {
  return "INSERT INTO crsql_changes VALUES ('" + table + "', " + pk + ", '" + cid + "', " + val +
         ", " + std::to_string(cv) + ", " + std::to_string(dv) + ", " + site + ", " +
         std::to_string(cl) + ", " + std::to_string(seq) + ")";
}
std::string del(int cv, int dv, const std::string& site, int cl) {
  return ch("-1", "NULL", cv, dv, site, cl, 0);
}

// The packed key of a one-column TEXT key of at most 127 bytes, as an SQL blob literal.
std::string text_pk(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string hex = "X'010B";
  for (const unsigned char c : std::string(1, static_cast<char>(text.size())) + std::string(text)) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex + "'";
}

struct Scenario {
  const char* name;
  std::vector<std::string> steps;          // SQL, in order (autocommit unless BEGIN/COMMIT)
  std::vector<std::string> rows;           // id|a|b|c, each value in quote() form
  std::vector<std::string> clocks;         // col(col_version,db_version,site ordinal,seq)
  std::optional<std::int64_t> db_version;  // crsql_db_version() afterwards
};

const std::string ROW1X = "1|'x'|0|'z'";

std::vector<Scenario> scenarios() {
  const std::string s1 = ch("a", "'x'", 1, 5, A, 1, 0);
  const std::string alive_ab[] = {ch("a", "'x'", 1, 5, A, 1, 0), ch("b", "7", 1, 6, A, 1, 0)};
  return {
      {"1 new row from a column change", {s1}, {ROW1X}, {"a(1,5,1,0)"}, 5},
      {"2 higher version wins",
       {s1, ch("a", "'y'", 2, 6, B, 1, 0)},
       {"1|'y'|0|'z'"},
       {"a(2,6,2,0)"},
       6},
      {"3 lower version loses", {s1, ch("a", "'y'", 0, 6, B, 1, 0)}, {ROW1X}, {"a(1,5,1,0)"}, 5},
      {"4 equal version, larger value wins",
       {s1, ch("a", "'y'", 1, 6, B, 1, 0)},
       {"1|'y'|0|'z'"},
       {"a(1,6,2,0)"},
       6},
      {"4 equal version, smaller value loses",
       {s1, ch("a", "'w'", 1, 6, B, 1, 0)},
       {ROW1X},
       {"a(1,5,1,0)"},
       5},
      {"4 equal value writes nothing",
       {s1, ch("a", "'x'", 1, 6, B, 1, 3)},
       {ROW1X},
       {"a(1,5,1,0)"},
       5},
      {"5 integer beats text, stored as text",
       {s1, ch("a", "5", 1, 6, B, 1, 0)},
       {"1|'5'|0|'z'"},
       {"a(1,6,2,0)"},
       6},
      {"5 real beats text",
       {s1, ch("a", "1.5", 1, 6, B, 1, 0)},
       {"1|'1.5'|0|'z'"},
       {"a(1,6,2,0)"},
       6},
      {"5 null loses to text", {s1, ch("a", "NULL", 1, 6, B, 1, 0)}, {ROW1X}, {"a(1,5,1,0)"}, 5},
      {"5 blob loses to text", {s1, ch("a", "X'00'", 1, 6, B, 1, 0)}, {ROW1X}, {"a(1,5,1,0)"}, 5},
      {"6 only a larger integer beats an integer",
       {ch("b", "5", 1, 5, A, 1, 0), ch("b", "'9'", 1, 6, B, 1, 0), ch("b", "2.5", 1, 6, B, 1, 0),
        ch("b", "6.0", 1, 6, B, 1, 0), ch("b", "4", 1, 6, B, 1, 0), ch("b", "NULL", 1, 6, B, 1, 0),
        ch("b", "X'05'", 1, 6, B, 1, 0)},
       {"1|NULL|5|'z'"},
       {"b(1,5,1,0)"},
       5},
      {"6 integer 9 wins",
       {ch("b", "5", 1, 5, A, 1, 0), ch("b", "9", 1, 6, B, 1, 0)},
       {"1|NULL|9|'z'"},
       {"b(1,6,2,0)"},
       6},
      {"7 delete", {alive_ab[0], alive_ab[1], del(2, 6, B, 2)}, {}, {"-1(2,7,2,0)"}, 7},
      {"8 repeated delete and a late column change are ignored",
       {alive_ab[0], alive_ab[1], del(2, 6, B, 2), del(2, 6, B, 2),
        ch("a", "'late'", 9, 9, A, 1, 0)},
       {},
       {"-1(2,7,2,0)"},
       7},
      {"9 resurrect by sentinel, then a column",
       {alive_ab[0], alive_ab[1], del(2, 6, B, 2), ch("-1", "NULL", 3, 10, A, 3, 0),
        ch("a", "'back'", 1, 10, A, 3, 1)},
       {"1|'back'|0|'z'"},
       {"-1(3,10,1,0)", "a(1,11,1,1)"},
       11},
      {"9 sentinel alone recreates with defaults",
       {alive_ab[0], alive_ab[1], del(2, 6, B, 2), ch("-1", "NULL", 3, 10, A, 3, 0)},
       {"1|NULL|0|'z'"},
       {"-1(3,10,1,0)"},
       10},
      {"10 column change resurrects a tombstone",
       {del(2, 7, A, 2), ch("a", "'q'", 1, 8, A, 3, 1), ch("-1", "NULL", 3, 8, A, 3, 0)},
       {"1|'q'|0|'z'"},
       {"-1(3,8,1,1)", "a(1,8,1,1)"},
       8},
      {"11 missed delete zeroes other clocks, values stay",
       {"BEGIN", ch("a", "'x'", 5, 5, A, 1, 0), ch("b", "7", 5, 5, A, 1, 1), "COMMIT",
        ch("a", "'y'", 1, 9, B, 3, 0)},
       {"1|'y'|7|'z'"},
       {"-1(3,9,2,0)", "a(1,9,2,0)", "b(0,9,1,1)"},
       9},
      {"11 zeroed column falls to value order",
       {"BEGIN", ch("a", "'x'", 5, 5, A, 1, 0), ch("b", "7", 5, 5, A, 1, 1), "COMMIT",
        ch("a", "'y'", 1, 9, B, 3, 0), ch("b", "8", 0, 9, B, 3, 1)},
       {"1|'y'|8|'z'"},
       {"-1(3,9,2,0)", "a(1,9,2,0)", "b(0,10,2,1)"},
       10},
      {"12 tombstone first, older column change ignored",
       {del(2, 4, B, 2), ch("a", "'x'", 1, 3, A, 1, 0)},
       {},
       {"-1(2,4,1,0)"},
       4},
      {"13 new row with cl 3 gets a sentinel",
       {ch("a", "'x'", 1, 3, A, 3, 0)},
       {ROW1X},
       {"-1(3,3,1,0)", "a(1,3,1,0)"},
       3},
      {"14 even cl on a column change deletes",
       {s1, ch("a", "'y'", 7, 6, B, 2, 0)},
       {},
       {"-1(7,6,2,0)"},
       6},
      {"15 delete stores col_version as the sentinel",
       {s1, ch("-1", "NULL", 5, 6, B, 2, 0), ch("-1", "NULL", 3, 7, B, 3, 0)},
       {},
       {"-1(5,6,2,0)"},
       6},
      {"16 later cl wins over a lower resurrect",
       {s1, del(4, 6, B, 4), ch("a", "'r'", 1, 7, B, 3, 0)},
       {},
       {"-1(4,6,2,0)"},
       6},
      {"17 integer into text column wins again every time",
       {s1, ch("a", "5", 1, 6, B, 1, 0), ch("a", "5", 1, 6, B, 1, 0)},
       {"1|'5'|0|'z'"},
       {"a(1,7,2,0)"},
       7},
      {"19 null site id is recorded as local",
       {ch("a", "'x'", 1, 7, "NULL", 1, 0)},
       {ROW1X},
       {"a(1,7,0,0)"},
       7},
      {"19 empty site id is recorded as local",
       {ch("a", "'x'", 1, 7, "X''", 1, 0)},
       {ROW1X},
       {"a(1,7,0,0)"},
       7},
      {"20 text key is a second lookup key for the same row",
       {s1, ch("a", "'y'", 2, 6, B, 1, 0, "X'010B0131'")},
       {"1|'y'|0|'z'"},
       {"a(1,5,1,0)", "a(2,6,2,0)"},
       6},
      {"21 merge-equal-values: larger site wins an equal value",
       {s1, "SELECT crsql_config_set('merge-equal-values', 1)", ch("a", "'x'", 1, 6, B, 1, 3)},
       {ROW1X},
       {"a(1,6,2,3)"},
       6},
      {"21 merge-equal-values: smaller site loses",
       {s1, "SELECT crsql_config_set('merge-equal-values', 1)",
        ch("a", "'x'", 1, 6, site_literal(0x11), 1, 3)},
       {ROW1X},
       {"a(1,5,1,0)"},
       5},
      {"22 one transaction: db_versions 7, 7, 12",
       {"BEGIN", ch("a", "'x'", 1, 7, A, 1, 0), ch("a", "'y'", 1, 3, A, 1, 0, "X'010902'"),
        ch("b", "4", 1, 12, A, 1, 1, "X'010902'"), "COMMIT"},
       {ROW1X, "2|'y'|4|'z'"},
       {"a(1,7,1,0)", "a(1,7,1,0)", "b(1,12,1,1)"},
       12},
      {"22 autocommit: db_versions 7, 8, 12",
       {ch("a", "'x'", 1, 7, A, 1, 0), ch("a", "'y'", 1, 3, A, 1, 0, "X'010902'"),
        ch("b", "4", 1, 12, A, 1, 1, "X'010902'")},
       {ROW1X, "2|'y'|4|'z'"},
       {"a(1,7,1,0)", "a(1,8,1,0)", "b(1,12,1,1)"},
       12},
  };
}

void PrintTo(const Scenario& sc, std::ostream* os) {
  *os << sc.name;
}

class MergeScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(MergeScenario, ReachesState) {
  const Scenario& sc = GetParam();
  TestDb db;
  db.must(
      "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER DEFAULT 0, "
      "c NOT NULL DEFAULT 'z')");
  db.must("SELECT crsql_as_crr('t')");
  for (const auto& step : sc.steps) db.must(step);
  EXPECT_EQ(db.rows("SELECT id, a, b, c FROM t ORDER BY id"), sc.rows);
  std::vector<std::string> clocks;
  for (const auto& r :
       db.rows("SELECT col_name || '(' || col_version || ',' || db_version || ',' || site_id || "
               "',' || seq || ')' FROM t__crsql_clock ORDER BY key, col_name")) {
    clocks.push_back(r.substr(1, r.size() - 2));  // strip quote()'s quotes
  }
  EXPECT_EQ(clocks, sc.clocks);
  if (sc.db_version) {
    EXPECT_EQ(db.integer("SELECT crsql_db_version()"), *sc.db_version);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, MergeScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) {
                           std::string n;
                           for (char c : std::string(info.param.name)) {
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return n;
                         });

// What SELECT reports for merged changes: the origin site, the local site for local
// records, one row for a tombstone.
TEST(MergeSelect, ReportsSitesAndCausalLength) {
  TestDb db;
  db.must(
      "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER DEFAULT 0, "
      "c NOT NULL DEFAULT 'z')");
  db.must("SELECT crsql_as_crr('t')");
  db.must(ch("a", "'x'", 1, 5, A, 1, 0));
  EXPECT_EQ(db.rows("SELECT [table], hex(pk), cid, val, col_version, db_version, site_id = " + A +
                    ", cl, seq FROM crsql_changes"),
            (std::vector<std::string>{"'t'|'010901'|'a'|'x'|1|5|1|1|0"}));
  db.must(del(2, 6, B, 2));
  EXPECT_EQ(db.rows("SELECT cid, val, col_version, cl, site_id = " + B + " FROM crsql_changes"),
            (std::vector<std::string>{"'-1'|NULL|2|2|1"}));
  db.must(ch("a", "'y'", 1, 7, "NULL", 3, 0, "X'010902'"));
  EXPECT_EQ(db.rows("SELECT hex(pk), cid, site_id = crsql_site_id(), cl FROM crsql_changes "
                    "WHERE db_version = 7 ORDER BY cid"),
            (std::vector<std::string>{"'010902'|'-1'|1|3", "'010902'|'a'|1|3"}));
}

TEST(MergeSelect, TextKeyListsBothLookupKeys) {
  TestDb db;
  db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  db.must(ch("a", "'x'", 1, 5, A, 1, 0));
  db.must(ch("a", "'y'", 2, 6, B, 1, 0, "X'010B0131'"));
  EXPECT_EQ(db.rows("SELECT hex(pk), val FROM crsql_changes ORDER BY db_version"),
            (std::vector<std::string>{"'010901'|'y'", "'010B0131'|'y'"}));
  // A REAL 1.0 key is the same lookup key as INTEGER 1.
  db.must(ch("a", "'z'", 3, 7, B, 1, 0, "X'01023FF0000000000000'"));
  EXPECT_EQ(db.integer("SELECT count(*) FROM t__crsql_pks"), 2);
}

TEST(MergeRowsImpacted, CountsEffectiveMerges) {
  TestDb db;
  db.must(
      "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER DEFAULT 0, "
      "c NOT NULL DEFAULT 'z')");
  db.must("SELECT crsql_as_crr('t')");
  db.must("BEGIN");
  db.must(ch("a", "'x'", 1, 5, A, 1, 0));
  db.must(ch("a", "'w'", 1, 5, A, 1, 0));     // loses
  db.must(del(2, 6, B, 2));                   // delete path
  db.must(ch("a", "'back'", 1, 7, A, 3, 0));  // resurrect + column: 2
  EXPECT_EQ(db.integer("SELECT crsql_rows_impacted()"), 4);
  db.must("COMMIT");
}

// Scenario 18: a table with only key columns, driven by sentinels alone.
TEST(MergeScenario18, KeyOnlyTable) {
  TestDb db;
  db.must("CREATE TABLE k (id TEXT PRIMARY KEY NOT NULL)");
  db.must("SELECT crsql_as_crr('k')");
  struct Step {
    int cl;
    std::int64_t rows;
    std::int64_t sentinel;
  };
  const Step steps[] = {{1, 1, 1}, {1, 1, 1}, {2, 0, 2}, {1, 0, 2},
                        {3, 1, 3}, {5, 1, 5}, {4, 1, 5}};
  int dv = 1;
  for (const auto& s : steps) {
    db.must(ch("-1", "NULL", s.cl, dv++, A, s.cl, 0, "X'010B0161'", "k"));
    EXPECT_EQ(db.integer("SELECT count(*) FROM k"), s.rows) << "cl " << s.cl;
    EXPECT_EQ(db.integer("SELECT col_version FROM k__crsql_clock WHERE col_name = '-1'"),
              s.sentinel)
        << "cl " << s.cl;
  }
}

// Merge writes fire the base table's own triggers (not the runtime's tracking triggers).
TEST(MergeTriggers, UpsertFiresInsertThenUpdateTriggers) {
  TestDb db;
  db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER DEFAULT 0)");
  db.must("CREATE TABLE log (what TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  for (const char* ev : {"INSERT", "UPDATE", "DELETE"}) {
    for (const char* when : {"BEFORE", "AFTER"}) {
      db.must(std::string("CREATE TRIGGER \"") + when + ev + "\" " + when + " " + ev +
              " ON t BEGIN INSERT INTO log VALUES ('" + when + " " + ev + "'); END");
    }
  }
  db.must("CREATE TRIGGER upd_b AFTER UPDATE OF b ON t BEGIN INSERT INTO log VALUES ('OF b'); END");
  db.must(ch("a", "'x'", 1, 5, A, 1, 0));
  EXPECT_EQ(db.rows("SELECT what FROM log"),
            (std::vector<std::string>{"'BEFORE INSERT'", "'AFTER INSERT'"}));
  db.must("DELETE FROM log");
  db.must(ch("a", "'y'", 2, 6, A, 1, 0));
  EXPECT_EQ(db.rows("SELECT what FROM log"),
            (std::vector<std::string>{"'BEFORE INSERT'", "'BEFORE UPDATE'", "'AFTER UPDATE'"}));
  db.must("DELETE FROM log");
  db.must(ch("a", "'a'", 1, 6, A, 1, 0));  // loses: nothing fires
  EXPECT_TRUE(db.rows("SELECT what FROM log").empty());
  db.must(del(2, 7, A, 2));
  EXPECT_EQ(db.rows("SELECT what FROM log"),
            (std::vector<std::string>{"'BEFORE DELETE'", "'AFTER DELETE'"}));
  // None of these merges was recorded as a local write.
  EXPECT_EQ(db.integer("SELECT count(*) FROM t__crsql_clock WHERE site_id = 0"), 0);
}

// Grouped writes (crsql_defer_writes): a run of changes to one row is written once, so the
// row's triggers fire once; the merge-one-at-a-time setting keeps one write per change.
TEST(MergeGrouped, RunOfChangesToOneRowIsOneWrite) {
  for (const bool one_at_a_time : {false, true}) {
    TestDb db;
    db.must(
        "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER DEFAULT 0, "
        "c NOT NULL DEFAULT 'z')");
    db.must("CREATE TABLE log (what TEXT)");
    db.must("SELECT crsql_as_crr('t')");
    for (const char* ev : {"INSERT", "UPDATE"}) {
      db.must(std::string("CREATE TRIGGER \"") + ev + "\" AFTER " + ev +
              " ON t BEGIN INSERT INTO log VALUES ('" + ev +
              " ' || ifnull(NEW.a, '-') || ' ' || "
              "NEW.b || ' ' || NEW.c); END");
    }
    if (one_at_a_time) db.must("SELECT crsql_config_set('merge-one-at-a-time', 1)");
    db.must("BEGIN");
    EXPECT_EQ(db.integer("SELECT crsql_defer_writes(1)"), one_at_a_time ? 0 : 1);
    db.must(ch("a", "'x'", 1, 5, A, 1, 0));
    db.must(ch("b", "7", 1, 5, A, 1, 1));
    db.must(ch("a", "'y'", 2, 5, A, 1, 2));
    db.must(ch("c", "'q'", 1, 5, A, 1, 3, "X'010902'"));  // another row: the first is written
    db.must(ch("c", "'r'", 1, 6, B, 1, 0, "X'010902'"));  // a tie reads the held value
    db.must("SELECT crsql_defer_writes(0)");
    db.must("COMMIT");
    // The tie on row 2 writes the held value first, so row 2 takes two writes either way.
    const std::vector<std::string> grouped = {"'INSERT y 7 z'", "'INSERT - 0 q'", "'UPDATE - 0 r'"};
    const std::vector<std::string> each = {"'INSERT x 0 z'", "'UPDATE x 7 z'", "'UPDATE y 7 z'",
                                           "'INSERT - 0 q'", "'UPDATE - 0 r'"};
    EXPECT_EQ(db.rows("SELECT what FROM log"), one_at_a_time ? each : grouped);
    EXPECT_EQ(db.rows("SELECT id, a, b, c FROM t ORDER BY id"),
              (std::vector<std::string>{"1|'y'|7|'z'", "2|NULL|0|'r'"}));
  }
}

// Grouped writes keep one upsert statement per set of columns, up to a bound; once a table
// has a few dozen, a further set is compiled only after it came back often enough. A set
// without a statement is written column by column. Rows whose runs write more distinct sets
// than the bound, first as new rows and then as five rounds of updates (by the last, the sets
// of four columns are compiled), must end the same as merged one at a time.
TEST(MergeGrouped, ColumnSetsBeyondTheStatementCacheMatchOneAtATime) {
  constexpr int COLUMNS = 10;
  std::vector<std::vector<int>> sets;  // every set of 3 and of 4 columns: 120 + 210
  for (int a = 0; a < COLUMNS; ++a) {
    for (int b = a + 1; b < COLUMNS; ++b) {
      for (int c = b + 1; c < COLUMNS; ++c) {
        sets.push_back({a, b, c});
        for (int d = c + 1; d < COLUMNS; ++d) sets.push_back({a, b, c, d});
      }
    }
  }
  ASSERT_GT(sets.size(), 256u);
  std::vector<std::vector<std::string>> results;
  for (const bool one_at_a_time : {false, true}) {
    TestDb db;
    std::string ddl = "CREATE TABLE w (id TEXT PRIMARY KEY NOT NULL";
    for (int c = 0; c < COLUMNS; ++c) ddl += ", c" + std::to_string(c) + " TEXT";
    db.must(ddl + ")");
    db.must("SELECT crsql_as_crr('w')");
    if (one_at_a_time) db.must("SELECT crsql_config_set('merge-one-at-a-time', 1)");
    for (int version = 1; version <= 6; ++version) {
      db.must("BEGIN");
      db.must("SELECT crsql_defer_writes(1)");
      int seq = 0;
      for (std::size_t r = 0; r < sets.size(); ++r) {
        const std::string id = "r" + std::to_string(r);
        const std::string pk = text_pk(id);
        for (const int col : sets[r]) {
          const std::string val = "'v" + std::to_string(version) + "-" + id + "'";
          db.must(ch("c" + std::to_string(col), val, version, version, A, 1, seq++, pk, "w"));
        }
      }
      db.must("SELECT crsql_defer_writes(0)");
      db.must("COMMIT");
    }
    std::vector<std::string> state = db.rows("SELECT * FROM w ORDER BY id");
    for (const auto& r : db.rows("SELECT key, col_name, col_version, db_version, site_id, seq "
                                 "FROM w__crsql_clock ORDER BY key, col_name")) {
      state.push_back(r);
    }
    results.push_back(std::move(state));
  }
  EXPECT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(results[0], results[1]);
}

// Grouped merging reads a row's clocks once per run of changes to it; a local write to the
// row between two changes of the run must still be seen by the later change. Here the local
// update moves b's clock to version 2, so the incoming version-2 change ties and loses on
// value (5 < 8); with b still thought at version 1 it would win.
TEST(MergeGrouped, LocalWriteInsideARunIsSeenByItsLaterChanges) {
  for (const bool one_at_a_time : {false, true}) {
    TestDb db;
    db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER DEFAULT 0)");
    db.must("SELECT crsql_as_crr('t')");
    db.must(ch("a", "'x'", 1, 1, A, 1, 0));
    db.must(ch("b", "7", 1, 1, A, 1, 1));
    if (one_at_a_time) db.must("SELECT crsql_config_set('merge-one-at-a-time', 1)");
    db.must("BEGIN");
    db.must("SELECT crsql_defer_writes(1)");
    db.must(ch("a", "'y'", 2, 2, B, 1, 0));
    db.must("UPDATE t SET b = 8 WHERE id = 1");
    db.must(ch("b", "5", 2, 2, B, 1, 1));
    db.must("SELECT crsql_defer_writes(0)");
    db.must("COMMIT");
    EXPECT_EQ(db.rows("SELECT id, a, b FROM t"), (std::vector<std::string>{"1|'y'|8"}))
        << one_at_a_time;
    EXPECT_EQ(db.rows("SELECT col_name, col_version, site_id FROM t__crsql_clock ORDER BY "
                      "col_name"),
              (std::vector<std::string>{"'a'|2|2", "'b'|2|0"}))
        << one_at_a_time;
  }
}

// A held row is written before anything can see it, and never lost: the SELECT side writes
// it first, and a commit without crsql_defer_writes(0) is refused and rolled back.
TEST(MergeGrouped, HeldRowIsNeverObservedUnwrittenNorLost) {
  TestDb db;
  db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  db.must("BEGIN");
  db.must("SELECT crsql_defer_writes(1)");
  db.must(ch("a", "'x'", 1, 5, A, 1, 0));
  EXPECT_EQ(db.rows("SELECT val FROM crsql_changes"), (std::vector<std::string>{"'x'"}));
  db.must(ch("a", "'y'", 2, 6, A, 1, 0));
  EXPECT_NE(db.exec("COMMIT"), "");
  EXPECT_EQ(db.integer("SELECT count(*) FROM t"), 0);
  EXPECT_EQ(db.integer("SELECT count(*) FROM t__crsql_clock"), 0);
  // After a change failed while grouping, the transaction cannot commit.
  db.must("BEGIN");
  db.must("SELECT crsql_defer_writes(1)");
  db.must(ch("a", "'x'", 1, 5, A, 1, 0));
  EXPECT_NE(db.exec(ch("no_such_column", "'v'", 1, 5, A, 1, 1, "X'010902'")), "");
  db.must("SELECT crsql_defer_writes(0)");
  EXPECT_NE(db.exec("COMMIT"), "");
  EXPECT_EQ(db.integer("SELECT count(*) FROM t"), 0);
  // Outside a transaction nothing is held: each change is its own write.
  EXPECT_EQ(db.integer("SELECT crsql_defer_writes(1)"), 1);
  db.must(ch("a", "'z'", 1, 7, A, 1, 0));
  EXPECT_EQ(db.rows("SELECT a FROM t"), (std::vector<std::string>{"'z'"}));
}

// The direct merge entry, which a host uses instead of one INSERT INTO crsql_changes per
// change. A change is given to it as the values the INSERT would bind: here they are read
// back from "SELECT <the INSERT's value list>".
class MergeEntry {
 public:
  explicit MergeEntry(TestDb& db) : db_(db) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), "SELECT crsql_merge_entry(?1)", -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_pointer(s, 1, &entry_, CRSQL_MERGE_ENTRY_TYPE, nullptr);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    sqlite3_finalize(s);
  }
  // Merges the change whose INSERT is `insert` (as ch() writes it); "" or "code: message".
  std::string merge(const std::string& insert) {
    const std::string values = insert.substr(insert.find("VALUES (") + 8);
    sqlite3_stmt* s = nullptr;
    const std::string select = "SELECT " + values.substr(0, values.size() - 1);
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), select.c_str(), -1, &s, nullptr), SQLITE_OK) << select;
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    crsql_change c{};
    c.table = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    c.table_bytes = sqlite3_column_bytes(s, 0);
    c.pk = sqlite3_column_blob(s, 1);
    c.pk_bytes = sqlite3_column_bytes(s, 1);
    c.cid = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    c.cid_bytes = sqlite3_column_bytes(s, 2);
    c.val_type = sqlite3_column_type(s, 3);
    c.val_integer = sqlite3_column_int64(s, 3);
    c.val_real = sqlite3_column_double(s, 3);
    c.val_bytes = c.val_type == SQLITE_BLOB ? sqlite3_column_blob(s, 3)
                                            : static_cast<const void*>(sqlite3_column_text(s, 3));
    c.val_size = sqlite3_column_bytes(s, 3);
    c.col_version = sqlite3_column_int64(s, 4);
    c.db_version = sqlite3_column_int64(s, 5);
    c.site = sqlite3_column_blob(s, 6);
    c.site_bytes = sqlite3_column_bytes(s, 6);
    c.cl = sqlite3_column_int64(s, 7);
    c.seq = sqlite3_column_int64(s, 8);
    const char* message = nullptr;
    const int rc = entry_.merge(entry_.state, &c, &message);
    sqlite3_finalize(s);
    if (rc == SQLITE_OK) return "";
    return std::to_string(rc) + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
  }

 private:
  TestDb& db_;
  crsql_merge_entry entry_{};
};

// The INSERT's failure as "code: message", "" when it succeeds.
std::string insert_failure(TestDb& db, const std::string& insert) {
  if (sqlite3_exec(db.get(), insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return "";
  return std::to_string(sqlite3_extended_errcode(db.get())) + ": " + sqlite3_errmsg(db.get());
}

// A change that fails through the entry fails with the INSERT's code and text, whichever part
// of the merge refuses it.
TEST(MergeEntry, FailuresMatchTheInsert) {
  const std::string long_site = "X'" + std::string(34, 'a') + "'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown table", ch("a", "'x'", 1, 1, A, 1, 0, PK1, "nope")},
      {"site id of 17 bytes", ch("a", "'x'", 1, 1, long_site, 1, 0)},
      {"malformed key", ch("a", "'x'", 1, 1, A, 1, 0, "X'01'")},
      {"two key values for one key column", ch("a", "'x'", 1, 1, A, 1, 0, "X'0209010902'")},
      {"winning change to an unknown column", ch("zz", "'x'", 1, 1, A, 1, 0)},
      {"NOT NULL refused by the column write", ch("c", "NULL", 1, 1, A, 1, 0)},
      {"trigger refuses the row", ch("a", "'refuse'", 1, 1, A, 1, 0)},
  };
  for (const auto& [what, insert] : cases) {
    std::string failures[2];
    for (const bool through_entry : {false, true}) {
      TestDb db;
      db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, c NOT NULL DEFAULT 'z')");
      db.must("SELECT crsql_as_crr('t')");
      db.must(
          "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.a = 'refuse' BEGIN SELECT "
          "RAISE(ABORT, 'refused by a trigger'); END");
      db.must("BEGIN");
      failures[through_entry ? 1 : 0] =
          through_entry ? MergeEntry(db).merge(insert) : insert_failure(db, insert);
      db.must("ROLLBACK");
    }
    EXPECT_NE(failures[0], "") << what;
    EXPECT_EQ(failures[1], failures[0]) << what;
  }
}

// The entry needs an open transaction, and changes merged through it are bookkept as the
// INSERT's are: the commit resets the rows-impacted count, and a rollback to a savepoint
// opened before the first change forgets the site rows it undid (A is recorded again, after
// B, and its clock names it).
TEST(MergeEntry, BookkeepingFollowsTheTransaction) {
  TestDb db;
  db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER)");
  db.must("SELECT crsql_as_crr('t')");
  MergeEntry entry(db);
  EXPECT_EQ(entry.merge(ch("a", "'x'", 1, 1, A, 1, 0)),
            "21: crsql_merge_entry: no transaction is open");
  db.must("BEGIN");
  db.must("SAVEPOINT s");
  EXPECT_EQ(entry.merge(ch("a", "'x'", 1, 1, A, 1, 0)), "");
  db.must("ROLLBACK TO s");
  db.must("RELEASE s");
  EXPECT_EQ(entry.merge(ch("b", "2", 1, 2, B, 1, 0)), "");
  EXPECT_EQ(entry.merge(ch("a", "'y'", 1, 2, A, 1, 1)), "");
  // The rollback to the savepoint does not take back its change's count.
  EXPECT_EQ(db.integer("SELECT crsql_rows_impacted()"), 3);
  db.must("COMMIT");
  EXPECT_EQ(db.integer("SELECT crsql_rows_impacted()"), 0);
  EXPECT_EQ(db.rows("SELECT ordinal, site_id FROM crsql_site_id WHERE ordinal > 0 ORDER BY "
                    "ordinal"),
            (std::vector<std::string>{"1|" + B, "2|" + A}));
  EXPECT_EQ(db.rows("SELECT col_name, site_id FROM t__crsql_clock ORDER BY col_name"),
            (std::vector<std::string>{"'a'|2", "'b'|1"}));
}

// The runtime's db_version bookkeeping at the largest version: later changes keep it there
// instead of overflowing (the sanitizer build checks the arithmetic).
TEST(MergeDbVersion, LargestVersionThenLaterChanges) {
  TestDb db;
  db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  db.must(ch("a", "'x'", 1, 9223372036854775807, A, 1, 0));
  db.must(ch("a", "'y'", 2, 3, B, 1, 0));
  db.must("BEGIN");
  db.must(ch("a", "'z'", 3, 4, B, 1, 0));
  db.must("INSERT INTO t VALUES (2, 'local')");
  db.must("COMMIT");
  EXPECT_EQ(db.integer("SELECT crsql_db_version()"), 9223372036854775807);
  EXPECT_EQ(db.integer("SELECT count(*) FROM t__crsql_clock WHERE db_version = "
                       "9223372036854775807"),
            2);
}

// Statements run on a connection whose text reads the committed db_version back from the
// clock tables (a max() over each of them), counted while the counter lives.
class DbVersionReads {
 public:
  explicit DbVersionReads(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &DbVersionReads::on_stmt, this);
  }
  ~DbVersionReads() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  DbVersionReads(const DbVersionReads&) = delete;
  DbVersionReads& operator=(const DbVersionReads&) = delete;
  int count = 0;

 private:
  static int on_stmt(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::string_view(sql).find("max(db_version)") != std::string_view::npos)
      ++static_cast<DbVersionReads*>(self)->count;
    return 0;
  }
  sqlite3* db_;
};

// A changeset whose every change loses merges nothing and takes no db_version: the committed
// one stays, the next changeset that writes takes the one after it, and neither reads the
// version back from the clock tables (a scan of each without the version index, once per
// changeset of a history that alternates losing and writing changesets).
TEST(MergeDbVersion, ChangesetThatMergesNothingKeepsTheVersion) {
  for (const bool entry : {false, true}) {
    SCOPED_TRACE(entry ? "direct merge entry, grouped" : "INSERT INTO crsql_changes");
    TestDb db;
    db.must("SELECT crsql_config_set('clock-version-index', 0)");
    db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER)");
    db.must("SELECT crsql_as_crr('t')");
    MergeEntry direct(db);
    const auto changeset = [&](const std::vector<std::string>& changes) {
      db.must("BEGIN");
      if (entry) db.must("SELECT crsql_defer_writes(1)");
      for (const auto& c : changes) {
        if (entry) {
          EXPECT_EQ(direct.merge(c), "") << c;
        } else {
          db.must(c);
        }
      }
      if (entry) db.must("SELECT crsql_defer_writes(0)");
      db.must("COMMIT");
    };
    changeset({ch("a", "'x'", 3, 5, A, 1, 0), ch("b", "1", 3, 5, A, 1, 1)});
    EXPECT_EQ(db.integer("SELECT crsql_db_version()"), 5);
    DbVersionReads reads(db.get());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::int64_t before = db.integer("SELECT crsql_db_version()");
      // Lower versions, an older causal length, an equal value at an equal version.
      changeset({ch("a", "'y'", 2, 1, B, 1, 0), ch("-1", "NULL", 0, 1, B, 0, 1),
                 ch("b", "1", 3, 1, B, 1, 2)});
      EXPECT_EQ(db.integer("SELECT crsql_db_version()"), before);
      changeset({ch("b", "2", 4 + round, 1, B, 1, 0)});
      EXPECT_EQ(db.integer("SELECT crsql_db_version()"), before + 1);
      EXPECT_EQ(db.integer("SELECT db_version FROM t__crsql_clock WHERE col_name = 'b'"),
                before + 1);
    }
    EXPECT_EQ(reads.count, 0);
    EXPECT_EQ(db.rows("SELECT id, a, b FROM t"), (std::vector<std::string>{"1|'x'|2"}));
  }
}

// Ordinals of sites are cached per connection. A rollback that undoes the insert of a site
// row (of the transaction, to a savepoint, or of one failed statement) must not leave its
// ordinal behind: the site is recorded again, under the ordinal it then takes, and the
// clock and SELECT name it. A committed site keeps its ordinal across later rollbacks.
TEST(MergeSites, RowUndoneByARollbackIsRecordedAgain) {
  // Two changes to row 1 (the second in a failing multi-row statement: unknown column).
  const std::string failing_pair =
      "INSERT INTO crsql_changes VALUES ('t', X'010902', 'a', 'x', "
      "1, 1, " +
      A + ", 1, 0), ('t', X'010902', 'nope', 'x', 1, 1, " + A + ", 1, 0)";
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // each must succeed, except those starting with '!'
    std::vector<std::string> sites;  // crsql_site_id afterwards, ordinal > 0: ordinal|site
  };
  const std::string a = "1|" + A;
  const std::string b1a2[] = {"1|" + B, "2|" + A};
  const std::vector<Case> cases = {
      {"failed statement",
       {"BEGIN", "!" + failing_pair, ch("a", "'y'", 1, 2, A, 1, 0), "COMMIT"},
       {a}},
      {"rollback to a savepoint opened before the first change",
       {"BEGIN", "SAVEPOINT s", ch("a", "'x'", 1, 1, A, 1, 0), "ROLLBACK TO s",
        ch("a", "'y'", 1, 2, A, 1, 0), "COMMIT"},
       {a}},
      {"rollback to a savepoint opened after the first change",
       {"BEGIN", ch("a", "'x'", 1, 1, B, 1, 0, "X'010902'"), "SAVEPOINT s",
        ch("a", "'x'", 1, 1, A, 1, 0), "ROLLBACK TO s", "RELEASE s",
        ch("b", "2", 1, 2, B, 1, 0, "X'010902'"), ch("a", "'y'", 1, 2, A, 1, 0), "COMMIT"},
       {b1a2[0], b1a2[1]}},
      {"rolled-back transaction",
       {"BEGIN", ch("a", "'x'", 1, 1, A, 1, 0), "ROLLBACK", ch("a", "'y'", 1, 2, B, 1, 0),
        ch("a", "'z'", 2, 3, A, 1, 0)},
       {b1a2[0], b1a2[1]}},
      {"committed site, later transaction rolled back",
       {ch("a", "'x'", 1, 1, A, 1, 0), "BEGIN", ch("a", "'y'", 2, 2, B, 1, 0), "ROLLBACK",
        ch("a", "'z'", 3, 3, A, 1, 0)},
       {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT, b INTEGER)");
    db.must("SELECT crsql_as_crr('t')");
    for (const auto& step : c.steps) {
      if (step.starts_with('!')) {
        EXPECT_NE(db.exec(step.substr(1)), "") << step;
      } else {
        db.must(step);
      }
    }
    std::vector<std::string> sites;
    for (const auto& r : db.rows("SELECT ordinal, site_id FROM crsql_site_id WHERE ordinal > 0 "
                                 "ORDER BY ordinal")) {
      sites.push_back(r);
    }
    EXPECT_EQ(sites, c.sites);
    // Every clock names a recorded site, and SELECT reports it.
    EXPECT_EQ(db.integer("SELECT count(*) FROM t__crsql_clock WHERE site_id NOT IN (SELECT "
                         "ordinal FROM crsql_site_id)"),
              0);
    EXPECT_EQ(db.integer("SELECT count(*) FROM crsql_changes WHERE site_id IS NULL"), 0);
  }
}

// Another connection may rewrite the site table between this connection's transactions:
// here it empties it and records B and A anew, so A's ordinal becomes 2 and 1 is now B.
TEST(MergeSites, CachedOrdinalsFollowAnotherConnectionsCommit) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("crsqlite-sites-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "two.db").string();
  {
    TestDb one(path);
    one.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT)");
    one.must("SELECT crsql_as_crr('t')");
    one.must(ch("a", "'x'", 1, 1, A, 1, 0));
    {
      TestDb two(path);
      two.must("BEGIN");
      two.must("DELETE FROM crsql_site_id WHERE ordinal > 0");
      two.must(ch("a", "'y'", 2, 2, B, 1, 0, "X'010902'"));
      two.must(ch("a", "'y'", 2, 2, A, 1, 0, "X'010903'"));
      two.must("COMMIT");
    }
    one.must(ch("a", "'z'", 3, 3, A, 1, 0));
    EXPECT_EQ(one.integer("SELECT site_id FROM t__crsql_clock WHERE key = 1"), 2);
    EXPECT_EQ(one.integer("SELECT count(*) FROM crsql_changes WHERE pk = X'010901' AND "
                          "site_id = " +
                          A + ""),
              1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
