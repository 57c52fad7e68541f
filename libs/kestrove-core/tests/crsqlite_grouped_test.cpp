// Grouped merging (one base-row write for a run of change rows to that row) against the
// runtime's one-change-at-a-time merge: seeded multi-site histories replayed both ways
// through the full schema must leave the eleven tables and the runtime's clock, key and
// site tables identical value for value and type for type, and a changeset that fails one
// way must fail the other way with the same text.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "history.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/database.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = kestrove_core::storage::crsqlite;
namespace database = kestrove_core::storage::database;
using kestrove_tools::large_export::HistoryGenerator;
using kestrove_tools::large_export::Shape;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "grouped-merge-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Every row of a table, each value tagged with its storage class (reals by bit pattern),
// sorted so that the comparison does not depend on physical order.
std::vector<std::string> dump(sqlite3* db, const std::string& table) {
  std::vector<std::string> rows;
  sqlite3_stmt* s = nullptr;
  // Each database has its own random site id (ordinal 0); the origins must agree.
  const std::string sql = table == "crsql_site_id"
                              ? std::string("SELECT * FROM crsql_site_id WHERE ordinal > 0")
                              : "SELECT * FROM \"" + table + "\"";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      row += '|';
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          row += "i" + std::to_string(sqlite3_column_int64(s, c));
          break;
        case SQLITE_FLOAT:
          row += "f" + std::to_string(std::bit_cast<std::uint64_t>(sqlite3_column_double(s, c)));
          break;
        case SQLITE_TEXT:
          row += "t" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
          break;
        case SQLITE_BLOB: {
          row += "b";
          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
          for (int i = 0; i < sqlite3_column_bytes(s, c); ++i) {
            static const char* hex = "0123456789abcdef";
            row += hex[p[i] >> 4];
            row += hex[p[i] & 15];
          }
          break;
        }
        default:
          row += "n";
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> compared_tables() {
  std::vector<std::string> names = {"crsql_site_id"};
  for (const auto& synced : kestrove_core::storage::SYNCED_TABLES) {
    const std::string_view t = synced.name;
    names.emplace_back(t);
    names.push_back(std::string(t) + "__crsql_clock");
    names.push_back(std::string(t) + "__crsql_pks");
  }
  return names;
}

// The same database twice: `grouped` merges as the product does, `reference` one change at
// a time (the runtime setting merge-one-at-a-time).
class GroupedMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    const fs::path lib = fs::path(KESTROVE_CRSQLITE_PATH);
    auto g = database::open(dir.path / "grouped.sqlite", lib);
    ASSERT_TRUE(g) << g.error().display();
    auto r = database::open(dir.path / "reference.sqlite", lib);
    ASSERT_TRUE(r) << r.error().display();
    grouped.emplace(std::move(*g));
    reference.emplace(std::move(*r));
    auto guard = reference->lock_write();
    ASSERT_EQ(sqlite3_exec(guard.connection(), "SELECT crsql_config_set('merge-one-at-a-time', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }

  // Applies one changeset both ways; both must succeed, or fail with the same text.
  // Returns whether it was applied.
  bool apply(const std::string& changeset, const std::string& what) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(changeset.data()),
                          changeset.size());
    auto g = cr::apply_changeset(grouped->lock_write().connection(), bytes);
    auto r = cr::apply_changeset(reference->lock_write().connection(), bytes);
    EXPECT_EQ(g.has_value(), r.has_value())
        << what << ": " << (g ? r.error().display() : g.error().display());
    if (!g && !r) {
      EXPECT_EQ(g.error().display(), r.error().display()) << what;
    }
    return g.has_value() && r.has_value();
  }

  void expect_identical(const std::string& what) {
    auto g = grouped->lock_write();
    auto r = reference->lock_write();
    for (const auto& table : compared_tables()) {
      const auto a = dump(g.connection(), table);
      const auto b = dump(r.connection(), table);
      ASSERT_EQ(a.size(), b.size()) << what << ": rows of " << table;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i], b[i]) << what << ": " << table << " row " << i;
      }
    }
  }

  TempDir dir;
  std::optional<database::Database> grouped;
  std::optional<database::Database> reference;
};

// Two changeset documents as one: rows of one row (and of one key) then appear twice and
// apart, as when a device uploads after several local transactions.
std::string join(const std::string& a, const std::string& b) {
  const auto open_a = a.find('[');
  const auto close_a = a.rfind(']');
  const auto open_b = b.find('[');
  return a.substr(open_a, close_a - open_a) + "," + b.substr(open_b + 1);
}

// Both shapes of history: mostly new rows, and sync-shaped (small changesets, most change
// rows losing, concurrent edits at equal versions).
TEST_F(GroupedMerge, SeededHistoriesReachTheSameStateBothWays) {
  for (const Shape shape : {Shape::Inserts, Shape::Sync}) {
    const bool sync = shape == Shape::Sync;
    for (std::uint64_t seed : {11u, 12u, 13u}) {
      HistoryGenerator history(seed, 2 + seed % 3, shape);
      const std::string name =
          std::string(sync ? "sync" : "inserts") + " seed " + std::to_string(seed);
      for (int i = 0; i < (sync ? 160 : 36); ++i) {
        const std::size_t rows = sync ? 10 + 29 * (i % 11) : 150 + 40 * (i % 5);
        std::string changeset = history.next_changeset(i == 0 ? 1500 : rows);
        if (i % 4 == 1) changeset = join(changeset, history.next_changeset(sync ? 40 : 120));
        ASSERT_TRUE(apply(changeset, name + " changeset " + std::to_string(i)));
      }
      const auto& stats = history.stats();
      EXPECT_GT(stats.tied_updates, 0u);
      EXPECT_GT(stats.reinserts, 0u);
      if (sync) {
        EXPECT_GT(stats.losing * 2, stats.change_rows);
      }
      expect_identical(name);
    }
  }
}

// Hand-made runs that the generator does not produce: one row written by several changes
// in one changeset with deletes, re-inserts, ties on a held column, values of every type
// and a key repeated with another packing.
TEST_F(GroupedMerge, RunsWithDeletesTiesAndRepeatedColumnsMatch) {
  // focus_session keys are TEXT ids; 'f1' packs to 01 0B 02 66 31 ("AQsCZjE=").
  const std::string pk = R"("pk":"AQsCZjE=")";
  const std::string a = R"("sid":"qqqqqqqqqqqqqqqqqqqqqg==")";
  const std::string b = R"("sid":"u7u7u7u7u7u7u7u7u7u7uw==")";
  auto row = [&](const std::string& cid, const std::string& val, int cv, int cl,
                 const std::string& sid, int seq) {
    return R"({"tbl":"focus_session",)" + pk + R"(,"cid":")" + cid + "\"," + val + R"(,"cv":)" +
           std::to_string(cv) + R"(,"dv":)" + std::to_string(10 + seq) + "," + sid + R"(,"cl":)" +
           std::to_string(cl) + R"(,"seq":)" + std::to_string(seq) + "}";
  };
  const std::string t = R"("vt":"t","val":"x")";
  const std::string t2 = R"("vt":"t","val":"y")";
  const std::string i5 = R"("vt":"i","val":5)";
  const std::string f = R"("vt":"f","val":2.5)";
  const std::string bl = R"("vt":"b","val":"AAEC")";
  const std::string nul = R"("vt":"n")";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"new row, every type, one column twice",
       "[" + row("activity_id", t, 1, 1, a, 0) + "," + row("notes", i5, 1, 1, a, 1) + "," +
           row("activity_id", t2, 2, 1, a, 2) + "," + row("duration_seconds", f, 1, 1, a, 3) + "," +
           row("notes", bl, 2, 1, a, 4) + "]"},
      // Row f1 now holds activity_id 'y' (version 2) and duration_seconds 2.5 (version 1).
      // A tie must be decided against the held value as stored: 'c' beats the held 'a' (it
      // would lose to the older 'y'), and INTEGER 6 loses to the held TEXT '7', which the
      // INTEGER column stores as 7 (it would beat '7' as bound, and the older 2.5).
      {"equal-version ties on held columns, decided against the value as stored",
       "[" + row("activity_id", R"("vt":"t","val":"a")", 3, 1, b, 0) + "," +
           row("activity_id", R"("vt":"t","val":"c")", 3, 1, a, 1) + "," +
           row("duration_seconds", R"("vt":"t","val":"7")", 2, 1, b, 2) + "," +
           row("duration_seconds", R"("vt":"i","val":6)", 2, 1, a, 3) + "," +
           row("notes", nul, 3, 1, b, 4) + "]"},
      {"delete in the middle of a run, then re-insert and write",
       "[" + row("notes", t2, 4, 1, a, 0) + "," + row("-1", nul, 2, 2, b, 1) + "," +
           row("activity_id", t, 1, 3, a, 2) + "," + row("notes", f, 1, 3, a, 3) + "," +
           row("-1", nul, 5, 5, b, 4) + "," + row("notes", bl, 1, 5, b, 5) + "]"},
  };
  // Row f1 is alive at causal length 5. A run with more winning changes than one statement
  // writes clock rows for (its clock rows go in several statements, a column's later change
  // in a later one), with a change to an unknown column of a lower causal length in the
  // middle: ignored, after the clock rows held so far are written for its lookup.
  const std::vector<std::string> columns = {"notes", "activity_id", "duration_seconds"};
  const std::vector<std::string> values = {t, i5, f, bl, t2, nul};
  std::string long_run = "[";
  for (int k = 0; k < 40; ++k) {
    if (k > 0) long_run += ",";
    long_run += k == 23 ? row("no_such_column", t, 99, 3, b, k)
                        : row(columns[k % 3], values[k % 6], 10 + k, 5, k % 2 ? a : b, k);
  }
  long_run += "]";
  cases.emplace_back("a run of 40 changes with an ignored unknown column inside", long_run);
  // A run reads each column's clock when a change first needs it. Here notes is read at the
  // start, the resurrect then zeroes every clock, and activity_id and duration_seconds are
  // read only after it: all three version-1 changes must win against the zeroed clocks, and
  // the last one ties on a value written inside the run.
  cases.emplace_back("a resurrect inside a run, around columns read before and after it",
                     "[" + row("notes", t2, 60, 5, a, 0) + "," + row("activity_id", t, 1, 7, b, 1) +
                         "," + row("duration_seconds", i5, 1, 7, a, 2) + "," +
                         row("notes", f, 1, 7, b, 3) + "," +
                         row("duration_seconds", R"("vt":"i","val":9)", 1, 7, b, 4) + "]");
  // Held values are copies: an empty text and an empty blob must stay what they are.
  cases.emplace_back("empty text and empty blob held in one row write",
                     "[" + row("notes", R"("vt":"b","val":"")", 100, 7, a, 0) + "," +
                         row("activity_id", R"("vt":"t","val":"")", 100, 7, a, 1) + "]");
  for (const auto& [what, changeset] : cases) {
    EXPECT_TRUE(apply(changeset, what));
    expect_identical(what);
  }
  // A change of causal length 0 to an unknown row leaves its lookup key without any clock
  // row; the next run on that row must find the key and read no clocks. 'f2' packs to
  // "AQsCZjI=".
  auto on_f2 = [&](std::string r) { return r.replace(r.find("AQsCZjE="), 8, "AQsCZjI="); };
  const std::vector<std::pair<std::string, std::string>> keyed = {
      {"a key without clocks", "[" + on_f2(row("notes", t, 1, 0, a, 0)) + "]"},
      {"a key without clocks, then written", "[" + on_f2(row("notes", t2, 1, 1, b, 0)) + "," +
                                                 on_f2(row("activity_id", t, 1, 1, b, 1)) + "]"},
  };
  for (const auto& [what, changeset] : keyed) {
    EXPECT_TRUE(apply(changeset, what));
    expect_identical(what);
  }
}

// A failing changeset fails both ways with the same text and leaves nothing behind, also
// when the fault comes after rows that are held for a grouped write.
TEST_F(GroupedMerge, FailuresHaveTheSameTextAndLeaveNothing) {
  const std::string good =
      R"({"tbl":"focus_session","pk":"AQsCZjI=","cid":"notes","vt":"t","val":"kept","cv":1,"dv":1,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":0})";
  ASSERT_TRUE(apply("[" + good + "]", "setup"));
  const std::string held =
      R"({"tbl":"focus_session","pk":"AQsCZjM=","cid":"notes","vt":"t","val":"gone","cv":1,"dv":2,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":0})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown column after a held row",
       R"({"tbl":"focus_session","pk":"AQsCZjM=","cid":"no_such_column","vt":"t","val":"v","cv":1,"dv":2,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":1})"},
      {"malformed key after a held row",
       R"({"tbl":"focus_session","pk":"AQs=","cid":"notes","vt":"t","val":"v","cv":1,"dv":2,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":1})"},
      {"malformed row after a held row",
       R"({"tbl":"focus_session","pk":"AQsCZjM=","cid":"notes","vt":"t","val":"v","dv":2,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":1})"},
  };
  for (const auto& [what, bad] : cases) {
    EXPECT_FALSE(apply("[" + held + "," + bad + "]", what));
    expect_identical(what);
    auto g = grouped->lock_write();
    auto n = dump(g.connection(), "focus_session");
    EXPECT_EQ(n.size(), 1u) << what;
  }
}

// A change carrying the largest db_version, followed by any later change: the local
// db_version stays at the largest value instead of overflowing.
TEST_F(GroupedMerge, LargestDbVersionIsFollowedByLaterChanges) {
  const std::string top = std::to_string(std::numeric_limits<std::int64_t>::max());
  const std::string first =
      R"([{"tbl":"focus_session","pk":"AQsCZjQ=","cid":"notes","vt":"t","val":"a","cv":1,"dv":)" +
      top + R"(,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":0},)" +
      R"({"tbl":"focus_session","pk":"AQsCZjU=","cid":"notes","vt":"t","val":"b","cv":1,"dv":3,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":1}])";
  ASSERT_TRUE(apply(first, "largest db_version"));
  const std::string later =
      R"([{"tbl":"focus_session","pk":"AQsCZjQ=","cid":"notes","vt":"t","val":"c","cv":2,"dv":4,"sid":"u7u7u7u7u7u7u7u7u7u7uw==","cl":1,"seq":0}])";
  ASSERT_TRUE(apply(later, "a later changeset"));
  expect_identical("largest db_version");
  auto g = grouped->lock_write();
  const auto clocks = dump(g.connection(), "focus_session__crsql_clock");
  for (const auto& c : clocks) EXPECT_NE(c.find("|i" + top + "|"), std::string::npos) << c;
}

}  // namespace
