// The merge of one incoming change: causal length first (higher wins, an even length is a
// delete), then per column the higher version, then the value order of value_compare.hpp,
// with the clock rows recording each winning write.
//
// Grouped writes: while the host has asked for them (crsql_defer_writes(1) inside a
// transaction), the winning column values of a run of changes to one row are held and
// written as one upsert of that row, so the base table's triggers fire once per row rather
// than once per column; the clock rows of those columns are held with it and written just
// before it in one statement. Only writes are grouped; every decision, db_version and site
// ordinal is taken exactly as when merging one change at a time. The held row is written
// before anything that could observe it: a change to another row, a delete or sentinel
// path, an equal-version tie (which reads the stored value), a change that reads the clock
// table (all through write_held_row here), the SELECT side and the end of grouping (through
// Grouping's operations, state.hpp, which hold this state for the rest of the runtime).
#include "merge.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "value_compare.hpp"

namespace crsql {
namespace {

constexpr int MAX_NAME_BYTES = 2048;
constexpr int MAX_SITE_BYTES = 16;
constexpr std::string_view SENTINEL = "-1";

// An incoming change with what the merge learns of it: its table, its row's lookup key and
// the position of its column.
struct Change : Incoming {
  TableInfo* info = nullptr;
  std::int64_t key = 0;
  int col = -1;  // position of cid among the non-pk columns; -1: not one of them
};

// The run's view of the row `c` merges into, when the run holds it.
RunState* run_of(ConnectionState& ext, const Change& c) {
  RunState& run = ext.grouping.run;
  return run.table == c.info && run.key == c.key ? &run : nullptr;
}

bool bind_pks(sqlite3_stmt* s, const std::vector<PkValue>& pks, int first) {
  for (std::size_t i = 0; i < pks.size(); ++i) {
    if (bind_pk_value(s, first + static_cast<int>(i), pks[i]) != SQLITE_OK) return false;
  }
  return true;
}

bool bind_failure(ConnectionState& ext, Failure& f) {
  set_db_failure(ext, sqlite3_errcode(ext.db), f);
  return false;
}

// Records (K, name, version) as this change's winning write. With `hold`, the clock row
// joins the held row's and is written with it (its db_version and site ordinal are taken
// now, in merge order).
bool write_clock(ConnectionState& ext, const Change& c, std::string_view name, std::int64_t version,
                 Failure& f, bool hold = false) {
  std::int64_t dbv = 0;
  std::int64_t ordinal = 0;
  if (!next_db_version(ext, c.dv, dbv, f)) return false;
  if (!site_ordinal(ext, c.site, c.site_bytes, ordinal, f)) return false;
  if (hold) {
    // The column's value is held already (hold_column); its clock row goes with it.
    PendingRow::Value& held = ext.grouping.pending.values[static_cast<std::size_t>(c.col)];
    held.version = version;
    held.db_version = dbv;
    held.site = ordinal;
    held.seq = c.seq;
    ext.grouping.pending.key = c.key;
  } else {
    sqlite3_stmt* s = prepared(ext, c.info->set_clock, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, c.key);
    sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, version);
    sqlite3_bind_int64(s, 4, dbv);
    sqlite3_bind_int64(s, 5, ordinal);
    sqlite3_bind_int64(s, 6, c.seq);
    if (!step_done(ext, s, f)) return false;
  }
  if (RunState* run = run_of(ext, c)) {
    if (name == SENTINEL) {
      run->sentinel = version;
      run->any_clock = true;
    } else if (c.col >= 0) {
      run->columns[static_cast<std::size_t>(c.col)] = {true, true, version, ordinal};
      run->any_clock = true;
    } else {
      run->clear();  // a clock of no known column: let the next change read the table
    }
  }
  return true;
}

bool delete_path(ConnectionState& ext, const Change& c, const std::vector<PkValue>& pks,
                 Failure& f) {
  {
    sqlite3_stmt* s = prepared(ext, c.info->delete_row, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    if (!bind_pks(s, pks, 1)) return bind_failure(ext, f);
    SyncBitScope sync(ext);
    if (!step_done(ext, s, f)) return false;
  }
  // The sentinel is written before the other clocks go, so the highest db_version stays.
  if (!write_clock(ext, c, SENTINEL, c.cv, f)) return false;
  sqlite3_stmt* s = prepared(ext, c.info->drop_clocks, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  sqlite3_bind_int64(s, 1, c.key);
  if (!step_done(ext, s, f)) return false;
  if (RunState* run = run_of(ext, c)) {
    for (RunState::Clock& clock : run->columns) clock = {true, false, 0, 0};
    run->any_clock = run->sentinel >= 0;
  }
  return true;
}

bool sentinel_path(ConnectionState& ext, const Change& c, const std::vector<PkValue>& pks,
                   std::int64_t version, Failure& f) {
  {
    sqlite3_stmt* s = prepared(ext, c.info->insert_ignore, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    if (!bind_pks(s, pks, 1)) return bind_failure(ext, f);
    SyncBitScope sync(ext);
    if (!step_done(ext, s, f)) return false;
  }
  {
    // Columns that missed the delete keep their values but lose their versions.
    std::int64_t dbv = 0;
    if (!next_db_version(ext, c.dv, dbv, f)) return false;
    sqlite3_stmt* s = prepared(ext, c.info->zero_clocks, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    sqlite3_bind_int64(s, 1, c.key);
    sqlite3_bind_int64(s, 2, dbv);
    if (!step_done(ext, s, f)) return false;
    if (RunState* run = run_of(ext, c)) {
      for (RunState::Clock& clock : run->columns) clock.version = 0;
    }
  }
  return write_clock(ext, c, SENTINEL, version, f);
}

// Equal versions: the larger value wins; equal values fall to the site ids only when
// merge-equal-values is on.
bool wins_tie(ConnectionState& ext, const Change& c, const std::vector<PkValue>& pks, int col,
              std::int64_t local_site, bool& win, Failure& f) {
  sqlite3_stmt* s = prepared(ext, c.info->col_value[static_cast<std::size_t>(col)], f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  if (!bind_pks(s, pks, 1)) return bind_failure(ext, f);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    f = {SQLITE_ERROR, "could not find row to merge with for tbl " + c.info->name};
    return false;
  }
  if (rc != SQLITE_ROW) {
    set_db_failure(ext, rc, f);
    return false;
  }
  int cmp = compare_values(c.val, view_of_column(s, 0));
  if (cmp == 0 && ext.merge_equal_values == 1) {
    const void* local = nullptr;
    int local_size = 0;
    sqlite3_stmt* q = nullptr;
    if (local_site == 0) {
      local = ext.site_id.data();
      local_size = static_cast<int>(ext.site_id.size());
    } else {
      q = prepared(ext, ext.site_by_ordinal, f);
      if (q == nullptr) return false;
      sqlite3_bind_int64(q, 1, local_site);
      const int qrc = sqlite3_step(q);
      if (qrc != SQLITE_ROW) {
        sqlite3_reset(q);
        f = {SQLITE_ERROR,
             "could not find site_id for previous change, cr-sqlite clock table might be "
             "corrupt for tbl " +
                 c.info->name};
        return false;
      }
      local = sqlite3_column_blob(q, 0);
      local_size = sqlite3_column_bytes(q, 0);
    }
    cmp = compare_bytes(c.site, c.site_bytes, local, local_size);
    if (q != nullptr) sqlite3_reset(q);
  }
  win = cmp > 0;
  return true;
}

struct DepthScope {
  ConnectionState& ext;
  explicit DepthScope(ConnectionState& e) : ext(e) { ++ext.merge_depth; }
  ~DepthScope() { --ext.merge_depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

// The upsert of the pending row's set of `held` columns, or nullptr when that set is not
// cached and is not worth compiling yet, or the cache is full. Each statement carries the
// compiled triggers of the table (about 70 KiB for the widest tables with search and
// cross-link triggers), so what is kept is bounded by count per table and by the memory of
// all tables' statements together, whatever the changesets hold. A wide table's updates
// touch a hundred or more distinct sets.
//
// Compiling a set costs about as much as 20 column writes with their triggers, and saves
// held - 1 of them at each use. In a history of small edits from several devices, a wide
// table's edits scatter over hundreds of sets that mostly come once or twice. So once a
// table has FREE_SETS sets compiled, a further set is compiled only when its uses have saved
// that much, and until then its columns are written one by one, as beyond the cache.
CachedStmt* row_upsert(ConnectionState& ext, TableInfo& t, const PendingRow& row,
                       std::size_t held) {
  constexpr std::size_t MAX_CACHED_SETS = 256;
  constexpr std::size_t MAX_CACHED_BYTES = 32 * 1024 * 1024;
  constexpr std::size_t FREE_SETS = 32;
  constexpr std::size_t COMPILE_WHEN_SAVED = 16;  // column writes
  constexpr std::size_t MAX_COUNTED_SETS = 4096;
  std::string mask(t.non_pks.size(), '0');
  for (std::size_t i = 0; i < row.values.size() && i < mask.size(); ++i) {
    if (row.values[i].held()) mask[i] = '1';
  }
  auto it = t.row_upsert.find(mask);
  if (it != t.row_upsert.end()) return &it->second;
  if (t.row_upsert.size() >= MAX_CACHED_SETS || ext.row_upsert_bytes >= MAX_CACHED_BYTES) {
    return nullptr;
  }
  if (t.row_upsert.size() >= FREE_SETS && held - 1 < COMPILE_WHEN_SAVED) {
    if (t.row_upsert_uses.size() >= MAX_COUNTED_SETS) t.row_upsert_uses.clear();
    std::uint32_t& uses = t.row_upsert_uses[mask];
    if (++uses * (held - 1) < COMPILE_WHEN_SAVED) return nullptr;
    t.row_upsert_uses.erase(mask);
  }
  const int n = static_cast<int>(t.pks.size());
  std::string cols;
  std::string values;
  std::string sets;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      cols += ", ";
      values += ", ";
    }
    cols += quote_ident(t.pks[static_cast<std::size_t>(i)]);
    values += "?" + std::to_string(i + 1);
  }
  int param = n;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != '1') continue;
    const std::string qc = quote_ident(t.non_pks[i]);
    const std::string p = "?" + std::to_string(++param);
    cols += ", " + qc;
    values += ", " + p;
    if (!sets.empty()) sets += ", ";
    sets += qc + " = " + p;
  }
  CachedStmt& c = t.row_upsert[mask];
  c.sql = "INSERT INTO " + quote_ident(t.name) + " (" + cols + ") VALUES (" + values +
          ") ON CONFLICT DO UPDATE SET " + sets;
  return &c;
}

// Holds the winning value of column `col` of the row `pk` (packed key bytes).
bool hold_column(ConnectionState& ext, TableInfo& t, std::string_view pk, int col,
                 const ValueView& val, Failure& f) {
  PendingRow& row = ext.grouping.pending;
  if (row.empty()) {
    row.table = t.name;
    row.pk.assign(pk);
    PkDecodeError err;
    if (!decode_pk(reinterpret_cast<const unsigned char*>(row.pk.data()), row.pk.size(), row.pks,
                   err)) {
      row.clear();
      f = {err.code, err.message + " for table " + t.name};
      return false;
    }
    row.values.resize(t.non_pks.size());
  }
  row.values[static_cast<std::size_t>(col)].set(val);
  return true;
}

// Writes the clock rows of the held columns, up to MAX_CLOCKS_PER_STATEMENT per statement:
// one statement costs about as much as the rows it writes, and a run's rows share it. A
// column holds only its last winning clock, which is the row its earlier ones would have
// been replaced by (nothing reads the clock table while the row is held).
//
// The rows go in the clock table's own order (by column name within the key, and a run's
// rows share their key and mostly their db_version): a new key's rows then each land after
// the one before, where SQLite's B-tree finds the place without a search from the root,
// in the primary key and in the db_version index alike.
bool write_held_clocks(ConnectionState& ext, TableInfo& t, const PendingRow& row, Failure& f) {
  constexpr std::size_t MAX_CLOCKS_PER_STATEMENT = 16;
  constexpr int PARAMS_PER_CLOCK = 6;
  std::size_t next = 0;  // the next held column to consider
  const std::size_t columns = row.values.size();
  while (true) {
    std::array<std::size_t, MAX_CLOCKS_PER_STATEMENT> batch{};
    std::size_t n = 0;
    for (; next < columns && n < MAX_CLOCKS_PER_STATEMENT; ++next) {
      const std::size_t col = t.non_pks_by_name[next];
      if (row.values[col].held()) batch[n++] = col;
    }
    if (n == 0) return true;
    if (t.set_clocks.size() < n) t.set_clocks.resize(MAX_CLOCKS_PER_STATEMENT);
    CachedStmt& cached = t.set_clocks[n - 1];
    if (cached.sql.empty()) {
      cached.sql = "INSERT OR REPLACE INTO " + t.clock +
                   " (key, col_name, col_version, db_version, site_id, seq) VALUES ";
      for (std::size_t i = 0; i < n; ++i) {
        cached.sql += i > 0 ? ", (" : "(";
        for (int p = 1; p <= PARAMS_PER_CLOCK; ++p) {
          cached.sql += p > 1 ? ", ?" : "?";
          cached.sql += std::to_string(static_cast<int>(i) * PARAMS_PER_CLOCK + p);
        }
        cached.sql += ')';
      }
    }
    sqlite3_stmt* s = prepared(ext, cached, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    for (std::size_t i = 0; i < n; ++i) {
      const PendingRow::Value& v = row.values[batch[i]];
      const std::string& name = t.non_pks[batch[i]];
      const int base = static_cast<int>(i) * PARAMS_PER_CLOCK;
      sqlite3_bind_int64(s, base + 1, row.key);
      sqlite3_bind_text(s, base + 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s, base + 3, v.version);
      sqlite3_bind_int64(s, base + 4, v.db_version);
      sqlite3_bind_int64(s, base + 5, v.site);
      sqlite3_bind_int64(s, base + 6, v.seq);
    }
    if (!step_done(ext, s, f)) return false;
  }
}

bool flush_pending(ConnectionState& ext, Failure& f) {
  PendingRow& row = ext.grouping.pending;
  if (row.empty() || row.writing) return true;
  struct Done {
    PendingRow& row;
    ~Done() { row.clear(); }
  } done{row};
  row.writing = true;
  TableInfo* t = ext.find(row.table);
  if (t == nullptr || row.values.size() != t->non_pks.size()) {
    f = {SQLITE_ERROR, "the schema of table " + row.table + " changed while its changes merged"};
    return false;
  }
  std::size_t held = 0;
  for (const PendingRow::Value& v : row.values) held += v.held() ? 1 : 0;
  DepthScope depth(ext);
  // The clock rows first, as merging writes them before the row it holds.
  if (!write_held_clocks(ext, *t, row, f)) return false;
  CachedStmt* set = held > 1 ? row_upsert(ext, *t, row, held) : nullptr;
  if (set != nullptr) {
    const bool fresh = set->stmt == nullptr;
    sqlite3_stmt* s = prepared(ext, *set, f);
    if (s == nullptr) return false;
    if (fresh) {
      ext.row_upsert_bytes +=
          static_cast<std::size_t>(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_MEMUSED, 0));
    }
    StmtScope scope(s);
    if (!bind_pks(s, row.pks, 1)) return bind_failure(ext, f);
    int param = static_cast<int>(row.pks.size());
    for (const PendingRow::Value& v : row.values) {
      if (v.held() && v.bind(s, ++param) != SQLITE_OK) return bind_failure(ext, f);
    }
    SyncBitScope sync(ext);
    return step_done(ext, s, f);
  }
  // One column, or a column set not compiled: the per-column upserts, in column order.
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if (!row.values[i].held()) continue;
    sqlite3_stmt* s = prepared(ext, t->col_upsert[i], f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    if (!bind_pks(s, row.pks, 1)) return bind_failure(ext, f);
    if (row.values[i].bind(s, static_cast<int>(row.pks.size()) + 1) != SQLITE_OK) {
      return bind_failure(ext, f);
    }
    SyncBitScope sync(ext);
    if (!step_done(ext, s, f)) return false;
  }
  return true;
}

// Gives a row its lookup key in the pk table; the key is the rowid just inserted.
bool insert_key(ConnectionState& ext, TableInfo& t, const std::vector<PkValue>& pks,
                std::int64_t& key, Failure& f) {
  sqlite3_stmt* s = prepared(ext, t.insert_key, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  if (!bind_pks(s, pks, 1)) return bind_failure(ext, f);
  if (!step_done(ext, s, f)) return false;
  key = sqlite3_last_insert_rowid(ext.db);
  return true;
}

// Starts a run of changes to the row `pk` of `t`: finds or creates its lookup key and reads
// its sentinel, whether it has clock rows, and the clock of column `col` (when >= 0; `cid`
// is its name) in one step.
bool start_run(ConnectionState& ext, TableInfo& t, std::string_view pk,
               const std::vector<PkValue>& pks, int col, std::string_view cid, Failure& f) {
  RunState& run = ext.grouping.run;
  run.clear();
  run.pk.assign(pk);
  run.sentinel = -1;
  run.any_clock = false;
  // A new key has no clock rows: every column is known to have none.
  run.columns.assign(t.non_pks.size(), {true, false, 0, 0});
  bool existed = false;
  {
    sqlite3_stmt* s = prepared(ext, t.lookup, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    if (!bind_pks(s, pks, 1)) return bind_failure(ext, f);
    sqlite3_bind_text(s, static_cast<int>(pks.size()) + 1, cid.data(), static_cast<int>(cid.size()),
                      SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      existed = true;
      run.key = sqlite3_column_int64(s, 0);
      if (sqlite3_column_type(s, 1) != SQLITE_NULL) run.sentinel = sqlite3_column_int64(s, 1);
      run.any_clock = sqlite3_column_int64(s, 2) != 0;
      for (RunState::Clock& clock : run.columns) clock.known = false;
      if (col >= 0) {
        RunState::Clock& clock = run.columns[static_cast<std::size_t>(col)];
        clock.known = true;
        clock.present = sqlite3_column_type(s, 3) != SQLITE_NULL;
        if (clock.present) {
          clock.version = sqlite3_column_int64(s, 3);
          clock.site = sqlite3_column_int64(s, 4);
        }
      }
    } else if (rc != SQLITE_DONE) {
      set_db_failure(ext, rc, f);
      return false;
    }
  }
  if (!existed && !insert_key(ext, t, pks, run.key, f)) return false;
  run.table = &t;
  return true;
}

// The run's clock of column `col`, read from the clock table on its first use.
bool run_clock(ConnectionState& ext, TableInfo& t, int col, const RunState::Clock*& out,
               Failure& f) {
  RunState& run = ext.grouping.run;
  RunState::Clock& clock = run.columns[static_cast<std::size_t>(col)];
  if (!clock.known) {
    sqlite3_stmt* s = prepared(ext, t.column_clock, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    const std::string& name = t.non_pks[static_cast<std::size_t>(col)];
    sqlite3_bind_int64(s, 1, run.key);
    sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      clock = {true, true, sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
    } else if (rc == SQLITE_DONE) {
      clock = {true, false, 0, 0};
    } else {
      set_db_failure(ext, rc, f);
      return false;
    }
  }
  out = &clock;
  return true;
}

// Writes the row held back by grouped merging before a step that reads or writes base rows
// or clock rows directly. A merge nested in a held row's write (from its triggers) writes
// nothing: the held row is being written.
bool write_held_row(ConnectionState& ext, bool outer, Failure& f) {
  return !outer || flush_pending(ext, f);
}

// Step 1: checks the change's names and sizes, finds its table and column, and decodes its
// key into `pks` (whose values point into the change's bytes).
bool decode_change(ConnectionState& ext, const Incoming& in, Change& c, std::vector<PkValue>& pks,
                   Failure& f) {
  if (!ensure_schema(ext, false, f)) {
    f = {SQLITE_ERROR, "Failed to update CRR table information"};
    return false;
  }
  if (in.table.size() > MAX_NAME_BYTES) {
    f = {SQLITE_ERROR, "crsql - table name exceeded max length"};
    return false;
  }
  if (in.cid.size() > MAX_NAME_BYTES) {
    f = {SQLITE_ERROR, "crsql - column name exceeded max length"};
    return false;
  }
  if (in.site_bytes > MAX_SITE_BYTES) {
    f = {SQLITE_ERROR, "crsql - site id exceeded max length"};
    return false;
  }
  static_cast<Incoming&>(c) = in;
  c.info = find_table(ext, in.table, f);
  if (c.info == nullptr) {
    if (f.message.empty()) {
      f = {SQLITE_ERROR,
           "crsql - could not find the schema information for table " + std::string(in.table)};
    }
    return false;
  }
  const TableInfo& t = *c.info;
  PkDecodeError err;
  if (!decode_pk(static_cast<const unsigned char*>(in.pk), static_cast<std::size_t>(in.pk_bytes),
                 pks, err)) {
    f = {err.code, err.message + " for table " + t.name};
    return false;
  }
  if (pks.size() != t.pks.size()) {
    f = {pks.size() > t.pks.size() ? SQLITE_RANGE : SQLITE_ERROR,
         "malformed packed primary key: " + std::to_string(pks.size()) + " values for the " +
             std::to_string(t.pks.size()) + " key columns of table " + t.name};
    return false;
  }
  c.col = t.non_pk_index(c.cid);
  return true;
}

// What the change merges against: the row's causal length and the column's clock.
struct Local {
  std::int64_t cl = 0;
  bool have_clock = false;
  std::int64_t cv = 0;
  std::int64_t site = 0;  // ordinal
};

// Step 2: reads the local state of the change's row and column, and gives a new row its
// lookup key (c.key). Grouped merging reads the row's key and sentinel once per run of
// changes to it, and each column's clock once; a change to a column the table does not have
// (and every change when not grouping) reads them in one lookup, after any held row is
// written (the lookup reads the clock rows).
bool read_local(ConnectionState& ext, Change& c, const std::vector<PkValue>& pks, bool grouping,
                bool outer, std::string_view pk_text, Local& local, Failure& f) {
  TableInfo& t = *c.info;
  RunState& run = ext.grouping.run;
  if (!grouping) run.clear();
  if (grouping && (c.col >= 0 || c.cid == SENTINEL)) {
    if (!run.holds(&t, pk_text) && !start_run(ext, t, pk_text, pks, c.col, c.cid, f)) return false;
    c.key = run.key;
    local.cl = run.causal_length();
    if (c.col >= 0) {
      const RunState::Clock* clock = nullptr;
      if (!run_clock(ext, t, c.col, clock, f)) return false;
      local.have_clock = clock->present;
      local.cv = clock->version;
      local.site = clock->site;
    }
    return true;
  }
  if (!write_held_row(ext, outer, f)) return false;
  sqlite3_stmt* s = prepared(ext, t.lookup, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  if (!bind_pks(s, pks, 1)) return bind_failure(ext, f);
  sqlite3_bind_text(s, static_cast<int>(pks.size()) + 1, c.cid.data(),
                    static_cast<int>(c.cid.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    c.key = sqlite3_column_int64(s, 0);
    if (sqlite3_column_type(s, 1) != SQLITE_NULL) {
      local.cl = sqlite3_column_int64(s, 1);
    } else {
      local.cl = sqlite3_column_int64(s, 2) != 0 ? 1 : 0;
    }
    if (sqlite3_column_type(s, 3) != SQLITE_NULL) {
      local.have_clock = true;
      local.cv = sqlite3_column_int64(s, 3);
      local.site = sqlite3_column_int64(s, 4);
    }
    return true;
  }
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return insert_key(ext, t, pks, c.key, f);
  }
  set_db_failure(ext, rc, f);
  return false;
}

// Step 4 for a winning column change: its value, held with the row while grouping or
// written now, then its clock row.
bool write_column(ConnectionState& ext, const Change& c, const std::vector<PkValue>& pks,
                  bool grouping, std::string_view pk_text, Failure& f) {
  TableInfo& t = *c.info;
  if (grouping) {
    if (!hold_column(ext, t, pk_text, c.col, c.val, f)) return false;
  } else {
    sqlite3_stmt* s = prepared(ext, t.col_upsert[static_cast<std::size_t>(c.col)], f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    if (!bind_pks(s, pks, 1)) return bind_failure(ext, f);
    if (bind_view(s, static_cast<int>(pks.size()) + 1, c.val, SQLITE_TRANSIENT) != SQLITE_OK) {
      return bind_failure(ext, f);
    }
    SyncBitScope sync(ext);
    if (!step_done(ext, s, f)) return false;
  }
  return write_clock(ext, c, c.cid, c.cv, f, grouping);
}

// Merges one change: decode and validate it, read the local clocks, decide (causal length
// first, then the column's version, then the value), write what wins. A losing change reads
// and compares, and writes nothing.
bool merge_one(ConnectionState& ext, const Incoming& in, Failure& f) {
  const bool outer = ext.merge_depth == 0;
  const bool grouping = outer && ext.grouping.on() && ext.merge_one_at_a_time == 0 &&
                        sqlite3_get_autocommit(ext.db) == 0;
  // A change to another row (or any change once grouping is off) first writes the row held
  // back, before any check of this change, so that a failing write is reported where merging
  // one at a time reports it.
  const std::string_view pk_text(in.pk != nullptr ? static_cast<const char*>(in.pk) : "",
                                 static_cast<std::size_t>(in.pk_bytes));
  if (outer && !ext.grouping.pending.empty()) {
    if (!grouping || in.table != ext.grouping.pending.table || pk_text != ext.grouping.pending.pk) {
      if (!flush_pending(ext, f)) return false;
    }
  }
  // Decoded key values point into the argument's bytes; no copy is made. The buffer is the
  // connection's unless a merge runs inside another (from a trigger of a merge write).
  std::vector<PkValue> nested;
  std::vector<PkValue>& pks = outer ? ext.pk_buffer : nested;
  DepthScope depth(ext);
  Change c;
  if (!decode_change(ext, in, c, pks, f)) return false;
  Local local;
  if (!read_local(ext, c, pks, grouping, outer, pk_text, local, f)) return false;

  // Step 3, decide; the delete and sentinel paths write at once, after any held row.
  if (c.cl < local.cl) return true;
  if (c.cl % 2 == 0) {
    if (c.cl == local.cl) return true;
    if (!write_held_row(ext, outer, f) || !delete_path(ext, c, pks, f)) return false;
    ext.rows_impacted += 1;
    return true;
  }
  if (c.cid == SENTINEL) {
    if (c.cl == local.cl) return true;
    if (!write_held_row(ext, outer, f) || !sentinel_path(ext, c, pks, c.cv, f)) return false;
    ext.rows_impacted += 1;
    return true;
  }
  const bool resurrect = c.cl > local.cl;
  if (resurrect && (local.cl != 0 || c.cl > 1)) {
    if (!write_held_row(ext, outer, f) || !sentinel_path(ext, c, pks, c.cl, f)) return false;
    ext.rows_impacted += 1;
  }
  bool win = resurrect || local.cl == 0 || !local.have_clock;
  if (!win) {
    if (c.cv > local.cv) {
      win = true;
    } else if (c.cv == local.cv && c.col >= 0) {
      // A tie reads the stored value, so a held one is written first.
      if (!write_held_row(ext, outer, f) || !wins_tie(ext, c, pks, c.col, local.site, win, f)) {
        return false;
      }
    }
  }
  if (!win) return true;
  if (c.col < 0) {
    // Not a column of the table (unknown, a key column, or another case).
    f = {SQLITE_ERROR,
         "crsql - no non-primary-key column " + std::string(c.cid) + " in table " + c.info->name};
    return false;
  }
  // Step 4, write.
  if (!write_column(ext, c, pks, grouping, pk_text, f)) return false;
  ext.rows_impacted += 1;
  return true;
}

}  // namespace

bool Grouping::stop(ConnectionState& ext, Failure& f) {
  on_ = false;
  if (flush_pending(ext, f)) return true;
  failed_ = true;
  return false;
}

bool Grouping::before_observing(ConnectionState& ext, Failure& f) {
  if (flush_pending(ext, f)) return true;
  failed_ = true;
  return false;
}

Incoming incoming_of(sqlite3_value** cols) {
  const auto text = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p != nullptr ? p : "",
                            static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  Incoming in;
  in.table = text(cols[0]);
  in.pk = sqlite3_value_blob(cols[1]);
  in.pk_bytes = sqlite3_value_bytes(cols[1]);
  in.cid = text(cols[2]);
  in.val = view_of(cols[3]);
  in.cv = sqlite3_value_int64(cols[4]);
  in.dv = sqlite3_value_int64(cols[5]);
  in.site = sqlite3_value_blob(cols[6]);
  in.site_bytes = sqlite3_value_bytes(cols[6]);
  in.cl = sqlite3_value_int64(cols[7]);
  in.seq = sqlite3_value_int64(cols[8]);
  return in;
}

bool merge_change(ConnectionState& ext, const Incoming& in, Failure& f) {
  // A failed change may have left clock writes of its own behind (the statement rollback
  // undoes them): what the run knew no longer holds.
  struct DropRunUnlessMerged {
    RunState& run;
    bool merged = false;
    ~DropRunUnlessMerged() {
      if (!merged) run.clear();
    }
  } guard{ext.grouping.run};
  guard.merged = merge_one(ext, in, f);
  return guard.merged;
}

}  // namespace crsql
