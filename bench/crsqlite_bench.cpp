// Changeset replay throughput of our cr-sqlite runtime: a generated history of about a
// million change rows (new rows, updates, deletes, resurrections from three devices) over
// the eleven synchronised tables, applied one changeset (a few hundred rows) per
// transaction through apply_changeset into a WAL file database with synchronous NORMAL.
// Also times inserting the resulting final rows with plain SQL into fresh tables.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_shared/util/base64.hpp"

namespace {

namespace cr = kestrove_core::storage::crsqlite;
namespace fs = std::filesystem;

const fs::path DDL = fs::path(__FILE__).parent_path().parent_path() / "libs" / "crsqlite" /
                     "tests" / "support" / "eleven_tables.sql";
const std::string LIBRARY = std::string(KESTROVE_CRSQLITE_PATH);
constexpr std::size_t ROWS_PER_CHANGESET = 300;

std::string read_ddl() {
  std::ifstream in(DDL);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void must(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), err != nullptr ? err : "?");
    std::abort();
  }
}

struct Column {
  std::string name;
  char kind;  // 't' text, 'f' real, 'i' integer
  bool nullable;
};

struct RowState {
  std::vector<std::string> key;
  std::int64_t cl = 1;
  std::vector<std::int64_t> cv;
};

struct TableGen {
  std::string name;
  std::size_t key_columns = 0;
  std::vector<Column> columns;
  std::vector<RowState> rows;
};

struct Workload {
  std::vector<std::string> changesets;
  std::size_t rows = 0;
};

class Generator {
 public:
  explicit Generator(sqlite3* schema) : rng_(20240611) {
    for (const auto& synced : kestrove_core::storage::SYNCED_TABLES) {
      const std::string_view t = synced.name;
      TableGen g;
      g.name = t;
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(schema, "SELECT name, type, pk, \"notnull\" FROM pragma_table_info(?1)",
                         -1, &s, nullptr);
      sqlite3_bind_text(s, 1, g.name.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) {
        const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        if (sqlite3_column_int(s, 2) > 0) {
          ++g.key_columns;
          continue;
        }
        g.columns.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                             type == "REAL" ? 'f' : (type == "INTEGER" ? 'i' : 't'),
                             sqlite3_column_int(s, 3) == 0});
      }
      sqlite3_finalize(s);
      tables_.push_back(std::move(g));
    }
    for (int i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> site(16);
      for (auto& b : site) b = static_cast<std::uint8_t>(rng_());
      sites_.push_back(kestrove_shared::base64::encode(site));
    }
  }

  Workload generate(std::size_t target_rows) {
    Workload w;
    while (w.rows < target_rows) {
      site_ = static_cast<int>(rng_() % 3);
      ++dv_[site_];
      seq_ = 0;
      out_ = "[";
      count_ = 0;
      while (count_ < ROWS_PER_CHANGESET) step();
      out_ += "]";
      w.rows += count_;
      w.changesets.push_back(std::move(out_));
    }
    return w;
  }

 private:
  void step() {
    TableGen& t = tables_[rng_() % tables_.size()];
    const unsigned p = rng_() % 100;
    if (t.rows.size() < 8 || p < 40) return insert(t);
    RowState& r = t.rows[rng_() % t.rows.size()];
    const bool alive = r.cl % 2 == 1;
    if (alive && p < 80) return update(t, r);
    if (alive && p < 90) return remove(t, r);
    if (!alive) return resurrect(t, r);
    update(t, r);
  }

  void insert(TableGen& t) {
    RowState r;
    for (std::size_t i = 0; i < t.key_columns; ++i)
      r.key.push_back("k" + std::to_string(next_id_++));
    r.cv.assign(t.columns.size(), 1);
    for (std::size_t c = 0; c < t.columns.size(); ++c) emit(t, r, c, 1);
    t.rows.push_back(std::move(r));
  }

  void update(TableGen& t, RowState& r) {
    const std::size_t n = 1 + rng_() % 3;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = rng_() % t.columns.size();
      emit(t, r, c, ++r.cv[c]);
    }
  }

  void remove(TableGen& t, RowState& r) {
    ++r.cl;
    emit_sentinel(t, r);
  }

  void resurrect(TableGen& t, RowState& r) {
    ++r.cl;
    emit_sentinel(t, r);
    for (std::size_t c = 0; c < t.columns.size(); ++c) emit(t, r, c, r.cv[c] = 1);
  }

  std::string packed(const RowState& r) {
    std::string pk(1, static_cast<char>(r.key.size()));
    for (const auto& k : r.key) {
      pk += static_cast<char>(0x0B);
      pk += static_cast<char>(k.size());
      pk += k;
    }
    return kestrove_shared::base64::encode(pk);
  }

  void head(const TableGen& t, const RowState& r, std::string_view cid) {
    if (count_++ > 0) out_ += ",";
    out_ += R"({"tbl":")" + t.name + R"(","pk":")" + packed(r) + R"(","cid":")";
    out_ += cid;
    out_ += "\",";
  }

  void tail(const RowState& r, std::int64_t cv) {
    out_ += ",\"cv\":" + std::to_string(cv) + ",\"dv\":" + std::to_string(dv_[site_]) +
            ",\"sid\":\"" + sites_[static_cast<std::size_t>(site_)] +
            "\",\"cl\":" + std::to_string(r.cl) + ",\"seq\":" + std::to_string(seq_++) + "}";
  }

  void emit_sentinel(const TableGen& t, const RowState& r) {
    head(t, r, "-1");
    out_ += R"("vt":"n")";
    tail(r, r.cl);
  }

  void emit(const TableGen& t, const RowState& r, std::size_t c, std::int64_t cv) {
    const Column& col = t.columns[c];
    head(t, r, col.name);
    if (col.nullable && rng_() % 5 == 0) {
      out_ += R"("vt":"n")";
    } else if (col.kind == 'i') {
      out_ += R"("vt":"i","val":)" + std::to_string(rng_() % 100000);
    } else if (col.kind == 'f') {
      out_ += R"("vt":"f","val":)" + std::to_string(1700000000 + rng_() % 100000000) + "." +
              std::to_string(rng_() % 1000000);
    } else {
      static const char* words[] = {"focus",   "review", "call", "design", "notes", "launch",
                                    "invoice", "travel", "demo", "sync",   "plan",  "follow-up"};
      std::string text;
      for (unsigned i = 0, n = 1 + rng_() % 4; i < n; ++i) {
        if (i > 0) text += ' ';
        text += words[rng_() % 12];
      }
      out_ += R"("vt":"t","val":")" + text + "\"";
    }
    tail(r, cv);
  }

  std::mt19937_64 rng_;
  std::vector<TableGen> tables_;
  std::vector<std::string> sites_;
  std::int64_t dv_[3] = {0, 0, 0};
  int site_ = 0;
  std::int64_t seq_ = 0;
  std::uint64_t next_id_ = 0;
  std::string out_;
  std::size_t count_ = 0;
};

const Workload& workload() {
  static const Workload w = [] {
    std::size_t target = 1000000;
    if (const char* env = std::getenv("KESTROVE_CRSQLITE_BENCH_ROWS")) target = std::stoul(env);
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    must(db, read_ddl());
    Generator g(db);
    sqlite3_close(db);
    return g.generate(target);
  }();
  return w;
}

sqlite3* open_replay_db(const fs::path& path, bool crr) {
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The application database's settings (a WAL file), so that the runtime's own figures
  // stay comparable from run to run; the reconstruction's scratch database is measured end
  // to end by the decryptor's runs in scripts/bench.
  must(db,
       "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000; "
       "PRAGMA mmap_size = 268435456");
  must(db, read_ddl());
  if (crr) {
    if (auto r = cr::load_extension(db, LIBRARY); !r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::abort();
    }
    if (auto r = cr::register_all_crrs(db); !r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::abort();
    }
  }
  return db;
}

// Copies every final row into plain tables of a fresh database, one INSERT per row.
double plain_insert_seconds(sqlite3* from, std::int64_t& rows) {
  const fs::path path = fs::temp_directory_path() / "crsqlite_bench_plain.db";
  sqlite3* to = open_replay_db(path, false);
  const auto start = std::chrono::steady_clock::now();
  must(to, "BEGIN");
  rows = 0;
  for (const auto& synced : kestrove_core::storage::SYNCED_TABLES) {
    const std::string_view t = synced.name;
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(from, ("SELECT * FROM \"" + std::string(t) + "\"").c_str(), -1, &sel,
                       nullptr);
    std::string ins_sql = "INSERT INTO \"" + std::string(t) + "\" VALUES (";
    for (int i = 0; i < sqlite3_column_count(sel); ++i) ins_sql += i > 0 ? ", ?" : "?";
    ins_sql += ")";
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(to, ins_sql.c_str(), -1, &ins, nullptr);
    while (sqlite3_step(sel) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(sel); ++i) {
        sqlite3_bind_value(ins, i + 1, sqlite3_column_value(sel, i));
      }
      sqlite3_step(ins);
      sqlite3_reset(ins);
      ++rows;
    }
    sqlite3_finalize(sel);
    sqlite3_finalize(ins);
  }
  must(to, "COMMIT");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(to);
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  return s;
}

// CPU time of this thread: the machine is shared, so wall time alone over-states the cost.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ApplyChangesets(benchmark::State& state) {
  const Workload& w = workload();
  const fs::path path = fs::temp_directory_path() / "crsqlite_bench_replay.db";
  std::int64_t final_rows = 0;
  double plain = 0;
  double cpu = 0;
  for (auto _ : state) {
    sqlite3* db = open_replay_db(path, true);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (const auto& cs : w.changesets) {
      auto r = cr::apply_changeset(
          db, std::span(reinterpret_cast<const std::uint8_t*>(cs.data()), cs.size()));
      if (!r || !r->applied) {
        state.SkipWithError(r ? "changeset not applied" : r.error().display().c_str());
        break;
      }
    }
    cpu += thread_cpu_seconds() - cpu_start;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    plain = plain_insert_seconds(db, final_rows);
    sqlite3_exec(db, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.counters["change_rows"] = static_cast<double>(w.rows);
  state.counters["changesets"] = static_cast<double>(w.changesets.size());
  state.counters["change_rows_per_s"] =
      benchmark::Counter(static_cast<double>(w.rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["change_rows_per_cpu_s"] =
      static_cast<double>(w.rows) * static_cast<double>(state.iterations()) / cpu;
  state.counters["final_rows"] = static_cast<double>(final_rows);
  state.counters["plain_insert_ms"] = plain * 1000.0;
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
}

BENCHMARK(BM_ApplyChangesets)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// The 16-byte site id the many-sites case gives site number `site`.
std::array<std::uint8_t, 16> bench_site_id(int site) {
  std::array<std::uint8_t, 16> sid{};
  sid.fill(0x5a);
  for (int b = 0; b < 4; ++b) sid[12 + b] = static_cast<std::uint8_t>(site >> (8 * b));
  return sid;
}

// The floor under the many-sites case: its distinct site ids inserted with plain SQL into
// the site table of a fresh database like the replay's, one statement per site in one
// transaction, as the runtime must record them. Seconds.
double site_rows_alone_seconds(const fs::path& path, int sites) {
  sqlite3* db = open_replay_db(path, true);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v3(db, "INSERT OR IGNORE INTO crsql_site_id (site_id) VALUES (?1)", -1,
                     SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
  const auto start = std::chrono::steady_clock::now();
  must(db, "BEGIN");
  for (int site = 0; site < sites; ++site) {
    const auto sid = bench_site_id(site);
    sqlite3_bind_blob(ins, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
  must(db, "COMMIT");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(ins);
  sqlite3_exec(db, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return seconds;
}

// One row rewritten by every change row of one changeset, the rows coming from one site or
// each from a site of its own: the runtime's site lookups must keep the many-sites case
// as fast per row as the one-site case (compare the two change_rows_per_s figures). Every
// change wins, so each distinct site is recorded: site_rows_alone_ms is what recording
// them costs on its own (the floor of the difference between the two cases).
void BM_OneRowFromManySites(benchmark::State& state) {
  constexpr int ROWS = 40000;
  const int sites = static_cast<int>(state.range(0));
  std::string cs = "[";
  for (int i = 0; i < ROWS; ++i) {
    const auto sid = bench_site_id(i % sites);
    if (i > 0) cs += ',';
    cs += R"({"tbl":"focus_session","pk":"AQsCZjE=","cid":"notes","vt":"t","val":"v)" +
          std::to_string(i) + R"(","cv":)" + std::to_string(i + 1) + R"(,"dv":)" +
          std::to_string(i + 1) + R"(,"sid":")" + kestrove_shared::base64::encode(sid) +
          R"(","cl":1,"seq":0})";
  }
  cs += ']';
  const fs::path path = fs::temp_directory_path() / "crsqlite_bench_sites.db";
  double alone = 0;
  for (auto _ : state) {
    sqlite3* db = open_replay_db(path, true);
    const auto start = std::chrono::steady_clock::now();
    auto r = cr::apply_changeset(
        db, std::span(reinterpret_cast<const std::uint8_t*>(cs.data()), cs.size()));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r || !r->applied) state.SkipWithError(r ? "not applied" : r.error().display().c_str());
    sqlite3_exec(db, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    alone += site_rows_alone_seconds(path, sites);
  }
  state.counters["sites"] = sites;
  state.counters["change_rows_per_s"] =
      benchmark::Counter(static_cast<double>(ROWS) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["site_rows_alone_ms"] = alone * 1000.0 / static_cast<double>(state.iterations());
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
}

// One run lasts tens of milliseconds, which a busy machine can double: the median of several
// is the figure to read.
BENCHMARK(BM_OneRowFromManySites)
    ->Arg(1)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseManualTime();

// crsql_begin_alter + crsql_commit_alter on a CRR of 10,000 tracked rows in memory, with no
// schema change (0) or one ADD COLUMN between them (1). The ALTER TABLE itself is timed too;
// the rows are written before the clock starts.
void BM_AlterBracket(benchmark::State& state) {
  constexpr int ROWS = 10000;
  const bool add_column = state.range(0) != 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    if (auto r = cr::load_extension(db, LIBRARY); !r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::abort();
    }
    must(db,
         "CREATE TABLE foo (a INTEGER PRIMARY KEY NOT NULL, b TEXT, c INTEGER);"
         "SELECT crsql_as_crr('foo');"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(ROWS) + ") INSERT INTO foo SELECT i, 'text ' || i, i FROM n");
    const auto start = std::chrono::steady_clock::now();
    must(db, "SELECT crsql_begin_alter('foo')");
    if (add_column) must(db, "ALTER TABLE foo ADD COLUMN d TEXT DEFAULT 'd'");
    must(db, "SELECT crsql_commit_alter('foo')");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    sqlite3_exec(db, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  state.counters["rows"] = ROWS;
}

BENCHMARK(BM_AlterBracket)
    ->ArgName("add_column")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
