// The generated history must be one the runtime accepts through the full schema, and the
// simulation's own bookkeeping (which rows are alive) must agree with what replay leaves,
// or the benchmarks would time errors or a different workload than they claim. The sync
// shape must also be what it claims: most of its change rows lose.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "history.hpp"
#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/database.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = kestrove_core::storage::crsqlite;
using kestrove_tools::large_export::HistoryGenerator;
using kestrove_tools::large_export::Shape;

using kestrove_test::TempDir;

TEST(LargeExportHistory, ReplaysThroughTheFullSchemaToTheRowsTheSimulationKeptAlive) {
  struct Case {
    const char* name;
    Shape shape;
    int changesets;
    std::size_t first_rows, rows;
  };
  for (const Case& c : {Case{"inserts", Shape::Inserts, 40, 3000, 400},
                        Case{"sync", Shape::Sync, 300, 1500, 120}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("large-export-test");
    auto db = kestrove_core::storage::database::open(dir / "replay.sqlite",
                                                     fs::path(KESTROVE_CRSQLITE_PATH));
    ASSERT_TRUE(db) << db.error().display();

    HistoryGenerator history(7, 3, c.shape);
    for (int i = 0; i < c.changesets; ++i) {
      std::string changeset = history.next_changeset(i == 0 ? c.first_rows : c.rows);
      auto guard = db->lock_write();
      auto applied = cr::apply_changeset(
          guard.connection(),
          std::span(reinterpret_cast<const std::uint8_t*>(changeset.data()), changeset.size()));
      ASSERT_TRUE(applied) << "changeset " << i << ": " << applied.error().display();
    }

    const auto& stats = history.stats();
    // Every kind of change the benchmarks claim to exercise is there.
    EXPECT_GT(stats.updates, 0u);
    EXPECT_GT(stats.tied_updates, 0u);
    EXPECT_GT(stats.deletes, 0u);
    EXPECT_GT(stats.reinserts, 0u);
    if (c.shape == Shape::Sync) {
      EXPECT_GT(stats.resends, 0u);
      EXPECT_GT(stats.losing * 2, stats.change_rows) << "most change rows lose";
      // Rows are edited over and over: several times more change rows than rows.
      EXPECT_GT(stats.change_rows, 8 * stats.inserts);
    }
    std::int64_t alive = 0;
    auto guard = db->lock_write();
    for (std::size_t t = 0; t < stats.rows_per_table.size(); ++t) {
      const std::string table(HistoryGenerator::table_name(t));
      EXPECT_GT(stats.rows_per_table[t], 0u) << table;
      auto n = kestrove_core::sqlite::query_int64(
          guard.connection(), std::string("SELECT count(*) FROM \"").append(table).append("\""));
      ASSERT_TRUE(n) << n.error().display();
      alive += *n;
    }
    EXPECT_EQ(alive, static_cast<std::int64_t>(stats.live));
  }
}

}  // namespace
