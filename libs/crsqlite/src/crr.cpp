// Turning a table into a CRR (compatibility checks, clock and lookup tables, tracking
// triggers, backfill of existing rows), undoing it, and the begin/commit bracket that keeps
// a CRR consistent across ALTER TABLE.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace crsql {
namespace {

struct Column {
  std::string name;
  // 0 for an ordinary column, otherwise the 1-based position inside the primary key, which may
  // differ from the column's position in the table.
  std::int64_t pk = 0;
  std::optional<std::string> dflt;  // the DEFAULT expression text
};

// Runs a query with one text parameter and returns its first column as an integer.
bool query_int(ConnectionState& ext, const char* sql, const std::string& arg, std::int64_t& out,
               Failure& f) {
  Stmt s;
  int rc = s.prepare(ext.db, sql);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s.get(), 1, arg.data(), static_cast<int>(arg.size()), SQLITE_STATIC);
    rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
      out = sqlite3_column_int64(s.get(), 0);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      // A query that yields no row counts as 0, so callers need not tell the two cases apart.
      out = 0;
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  return rc == SQLITE_OK;
}

bool query_texts(ConnectionState& ext, const char* sql, const std::string& arg,
                 std::vector<std::string>& out, Failure& f) {
  out.clear();
  Stmt s;
  int rc = s.prepare(ext.db, sql);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s.get(), 1, arg.data(), static_cast<int>(arg.size()), SQLITE_STATIC);
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      // The text is fetched before its byte count because sqlite3_column_text may convert the
      // value, and the count must describe the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      out.emplace_back(p != nullptr ? p : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  return rc == SQLITE_OK;
}

bool fail(Failure& f, std::string message) {
  f = {SQLITE_ERROR, std::move(message)};
  return false;
}

// The compatibility checks, in the order (and with the texts) existing databases expect.
bool check_compatible(ConnectionState& ext, const std::string& t, Failure& f) {
  std::int64_t n = 0;
  if (!query_int(ext,
                 "SELECT count(*) FROM pragma_index_list(?1) WHERE \"unique\" = 1 AND origin != "
                 "'pk'",
                 t, n, f)) {
    return false;
  }
  if (n > 0) {
    return fail(f, "Table " + t +
                       " has unique indices besidesthe primary key. This is not allowed for CRRs");
  }
  std::int64_t pk_total = 0;
  std::int64_t pk_not_null = 0;
  if (!query_int(ext, "SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0", t, pk_total, f) ||
      !query_int(ext, "SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0 AND \"notnull\" > 0",
                 t, pk_not_null, f)) {
    return false;
  }
  if (pk_not_null == 0) {
    return fail(f, "Table " + t +
                       " has no primary key or primary key is nullable. CRRs must have a non "
                       "nullable primary key");
  }
  // Reached only with at least one NOT NULL key column. A two-column key with one nullable part
  // gives 1 against 2 and is refused here.
  if (pk_not_null != pk_total) {
    return fail(f, "Table " + t +
                       " has composite primary key part of which is nullable. CRRs must have a "
                       "non nullable primary key");
  }
  if (!query_int(ext,
                 "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE "
                 "NOCASE AND sql LIKE '%autoincrement%'",
                 t, n, f)) {
    return false;
  }
  if (n > 0) {
    return fail(f, t + " has auto-increment primary keys. This is likely a mistake as two "
                       "concurrent nodes will assign unrelated rows the same primary key. Either "
                       "use a primary key that represents the identity of your row or use a "
                       "database friendly UUID such as UUIDv7");
  }
  if (!query_int(ext, "SELECT count(*) FROM pragma_foreign_key_list(?1)", t, n, f)) return false;
  if (n > 0) {
    return fail(f, "Table " + t +
                       " has checked foreign key constraints. CRRs may have foreign keys but must "
                       "not have checked foreign key constraints as they can be violated by row "
                       "level security or replication.");
  }
  if (!query_int(ext,
                 "SELECT count(*) FROM pragma_table_xinfo(?1) WHERE pk = 0 AND \"notnull\" = 1 "
                 "AND dflt_value IS NULL",
                 t, n, f)) {
    return false;
  }
  if (n > 0) {
    return fail(f, "Table " + t +
                       " has a NOT NULL column without a DEFAULT VALUE. This is not allowed as it "
                       "prevents forwards and backwards compatibility between schema versions. "
                       "Make the column nullable or assign a default value to it.");
  }
  return true;
}

bool read_columns(ConnectionState& ext, const std::string& t, std::vector<Column>& pks,
                  std::vector<Column>& cols, Failure& f) {
  pks.clear();
  cols.clear();
  Stmt s;
  int rc = s.prepare(ext.db, "SELECT name, pk, dflt_value FROM pragma_table_info(?1) ORDER BY cid");
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s.get(), 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      Column c;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      c.name.assign(p != nullptr ? p : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
      c.pk = sqlite3_column_int64(s.get(), 1);
      if (sqlite3_column_type(s.get(), 2) != SQLITE_NULL) {
        const auto* d = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
        c.dflt.emplace(d, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 2)));
      }
      (c.pk > 0 ? pks : cols).push_back(std::move(c));
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  // Puts the key columns in key order rather than table order. For columns a, b with PRIMARY KEY
  // (b, a) the rows arrive as a (pk 2), b (pk 1) and leave as b, a. The lookup index is built in
  // this order, and compact_post_alter later compares it with the key's current order.
  std::stable_sort(pks.begin(), pks.end(),
                   [](const Column& a, const Column& b) { return a.pk < b.pk; });
  return rc == SQLITE_OK;
}

// The prefix goes in front of the quoted name as it is, so it must carry its own dot: columns a
// and b with "NEW." and ", " give NEW.a, NEW.b with both names quoted. An empty list gives an
// empty string, so callers that put a comma before it must test for that first.
std::string join(const std::vector<Column>& cols, std::string_view prefix, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) out += sep;
    out += prefix;
    out += quote_ident(cols[i].name);
  }
  return out;
}

// Builds the match between two table aliases, for example p.a IS m.a AND p.b IS m.b for a key of a
// and b. With no key columns the result is empty and the SQL around it would not parse, so callers
// need a table that has a primary key.
std::string pk_join_condition(const std::vector<Column>& pks, std::string_view a,
                              std::string_view b) {
  std::string out;
  for (std::size_t i = 0; i < pks.size(); ++i) {
    if (i > 0) out += " AND ";
    const std::string q = quote_ident(pks[i].name);
    out += std::string(a) + "." + q + " IS " + std::string(b) + "." + q;
  }
  return out;
}

bool drop_triggers(ConnectionState& ext, const std::string& t, Failure& f) {
  std::vector<std::string> pk_names;
  if (!query_texts(ext, "SELECT name FROM pragma_table_info(?1) WHERE pk > 0", t, pk_names, f)) {
    return false;
  }
  std::string sql;
  for (const char* suffix : {"__crsql_itrig", "__crsql_utrig", "__crsql_dtrig"}) {
    sql += "DROP TRIGGER IF EXISTS " + quote_ident(t + suffix) + ";";
  }
  // Covers a second naming form with one trigger per key column, such as foo_id__crsql_utrig for
  // table foo with key id. create_triggers makes none of these, and IF EXISTS turns the statement
  // into a no-op where they are absent.
  for (const auto& pk : pk_names) {
    sql += "DROP TRIGGER IF EXISTS " + quote_ident(t + "_" + pk + "__crsql_utrig") + ";";
  }
  return exec(ext, sql, f);
}

bool create_triggers(ConnectionState& ext, const std::string& t, const std::vector<Column>& pks,
                     const std::vector<Column>& cols, Failure& f) {
  const std::string T = quote_ident(t);
  const std::string name = quote_literal(t);
  // The WHEN clause keeps the triggers quiet while the sync bit is set, so writes made in that
  // state are not recorded through them. VALUES (...) is how a trigger body calls a function
  // without writing to a table.
  const std::string guard = " WHEN crsql_internal_sync_bit() = 0 BEGIN VALUES (";
  // The arguments are positional: table name, new key, old key, new values, old values. Table foo
  // with key id and columns a, b passes 'foo', NEW.id, OLD.id, NEW.a, NEW.b, OLD.a, OLD.b.
  // Changing this order means changing crsql_after_update with it.
  std::string update_args = name + ", " + join(pks, "NEW.", ", ") + ", " + join(pks, "OLD.", ", ");
  // A table made only of key columns must skip this part, or the list would end in bare commas and
  // the trigger would not parse.
  if (!cols.empty())
    update_args += ", " + join(cols, "NEW.", ", ") + ", " + join(cols, "OLD.", ", ");
  const std::string sql =
      "CREATE TRIGGER " + quote_ident(t + "__crsql_itrig") + " AFTER INSERT ON " + T + guard +
      "crsql_after_insert(" + name + ", " + join(pks, "NEW.", ", ") + ")); END;" +
      "CREATE TRIGGER " + quote_ident(t + "__crsql_utrig") + " AFTER UPDATE ON " + T + guard +
      "crsql_after_update(" + update_args + ")); END;" + "CREATE TRIGGER " +
      quote_ident(t + "__crsql_dtrig") + " AFTER DELETE ON " + T + guard + "crsql_after_delete(" +
      name + ", " + join(pks, "OLD.", ", ") + ")); END;";
  return exec(ext, sql, f);
}

// Clock rows for rows written while the table was not tracked.
bool backfill_clocks(ConnectionState& ext, const std::string& t, const std::vector<Column>& pks,
                     const std::vector<Column>& cols, bool commit_alter, Failure& f) {
  const std::string T = quote_ident(t);
  const std::string C = quote_ident(t + "__crsql_clock");
  const std::string P = quote_ident(t + "__crsql_pks");
  std::int64_t dbv = 0;
  bool have_dbv = false;
  // During a commit_alter the committed version is read once and shared by the clock rows written
  // here. Otherwise next_db_version is asked again for each row. A failed read leaves have_dbv
  // false, so a stale value is not reused.
  const auto version = [&](std::int64_t& out) {
    if (have_dbv && commit_alter) {
      out = dbv;
      return true;
    }
    bool ok = commit_alter ? committed_db_version(ext, dbv, f) : next_db_version(ext, 0, dbv, f);
    have_dbv = ok;
    out = dbv;
    return ok;
  };

  // OR IGNORE leaves a clock that already exists for (key, col_name) untouched, so running the
  // backfill again does not reset its version. New clocks start at col_version 1, and site_id 0 is
  // the ordinal under which setup_site_id stores this database's own identity.
  const std::string clock_sql = "INSERT OR IGNORE INTO " + C +
                                " (key, col_name, col_version, db_version, site_id, seq) VALUES "
                                "(?1, ?2, 1, ?3, 0, ?4)";
  // The rows that some lookup key matches are found from the lookup side: the lookup
  // columns have no affinity, so a search from the table's side cannot use their index and
  // scans the lookup table once per row, while the table's own key index serves this
  // comparison. Key columns are NOT NULL, so NOT IN sees no NULL.
  const std::string rows_sql = "SELECT " + join(pks, "b.", ", ") + " FROM " + T + " AS b WHERE (" +
                               join(pks, "b.", ", ") + ") NOT IN (SELECT " + join(pks, "m.", ", ") +
                               " FROM " + P + " AS p JOIN " + T + " AS m ON " +
                               pk_join_condition(pks, "p", "m") + ")";
  // For a key of a and b this ends in VALUES (?1, ?2) RETURNING __crsql_key. The parameters follow
  // the column order of rows_sql, which lets the loop below copy column i into parameter i + 1.
  std::string key_sql = "INSERT INTO " + P + " (" + join(pks, "", ", ") + ") VALUES (";
  for (std::size_t i = 0; i < pks.size(); ++i)
    key_sql += (i > 0 ? ", ?" : "?") + std::to_string(i + 1);
  key_sql += ") RETURNING __crsql_key";
  Stmt clock;
  Stmt rows;
  Stmt key_insert;
  int rc = clock.prepare(ext.db, clock_sql);
  if (rc == SQLITE_OK) rc = rows.prepare(ext.db, rows_sql);
  if (rc == SQLITE_OK) rc = key_insert.prepare(ext.db, key_sql);
  if (rc != SQLITE_OK) {
    set_db_failure(ext, rc, f);
    return false;
  }
  const auto write_clock = [&](std::int64_t key, const std::string& col) {
    std::int64_t v = 0;
    if (!version(v)) return false;
    sqlite3_bind_int64(clock.get(), 1, key);
    // SQLITE_TRANSIENT makes SQLite copy the text. The caller may pass a temporary, as with "-1",
    // and the binding stays on the statement after the reset, when that string is already gone.
    sqlite3_bind_text(clock.get(), 2, col.data(), static_cast<int>(col.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(clock.get(), 3, v);
    // seq numbers the changes inside one transaction; the commit and rollback hooks set it back to
    // 0.
    sqlite3_bind_int64(clock.get(), 4, ext.seq++);
    const bool ok = step_done(ext, clock.get(), f);
    sqlite3_reset(clock.get());
    return ok;
  };

  // Rows with no lookup key yet: a key, and a clock for every column (or the sentinel).
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    for (int i = 0; i < static_cast<int>(pks.size()); ++i) {
      sqlite3_bind_value(key_insert.get(), i + 1, sqlite3_column_value(rows.get(), i));
    }
    // With RETURNING, the first step performs the insert and then hands back the new key as a row,
    // so any other result means the insert failed. Resetting after that one row loses nothing.
    if (sqlite3_step(key_insert.get()) != SQLITE_ROW) {
      set_db_failure(ext, sqlite3_errcode(ext.db), f);
      return false;
    }
    const std::int64_t key = sqlite3_column_int64(key_insert.get(), 0);
    sqlite3_reset(key_insert.get());
    if (cols.empty()) {
      if (!write_clock(key, "-1")) return false;
    } else {
      for (const auto& c : cols) {
        if (!write_clock(key, c.name)) return false;
      }
    }
  }
  if (rc != SQLITE_DONE) {
    set_db_failure(ext, rc, f);
    return false;
  }
  rows.finalize();

  // Known rows whose column has no clock yet but differs from the column's default.
  for (const auto& c : cols) {
    const std::string q = quote_ident(c.name);
    // The DEFAULT text is pasted in as an expression. With DEFAULT 5, a row holding 5 gets no
    // clock and a row holding 7 does; without a default the comparison is with NULL, so only
    // non-NULL values count. IS NOT is used because != would yield NULL, and skip the row,
    // whenever one side is NULL. Rows keyed by the loop above already have their clocks and drop
    // out through NOT EXISTS.
    const std::string sql = "SELECT p.__crsql_key FROM " + P + " AS p JOIN " + T + " AS b ON " +
                            pk_join_condition(pks, "p", "b") + " WHERE NOT EXISTS (SELECT 1 FROM " +
                            C + " WHERE key = p.__crsql_key AND col_name = ?1) AND b." + q +
                            " IS NOT (" + (c.dflt ? *c.dflt : std::string("NULL")) + ")";
    rc = rows.prepare(ext.db, sql);
    if (rc != SQLITE_OK) {
      set_db_failure(ext, rc, f);
      return false;
    }
    sqlite3_bind_text(rows.get(), 1, c.name.data(), static_cast<int>(c.name.size()), SQLITE_STATIC);
    // The keys are collected before any clock is written because the query reads the clock table
    // that write_clock inserts into, and SQLite does not define whether a running SELECT sees such
    // changes.
    std::vector<std::int64_t> keys;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
      keys.push_back(sqlite3_column_int64(rows.get(), 0));
    }
    rows.finalize();
    if (rc != SQLITE_DONE) {
      set_db_failure(ext, rc, f);
      return false;
    }
    for (std::int64_t key : keys) {
      if (!write_clock(key, c.name)) return false;
    }
  }
  return true;
}

// The backfill is all or nothing: a failure part way leaves no half-tracked rows.
bool backfill(ConnectionState& ext, const std::string& t, const std::vector<Column>& pks,
              const std::vector<Column>& cols, bool commit_alter, Failure& f) {
  Savepoint savepoint(ext, "backfill");
  return savepoint.begin(f) && backfill_clocks(ext, t, pks, cols, commit_alter, f) &&
         savepoint.release(f);
}

// Returns the spelling stored in the schema, so that FOO given for table foo still leads to
// foo__crsql_clock and foo__crsql_itrig. This matters because create_crr looks up its trigger by
// exact case. If the lookup fails or finds nothing, the given name is returned and later steps
// deal with it.
std::string stored_table_name(ConnectionState& ext, const std::string& given) {
  std::vector<std::string> names;
  Failure ignored;
  query_texts(ext,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
              given, names, ignored);
  return names.empty() ? given : names.front();
}

std::string table_arg(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p != nullptr ? std::string(p) : std::string();
}

void fn_as_crr(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  ConnectionState& ext = *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  if (argc < 1 || argc > 2) {
    sqlite3_result_error(ctx,
                         "Wrong number of args provided to crsql_as_crr. Provide the schema \n"
                         "          name and table name or just the table name.",
                         -1);
    return;
  }
  // The table name is the last argument in both call forms; a schema name in front of it is not
  // used.
  const std::string table = table_arg(argv[argc - 1]);
  Failure f;
  bool ok = false;
  // Exceptions must not pass through SQLite's C frames. The savepoint lives inside the try, so its
  // destructor has run before the error is reported.
  try {
    Savepoint savepoint(ext, "as_crr");
    ok = savepoint.begin(f) && create_crr(ext, table, false, f) && savepoint.release(f);
  } catch (...) {
    f = {SQLITE_NOMEM, "out of memory"};
  }
  if (!ok) {
    sqlite3_result_error(ctx, f.message.c_str(), -1);
    return;
  }
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

void fn_as_table(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ConnectionState& ext = *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  const std::string t = stored_table_name(ext, table_arg(argv[0]));
  Failure f;
  bool ok = false;
  {
    Savepoint savepoint(ext, "as_table");
    ok = savepoint.begin(f) && drop_triggers(ext, t, f) &&
         exec(ext,
              "DROP TABLE IF EXISTS " + quote_ident(t + "__crsql_clock") +
                  "; DROP TABLE IF EXISTS " + quote_ident(t + "__crsql_pks"),
              f) &&
         savepoint.release(f);
  }
  if (!ok) {
    sqlite3_result_error(ctx, "failed to downgrade the crr", -1);
    return;
  }
  // The forced refresh comes after the drop, so the cached schema stops listing the clock table
  // just removed. Its result does not change the answer, as the downgrade is already released.
  ensure_schema(ext, true, f);
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// Both halves of the alter must use the same name, since SQLite finds a savepoint by name.
constexpr std::string_view ALTER_SAVEPOINT = "alter_crr";

void fn_begin_alter(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  ConnectionState& ext = *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  if (argc < 1 || argc > 2) {
    sqlite3_result_error(ctx,
                         "Wrong number of args provided to crsql_begin_alter. Provide the \n"
                         "          schema name and table name or just the table name.",
                         -1);
    return;
  }
  const std::string t = stored_table_name(ext, table_arg(argv[argc - 1]));
  Failure f;
  // Open until crsql_commit_alter releases it (or undoes the alter when that fails).
  Savepoint savepoint(ext, ALTER_SAVEPOINT);
  if (!savepoint.begin(f) || !drop_triggers(ext, t, f)) {
    sqlite3_result_error(ctx, f.message.c_str(), -1);
    return;
  }
  // Done only once the triggers are gone; the earlier return leaves the savepoint to its
  // destructor.
  savepoint.leave_open();
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// After an alter: drop what no longer matches the table (or everything, when the key
// changed), remember the db_version the history reached, then rebuild the CRR.
bool compact_post_alter(ConnectionState& ext, const std::string& t, Failure& f) {
  // Read before anything is deleted: the version can come from a scan of the clock tables, so
  // reading it after the deletes below could miss the highest value.
  std::int64_t committed = 0;
  if (!committed_db_version(ext, committed, f)) return false;
  std::vector<std::string> current_pks;
  std::vector<std::string> indexed;
  if (!query_texts(ext, "SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk", t,
                   current_pks, f) ||
      !query_texts(ext, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno",
                   t + "__crsql_pks_pks", indexed, f)) {
    return false;
  }
  const std::string T = quote_ident(t);
  const std::string C = quote_ident(t + "__crsql_clock");
  const std::string P = quote_ident(t + "__crsql_pks");
  // Compares names and order, using the index on the lookup table as the record of the old key.
  // Going from (a, b) to (b, a), or renaming a key column, counts as a change. Both tables are
  // then dropped, and the backfill gives the existing rows new keys and fresh clocks.
  if (current_pks != indexed) {
    if (!exec(ext, "DROP TABLE IF EXISTS " + C + "; DROP TABLE IF EXISTS " + P, f)) return false;
  } else {
    std::vector<Column> pks;
    std::vector<Column> cols;
    if (!read_columns(ext, t, pks, cols, f)) return false;
    std::string names;
    for (const auto& c : cols) names += ", " + quote_literal(c.name);
    // The order of the three deletes matters. Clocks of dropped columns go first, then clocks of
    // rows no longer in the table, except a '-1' clock with an even version: version 2 stays,
    // versions 1 and 3 go. Lookup keys go last, once no clock refers to them. For columns a and b
    // the first list reads ('-1', 'a', 'b').
    const std::string sql = "DELETE FROM " + C + " WHERE col_name NOT IN ('-1'" + names + ");" +
                            "DELETE FROM " + C + " WHERE key IN (SELECT p.__crsql_key FROM " + P +
                            " AS p WHERE NOT EXISTS (SELECT 1 FROM " + T + " AS b WHERE " +
                            pk_join_condition(pks, "p", "b") +
                            ")) AND (col_name != '-1' OR col_version % 2 = 1);" + "DELETE FROM " +
                            P + " WHERE __crsql_key NOT IN (SELECT key FROM " + C + ")";
    if (!exec(ext, sql, f)) return false;
  }
  Stmt s;
  int rc = s.prepare(
      ext.db,
      "INSERT OR REPLACE INTO crsql_master (key, value) VALUES ('pre_compact_dbversion', ?1)");
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(s.get(), 1, committed);
    rc = sqlite3_step(s.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(ext.db);
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  return rc == SQLITE_OK;
}

void fn_commit_alter(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  ConnectionState& ext = *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  if (argc < 1 || argc > 2) {
    sqlite3_result_error(ctx,
                         "Wrong number of args provided to crsql_commit_alter. Provide the \n"
                         "          schema name and table name or just the table name.",
                         -1);
    return;
  }
  const std::string t = stored_table_name(ext, table_arg(argv[argc - 1]));
  Failure f;
  bool ok = false;
  {
    // The savepoint crsql_begin_alter left open: released on success, else undone here.
    Savepoint savepoint(ext, ALTER_SAVEPOINT);
    // The savepoint already exists from the earlier call, so it is taken over here instead of
    // being begun again.
    savepoint.adopt();
    try {
      ok = compact_post_alter(ext, t, f) && create_crr(ext, t, true, f) && savepoint.release(f);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    Failure ignored;
    // create_crr may have refreshed the cache from the altered schema before the failure. The
    // inner block has ended and undone that schema, so the cache is reloaded to match what is
    // there now.
    ensure_schema(ext, true, ignored);
    sqlite3_result_error(ctx, "failed compacting tables post alteration", -1);
    return;
  }
  sqlite3_result_null(ctx);
}

}  // namespace

bool create_crr(ConnectionState& ext, const std::string& given, bool commit_alter, Failure& f) {
  if (!check_compatible(ext, given, f)) return false;
  const std::string t = stored_table_name(ext, given);
  std::int64_t already = 0;
  if (!query_int(ext, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                 t + "__crsql_itrig", already, f)) {
    return false;
  }
  // The insert trigger marks a table as tracked, which makes a repeated crsql_as_crr a successful
  // no-op. After an alter the rebuild goes on regardless, because columns may have changed.
  if (already > 0 && !commit_alter) return true;

  std::vector<Column> pks;
  std::vector<Column> cols;
  if (!read_columns(ext, t, pks, cols, f)) return false;
  const std::string C = quote_ident(t + "__crsql_clock");
  const std::string P = quote_ident(t + "__crsql_pks");
  // IF NOT EXISTS lets the clock and lookup tables that survived compact_post_alter keep their
  // contents. The primary key (key, col_name) allows one clock per row and column, which the OR
  // IGNORE in the backfill relies on.
  std::string ddl =
      "CREATE TABLE IF NOT EXISTS " + C +
      " (key INTEGER NOT NULL, col_name TEXT NOT NULL, col_version INTEGER NOT NULL, db_version "
      "INTEGER NOT NULL, site_id INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL, PRIMARY KEY "
      "(key, col_name)) WITHOUT ROWID, STRICT;";
  if (ext.clock_version_index != 0) {
    ddl += "CREATE INDEX IF NOT EXISTS " + quote_ident(t + "__crsql_clock_dbv_idx") + " ON " + C +
           " (db_version);";
  }
  ddl += "CREATE TABLE IF NOT EXISTS " + P + " (__crsql_key INTEGER PRIMARY KEY, " +
         join(pks, "", ", ") + ");" + "CREATE UNIQUE INDEX IF NOT EXISTS " +
         quote_ident(t + "__crsql_pks_pks") + " ON " + P + " (" + join(pks, "", ", ") + ");";
  if (!exec(ext, ddl, f)) return false;
  // The old triggers go first because CREATE TRIGGER here has no IF NOT EXISTS and the bodies list
  // the columns by name. The backfill writes only to the clock and lookup tables, so the new
  // triggers do not fire for it.
  if (!drop_triggers(ext, t, f) || !create_triggers(ext, t, pks, cols, f)) return false;
  // The new clock table must be in the cache before backfill asks for the db_version.
  if (!ensure_schema(ext, true, f)) return false;
  return backfill(ext, t, pks, cols, commit_alter, f);
}

int register_crr_functions(ConnectionState& ext) {
  struct Registration {
    const char* name;
    int args;
    int flags;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  // An argument count of -1 lets any number through, so those functions check argc themselves;
  // crsql_as_table leaves that to SQLite and can read argv[0] directly. SQLITE_DIRECTONLY keeps
  // the alter calls out of triggers and views.
  const Registration registrations[] = {
      {"crsql_as_crr", -1, SQLITE_UTF8, fn_as_crr},
      {"crsql_as_table", 1, SQLITE_UTF8, fn_as_table},
      {"crsql_begin_alter", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, fn_begin_alter},
      {"crsql_commit_alter", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, fn_commit_alter},
  };
  int rc = SQLITE_OK;
  for (const auto& s : registrations) {
    if (rc != SQLITE_OK) break;
    // The last argument, the destructor, stays null because ext is only borrowed here. Ownership
    // is handed over once, through register_functions with destroy_ext, and a second destructor
    // would free the state twice.
    rc = sqlite3_create_function_v2(ext.db, s.name, s.args, s.flags, &ext, s.fn, nullptr, nullptr,
                                    nullptr);
  }
  return rc;
}

}  // namespace crsql
