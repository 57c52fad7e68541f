// Per-connection state of the runtime: this database's site id, the db_version counters,
// the sequence counter, the sync bit, settings, and the cache of CRR table descriptions
// with their prepared statements. Statements are prepared once per table and connection
// and reused; crsql_finalize() releases them before the host closes the connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api.hpp"
#include "pk_codec.hpp"
#include "value_compare.hpp"

namespace crsql {

// An error produced inside the runtime: the SQLite code and, when known, a message.
struct Failure {
  int code = SQLITE_ERROR;
  std::string message;  // empty: SQLite's generic text for `code`
};

std::string quote_ident(std::string_view name);
std::string quote_literal(std::string_view text);

// A lazily prepared statement whose SQL text is fixed when the owner is built.
struct CachedStmt {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
};

// Resets a statement (and drops its bindings' references) when the scope ends.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* s) : s_(s) {}
  ~StmtScope() {
    if (s_ != nullptr) sqlite3_reset(s_);
  }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;

 private:
  sqlite3_stmt* s_;
};

// Owns a statement prepared for one use; finalized when the owner goes.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }
  // Prepares `sql` in place of any statement held; SQLite's result code.
  int prepare(sqlite3* db, const char* sql) {
    finalize();
    return sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
  }
  int prepare(sqlite3* db, const std::string& sql) { return prepare(db, sql.c_str()); }
  void finalize() {
    sqlite3_finalize(s_);
    s_ = nullptr;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

struct TableInfo {
  std::string name;
  int index = 0;                     // position in the cache (part of SELECT rowids)
  std::vector<std::string> pks;      // primary key order
  std::vector<std::string> non_pks;  // table column order
  std::string clock;                 // quoted "<t>__crsql_clock"
  std::string pks_table;             // quoted "<t>__crsql_pks"

  // Merge side.
  CachedStmt lookup;                   // key, sentinel version, any clock, local clock of ?n+1
  CachedStmt column_clock;             // version and site of one clock row of a key
  CachedStmt insert_key;               // new lookup key (the rowid: sqlite3_last_insert_rowid)
  CachedStmt insert_ignore;            // INSERT OR IGNORE of the key columns only
  CachedStmt delete_row;               // base row by key columns
  CachedStmt set_clock;                // winner clock
  CachedStmt zero_clocks;              // resurrect: other clocks to version 0
  CachedStmt drop_clocks;              // delete: other clocks go
  std::vector<CachedStmt> col_value;   // per non-pk column: its current value
  std::vector<CachedStmt> col_upsert;  // per non-pk column: the column write
  // Grouped writes: one upsert per set of winning columns, keyed by a '0'/'1' per non-pk
  // column (a changeset touches few distinct sets).
  std::unordered_map<std::string, CachedStmt> row_upsert;
  // How often each set not yet compiled was written (see row_upsert() in merge.cpp).
  std::unordered_map<std::string, std::uint32_t> row_upsert_uses;
  // Grouped writes: the held clock rows of a run, n rows per statement (index n - 1).
  std::vector<CachedStmt> set_clocks;
  // Local writes.
  CachedStmt key_only;         // key lookup without clock details
  CachedStmt local_created;    // sentinel 1, or even +1 / odd +2
  CachedStmt local_recreated;  // the same rule, only when a sentinel exists
  CachedStmt local_deleted;    // sentinel 2, or +1
  CachedStmt local_bump;       // column clock 1, or +1
  CachedStmt move_clocks;      // key change: clocks follow the row
  // Read side.
  CachedStmt pk_values;  // key columns of a lookup key

  // Position of each non-pk column by name; the keys view the strings of `non_pks`.
  std::unordered_map<std::string_view, int> non_pk_positions;
  // Positions of the non-pk columns in the byte order of their names, the order of a key's
  // rows in the clock table.
  std::vector<std::size_t> non_pks_by_name;

  int non_pk_index(std::string_view column) const;
  void finalize_all();
};

// A site id of at most SITE_KEY_BYTES bytes held in place, so that caching a new site
// allocates no string.
inline constexpr std::size_t SITE_KEY_BYTES = 16;
struct SiteKey {
  std::array<unsigned char, SITE_KEY_BYTES> bytes{};
  std::uint8_t size = 0;
  bool operator==(const SiteKey&) const = default;
};
struct SiteKeyHash {
  std::size_t operator()(const SiteKey& k) const noexcept;
};

// The winning column values of one base row whose write is held back so that the row is
// written once for a run of changes to it (see merge.cpp). Values are owned copies, kept in
// buffers reused from row to row.
struct PendingRow {
  struct Value {
    int type = 0;  // SQLITE_INTEGER .. SQLITE_NULL; 0: the column is not written
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // text (UTF-8) or blob
    // The column's winning clock row (its db_version and site ordinal taken in merge order).
    // A later change to the same column replaces it, as its row would replace the earlier one.
    std::int64_t version = 0, db_version = 0, site = 0, seq = 0;
    bool held() const { return type != 0; }
    // Copies `v`.
    void set(const ValueView& v);
    int bind(sqlite3_stmt* s, int param) const;
  };
  std::string table;  // empty: nothing pending
  std::string pk;     // packed key bytes; `pks` points into them
  std::vector<PkValue> pks;
  std::vector<Value> values;  // per non-pk column
  std::int64_t key = 0;       // the row's lookup key, which its held clock rows carry
  bool writing = false;       // the held write is running (its triggers may merge)

  PendingRow() = default;
  PendingRow(const PendingRow&) = delete;
  PendingRow& operator=(const PendingRow&) = delete;
  ~PendingRow() { clear(); }
  bool empty() const { return table.empty(); }
  void clear();
};

// What grouped merging knows of the row its current run of changes merges into: the lookup
// key, the sentinel, whether any clock row exists, and the clock of each column once it was
// read (when a change first needs it) or written by the run, so that the run's later changes
// read nothing again. A run usually touches a few columns of a wide row, so the clocks are not
// all read up front. The host writes the CRRs only through crsql_changes while grouping (it
// already must: a held row is not yet in its table); anything else that can change clocks
// drops this.
struct RunState {
  struct Clock {
    bool known = false;    // read or written by this run; otherwise read it before use
    bool present = false;  // a clock row exists
    std::int64_t version = 0;
    std::int64_t site = 0;  // ordinal
  };
  const TableInfo* table = nullptr;  // null: nothing known
  std::string pk;                    // packed key bytes
  std::int64_t key = 0;
  std::int64_t sentinel = -1;  // the sentinel's col_version; -1: no sentinel row
  bool any_clock = false;      // a clock row of the key exists, whatever its column
  std::vector<Clock> columns;  // per non-pk column

  bool holds(const TableInfo* t, std::string_view packed) const {
    return table != nullptr && table == t && pk == packed;
  }
  // The local causal length: the sentinel's version, else 1 while any clock row exists.
  std::int64_t causal_length() const {
    if (sentinel >= 0) return sentinel;
    return any_clock ? 1 : 0;
  }
  void clear() { table = nullptr; }
};

struct ConnectionState;

// Grouped merging's state for the open transaction (merge.cpp): whether grouping is on, the
// row whose write is held back, what the current run of changes knows of its row, and whether
// a change failed while grouping. Outside merge.cpp it is reached only through the operations
// below, each named for what its caller does to the tables, so that a held row is written
// before anything reads or writes its table, and no run outlives a change to its clocks.
class Grouping {
 public:
  bool on() const { return on_; }
  // crsql_defer_writes(1): grouping starts, unless `allowed` is false (merge one at a time).
  void start(bool allowed) { on_ = allowed; }
  // crsql_defer_writes(0): writes the held row and ends grouping.
  bool stop(ConnectionState& ext, Failure& f);
  // Before base rows are read from outside the merge (the SELECT side): writes the held row.
  bool before_observing(ConnectionState& ext, Failure& f);
  // Clock rows changed behind the merge (a local write, a schema change): what the run knew
  // of its row no longer holds.
  void clocks_changed() { run.clear(); }
  // A change failed while grouping: the statement rollback that follows may have undone a
  // held row's write but not its clocks, so this transaction must not commit.
  void change_failed() {
    if (on_) failed_ = true;
  }
  // For the commit hook: nothing is held back and no change failed. A held row was never
  // written, so committing would lose it silently.
  bool may_commit() const { return pending.empty() && !failed_; }
  // The transaction ended, committed or rolled back (what was held goes with it).
  void end() {
    on_ = false;
    failed_ = false;
    pending.clear();
    run.clear();
  }

  // merge.cpp's own.
  PendingRow pending;
  RunState run;

 private:
  bool on_ = false;
  bool failed_ = false;
};

// Everything the runtime keeps per connection: identity, clocks, caches, pending writes.
struct ConnectionState {
  sqlite3* db = nullptr;
  std::array<unsigned char, 16> site_id{};
  std::int64_t db_version = -1;  // committed; -1: unknown
  std::int64_t pending_db_version = -1;
  std::int64_t seq = 0;
  std::int64_t rows_impacted = 0;
  std::int64_t sync_bit = 0;
  std::int64_t merge_equal_values = 0;
  // Setting 'merge-one-at-a-time': every change written as it is merged, never grouped;
  // the reference the grouped writes are tested against.
  std::int64_t merge_one_at_a_time = 0;
  // Setting 'clock-version-index': with 0, a clock table made from then on gets no index
  // on db_version. That index serves reading changes since a version (crsql_changes); a
  // database that is only merged into and read back as base tables, never synced from,
  // spends a B-tree write per clock write on it for nothing.
  std::int64_t clock_version_index = 1;
  // Grouped merging, set by crsql_defer_writes(1) for the open transaction: the column
  // writes of a run of changes to one row are held and written as one statement.
  Grouping grouping;
  std::int64_t data_version = -1;
  std::int64_t schema_version = -1;
  bool schema_checked = false;  // cleared by the commit and rollback hooks
  // crsql_changes takes part in the open transaction (xBegin was called).
  bool changes_in_transaction = false;
  std::string entry_message;  // the last error text of the direct merge entry

  std::vector<std::unique_ptr<TableInfo>> tables;
  std::string changes_sql;  // the SELECT side over every CRR, rebuilt with the cache
  CachedStmt db_version_stmt;
  CachedStmt data_version_stmt{"PRAGMA data_version", nullptr};
  CachedStmt schema_version_stmt{"PRAGMA schema_version", nullptr};
  CachedStmt site_ordinal{"SELECT ordinal FROM crsql_site_id WHERE site_id = ?1", nullptr};
  // The ordinal is the rowid: a new site takes the largest ordinal + 1.
  CachedStmt site_insert{"INSERT OR IGNORE INTO crsql_site_id (site_id) VALUES (?1)", nullptr};
  CachedStmt site_by_ordinal{"SELECT site_id FROM crsql_site_id WHERE ordinal = ?1", nullptr};
  // Site ordinals already looked up or inserted, by site id, kept for the connection's life.
  std::unordered_map<SiteKey, std::int64_t, SiteKeyHash> site_cache;
  // The sites cached since the last commit: their rows may be this transaction's own inserts,
  // which a rollback of the transaction, a savepoint or a statement undoes.
  std::vector<SiteKey> sites_uncommitted;
  // Statements of replaced table descriptions that were still running when replaced.
  std::vector<sqlite3_stmt*> retired;
  // Decoded key values of the merge in progress, reused from change to change.
  std::vector<PkValue> pk_buffer;
  // Memory of the prepared row upserts of every table (see merge.cpp), which is bounded.
  std::size_t row_upsert_bytes = 0;
  int merge_depth = 0;

  TableInfo* find(std::string_view name) const;
  void finalize_all();
};

// Prepares `c` on first use. Returns the statement or nullptr with `f` set.
sqlite3_stmt* prepared(ConnectionState& ext, CachedStmt& c, Failure& f);

// Steps a statement that returns no row of interest; SQLITE_DONE or SQLITE_ROW are success.
bool step_done(ConnectionState& ext, sqlite3_stmt* s, Failure& f);
// Sets `f` from the connection's current error.
void set_db_failure(ConnectionState& ext, int rc, Failure& f);

// Runs SQL text without results (schema work).
bool exec(ConnectionState& ext, const std::string& sql, Failure& f);

// A named savepoint that is rolled back and released when its owner goes unless
// release() succeeded, so every early return undoes the work done inside it.
class Savepoint {
 public:
  // `name` is a fixed identifier.
  Savepoint(ConnectionState& ext, std::string_view name)
      : ext_(ext), name_(name), undo_sql_("ROLLBACK TO " + name_ + "; RELEASE " + name_) {}
  ~Savepoint() {
    if (!open_) return;
    try {
      Failure ignored;
      exec(ext_, undo_sql_, ignored);
    } catch (...) {
      // Out of memory while undoing: the host's own rollback of the transaction remains.
    }
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  bool begin(Failure& f) { return open_ = exec(ext_, "SAVEPOINT " + name_, f); }
  // Takes charge of the savepoint of this name that an earlier call opened and left open.
  void adopt() { open_ = true; }
  // Leaves the savepoint open for a later call to release or undo (see adopt()).
  void leave_open() { open_ = false; }
  bool release(Failure& f) {
    if (!exec(ext_, "RELEASE " + name_, f)) return false;
    open_ = false;
    return true;
  }

 private:
  ConnectionState& ext_;
  std::string name_;
  std::string undo_sql_;
  bool open_ = false;
};

// Refreshes the CRR cache when the schema changed (checked once per transaction unless
// `force`).
bool ensure_schema(ConnectionState& ext, bool force, Failure& f);
// Finds a CRR by exact name, re-reading the schema once when it is not cached.
TableInfo* find_table(ConnectionState& ext, std::string_view name, Failure& f);

// Committed db_version (re-read when another connection committed).
bool committed_db_version(ConnectionState& ext, std::int64_t& out, Failure& f);
// max(committed + 1, pending, m); becomes the pending version.
bool next_db_version(ConnectionState& ext, std::int64_t m, std::int64_t& out, Failure& f);

// The site ordinal for an origin site id (inserted when new); empty ids are local (0).
bool site_ordinal(ConnectionState& ext, const void* site, int size, std::int64_t& out, Failure& f);
// The transaction's sites are committed: their cached ordinals stay valid.
void sites_committed(ConnectionState& ext);
// Something was rolled back: the ordinals cached since the last commit are looked up again.
void forget_uncommitted_sites(ConnectionState& ext);

// Sets the sync bit for a scope so the runtime's own triggers skip merge writes.
class SyncBitScope {
 public:
  explicit SyncBitScope(ConnectionState& ext) : ext_(ext), saved_(ext.sync_bit) {
    ext.sync_bit = 1;
  }
  ~SyncBitScope() { ext_.sync_bit = saved_; }
  SyncBitScope(const SyncBitScope&) = delete;
  SyncBitScope& operator=(const SyncBitScope&) = delete;

 private:
  ConnectionState& ext_;
  std::int64_t saved_;
};

// SQL fragment `"a" IS ?n AND "b" IS ?n+1 ...` over the key columns, with an optional alias.
std::string pk_match(const TableInfo& t, int first_param, std::string_view alias = {});

}  // namespace crsql
