// Schema cache, statement cache, db_version and site-ordinal bookkeeping of a connection.
#include "state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace crsql {

// Doubles each embedded quote, so a"b becomes "a""b" and any name stays a single identifier in the
// generated SQL.
std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

namespace {

// Leaves the SQL text in place, so prepared() can compile the statement again later. With
// `retired` null, the statement is finalized even if it is running.
void finalize_cached(CachedStmt& c, std::vector<sqlite3_stmt*>* retired) {
  if (c.stmt == nullptr) return;
  if (retired != nullptr && sqlite3_stmt_busy(c.stmt)) {
    // A statement still being stepped further up the call stack must not be destroyed under its
    // user, so ownership moves to the retired list.
    retired->push_back(c.stmt);
  } else {
    sqlite3_finalize(c.stmt);
  }
  c.stmt = nullptr;
}

// The single list of a table's statements, used for both shutdown and schema rebuilds. A
// CachedStmt added to TableInfo must be added here too, or its handle is never finalized and
// blocks a clean close.
template <typename F>
void for_each_stmt(TableInfo& t, F&& f) {
  for (CachedStmt* c :
       {&t.lookup, &t.column_clock, &t.insert_key, &t.insert_ignore, &t.delete_row, &t.set_clock,
        &t.zero_clocks, &t.drop_clocks, &t.key_only, &t.local_created, &t.local_recreated,
        &t.local_deleted, &t.local_bump, &t.move_clocks, &t.pk_values}) {
    f(*c);
  }
  for (auto& c : t.col_value) f(c);
  for (auto& c : t.col_upsert) f(c);
  for (auto& [mask, c] : t.row_upsert) f(c);
  for (auto& c : t.set_clocks) f(c);
}

std::string join_idents(const std::vector<std::string>& names, std::string_view prefix = {}) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += prefix;
    out += quote_ident(names[i]);
  }
  return out;
}

// Numbered placeholders: params(1, 3) gives "?1, ?2, ?3".
std::string params(int first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '?';
    out += std::to_string(first + static_cast<int>(i));
  }
  return out;
}

// Fixes every statement text of a table once (they are prepared on first use) and indexes
// its columns by name.
void build_sql(TableInfo& t) {
  // The map's keys are views into the strings of `non_pks`, so that vector must not change once
  // this has run.
  t.non_pk_positions.clear();
  for (std::size_t i = 0; i < t.non_pks.size(); ++i) {
    t.non_pk_positions.emplace(t.non_pks[i], static_cast<int>(i));
  }
  t.non_pks_by_name.resize(t.non_pks.size());
  for (std::size_t i = 0; i < t.non_pks.size(); ++i) t.non_pks_by_name[i] = i;
  // std::string compares as unsigned bytes, as the clock table's BINARY collation does.
  std::sort(t.non_pks_by_name.begin(), t.non_pks_by_name.end(),
            [&t](std::size_t a, std::size_t b) { return t.non_pks[a] < t.non_pks[b]; });
  // Only the base table's name needs quoting here; `clock` and `pks_table` were already quoted by
  // rebuild_schema.
  const std::string T = quote_ident(t.name);
  const std::string& C = t.clock;
  const std::string& P = t.pks_table;
  const int n = static_cast<int>(t.pks.size());
  const std::string cols = join_idents(t.pks);
  const std::string where = pk_match(t, 1);

  // Parameters 1 to n are the key columns and n+1 is the column name. An unknown key gives no row;
  // a known key gives one row, with NULLs where the sentinel ('-1') or that column's clock is
  // absent. One query thus answers everything needed to judge a change.
  t.lookup.sql = "SELECT p.__crsql_key, (SELECT col_version FROM " + C +
                 " WHERE key = p.__crsql_key AND col_name = '-1'), EXISTS (SELECT 1 FROM " + C +
                 " WHERE key = p.__crsql_key), c.col_version, c.site_id FROM " + P +
                 " AS p LEFT JOIN " + C + " AS c ON c.key = p.__crsql_key AND c.col_name = ?" +
                 std::to_string(n + 1) + " WHERE " + pk_match(t, 1, "p");
  t.column_clock.sql =
      "SELECT col_version, site_id FROM " + C + " WHERE key = ?1 AND col_name = ?2";
  t.key_only.sql = "SELECT __crsql_key FROM " + P + " WHERE " + where;
  t.insert_key.sql =
      "INSERT INTO " + P + " (" + cols + ") VALUES (" + params(1, t.pks.size()) + ")";
  t.insert_ignore.sql =
      "INSERT OR IGNORE INTO " + T + " (" + cols + ") VALUES (" + params(1, t.pks.size()) + ")";
  t.delete_row.sql = "DELETE FROM " + T + " WHERE " + where;
  t.set_clock.sql = "INSERT OR REPLACE INTO " + C +
                    " (key, col_name, col_version, db_version, site_id, seq) VALUES (?1, ?2, ?3, "
                    "?4, ?5, ?6)";
  // The sentinel is excluded because it carries the row's causal length. The site and seq of the
  // zeroed clocks are left as they were.
  t.zero_clocks.sql =
      "UPDATE " + C + " SET col_version = 0, db_version = ?2 WHERE key = ?1 AND col_name != '-1'";
  t.drop_clocks.sql = "DELETE FROM " + C + " WHERE key = ?1 AND col_name != '-1'";
  // The result is odd for either parity: a sentinel of 2 becomes 3, and 3 becomes 5. A row that
  // exists again therefore gets an odd version higher than the one recorded before.
  const std::string bump_rule =
      "CASE col_version % 2 WHEN 0 THEN col_version + 1 ELSE col_version + 2 END";
  t.local_created.sql = "INSERT INTO " + C +
                        " (key, col_name, col_version, db_version, site_id, seq) VALUES (?1, "
                        "'-1', 1, ?2, 0, ?3) ON CONFLICT (key, col_name) DO UPDATE SET "
                        "col_version = " +
                        bump_rule +
                        ", db_version = excluded.db_version, site_id = 0, seq = excluded.seq";
  // A plain UPDATE, so a row without a sentinel stays without one, unlike local_created, which
  // inserts it.
  t.local_recreated.sql = "UPDATE " + C + " SET col_version = " + bump_rule +
                          ", db_version = ?2, site_id = 0, seq = ?3 WHERE key = ?1 AND "
                          "col_name = '-1'";
  // A row with clocks but no sentinel counts as causal length 1, so its first recorded deletion
  // starts at 2. An existing sentinel of 3 becomes 4.
  t.local_deleted.sql = "INSERT INTO " + C +
                        " (key, col_name, col_version, db_version, site_id, seq) VALUES (?1, "
                        "'-1', 2, ?2, 0, ?3) ON CONFLICT (key, col_name) DO UPDATE SET "
                        "col_version = col_version + 1, db_version = excluded.db_version, "
                        "site_id = 0, seq = excluded.seq";
  // Site 0 is the local ordinal: a local write takes the clock over even if another site wrote the
  // column last.
  t.local_bump.sql = "INSERT INTO " + C +
                     " (key, col_name, col_version, db_version, site_id, seq) VALUES (?1, ?2, 1, "
                     "?3, 0, ?4) ON CONFLICT (key, col_name) DO UPDATE SET col_version = "
                     "col_version + 1, db_version = excluded.db_version, site_id = 0, seq = "
                     "excluded.seq";
  // OR REPLACE lets a moved clock displace one the target key already has for the same column,
  // where a plain UPDATE would fail on the conflict. The old key's sentinel stays behind.
  t.move_clocks.sql =
      "UPDATE OR REPLACE " + C + " SET key = ?1 WHERE key = ?2 AND col_name != '-1'";
  t.pk_values.sql = "SELECT " + cols + " FROM " + P + " WHERE __crsql_key = ?1";

  t.col_value.clear();
  t.col_upsert.clear();
  for (const auto& col : t.non_pks) {
    const std::string qc = quote_ident(col);
    t.col_value.push_back({"SELECT " + qc + " FROM " + T + " WHERE " + where, nullptr});
    // The new value is bound once and used in both branches: with two key columns it is ?3 in
    // VALUES and again in the SET clause.
    t.col_upsert.push_back({"INSERT INTO " + T + " (" + cols + ", " + qc + ") VALUES (" +
                                params(1, t.pks.size() + 1) + ") ON CONFLICT DO UPDATE SET " + qc +
                                " = ?" + std::to_string(n + 1),
                            nullptr});
  }
}

// The SELECT side of crsql_changes over every CRR (one UNION ALL arm per table).
std::string build_changes_sql(const std::vector<std::unique_ptr<TableInfo>>& tables) {
  // `tbl` is the table's position in the cache, which leads a result row back to its TableInfo. A
  // missing sentinel reads as causal length 1, the rule RunState::causal_length applies too. The
  // inner join on the key table leaves out clock rows whose key has no entry there.
  std::string arms;
  for (const auto& t : tables) {
    if (!arms.empty()) arms += " UNION ALL ";
    arms += "SELECT " + std::to_string(t->index) +
            " AS tbl, c.key AS key, c.col_name AS cid, c.col_version AS col_version, "
            "c.db_version AS db_version, s.site_id AS site_id, COALESCE(d.col_version, 1) AS "
            "cl, c.seq AS seq FROM " +
            t->clock + " AS c JOIN " + t->pks_table +
            " AS p ON p.__crsql_key = c.key LEFT JOIN crsql_site_id AS s ON s.ordinal = "
            "c.site_id LEFT JOIN " +
            t->clock + " AS d ON d.key = c.key AND d.col_name = '-1'";
  }
  // Without arms the outer SELECT would have an empty FROM and not parse, so an empty string
  // stands for "no CRRs".
  if (arms.empty()) return {};
  return "SELECT tbl, key, cid, col_version, db_version, site_id, cl, seq FROM (" + arms +
         ") ORDER BY db_version, seq";
}

std::string build_db_version_sql(const std::vector<std::unique_ptr<TableInfo>>& tables) {
  std::string arms;
  for (const auto& t : tables) {
    // An empty clock table yields NULL, which the outer max() skips. Each arm ends in UNION ALL
    // because the crsql_master arm always follows, which also keeps the query valid with no
    // tables.
    arms += "SELECT max(db_version) AS v FROM " + t->clock + " UNION ALL ";
  }
  arms += "SELECT value AS v FROM crsql_master WHERE key = 'pre_compact_dbversion'";
  return "SELECT coalesce(max(v), 0) FROM (" + arms + ")";
}

}  // namespace

// Uses IS rather than = so that a NULL key part matches NULL. The alias is inserted unquoted and
// must be a plain identifier.
std::string pk_match(const TableInfo& t, int first_param, std::string_view alias) {
  std::string out;
  for (std::size_t i = 0; i < t.pks.size(); ++i) {
    if (i > 0) out += " AND ";
    if (!alias.empty()) {
      out += alias;
      out += '.';
    }
    out += quote_ident(t.pks[i]) + " IS ?" + std::to_string(first_param + static_cast<int>(i));
  }
  return out;
}

// Only the member belonging to the type is written; the others keep what an earlier row left, so a
// reader must go by `type`. An unexpected type is stored as SQLITE_NULL, which still counts as
// held, unlike 0.
void PendingRow::Value::set(const ValueView& v) {
  type = v.type;
  switch (type) {
    case SQLITE_INTEGER:
      integer = v.i;
      break;
    case SQLITE_FLOAT:
      real = v.d;
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // A zero-length blob stays a blob: the copy's buffer is never null.
      const auto* p = static_cast<const char*>(v.data);
      bytes.assign(p != nullptr ? p : "", static_cast<std::size_t>(v.size));
      break;
    }
    default:
      type = SQLITE_NULL;
      break;
  }
}

int PendingRow::Value::bind(sqlite3_stmt* s, int param) const {
  // The held bytes stay until the row's write has stepped.
  return bind_view(s, param, {type, integer, real, bytes.data(), static_cast<int>(bytes.size())},
                   SQLITE_STATIC);
}

void PendingRow::clear() {
  // The buffers stay for the next row, unless one grew large.
  constexpr std::size_t KEPT_BYTES = 64 * 1024;
  // The vector keeps its length, and type 0 alone marks a column as not held. The clock numbers
  // beside it are stale until the next change sets them.
  for (Value& v : values) {
    v.type = 0;
    if (v.bytes.capacity() > KEPT_BYTES) std::string().swap(v.bytes);
  }
  // The decoded values point into `pk`, so they are dropped before the bytes they refer to.
  pks.clear();
  pk.clear();
  table.clear();
  writing = false;
}

// Returns -1 for a name that is not a non-key column, which includes the key columns.
int TableInfo::non_pk_index(std::string_view column) const {
  const auto it = non_pk_positions.find(column);
  return it != non_pk_positions.end() ? it->second : -1;
}

void TableInfo::finalize_all() {
  for_each_stmt(*this, [](CachedStmt& c) { finalize_cached(c, nullptr); });
}

// Compares names byte for byte, so case matters. The pointer is valid only until the next
// rebuild_schema, which replaces the descriptions.
TableInfo* ConnectionState::find(std::string_view name) const {
  for (const auto& t : tables) {
    if (t->name == name) return t.get();
  }
  return nullptr;
}

// SQLite will not fully close a connection that still has statements, so this must run first. The
// table descriptions and SQL texts stay, so a later prepared() call would compile again.
void ConnectionState::finalize_all() {
  for (auto& t : tables) t->finalize_all();
  // The upserts this total accounts for were just finalized.
  row_upsert_bytes = 0;
  for (CachedStmt* c : {&db_version_stmt, &data_version_stmt, &schema_version_stmt, &site_ordinal,
                        &site_insert, &site_by_ordinal}) {
    finalize_cached(*c, nullptr);
  }
  // Retired statements are released here without a busy check, so none may still be in use by a
  // caller.
  for (sqlite3_stmt* s : retired) sqlite3_finalize(s);
  retired.clear();
}

// Must run before another SQLite call on the connection, which could overwrite the error text.
void set_db_failure(ConnectionState& ext, int rc, Failure& f) {
  f.code = rc;
  f.message = sqlite3_errmsg(ext.db);
}

// The statement is shared by all users of `c`, so a caller should reset it when done, usually
// through StmtScope. A reset keeps the bindings, so every parameter has to be bound again for each
// use.
sqlite3_stmt* prepared(ConnectionState& ext, CachedStmt& c, Failure& f) {
  if (c.stmt != nullptr) return c.stmt;
  const int rc = sqlite3_prepare_v3(ext.db, c.sql.c_str(), static_cast<int>(c.sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &c.stmt, nullptr);
  if (rc != SQLITE_OK) {
    set_db_failure(ext, rc, f);
    sqlite3_finalize(c.stmt);
    c.stmt = nullptr;
  }
  return c.stmt;
}

// Does not reset the statement; the caller's scope does. The error text is read here, while it
// still belongs to this step.
bool step_done(ConnectionState& ext, sqlite3_stmt* s, Failure& f) {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  set_db_failure(ext, rc, f);
  return false;
}

// The text may hold several statements. Execution stops at the first failure and the earlier ones
// keep their effect unless a savepoint or transaction undoes them.
bool exec(ConnectionState& ext, const std::string& sql, Failure& f) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(ext.db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return true;
  f.code = rc;
  f.message = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return false;
}

namespace {

// For queries that must yield exactly one number: a NULL reads as 0, and the scope resets the
// statement so that no read stays open.
bool read_int(ConnectionState& ext, CachedStmt& c, std::int64_t& out, Failure& f) {
  sqlite3_stmt* s = prepared(ext, c, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    // SQLITE_DONE is not an error code, so a missing row is reported as SQLITE_ERROR.
    set_db_failure(ext, rc == SQLITE_DONE ? SQLITE_ERROR : rc, f);
    return false;
  }
  out = sqlite3_column_int64(s, 0);
  return true;
}

// Builds the new descriptions aside and swaps them in only after every query succeeded, so a
// failure leaves the old cache usable. A successful run invalidates every TableInfo pointer handed
// out before.
bool rebuild_schema(ConnectionState& ext, Failure& f) {
  std::vector<std::string> names;
  {
    Stmt s;
    // The clock tables name the CRRs; the base table must exist with a primary key.
    const char* sql =
        "SELECT substr(name, 1, length(name) - 13) FROM sqlite_master WHERE type = 'table' AND "
        "name LIKE '%__crsql_clock' AND substr(name, -13) = '__crsql_clock' ORDER BY rowid";
    int rc = s.prepare(ext.db, sql);
    if (rc != SQLITE_OK) {
      set_db_failure(ext, rc, f);
      return false;
    }
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      names.emplace_back(p != nullptr ? p : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
    }
    if (rc != SQLITE_DONE) {
      set_db_failure(ext, rc, f);
      return false;
    }
  }

  std::vector<std::unique_ptr<TableInfo>> tables;
  Stmt info;
  int rc = info.prepare(ext.db, "SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid");
  if (rc != SQLITE_OK) {
    set_db_failure(ext, rc, f);
    return false;
  }
  for (const auto& name : names) {
    auto t = std::make_unique<TableInfo>();
    t->name = name;
    std::vector<std::pair<std::int64_t, std::string>> pks;
    sqlite3_bind_text(info.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0));
      std::string col(p != nullptr ? p : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(info.get(), 0)));
      const std::int64_t pk = sqlite3_column_int64(info.get(), 1);
      if (pk > 0) {
        pks.emplace_back(pk, std::move(col));
      } else {
        t->non_pks.push_back(std::move(col));
      }
    }
    // A statement has to be reset before it can be bound again for the next table. The name was
    // bound without a copy, which holds because `names` outlives the loop.
    sqlite3_reset(info.get());
    if (rc != SQLITE_DONE) {
      set_db_failure(ext, rc, f);
      return false;
    }
    // A clock table whose base table is gone returns no columns and ends up here as well. Skipping
    // before `index` is assigned keeps index equal to the position in the vector.
    if (pks.empty()) continue;
    // The columns arrive in table order, which can differ from key order: for columns a, b with
    // PRIMARY KEY (b, a) the places are 2, 1 and the sort yields b, a.
    std::stable_sort(pks.begin(), pks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [ord, col] : pks) t->pks.push_back(std::move(col));
    t->clock = quote_ident(name + "__crsql_clock");
    t->pks_table = quote_ident(name + "__crsql_pks");
    t->index = static_cast<int>(tables.size());
    // Needs the names, key columns and quoted table names filled in above, since it builds both
    // the SQL and the views from them.
    build_sql(*t);
    tables.push_back(std::move(t));
  }
  ext.grouping.clocks_changed();  // the run points into the descriptions being replaced
  // CachedStmt has no destructor that finalizes, so the handles must be released or retired before
  // the descriptions holding them are destroyed.
  for (auto& t : ext.tables) {
    for_each_stmt(*t, [&ext](CachedStmt& c) { finalize_cached(c, &ext.retired); });
  }
  // This query has one arm per CRR, so it changes with the table list; the other connection-level
  // statements have fixed text and stay prepared.
  finalize_cached(ext.db_version_stmt, &ext.retired);
  ext.row_upsert_bytes = 0;
  ext.tables = std::move(tables);
  ext.changes_sql = build_changes_sql(ext.tables);
  ext.db_version_stmt.sql = build_db_version_sql(ext.tables);
  // Retired statements that have finished by now can go.
  std::erase_if(ext.retired, [](sqlite3_stmt* s) {
    // A statement still running stays listed until a later rebuild or finalize_all.
    if (sqlite3_stmt_busy(s)) return false;
    sqlite3_finalize(s);
    return true;
  });
  return true;
}

}  // namespace

// Reads the schema version at most once per transaction, as the commit and rollback hooks clear
// `schema_checked`. `force` rebuilds even when the version is unchanged.
bool ensure_schema(ConnectionState& ext, bool force, Failure& f) {
  if (ext.schema_checked && !force) return true;
  std::int64_t version = 0;
  if (!read_int(ext, ext.schema_version_stmt, version, f)) return false;
  if (version != ext.schema_version || force) {
    if (!rebuild_schema(ext, f)) return false;
    // Recorded only after the rebuild succeeded, so a failed one is tried again on the next call.
    ext.schema_version = version;
  }
  ext.schema_checked = true;
  return true;
}

TableInfo* find_table(ConnectionState& ext, std::string_view name, Failure& f) {
  if (TableInfo* t = ext.find(name)) return t;
  // Another connection may have created the CRR since this transaction's schema check.
  std::int64_t version = 0;
  if (!read_int(ext, ext.schema_version_stmt, version, f)) return nullptr;
  if (version != ext.schema_version) {
    if (!rebuild_schema(ext, f)) return nullptr;
    ext.schema_version = version;
  }
  return ext.find(name);
}

bool committed_db_version(ConnectionState& ext, std::int64_t& out, Failure& f) {
  std::int64_t dv = 0;
  if (!read_int(ext, ext.data_version_stmt, dv, f)) return false;
  if (dv != ext.data_version || ext.db_version < 0) {
    // Another connection committed: its writes to crsql_site_id are not in the cache.
    if (dv != ext.data_version) {
      ext.site_cache.clear();
      ext.sites_uncommitted.clear();
    }
    std::int64_t v = 0;
    if (!read_int(ext, ext.db_version_stmt, v, f)) return false;
    // Both counters are stored only after the query succeeded; otherwise a failure would leave an
    // old db_version looking current.
    ext.db_version = v;
    ext.data_version = dv;
  }
  out = ext.db_version;
  return true;
}

namespace {

// committed + 1, staying at the largest version once a change has carried it there: local
// db_versions never reach a base table, and the max() rule keeps every later change at it.
std::int64_t after(std::int64_t committed) {
  // Adding 1 to the largest int64 would overflow, which is undefined for signed numbers.
  return committed == std::numeric_limits<std::int64_t>::max() ? committed : committed + 1;
}

}  // namespace

// With 7 committed and nothing pending, m = 0 gives 8. A merged change with m = 12 then raises the
// pending version to 12, and a later local write with m = 0 stays at 12, since max(8, 12) is 12.
// Within a transaction the version therefore never falls.
bool next_db_version(ConnectionState& ext, std::int64_t m, std::int64_t& out, Failure& f) {
  std::int64_t x = 0;
  if (ext.pending_db_version >= 0) {
    // A write transaction of this connection is open: no one else can have committed.
    x = std::max(after(ext.db_version), ext.pending_db_version);
  } else {
    std::int64_t committed = 0;
    if (!committed_db_version(ext, committed, f)) return false;
    x = after(committed);
  }
  x = std::max(x, m);
  ext.pending_db_version = x;
  out = x;
  return true;
}

std::size_t SiteKeyHash::operator()(const SiteKey& k) const noexcept {
  // Site ids are mostly random, but some differ only in their last bytes: both halves count.
  std::uint64_t lo = 0;
  // Unused bytes of a SiteKey are zero, so reading both full halves is well defined and equal keys
  // hash alike. Mixing in the size separates a short id from the same id followed by zero bytes.
  std::uint64_t hi = 0;
  std::memcpy(&lo, k.bytes.data(), 8);
  std::memcpy(&hi, k.bytes.data() + 8, 8);
  std::uint64_t h = (lo * 0x9E3779B97F4A7C15ULL) ^ (hi * 0xC2B2AE3D27D4EB4FULL) ^ k.size;
  // The shifts bring high bits, which the multiplications affect most, down to the low bits that
  // may select a bucket.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

namespace {

void cache_site(ConnectionState& ext, const SiteKey& key, std::int64_t ordinal) {
  // Listed for undo before it is cached: if the second allocation throws, the surplus entry is
  // harmless, whereas a cached ordinal missing from the list could outlive a rollback.
  ext.sites_uncommitted.push_back(key);
  ext.site_cache.emplace(key, ordinal);
}

// Finds or inserts the row of a site id; SQLite's text on failure.
bool site_row(ConnectionState& ext, const void* site, int size, std::int64_t& out, Failure& f) {
  // Usually a new site, so the insert comes first and the look-up only runs when the site
  // was already recorded.
  {
    sqlite3_stmt* ins = prepared(ext, ext.site_insert, f);
    if (ins == nullptr) return false;
    StmtScope scope(ins);
    sqlite3_bind_blob(ins, 1, site, size, SQLITE_STATIC);
    if (!step_done(ext, ins, f)) return false;
    // The count is 0 when OR IGNORE skipped the insert. The last insert rowid would then belong to
    // some earlier insert, so it is used only when the count is 1.
    if (sqlite3_changes64(ext.db) == 1) {
      out = sqlite3_last_insert_rowid(ext.db);
      return true;
    }
  }
  sqlite3_stmt* s = prepared(ext, ext.site_ordinal, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  sqlite3_bind_blob(s, 1, site, size, SQLITE_STATIC);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    set_db_failure(ext, rc == SQLITE_DONE ? SQLITE_ERROR : rc, f);
    return false;
  }
  out = sqlite3_column_int64(s, 0);
  return true;
}

}  // namespace

// Tries the cache first, then site_row(), which may write to crsql_site_id as part of the caller's
// transaction. A null or empty id is the local site and touches neither.
bool site_ordinal(ConnectionState& ext, const void* site, int size, std::int64_t& out, Failure& f) {
  if (site == nullptr || size <= 0) {
    out = 0;
    return true;
  }
  // Ids too long for a SiteKey go to the database on each call and are not cached.
  if (static_cast<std::size_t>(size) > SITE_KEY_BYTES) return site_row(ext, site, size, out, f);
  SiteKey key;
  std::memcpy(key.bytes.data(), site, static_cast<std::size_t>(size));
  key.size = static_cast<std::uint8_t>(size);
  if (const auto it = ext.site_cache.find(key); it != ext.site_cache.end()) {
    out = it->second;
    return true;
  }
  if (!site_row(ext, site, size, out, f)) return false;
  // site_row() does not tell whether it inserted or found the row, so either way the site is
  // treated as uncommitted.
  cache_site(ext, key, out);
  return true;
}

// Empties only the undo list; the cached ordinals now refer to committed rows and stay.
void sites_committed(ConnectionState& ext) {
  ext.sites_uncommitted.clear();
}

// Also drops sites whose rows existed before the transaction; that costs just one more look-up.
// Without this, a cached ordinal could name a row that was rolled back and whose number a
// different site takes next.
void forget_uncommitted_sites(ConnectionState& ext) {
  for (const SiteKey& key : ext.sites_uncommitted) ext.site_cache.erase(key);
  ext.sites_uncommitted.clear();
}

}  // namespace crsql
