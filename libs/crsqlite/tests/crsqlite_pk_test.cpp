// The packed primary key: the encoder's exact bytes, the decoder's zero extension and
// leniency, and malformed keys failing the statement instead of crashing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.hpp"

namespace {

using crsql_test::TestDb;

struct PackCase {
  const char* values;  // SQL argument list of crsql_pack_columns
  const char* hex;
};

TEST(PackColumns, EncodesWithMinimalWidths) {
  const PackCase cases[] = {
      {"'a1'", "010B026131"},
      {"0", "0101"},
      {"-1", "0141FFFFFFFFFFFFFFFF"},
      {"300", "0111012C"},
      {"'ns', 'k'", "020B026E730B016B"},
      {"128", "010980"},
      {"255", "0109FF"},
      {"256", "01110100"},
      {"2147483648", "012180000000"},
      {"4294967296", "01290100000000"},
      {"-129", "0141FFFFFFFFFFFFFF7F"},
      {"9223372036854775807", "01417FFFFFFFFFFFFFFF"},
      {"1.5", "01023FF8000000000000"},
      {"-0.0", "01028000000000000000"},
      {"NULL", "0105"},
      {"X'0102'", "010C020102"},
      {"''", "0103"},
      {"zeroblob(0)", "0104"},
      {"'h' || char(233) || 'llo'", "010B0668C3A96C6C6F"},
      {"", "00"},
  };
  TestDb db;
  for (const auto& c : cases) {
    EXPECT_EQ(db.one(std::string("SELECT hex(crsql_pack_columns(") + c.values + "))"),
              std::string("'") + c.hex + "'")
        << c.values;
  }
}

TEST(PackColumns, MoreThan255ValuesFail) {
  TestDb db;
  std::string args = "1";
  for (int i = 1; i < 256; ++i) args += ",1";
  EXPECT_EQ(db.exec("SELECT crsql_pack_columns(" + args + ")"), "Failed to pack columns");
}

struct UnpackCase {
  const char* blob;
  std::vector<std::string> cells;  // quote(cell)
};

TEST(UnpackColumns, DecodesWithZeroExtensionAndLeniency) {
  const UnpackCase cases[] = {
      {"X'010980'", {"128"}},  // zero-extended, not -128
      {"X'0141FFFFFFFFFFFFFF7F'", {"-129"}},
      {"X'0109FFFF'", {"255"}},              // trailing bytes ignored
      {"X'01110005'", {"5"}},                // non-minimal width
      {"X'010A3FF8000000000000'", {"1.5"}},  // width ignored for REAL
      {"X'010D'", {"NULL"}},                 // width ignored for NULL
      {"X'020B026E730B016B'", {"'ns'", "'k'"}},
      {"X'010C020102'", {"X'0102'"}},
      {"X'0103'", {"''"}},
      {"X'0104'", {"X''"}},
      {"X'010B0668C3A96C6C6F'",
       {"'h"
        "\xC3\xA9"
        "llo'"}},
      {"X'00'", {}},
  };
  TestDb db;
  for (const auto& c : cases) {
    EXPECT_EQ(db.rows(std::string("SELECT cell FROM crsql_unpack_columns(") + c.blob + ")"),
              c.cells)
        << c.blob;
  }
}

TEST(UnpackColumns, RoundTripsEveryType) {
  TestDb db;
  const std::string values =
      "0, 1, -1, 127, 128, 255, 256, 65535, 65536, -9223372036854775808, "
      "9223372036854775807, 0.0, -2.5, 1e300, '', 'text', X'', X'00FF', NULL";
  std::vector<std::string> expected;
  for (const auto& r : db.rows("SELECT * FROM (SELECT " + values + ")")) {
    std::string rest = r;
    std::size_t pos;
    while ((pos = rest.find('|')) != std::string::npos) {
      expected.push_back(rest.substr(0, pos));
      rest = rest.substr(pos + 1);
    }
    expected.push_back(rest);
  }
  EXPECT_EQ(db.rows("SELECT cell FROM crsql_unpack_columns(crsql_pack_columns(" + values + "))"),
            expected);
}

// Malformed keys fail with a message; none of them may crash the process.
TEST(MalformedKeys, FailTheChangeWithAnError) {
  const char* keys[] = {
      "X''",                          // empty
      "NULL",                         // no key at all
      "X'01'",                        // count without a value
      "X'0203'",                      // truncated text length
      "X'020901'",                    // second value missing
      "X'010B05616263'",              // text shorter than its length
      "X'0100'",                      // type 0
      "X'0106'",                      // type 6
      "X'0107'",                      // type 7
      "X'01490102030405060708090A'",  // integer width 9
      "X'014B0102030405060708090A'",  // text length width 9
      "X'01FF00000000000000000000'",  // width 31
      "X'0209010902'",                // more values than key columns
      "X'00'",                        // fewer values than key columns
  };
  TestDb db;
  db.must("CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, a TEXT)");
  db.must("SELECT crsql_as_crr('t')");
  for (const char* pk : keys) {
    const std::string err = db.exec(std::string("INSERT INTO crsql_changes VALUES ('t', ") + pk +
                                    ", 'a', 'v', 1, 1, NULL, 1, 0)");
    EXPECT_TRUE(err.starts_with("malformed packed primary key")) << pk << ": " << err;
    const std::string unpack =
        db.exec(std::string("SELECT * FROM crsql_unpack_columns(") + pk + ")");
    if (std::string(pk) != "X'0209010902'" && std::string(pk) != "X'00'") {
      EXPECT_TRUE(unpack.starts_with("malformed packed primary key")) << pk << ": " << unpack;
    }
  }
  EXPECT_EQ(db.integer("SELECT count(*) FROM t"), 0);
  // Text and numbers in place of a blob are read as their bytes.
  EXPECT_TRUE(db.exec("INSERT INTO crsql_changes VALUES ('t', 'abc', 'a', 'v', 1, 1, NULL, 1, 0)")
                  .starts_with("malformed packed primary key"));
  // Trailing bytes after the last value are ignored and the change is applied.
  db.must("INSERT INTO crsql_changes VALUES ('t', X'010901FFFF', 'a', 'v', 1, 1, NULL, 1, 0)");
  EXPECT_EQ(db.rows("SELECT id, a FROM t"), (std::vector<std::string>{"1|'v'"}));
}

}  // namespace
