// Replay against its floor, in one process on the same history:
//   replay  opens a fresh database with the full schema and the runtime loaded, then applies
//           every changeset of a changesets.jsonl file (one decrypted replay item per line,
//           checkpoint first, as kestrove-make-large-export writes it), one transaction each;
//   floor   inserts the rows that replay left in the eleven tables, with plain SQL in one
//           transaction, into another fresh database with the same schema and no runtime.
//   clocks  writes the history's clock rows alone into tables shaped as the runtime made its
//           clock tables: one upsert per change row, one transaction per changeset, lookup
//           keys given beforehand, no base row and no trigger.
//   fixed   after the replay, on its database: one-row changesets that each write, then as
//           many that alternate between merging nothing (the change again) and writing; what
//           a changeset costs beyond its rows, and whether one that merges nothing makes the
//           next one dearer.
//   pairs   with --pairs N: N more replays of the history into fresh databases, each grouped
//           and then merging one change at a time (the runtime's reference setting), so that
//           their ratio is taken in one process under the same load.
// The ratio replay / floor says how much the merge machinery costs over writing the
// final state directly; clocks / floor says what the history's clock rows cost by
// themselves, before any base row or trigger. Prints key=value lines for scripts/bench.
//
//   replay_floor_bench CHANGESETS_JSONL [CRSQLITE_LIBRARY [--scratch] [--pairs N] [SQL...]]
// --scratch opens both databases as the reconstruction opens its own (a private scratch
// database); without it they are set up as the application's own. Any SQL
// given after that runs on the replay connection right after it is opened, to try connection
// settings (for example "PRAGMA synchronous = OFF").
#include <simdjson.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/database.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/temp_dir.hpp"

namespace fs = std::filesystem;
namespace db = kestrove_core::storage::database;
namespace crsqlite = kestrove_core::storage::crsqlite;
namespace sql = kestrove_core::sqlite;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this process: less disturbed than wall time when other work shares the machine.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Cell {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string bytes;  // TEXT or BLOB
};

struct TableRows {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// One change row's clock row, as the clock floor writes it.
struct ClockRow {
  std::size_t table = 0;  // index into the clock tables
  std::int64_t key = 0;
  std::string column;
  std::int64_t version = 0;
  std::int64_t seq = 0;
};

std::string read_order(std::string_view table) {
  return table == "synced_pref" ? R"("namespace", "key")" : R"("id")";
}

std::string ident(std::string_view name) {
  return std::string("\"").append(name).append("\"");
}

int fail(const std::string& what) {
  std::fprintf(stderr, "replay_floor_bench: %s\n", what.c_str());
  return 1;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Applies each item as one changeset with statements kept from one to the next, as the
// reconstruction does; the error names the item.
std::expected<Timing, std::string> apply_items(db::Database& database,
                                               const std::vector<std::string>& items) {
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  auto guard = database.lock_write();
  crsqlite::ChangesetApplier applier(guard.connection());
  for (std::size_t n = 0; n < items.size(); ++n) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(items[n].data()),
                                        items[n].size());
    auto outcome = crsqlite::apply_changeset(applier, bytes);
    if (!outcome) {
      return std::unexpected(std::string("item ")
                                 .append(std::to_string(n))
                                 .append(": ")
                                 .append(outcome.error().display()));
    }
  }
  return Timing{seconds_since(start), cpu_seconds() - cpu_start};
}

// A one-row changeset of a preference row of the bench's own: its value `v<n>` at column
// version `version`.
std::string one_row_changeset(std::int64_t version, std::int64_t n) {
  // ("bench", "fixed-cost") packed as the runtime packs a two-column text key, in Base64.
  static const std::string pk = [] {
    std::string packed = "\x02";
    for (std::string_view part : {std::string_view("bench"), std::string_view("fixed-cost")}) {
      packed += static_cast<char>((1 << 3) | 3);
      packed += static_cast<char>(part.size());
      packed += part;
    }
    return kestrove_shared::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()));
  }();
  return std::string(R"([{"tbl":"synced_pref","pk":")")
      .append(pk)
      .append(R"(","cid":"value","val":"v)")
      .append(std::to_string(n))
      .append(R"(","vt":"t","cv":)")
      .append(std::to_string(version))
      .append(R"(,"dv":1,"sid":"u+7/AAAAAAAAAAAAAAAAAA==","cl":1,"seq":0}])");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: replay_floor_bench CHANGESETS_JSONL [CRSQLITE_LIBRARY [--scratch] "
                 "[--pairs N] [SQL...]]\n");
    return 2;
  }
  const fs::path items_path = argv[1];
  const fs::path library = argc >= 3 ? fs::path(argv[2]) : fs::path(KESTROVE_CRSQLITE_PATH);

  std::vector<std::string> items;
  {
    std::ifstream in(items_path, std::ios::binary);
    if (!in) return fail(std::string("cannot read ").append(items_path.string()));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) items.push_back(std::move(line));
    }
  }
  std::size_t item_bytes = 0;
  for (const auto& s : items) item_bytes += s.size();

  // A private directory for the two databases, removed at the end.
  auto scratch = kestrove_shared::TempDir::create("replay-floor");
  if (!scratch) return fail("cannot create a scratch directory");

  // --scratch applies to both databases, so that the floor is written as replay writes.
  int first_sql = 3;
  db::OpenOptions options;
  if (argc > first_sql && std::string_view(argv[first_sql]) == "--scratch") {
    options.scratch = true;
    // As the reconstruction sizes it: half the history's text stays in memory.
    options.scratch_memory_bytes = std::max(options.scratch_memory_bytes, item_bytes / 2);
    ++first_sql;
  }
  int pairs = 0;
  if (argc > first_sql + 1 && std::string_view(argv[first_sql]) == "--pairs") {
    pairs = std::atoi(argv[first_sql + 1]);
    first_sql += 2;
  }

  std::vector<TableRows> final_rows;
  // Each synced table with the text of the clock table the runtime made for it, for the
  // clock floor.
  std::vector<std::pair<std::string, std::string>> clock_tables;
  {
    auto start = Clock::now();
    auto database = db::open(scratch->path() / "replay.sqlite", library, options);
    if (!database)
      return fail(std::string("open with runtime: ").append(database.error().display()));
    double open_seconds = seconds_since(start);
    for (int i = first_sql; i < argc; ++i) {
      auto guard = database->lock_write();
      if (auto ok = sql::exec(guard.connection(), argv[i]); !ok) return fail(ok.error().display());
    }

    auto applied = apply_items(*database, items);
    if (!applied) return fail(applied.error());
    const double apply_seconds = applied->wall;
    const double apply_cpu_seconds = applied->cpu;
    // The page cache's work during the apply: misses are pages copied in from the file,
    // spills dirty pages written out before their transaction's commit.
    {
      auto guard = database->lock_write();
      static constexpr std::pair<int, const char*> COUNTERS[] = {
          {SQLITE_DBSTATUS_CACHE_HIT, "hits"},
          {SQLITE_DBSTATUS_CACHE_MISS, "misses"},
          {SQLITE_DBSTATUS_CACHE_WRITE, "writes"},
          {SQLITE_DBSTATUS_CACHE_SPILL, "spills"},
      };
      for (const auto& [op, name] : COUNTERS) {
        int current = 0;
        int highwater = 0;
        sqlite3_db_status(guard.connection(), op, &current, &highwater, 0);
        std::printf("replay_cache_%s=%d\n", name, current);
      }
    }

    // Read back everything replay left, as the decryptor does (same order).
    start = Clock::now();
    std::size_t row_count = 0;
    {
      auto guard = database->lock_write();
      for (const auto& synced : kestrove_core::storage::SYNCED_TABLES) {
        const std::string_view table = synced.name;
        TableRows t;
        t.table = table;
        std::string query = std::string("SELECT * FROM ").append(ident(table)).append(" ORDER BY ");
        query += read_order(table);
        auto stmt = sql::Statement::prepare(guard.connection(), query);
        if (!stmt) return fail(stmt.error().display());
        int columns = stmt->column_count();
        for (int c = 0; c < columns; ++c)
          t.columns.emplace_back(sqlite3_column_name(stmt->get(), c));
        while (true) {
          auto has_row = stmt->step();
          if (!has_row) return fail(has_row.error().display());
          if (!*has_row) break;
          std::vector<Cell> row(static_cast<std::size_t>(columns));
          for (int c = 0; c < columns; ++c) {
            Cell& cell = row[static_cast<std::size_t>(c)];
            cell.type = stmt->column_type(c);
            if (cell.type == SQLITE_INTEGER) cell.i = stmt->column_int64(c);
            if (cell.type == SQLITE_FLOAT) cell.d = stmt->column_double(c);
            if (cell.type == SQLITE_TEXT) cell.bytes = stmt->column_text(c);
            if (cell.type == SQLITE_BLOB) {
              auto b = stmt->column_blob(c);
              cell.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
            }
          }
          t.rows.push_back(std::move(row));
          ++row_count;
        }
        final_rows.push_back(std::move(t));
      }
    }
    double read_seconds = seconds_since(start);
    // What the reconstruction database grew to: a scratch database holds it in memory up to
    // its cache size.
    std::int64_t database_bytes = 0;
    {
      auto guard = database->lock_write();
      auto pages = sql::query_int64(guard.connection(), "PRAGMA page_count");
      auto page_size = sql::query_int64(guard.connection(), "PRAGMA page_size");
      if (!pages || !page_size) return fail("cannot read the database size");
      database_bytes = *pages * *page_size;
    }
    {
      auto guard = database->lock_write();
      auto stmt = sql::Statement::prepare(
          guard.connection(), "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
      if (!stmt) return fail(stmt.error().display());
      for (const auto& synced : kestrove_core::storage::SYNCED_TABLES) {
        const std::string table(synced.name);
        if (!stmt->bind_text(1, table + "__crsql_clock")) return fail("cannot bind a table name");
        auto has_row = stmt->step();
        if (!has_row) return fail(has_row.error().display());
        if (!*has_row) return fail("the runtime made no clock table for " + table);
        clock_tables.emplace_back(table, stmt->column_text(0));
        stmt->reset();
      }
    }
    // What a changeset costs beyond its rows, on the database the history left: one-row
    // changesets that each write, then as many alternating between one that merges nothing
    // (the last change again) and one that writes.
    {
      constexpr int CHANGESETS = 1000;
      std::int64_t version = 0;
      auto guard = database->lock_write();
      crsqlite::ChangesetApplier applier(guard.connection());
      const auto run = [&](bool alternate) -> std::expected<double, std::string> {
        const double cpu_start = cpu_seconds();
        for (int i = 0; i < CHANGESETS; ++i) {
          const bool again = alternate && i % 2 == 1;
          if (!again) ++version;
          const std::string text = one_row_changeset(version, version);
          auto outcome = crsqlite::apply_changeset(
              applier, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          if (!outcome) return std::unexpected(outcome.error().display());
        }
        return (cpu_seconds() - cpu_start) / CHANGESETS;
      };
      auto writing = run(false);
      if (!writing) return fail(writing.error());
      auto alternating = run(true);
      if (!alternating) return fail(alternating.error());
      std::printf("fixed_changeset_cpu_us=%.1f\nalternating_changeset_cpu_us=%.1f\n",
                  *writing * 1e6, *alternating * 1e6);
    }
    start = Clock::now();
    { auto release = std::move(database); }
    double close_seconds = seconds_since(start);

    std::printf("items=%zu\nitem_bytes=%zu\nfinal_rows=%zu\n", items.size(), item_bytes, row_count);
    std::printf("replay_database_bytes=%lld\n", static_cast<long long>(database_bytes));
    std::printf(
        "replay_open_seconds=%.3f\nreplay_apply_seconds=%.3f\nreplay_apply_cpu_seconds=%.3f\n"
        "replay_read_seconds=%.3f\nreplay_close_seconds=%.3f\n",
        open_seconds, apply_seconds, apply_cpu_seconds, read_seconds, close_seconds);
  }

  {
    auto start = Clock::now();
    auto database = db::open(scratch->path() / "floor.sqlite", std::nullopt, options);
    if (!database)
      return fail(std::string("open without runtime: ").append(database.error().display()));
    double open_seconds = seconds_since(start);

    start = Clock::now();
    const double cpu_start = cpu_seconds();
    auto guard = database->lock_write();
    sqlite3* c = guard.connection();
    if (auto ok = sql::exec(c, "BEGIN"); !ok) return fail(ok.error().display());
    for (const TableRows& t : final_rows) {
      std::string text = std::string("INSERT INTO ").append(ident(t.table)).append(" (");
      std::string params;
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        text += i ? ", " : "";
        text += ident(t.columns[i]);
        params += i ? ", ?" : "?";
        params += std::to_string(i + 1);
      }
      text.append(") VALUES (").append(params).append(")");
      auto stmt = sql::Statement::prepare(c, text);
      if (!stmt) return fail(stmt.error().display());
      for (const auto& row : t.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          const Cell& cell = row[i];
          int index = static_cast<int>(i) + 1;
          std::expected<void, kestrove_core::storage::SqliteError> bound;
          switch (cell.type) {
            case SQLITE_INTEGER:
              bound = stmt->bind_int64(index, cell.i);
              break;
            case SQLITE_FLOAT:
              bound = stmt->bind_double(index, cell.d);
              break;
            case SQLITE_TEXT:
              bound = stmt->bind_text(index, cell.bytes);
              break;
            case SQLITE_BLOB:
              bound = stmt->bind_blob(
                  index, std::span(reinterpret_cast<const std::uint8_t*>(cell.bytes.data()),
                                   cell.bytes.size()));
              break;
            default:
              bound = stmt->bind_null(index);
              break;
          }
          if (!bound) return fail(bound.error().display());
        }
        auto done = stmt->step();
        if (!done) return fail(std::string(t.table).append(": ").append(done.error().display()));
        stmt->reset();
      }
    }
    if (auto ok = sql::exec(c, "COMMIT"); !ok) return fail(ok.error().display());
    double insert_seconds = seconds_since(start);
    double insert_cpu_seconds = cpu_seconds() - cpu_start;
    std::printf(
        "floor_open_seconds=%.3f\nfloor_insert_seconds=%.3f\nfloor_insert_cpu_seconds=%.3f\n",
        open_seconds, insert_seconds, insert_cpu_seconds);
  }

  {
    // The change rows' clock rows, gathered before timing starts; keys are numbered per table
    // in order of first appearance, as the runtime numbers them.
    std::vector<std::vector<ClockRow>> changesets;
    {
      std::unordered_map<std::string, std::size_t> table_index;
      for (std::size_t i = 0; i < clock_tables.size(); ++i)
        table_index.emplace(clock_tables[i].first, i);
      std::vector<std::unordered_map<std::string, std::int64_t>> keys(clock_tables.size());
      simdjson::dom::parser parser;
      for (const std::string& item : items) {
        simdjson::dom::array changes;
        if (parser.parse(item).get_array().get(changes) != simdjson::SUCCESS) continue;
        std::vector<ClockRow> rows;
        for (simdjson::dom::element change : changes) {
          std::string_view table;
          std::string_view pk;
          std::string_view column;
          std::int64_t version = 0;
          std::int64_t seq = 0;
          if (change["tbl"].get(table) || change["pk"].get(pk) || change["cid"].get(column) ||
              change["cv"].get(version) || change["seq"].get(seq)) {
            return fail("clock floor: a change row without tbl, pk, cid, cv or seq");
          }
          const auto found = table_index.find(std::string(table));
          if (found == table_index.end())
            return fail(std::string("clock floor: no clock table for ").append(table));
          auto& table_keys = keys[found->second];
          const auto key = table_keys.try_emplace(std::string(pk), table_keys.size() + 1);
          rows.push_back({found->second, key.first->second, std::string(column), version, seq});
        }
        changesets.push_back(std::move(rows));
      }
    }

    auto database = db::open(scratch->path() / "clocks.sqlite", std::nullopt, options);
    if (!database)
      return fail(std::string("open for the clock floor: ").append(database.error().display()));
    auto guard = database->lock_write();
    sqlite3* c = guard.connection();
    std::vector<sql::Statement> upserts;
    for (const auto& [table, text] : clock_tables) {
      if (auto ok = sql::exec(c, text.c_str()); !ok) return fail(ok.error().display());
      auto stmt = sql::Statement::prepare(
          c,
          std::string("INSERT INTO ")
              .append(ident(table + "__crsql_clock"))
              .append(" (key, col_name, col_version, db_version, site_id, seq) VALUES (?1, ?2, ?3, "
                      "?4, 1, ?5) ON CONFLICT DO UPDATE SET col_version = excluded.col_version, "
                      "db_version = excluded.db_version, site_id = excluded.site_id, seq = "
                      "excluded.seq"));
      if (!stmt) return fail(stmt.error().display());
      upserts.push_back(std::move(*stmt));
    }

    std::size_t clock_rows = 0;
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    std::int64_t db_version = 0;
    for (const auto& rows : changesets) {
      ++db_version;
      if (auto ok = sql::exec(c, "BEGIN"); !ok) return fail(ok.error().display());
      for (const ClockRow& row : rows) {
        sql::Statement& stmt = upserts[row.table];
        if (!stmt.bind_int64(1, row.key) || !stmt.bind_text(2, row.column) ||
            !stmt.bind_int64(3, row.version) || !stmt.bind_int64(4, db_version) ||
            !stmt.bind_int64(5, row.seq)) {
          return fail("clock floor: cannot bind");
        }
        auto done = stmt.step();
        if (!done) return fail(done.error().display());
        stmt.reset();
      }
      if (auto ok = sql::exec(c, "COMMIT"); !ok) return fail(ok.error().display());
      clock_rows += rows.size();
    }
    std::printf("clock_rows=%zu\nclock_floor_seconds=%.3f\nclock_floor_cpu_seconds=%.3f\n",
                clock_rows, seconds_since(start), cpu_seconds() - cpu_start);
  }

  // Grouped against one change at a time, alternated in this process; the median of the
  // pairs' CPU ratios.
  std::vector<double> ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    Timing timing[2];
    for (int each = 0; each < 2; ++each) {
      const fs::path path = scratch->path() / "pair.sqlite";
      auto database = db::open(path, library, options);
      if (!database)
        return fail(std::string("open for a pair: ").append(database.error().display()));
      if (each == 1) {
        auto guard = database->lock_write();
        if (auto ok =
                sql::exec(guard.connection(), "SELECT crsql_config_set('merge-one-at-a-time', 1)");
            !ok) {
          return fail(ok.error().display());
        }
      }
      auto applied = apply_items(*database, items);
      if (!applied) return fail(applied.error());
      timing[each] = *applied;
      { auto release = std::move(database); }
      std::error_code ec;
      fs::remove(path, ec);
    }
    std::printf("pair_%d_grouped_cpu_seconds=%.3f\npair_%d_each_cpu_seconds=%.3f\n", pair,
                timing[0].cpu, pair, timing[1].cpu);
    ratios.push_back(timing[0].cpu / timing[1].cpu);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("grouped_over_each_cpu_median=%.3f\n", ratios[ratios.size() / 2]);
  }
  return 0;
}
