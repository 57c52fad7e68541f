// Scalar SQL functions of the runtime: site id and db_version bookkeeping, key packing,
// settings, and the bodies of the tracking triggers that record ordinary local writes.
#include <new>
#include <string>

#include "merge.hpp"
#include "runtime.hpp"
#include "value_compare.hpp"

namespace crsql {

// Exposes per-connection state to SQL and turns row triggers into clock writes. Registration hands
// one ConnectionState to the functions as user data and ext_of gets it back, so they share its
// settings, seq counter, sync bit and table cache. Calls enter through guarded, which stops
// exceptions; the tracking bodies also run inside trigger_fn, which turns a Failure into the SQL
// error. A tracking body resolves its table, takes a db_version, finds or creates the row's lookup
// key, and then writes sentinels and column clocks, each numbered with the next seq.
std::int64_t* setting(ConnectionState& ext, std::string_view name) {
  if (name == "merge-equal-values") return &ext.merge_equal_values;
  if (name == "merge-one-at-a-time") return &ext.merge_one_at_a_time;
  if (name == "clock-version-index") return &ext.clock_version_index;
  return nullptr;
}

namespace {

ConnectionState& ext_of(sqlite3_context* ctx) {
  return *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
}

// An empty message means the code alone describes the error, and SQLite supplies its own text for
// it. A failure whose code is still SQLITE_OK is reported as SQLITE_ERROR, so it cannot pass for
// success.
void result_failure(sqlite3_context* ctx, const Failure& f) {
  if (f.message.empty()) {
    sqlite3_result_error_code(ctx, f.code == SQLITE_OK ? SQLITE_ERROR : f.code);
    return;
  }
  sqlite3_result_error(ctx, f.message.c_str(), static_cast<int>(f.message.size()));
  // Must follow sqlite3_result_error, which resets the code to SQLITE_ERROR. Setting the code
  // afterwards keeps the message.
  if (f.code != SQLITE_ERROR && f.code != SQLITE_OK) sqlite3_result_error_code(ctx, f.code);
}

// The view points into memory SQLite owns for the argument, so it must not outlive the call or a
// conversion of the same value. The text is fetched before the byte count because fetching it may
// convert the value and change its length. NULL gives an empty view.
std::string_view text_arg(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return {p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

void fn_site_id(sqlite3_context* ctx, int, sqlite3_value**) {
  ConnectionState& ext = ext_of(ctx);
  // SQLITE_STATIC makes SQLite use these bytes without copying them, which relies on site_id
  // staying in place as long as the connection state.
  sqlite3_result_blob(ctx, ext.site_id.data(), static_cast<int>(ext.site_id.size()), SQLITE_STATIC);
}

void fn_db_version(sqlite3_context* ctx, int, sqlite3_value**) {
  ConnectionState& ext = ext_of(ctx);
  Failure f;
  std::int64_t v = 0;
  if (!ensure_schema(ext, false, f) || !committed_db_version(ext, v, f)) {
    sqlite3_result_error(ctx, "failed to fill db version", -1);
    return;
  }
  sqlite3_result_int64(ctx, v);
}

void fn_next_db_version(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  ConnectionState& ext = ext_of(ctx);
  Failure f;
  std::int64_t v = 0;
  // Without an argument this passes 0, as the tracking triggers do; an SQL NULL also reads as 0.
  const std::int64_t m = argc > 0 ? sqlite3_value_int64(argv[0]) : 0;
  if (!ensure_schema(ext, false, f) || !next_db_version(ext, m, v, f)) {
    sqlite3_result_error(ctx, "Unable to determine the next db version", -1);
    return;
  }
  sqlite3_result_int64(ctx, v);
}

void fn_rows_impacted(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int64(ctx, ext_of(ctx).rows_impacted);
}

void fn_sync_bit(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  ConnectionState& ext = ext_of(ctx);
  // The new value is stored before the result is read, so the one-argument form returns what it
  // has just set. The triggers made by crsql_fract_as_ordered test this bit and rewrite -1 and 1
  // only while it is 0.
  if (argc > 0) ext.sync_bit = sqlite3_value_int64(argv[0]);
  sqlite3_result_int64(ctx, ext.sync_bit);
}

void fn_get_seq(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int64(ctx, ext_of(ctx).seq);
}

void fn_increment_and_get_seq(sqlite3_context* ctx, int, sqlite3_value**) {
  // Returns the value from before the increment: with seq at 4 the result is 4 and the next caller
  // gets 5.
  sqlite3_result_int64(ctx, ext_of(ctx).seq++);
}

void fn_finalize(sqlite3_context* ctx, int, sqlite3_value**) {
  ConnectionState& ext = ext_of(ctx);
  // SQLite will not complete sqlite3_close while prepared statements remain, so a host can call
  // this before closing. Statements are finalized ahead of clearing the tables, whose entries hold
  // cached ones.
  ext.finalize_all();
  // The cache is rebuilt (and statements prepared again) on next use.
  ext.tables.clear();
  ext.schema_version = -1;
  ext.schema_checked = false;
  sqlite3_result_text(ctx, "finalized", -1, SQLITE_STATIC);
}

void fn_pack_columns(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // The count is stored in a single leading byte, so 255 is the largest that fits. Three arguments
  // give a first byte of 3, followed by the three encoded values in argument order.
  if (argc > 255) {
    sqlite3_result_error(ctx, "Failed to pack columns", -1);
    return;
  }
  std::string out;
  out.push_back(static_cast<char>(argc));
  for (int i = 0; i < argc; ++i) encode_value(out, argv[i]);
  // The buffer is local, so SQLite has to take its own copy.
  sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
}

void fn_sha(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_text(ctx, "kestrove-crsqlite", -1, SQLITE_STATIC);
}

void fn_config_set(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ConnectionState& ext = ext_of(ctx);
  const std::string_view name = text_arg(argv[0]);
  // Unknown names are refused before anything is written, so no row is stored for a setting that
  // setting() cannot find.
  std::int64_t* value = setting(ext, name);
  if (value == nullptr) {
    sqlite3_result_error(ctx, "Unknown setting name", -1);
    return;
  }
  Stmt s;
  int rc = s.prepare(
      ext.db, "INSERT OR REPLACE INTO crsql_master (key, value) VALUES ('config.' || ?1, ?2)");
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_value(s.get(), 2, argv[1]);
    rc = sqlite3_step(s.get());
  }
  // One test covers both steps: a failed prepare leaves its error in rc, and a good one is
  // replaced by the result of the step. The field in memory is changed only after the row is
  // written, so a failed write leaves the old setting in force.
  if (rc != SQLITE_DONE) {
    sqlite3_result_error(ctx, "Could not persist config in database", -1);
    return;
  }
  *value = sqlite3_value_int64(argv[1]);
  sqlite3_result_value(ctx, argv[1]);
}

void fn_config_get(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Reads the field in memory, not the crsql_master row.
  const std::int64_t* value = setting(ext_of(ctx), text_arg(argv[0]));
  if (value == nullptr) {
    sqlite3_result_error(ctx, "Unknown setting name", -1);
    return;
  }
  sqlite3_result_int64(ctx, *value);
}

// crsql_defer_writes(on): with 1, inside a transaction, the base-row writes of a run of
// changes to one row are grouped into one write (merge.cpp); with 0, the row still held is
// written (its error, if any, is this call's) and grouping ends. The commit refuses while a
// row is held, so a host that forgets the 0 loses nothing silently, and after a change failed
// while grouping (the host must roll back). Returns whether grouping is on (never with
// merge-one-at-a-time set).
void fn_defer_writes(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ConnectionState& ext = ext_of(ctx);
  // The argument is read as an integer, so NULL and non-numeric text also take this branch and end
  // grouping.
  if (sqlite3_value_int64(argv[0]) == 0) {
    Failure f;
    if (!ext.grouping.stop(ext, f)) {
      result_failure(ctx, f);
      return;
    }
  } else {
    ext.grouping.start(ext.merge_one_at_a_time == 0);
  }
  sqlite3_result_int(ctx, ext.grouping.on() ? 1 : 0);
}

// --- Local write tracking -----------------------------------------------------------------

// Finds or creates the lookup key of the key values `vals`. `existed` tells which.
bool key_for(ConnectionState& ext, TableInfo& t, sqlite3_value** vals, std::int64_t& key,
             bool& existed, Failure& f) {
  // `vals` must hold one value for each key column, in the order of t.pks, since they are bound by
  // position in both statements.
  const int n = static_cast<int>(t.pks.size());
  {
    sqlite3_stmt* s = prepared(ext, t.key_only, f);
    if (s == nullptr) return false;
    StmtScope scope(s);
    for (int i = 0; i < n; ++i) sqlite3_bind_value(s, i + 1, vals[i]);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      key = sqlite3_column_int64(s, 0);
      existed = true;
      return true;
    }
    // SQLITE_DONE means there is no such key yet and falls through to the insert; other codes are
    // real errors.
    if (rc != SQLITE_DONE) {
      set_db_failure(ext, rc, f);
      return false;
    }
  }
  sqlite3_stmt* s = prepared(ext, t.insert_key, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  for (int i = 0; i < n; ++i) sqlite3_bind_value(s, i + 1, vals[i]);
  if (!step_done(ext, s, f)) return false;
  // The new lookup row's rowid is the key. It has to be read before another insert on this
  // connection replaces it.
  key = sqlite3_last_insert_rowid(ext.db);
  existed = false;
  return true;
}

// Runs one of the sentinel statements: (?1 key, ?2 db_version, ?3 seq).
bool sentinel_write(ConnectionState& ext, CachedStmt& c, std::int64_t key, std::int64_t dbv,
                    Failure& f) {
  sqlite3_stmt* s = prepared(ext, c, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  sqlite3_bind_int64(s, 1, key);
  sqlite3_bind_int64(s, 2, dbv);
  // Each write uses up one seq, so several writes under one db_version stay distinct and in order.
  sqlite3_bind_int64(s, 3, ext.seq++);
  return step_done(ext, s, f);
}

bool bump_column(ConnectionState& ext, TableInfo& t, std::int64_t key, const std::string& col,
                 std::int64_t dbv, Failure& f) {
  sqlite3_stmt* s = prepared(ext, t.local_bump, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  sqlite3_bind_int64(s, 1, key);
  // SQLITE_STATIC holds because the name is an element of t.non_pks, which outlives the step.
  sqlite3_bind_text(s, 2, col.data(), static_cast<int>(col.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 3, dbv);
  sqlite3_bind_int64(s, 4, ext.seq++);
  return step_done(ext, s, f);
}

// Resolves the trigger's table and checks its argument count.
TableInfo* trigger_table(ConnectionState& ext, int argc, sqlite3_value** argv, int per_pk,
                         int per_col, Failure& f) {
  if (argc < 1) {
    f = {SQLITE_ERROR, "crsql trigger function called without a table name"};
    return nullptr;
  }
  if (!ensure_schema(ext, false, f)) return nullptr;
  const std::string_view name = text_arg(argv[0]);
  TableInfo* t = find_table(ext, name, f);
  if (t == nullptr) {
    // find_table returns null both for an error and for a table it does not know; an empty message
    // marks the second case, so a real error keeps its own text.
    if (f.message.empty())
      f = {SQLITE_ERROR, "failed to find crr information for table " + std::string(name)};
    return nullptr;
  }
  // The callers index argv by the cached column counts, so a mismatch would read past the end or
  // pair the wrong values. With 2 key columns and 3 others, insert and delete expect 1 + 2 = 3
  // arguments, and update expects 1 + 2*2 + 2*3 = 11.
  const std::size_t expected = 1 + static_cast<std::size_t>(per_pk) * t->pks.size() +
                               static_cast<std::size_t>(per_col) * t->non_pks.size();
  if (static_cast<std::size_t>(argc) != expected) {
    f = {SQLITE_ERROR, "crsql trigger function for table " + t->name +
                           " called with the wrong number of values; run crsql_begin_alter / "
                           "crsql_commit_alter after changing its columns"};
    return nullptr;
  }
  return t;
}

bool after_insert(ConnectionState& ext, int argc, sqlite3_value** argv, Failure& f) {
  TableInfo* t = trigger_table(ext, argc, argv, 1, 0, f);
  if (t == nullptr) return false;
  std::int64_t dbv = 0;
  std::int64_t key = 0;
  bool existed = false;
  if (!next_db_version(ext, 0, dbv, f)) return false;
  if (!key_for(ext, *t, argv + 1, key, existed, f)) return false;
  // A table with key columns only has no column clocks to carry the insert, so a sentinel records
  // the row.
  if (t->non_pks.empty()) return sentinel_write(ext, t->local_created, key, dbv, f);
  // A lookup key that was already there gets a sentinel before its columns. With seq at 0 and
  // three columns, a new key uses 0 to 2 for the columns; an existing key uses 0 for the sentinel
  // and 1 to 3 for the columns.
  if (existed && !sentinel_write(ext, t->local_recreated, key, dbv, f)) return false;
  for (const auto& col : t->non_pks) {
    if (!bump_column(ext, *t, key, col, dbv, f)) return false;
  }
  return true;
}

bool after_update(ConnectionState& ext, int argc, sqlite3_value** argv, Failure& f) {
  TableInfo* t = trigger_table(ext, argc, argv, 2, 2, f);
  if (t == nullptr) return false;
  const std::size_t npk = t->pks.size();
  const std::size_t ncol = t->non_pks.size();
  // Arguments after the table name are new keys, old keys, new columns, old columns. With one key
  // and two other columns, argv[1] is the new key, argv[2] the old one, argv[3] and argv[4] the
  // new values, argv[5] and argv[6] the old ones.
  sqlite3_value** new_pks = argv + 1;
  sqlite3_value** old_pks = new_pks + npk;
  sqlite3_value** new_cols = old_pks + npk;
  sqlite3_value** old_cols = new_cols + ncol;
  std::int64_t dbv = 0;
  std::int64_t key = 0;
  bool existed = false;
  if (!next_db_version(ext, 0, dbv, f)) return false;
  if (!key_for(ext, *t, new_pks, key, existed, f)) return false;
  bool pk_changed = false;
  for (std::size_t i = 0; i < npk; ++i) {
    if (compare_values(view_of(new_pks[i]), view_of(old_pks[i])) != 0) pk_changed = true;
  }
  // A changed key is recorded as a delete of the old row and a creation of the new one, with the
  // clocks moved between the two. If the key goes from 5 to 6 and one column changes, with seq at
  // 0, the delete takes 0, the creation 1 and the column 2.
  if (pk_changed) {
    std::int64_t old_key = 0;
    bool old_existed = false;
    if (!key_for(ext, *t, old_pks, old_key, old_existed, f)) return false;
    if (!sentinel_write(ext, t->local_deleted, old_key, dbv, f)) return false;
    sqlite3_stmt* s = prepared(ext, t->move_clocks, f);
    if (s == nullptr) return false;
    {
      StmtScope scope(s);
      sqlite3_bind_int64(s, 1, key);
      sqlite3_bind_int64(s, 2, old_key);
      if (!step_done(ext, s, f)) return false;
    }
    if (!sentinel_write(ext, t->local_created, key, dbv, f)) return false;
  }
  for (std::size_t i = 0; i < ncol; ++i) {
    // A column assigned the value it already had keeps its clock, so the update does not count as
    // a change to it.
    if (compare_values(view_of(new_cols[i]), view_of(old_cols[i])) == 0) continue;
    if (!bump_column(ext, *t, key, t->non_pks[i], dbv, f)) return false;
  }
  return true;
}

bool after_delete(ConnectionState& ext, int argc, sqlite3_value** argv, Failure& f) {
  TableInfo* t = trigger_table(ext, argc, argv, 1, 0, f);
  if (t == nullptr) return false;
  std::int64_t dbv = 0;
  std::int64_t key = 0;
  bool existed = false;
  if (!next_db_version(ext, 0, dbv, f)) return false;
  // A row without a lookup key gets one here, so that its deletion has a key to be recorded under.
  if (!key_for(ext, *t, argv + 1, key, existed, f)) return false;
  if (!sentinel_write(ext, t->local_deleted, key, dbv, f)) return false;
  sqlite3_stmt* s = prepared(ext, t->drop_clocks, f);
  if (s == nullptr) return false;
  StmtScope scope(s);
  sqlite3_bind_int64(s, 1, key);
  return step_done(ext, s, f);
}

template <bool (*Body)(ConnectionState&, int, sqlite3_value**, Failure&)>
void trigger_fn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // A local write changes clocks behind grouped merging's back.
  ext_of(ctx).grouping.clocks_changed();
  Failure f;
  bool ok = false;
  try {
    ok = Body(ext_of(ctx), argc, argv, f);
  } catch (const std::bad_alloc&) {
    // The empty message makes result_failure send the bare code, with no message text to allocate
    // while memory is short.
    f = {SQLITE_NOMEM, {}};
  } catch (...) {
    f = {SQLITE_ERROR, "crsql - internal error"};
  }
  if (ok) {
    sqlite3_result_null(ctx);
  } else {
    result_failure(ctx, f);
  }
}

// No exception may cross SQLite's C frames: every function body runs inside this.
template <void (*Fn)(sqlite3_context*, int, sqlite3_value**)>
void guarded(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  // The handlers make only C calls that do not throw; an exception leaving this noexcept function
  // would end the process.
  try {
    Fn(ctx, argc, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "crsql - internal error", -1);
  }
}

struct FnSpec {
  const char* name;
  // The exact argument count, or -1 for a variable number. SQLite treats one name with different
  // counts as separate functions, which is why some names are listed twice.
  int args;
  int flags;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

}  // namespace

// `destroy` is tied to crsql_site_id alone; giving it to more functions would release the same
// state more than once.
int register_functions(ConnectionState& ext, void (*destroy)(void*)) {
  constexpr int UTF8 = SQLITE_UTF8;
  constexpr int INNOCUOUS = SQLITE_UTF8 | SQLITE_INNOCUOUS;
  const FnSpec specs[] = {
      {"crsql_db_version", 0, INNOCUOUS, guarded<fn_db_version>},
      {"crsql_next_db_version", 0, INNOCUOUS, guarded<fn_next_db_version>},
      {"crsql_next_db_version", 1, INNOCUOUS, guarded<fn_next_db_version>},
      {"crsql_rows_impacted", 0, INNOCUOUS, guarded<fn_rows_impacted>},
      {"crsql_internal_sync_bit", 0, INNOCUOUS, guarded<fn_sync_bit>},
      {"crsql_internal_sync_bit", 1, INNOCUOUS, guarded<fn_sync_bit>},
      {"crsql_get_seq", 0, INNOCUOUS, guarded<fn_get_seq>},
      {"crsql_increment_and_get_seq", 0, INNOCUOUS, guarded<fn_increment_and_get_seq>},
      {"crsql_finalize", 0, UTF8 | SQLITE_DIRECTONLY, guarded<fn_finalize>},
      {"crsql_pack_columns", -1, INNOCUOUS | SQLITE_DETERMINISTIC, guarded<fn_pack_columns>},
      {"crsql_sha", 0, INNOCUOUS | SQLITE_DETERMINISTIC, guarded<fn_sha>},
      {"crsql_config_set", 2, UTF8, guarded<fn_config_set>},
      {"crsql_config_get", 1, INNOCUOUS, guarded<fn_config_get>},
      {"crsql_defer_writes", 1, UTF8 | SQLITE_DIRECTONLY, guarded<fn_defer_writes>},
      {"crsql_after_insert", -1, INNOCUOUS, guarded<trigger_fn<after_insert>>},
      {"crsql_after_update", -1, INNOCUOUS, guarded<trigger_fn<after_update>>},
      {"crsql_after_delete", -1, INNOCUOUS, guarded<trigger_fn<after_delete>>},
  };
  // The state lives as long as the connection: the first function owns it.
  int rc = sqlite3_create_function_v2(ext.db, "crsql_site_id", 0, INNOCUOUS | SQLITE_DETERMINISTIC,
                                      &ext, guarded<fn_site_id>, nullptr, nullptr, destroy);
  for (const auto& s : specs) {
    // Stops at the first error. SQLite runs the destructor even when registration fails, so after
    // a failure of crsql_site_id `ext` may already be gone and must not be touched here or by the
    // caller.
    if (rc != SQLITE_OK) break;
    rc = sqlite3_create_function_v2(ext.db, s.name, s.args, s.flags, &ext, s.fn, nullptr, nullptr,
                                    nullptr);
  }
  return rc;
}

}  // namespace crsql
