// Fractional indexing: the key generator (crsql_fract_key_between) and ordered tables made by
// crsql_fract_as_ordered (front/back inserts, the _fractindex view, merged keys).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.hpp"

namespace {

using crsql_test::exchange_changes;
using crsql_test::TestDb;
using Rows = std::vector<std::string>;

std::string lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
std::string key_or_null(const char* k) {
  return k == nullptr ? "NULL" : lit(k);
}

const std::string LARGEST_INTEGER = "z" + std::string(26, '~');
const std::string SMALLEST_INTEGER = "A" + std::string(26, ' ');

TEST(FractKeyBetween, GeneratesKeysOfTheScheme) {
  struct Case {
    const char* a;  // nullptr: open end
    const char* b;
    std::string key;
  };
  const std::string largest_plus = LARGEST_INTEGER + "P";
  const std::string smallest_fraction = SMALLEST_INTEGER + "P";
  const Case cases[] = {
      {nullptr, nullptr, "a "},  // an empty list
      {"a ", nullptr, "a!"},     // appends count up the integer part
      {"a!", nullptr, "a\""},    //
      {"a ", "a!", "a P"},       // adjacent integers: a fraction halfway up the digits
      {nullptr, "a ", "Z~"},     // before the first: the integer part counts down
      {nullptr, "Z ", "Y~~"},    // below 'Z' the integer part grows a digit
      {"a~", nullptr, "b  "},    // above 'a' it grows a digit too
      {"Y~~", nullptr, "Z "},    // and shrinks again towards zero
      {"Z~", nullptr, "a "},     //
      {"a ", "a P", "a 8"},      // same integer part: the fractions' midpoint
      {"a P", "a!", "a h"},      // the next integer is not below b: a longer fraction
      {"a P", "a Q", "a PP"},    // adjacent fraction digits: one digit more
      {"a P", "a PP", "a P8"},   // a common prefix stays
      {"a O~", "a P", "a O~P"},  // the last digit '~' carries into a longer key
      {"a P!", "a Q", "a PP"},   //
      {nullptr, "a P", "a "},    // before a key with a fraction: its bare integer part
      {"Z~", "a ", "Z~P"},       //
      {"a ", "a  P", "a  8"},    // zero digits inside a fraction
  };
  TestDb db;
  for (const auto& c : cases) {
    const std::string sql =
        "SELECT crsql_fract_key_between(" + key_or_null(c.a) + ", " + key_or_null(c.b) + ")";
    EXPECT_EQ(db.one(sql), lit(c.key)) << sql;
  }
  // At the largest integer part the keys go on with fractions; below the smallest one, too.
  EXPECT_EQ(db.one("SELECT crsql_fract_key_between(" + lit(LARGEST_INTEGER) + ", NULL)"),
            lit(largest_plus));
  EXPECT_EQ(db.one("SELECT crsql_fract_key_between(NULL, " + lit(smallest_fraction) + ")"),
            lit(SMALLEST_INTEGER + "8"));
}

TEST(FractKeyBetween, KeysStayOrderedUnderRepeatedSplits) {
  // Placing keys again and again at the front, at the back and right after the first key
  // (where the fractions grow longest) keeps every key strictly between its neighbours; each
  // key is also checked as a valid bound when the next one is made from it.
  TestDb db;
  const auto between = [&](const std::string& a, const std::string& b) {
    // The quoted text SQLite renders, back to the key.
    const std::string q = db.one("SELECT crsql_fract_key_between(" + a + ", " + b + ")");
    std::string key;
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
      key += q[i];
      if (q[i] == '\'') ++i;
    }
    return key;
  };
  std::vector<std::string> keys{"a "};
  for (int i = 0; i < 200; ++i) {
    keys.insert(keys.begin(), between("NULL", lit(keys.front())));
    keys.push_back(between(lit(keys.back()), "NULL"));
    keys.insert(keys.begin() + 1, between(lit(keys[0]), lit(keys[1])));
  }
  for (std::size_t i = 1; i < keys.size(); ++i) ASSERT_LT(keys[i - 1], keys[i]) << i;
}

TEST(FractKeyBetween, RejectsWhatIsNotAKeyAndBoundsOutOfOrder) {
  TestDb db;
  const std::string not_a_key = "crsql_fract_key_between: not a fractional index key";
  const std::string out_of_order =
      "crsql_fract_key_between: the first key must sort before the second";
  const std::pair<std::string, std::string> cases[] = {
      {"'a!', 'a '", out_of_order},
      {"'a!', 'a!'", out_of_order},
      {"'hello', NULL", not_a_key},  // 'h' needs 8 integer digits
      {"'a P ', NULL", not_a_key},   // a fraction ending in the zero digit
      {"'1', NULL", not_a_key},      // no head letter
      {"'', NULL", not_a_key},       //
      {"NULL, 'a' || char(1)", not_a_key},
      {"NULL, 1", not_a_key},  // the application's placeholders are no keys
      {lit(SMALLEST_INTEGER) + ", NULL", not_a_key},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(db.exec("SELECT crsql_fract_key_between(" + args + ")"), message) << args;
  }
}

// foo as the example has it, as a CRR ordered by spot within each list.
void make_foo(TestDb& db) {
  db.must("CREATE TABLE foo (a INTEGER PRIMARY KEY NOT NULL, spot TEXT, list, content TEXT)");
  db.must("SELECT crsql_as_crr('foo')");
  EXPECT_EQ(db.one("SELECT crsql_fract_as_ordered('foo', 'spot', 'list')"), "'OK'");
}

Rows order_of(TestDb& db, const std::string& list) {
  return db.rows("SELECT a, spot FROM foo WHERE list = " + lit(list) + " ORDER BY spot, a");
}

TEST(FractAsOrdered, OperationsWriteKeysInOrder) {
  struct Step {
    const char* sql;
    Rows order;  // list 'L' afterwards, by key
  };
  const Step steps[] = {
      {"INSERT INTO foo (a, spot, list) VALUES (1, -1, 'L')", {"1|'a '"}},
      {"INSERT INTO foo (a, spot, list) VALUES (3, 1, 'L')", {"1|'a '", "3|'a!'"}},
      {"INSERT INTO foo_fractindex (a, list, after_a) VALUES (2, 'L', 1)",
       {"1|'a '", "2|'a P'", "3|'a!'"}},
      {"INSERT INTO foo (a, spot, list) VALUES (4, -1, 'L')",
       {"4|'Z~'", "1|'a '", "2|'a P'", "3|'a!'"}},
      // After NULL: the front.
      {"INSERT INTO foo_fractindex (a, list, content, after_a) VALUES (5, 'L', 'five', NULL)",
       {"5|'Z}'", "4|'Z~'", "1|'a '", "2|'a P'", "3|'a!'"}},
      // A row of another list does not move the keys of this one.
      {"INSERT INTO foo (a, spot, list) VALUES (6, 1, 'M')",
       {"5|'Z}'", "4|'Z~'", "1|'a '", "2|'a P'", "3|'a!'"}},
      // Moves through the view.
      {"UPDATE foo_fractindex SET after_a = 1 WHERE a = 3",
       {"5|'Z}'", "4|'Z~'", "1|'a '", "3|'a 8'", "2|'a P'"}},
      {"UPDATE foo_fractindex SET after_a = NULL WHERE a = 2",
       {"2|'Z|'", "5|'Z}'", "4|'Z~'", "1|'a '", "3|'a 8'"}},
      // After the last row: past it.
      {"UPDATE foo_fractindex SET after_a = 3, content = 'moved' WHERE a = 5",
       {"2|'Z|'", "4|'Z~'", "1|'a '", "3|'a 8'", "5|'a!'"}},
      // Setting -1 or 1 on the table moves to the front or the back.
      {"UPDATE foo SET spot = 1 WHERE a = 2", {"4|'Z~'", "1|'a '", "3|'a 8'", "5|'a!'", "2|'a\"'"}},
      {"UPDATE foo SET spot = -1 WHERE a = 1",
       {"1|'Z}'", "4|'Z~'", "3|'a 8'", "5|'a!'", "2|'a\"'"}},
      // A row's list changes with its move.
      {"UPDATE foo_fractindex SET list = 'M', after_a = 6 WHERE a = 4",
       {"1|'Z}'", "3|'a 8'", "5|'a!'", "2|'a\"'"}},
  };
  TestDb db;
  make_foo(db);
  for (const auto& step : steps) {
    db.must(step.sql);
    EXPECT_EQ(order_of(db, "L"), step.order) << step.sql;
  }
  EXPECT_EQ(order_of(db, "M"), (Rows{"6|'a '", "4|'a!'"}));
  // A row whose key SQLite assigns is placed among all the others.
  db.must("INSERT INTO foo_fractindex (list, after_a) VALUES ('M', NULL)");
  EXPECT_EQ(order_of(db, "M"), (Rows{"7|'Z~'", "6|'a '", "4|'a!'"}));
  EXPECT_EQ(db.rows("SELECT a, content FROM foo WHERE content IS NOT NULL ORDER BY a"),
            (Rows{"5|'moved'"}));
  // The view shows the table's columns and after_a.
  EXPECT_EQ(db.rows("SELECT * FROM foo_fractindex WHERE a = 6"), Rows{"6|'a '|'M'|NULL|NULL"});
  // Every key is recorded as an ordinary local change of spot.
  EXPECT_EQ(db.one("SELECT val FROM crsql_changes WHERE cid = 'spot' AND pk = "
                   "crsql_pack_columns(5)"),
            "'a!'");
}

TEST(FractAsOrdered, GroupsByEveryGivenColumnAndNone) {
  TestDb db;
  db.must(
      "CREATE TABLE bar (x TEXT NOT NULL, y INTEGER NOT NULL, g1, g2, pos, PRIMARY KEY (x, y))");
  db.must("SELECT crsql_as_crr('bar')");
  db.must("SELECT crsql_fract_as_ordered('bar', 'pos', 'g1', 'g2')");
  db.must("INSERT INTO bar VALUES ('k', 1, 1, 1, 1), ('k', 2, 1, 2, 1), ('k', 3, 1, 1, 1)");
  db.must(
      "INSERT INTO bar_fractindex (x, y, g1, g2, after_x, after_y) VALUES ('k', 4, 1, 1, 'k', 1)");
  EXPECT_EQ(db.rows("SELECT y, pos FROM bar ORDER BY g1, g2, pos"),
            (Rows{"1|'a '", "4|'a P'", "3|'a!'", "2|'a '"}));
  // A key of two columns needs both to find the row to go after.
  EXPECT_EQ(db.exec("INSERT INTO bar_fractindex (x, y, g1, g2, after_x, after_y) VALUES ('k', 5, "
                    "1, 1, 'k', NULL)"),
            "no row to place after in that group of bar");

  // No grouping column: the whole table is one list; the table need not be a CRR.
  db.must("CREATE TABLE plain (id TEXT PRIMARY KEY, o)");
  db.must("SELECT crsql_fract_as_ordered('plain', 'o')");
  db.must("INSERT INTO plain VALUES ('a', 1), ('b', 1), ('c', -1)");
  EXPECT_EQ(db.rows("SELECT id, o FROM plain ORDER BY o"),
            (Rows{"'c'|'Z~'", "'a'|'a '", "'b'|'a!'"}));
  // Calling it again (say after an ALTER TABLE) rebuilds the view and triggers in place.
  db.must("ALTER TABLE plain ADD COLUMN note");
  db.must("SELECT crsql_fract_as_ordered('plain', 'o')");
  db.must("INSERT INTO plain_fractindex (id, note, after_id) VALUES ('d', 'n', 'c')");
  EXPECT_EQ(db.rows("SELECT id, o, note FROM plain ORDER BY o"),
            (Rows{"'c'|'Z~'|NULL", "'d'|'Z~P'|'n'", "'a'|'a '|NULL", "'b'|'a!'|NULL"}));
}

TEST(FractAsOrdered, RejectsBadArgumentsAndPlacements) {
  TestDb db;
  make_foo(db);
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT crsql_fract_as_ordered('nope', 'spot')",
       "crsql_fract_as_ordered: no table named nope"},
      {"SELECT crsql_fract_as_ordered('foo', 'nope')",
       "crsql_fract_as_ordered: table foo has no column to order by named nope"},
      {"SELECT crsql_fract_as_ordered('foo', 'a')",
       "crsql_fract_as_ordered: table foo has no column to order by named a"},
      {"SELECT crsql_fract_as_ordered('foo', 'spot', 'nope')",
       "crsql_fract_as_ordered: table foo has no column to group by named nope"},
      {"SELECT crsql_fract_as_ordered('foo')",
       "crsql_fract_as_ordered takes a table name, the column to order by and the columns that "
       "group the rows into lists"},
  };
  for (const auto& [sql, message] : cases) EXPECT_EQ(db.exec(sql), message) << sql;

  db.must("INSERT INTO foo (a, spot, list) VALUES (1, 1, 'L'), (2, 1, 'M')");
  // The row to go after must exist and be in the same list; nothing is written otherwise.
  EXPECT_EQ(db.exec("INSERT INTO foo_fractindex (a, list, after_a) VALUES (3, 'L', 9)"),
            "no row to place after in that group of foo");
  EXPECT_EQ(db.exec("INSERT INTO foo_fractindex (a, list, after_a) VALUES (3, 'L', 2)"),
            "no row to place after in that group of foo");
  EXPECT_EQ(db.exec("UPDATE foo_fractindex SET after_a = 2 WHERE a = 1"),
            "no row to place after in that group of foo");
  EXPECT_EQ(db.rows("SELECT a, spot FROM foo ORDER BY a"), (Rows{"1|'a '", "2|'a '"}));
  // A value in the order column that is no key stops a placement instead of being built on.
  db.must("UPDATE foo SET spot = 'junk' WHERE a = 1");
  EXPECT_EQ(db.exec("INSERT INTO foo (a, spot, list) VALUES (3, 1, 'L')"),
            "crsql_fract_key_between: not a fractional index key");
}

TEST(FractAsOrdered, KeysMergeAsValuesAndConcurrentTwinsAreSeparated) {
  TestDb a;
  TestDb b;
  make_foo(a);
  make_foo(b);
  a.must("INSERT INTO foo (a, spot, list) VALUES (1, -1, 'L')");
  exchange_changes(a, b);
  // Both append concurrently and pick the same key.
  a.must("INSERT INTO foo (a, spot, list) VALUES (2, 1, 'L')");
  b.must("INSERT INTO foo (a, spot, list) VALUES (3, 1, 'L')");
  exchange_changes(a, b);
  exchange_changes(b, a);
  // The merged keys are stored as they came, not placed again by the receiver.
  for (TestDb* db : {&a, &b}) {
    EXPECT_EQ(order_of(*db, "L"), (Rows{"1|'a '", "2|'a!'", "3|'a!'"}));
  }
  // Inserting after one of the twins first moves it past the other, so the new row lands
  // right after the row it names.
  a.must("INSERT INTO foo_fractindex (a, list, after_a) VALUES (4, 'L', 2)");
  EXPECT_EQ(order_of(a, "L"), (Rows{"1|'a '", "3|'a!'", "2|'a\"'", "4|'a#'"}));
  b.must("UPDATE foo_fractindex SET after_a = 3 WHERE a = 1");
  EXPECT_EQ(order_of(b, "L"), (Rows{"2|'a!'", "3|'a\"'", "1|'a#'"}));
}

}  // namespace
