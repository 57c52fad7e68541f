// The cost of one small commit on a scratch database as the database grows: a transaction
// that rewrites one row, on a database of 8 or 64 MiB. On the scratch VFS a commit writes out
// what it changed, so its cost should not follow the database's size; SQLite's private
// temporary database held in its page cache (the scratch database before) is measured beside
// it, as its commits walk every page it ever wrote.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/database.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace db = kestrove_core::storage::database;
namespace sqlite = kestrove_core::sqlite;

// About a thousand rows of 1 KB per MiB.
void fill(sqlite3* c, std::int64_t mib) {
  const std::string sql =
      "CREATE TABLE t (n INTEGER PRIMARY KEY, v BLOB);"
      "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " +
      std::to_string(mib * 1000) + ") INSERT INTO t SELECT n, randomblob(1000) FROM s";
  if (!sqlite::exec(c, sql.c_str())) std::abort();
}

void commit_one_row(benchmark::State& state, sqlite3* c) {
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string sql = "BEGIN; UPDATE t SET v = randomblob(1000) WHERE n = " +
                            std::to_string(1 + (n++ * 7919) % (state.range(0) * 1000)) + "; COMMIT";
    if (!sqlite::exec(c, sql.c_str())) std::abort();
  }
}

void BM_SmallCommit_ScratchVfs(benchmark::State& state) {
  kestrove_test::TempDir dir("kestrove-scratch-commit-bench");
  auto opened = db::open(dir.path() / "scratch.sqlite", std::nullopt,
                         {.scratch = true, .scratch_memory_bytes = std::size_t{1} << 30});
  if (!opened) std::abort();
  auto write = opened->lock_write();
  fill(write.connection(), state.range(0));
  commit_one_row(state, write.connection());
}

void BM_SmallCommit_TemporaryDatabaseInCache(benchmark::State& state) {
  sqlite3* raw = nullptr;
  if (sqlite3_open("", &raw) != SQLITE_OK) std::abort();
  sqlite::Connection c(raw);
  if (!sqlite::exec(raw,
                    "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = MEMORY;"
                    "PRAGMA synchronous = OFF; PRAGMA cache_size = -262144")) {
    std::abort();
  }
  fill(raw, state.range(0));
  commit_one_row(state, raw);
}

BENCHMARK(BM_SmallCommit_ScratchVfs)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallCommit_TemporaryDatabaseInCache)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
