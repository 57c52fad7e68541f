// The crsql_changes virtual table (SELECT: the recorded changes of every CRR, the value
// read from the base row at read time; INSERT: the merge of merge.cpp) and the
// table-valued function crsql_unpack_columns.
#include <new>
#include <string>

#include "crsqlite/merge_entry.h"
#include "merge.hpp"
#include "runtime.hpp"

namespace crsql {
namespace {

constexpr const char* MISUSE =
    "Only INSERT and SELECT statements are allowed against the crsql changes table";

// SQLite sees only the embedded base, and the callbacks cast its pointer back to this struct, so
// base has to stay the first member. The same layout rule holds for both cursor types. ext is
// borrowed from the module's registration and is not freed on disconnect.
struct ChangesVtab {
  sqlite3_vtab base{};
  ConnectionState* ext = nullptr;
};

struct ChangesCursor {
  sqlite3_vtab_cursor base{};
  ConnectionState* ext = nullptr;
  Stmt stmt;  // the scan over every CRR's clocks, while a query runs
  bool eof = true;
  std::string table;
  std::string pk;
  // An owned copy of the base row's value, released by clear_row; null stands for no value and is
  // reported as SQL NULL.
  sqlite3_value* val = nullptr;
  sqlite3_int64 rowid = 0;
};

// SQLite frees zErrMsg itself, so the text must come from its own allocator, and the previous
// message is released before being replaced. The "%s" format keeps a percent sign in the message
// from being read as a directive.
void set_vtab_error(sqlite3_vtab* vt, const std::string& message) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = message.empty() ? nullptr : sqlite3_mprintf("%s", message.c_str());
}

// No exception may cross SQLite's C frames: methods that allocate run their body in this.
template <typename Body>
int guarded(sqlite3_vtab* vt, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // No text is set here; the code alone tells SQLite that memory ran out.
    return SQLITE_NOMEM;
  } catch (...) {
    sqlite3_free(vt->zErrMsg);
    vt->zErrMsg = sqlite3_mprintf("%s", "crsql - internal error");
    return SQLITE_ERROR;
  }
}

// The declared column order is a contract: changes_column switches on these positions, and
// changes_update passes the inserted values to incoming_of in the same order.
int changes_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out,
                    char** err) {
  const int rc = sqlite3_declare_vtab(
      db,
      "CREATE TABLE x([table] TEXT NOT NULL, [pk] BLOB NOT NULL, [cid] TEXT NOT NULL, [val] ANY, "
      "[col_version] INTEGER NOT NULL, [db_version] INTEGER NOT NULL, [site_id] BLOB, [cl] "
      "INTEGER NOT NULL, [seq] INTEGER NOT NULL)");
  if (rc != SQLITE_OK) {
    *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    return rc;
  }
  auto* vt = new (std::nothrow) ChangesVtab();
  if (vt == nullptr) return SQLITE_NOMEM;
  vt->ext = static_cast<ConnectionState*>(aux);
  *out = &vt->base;
  return SQLITE_OK;
}

int changes_disconnect(sqlite3_vtab* vt) {
  sqlite3_free(vt->zErrMsg);
  delete reinterpret_cast<ChangesVtab*>(vt);
  return SQLITE_OK;
}

int changes_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  // Every filter and ORDER BY is left to SQLite; the scan itself is ordered by
  // (db_version, seq).
  info->idxNum = 0;
  // The cost is the same for every plan, and no constraint is given an argvIndex, so
  // changes_filter receives no arguments and can ignore its parameters.
  info->estimatedCost = 1e6;
  info->orderByConsumed = 0;
  return SQLITE_OK;
}

int changes_open(sqlite3_vtab* vt, sqlite3_vtab_cursor** out) {
  auto* cur = new (std::nothrow) ChangesCursor();
  if (cur == nullptr) return SQLITE_NOMEM;
  cur->ext = reinterpret_cast<ChangesVtab*>(vt)->ext;
  *out = &cur->base;
  return SQLITE_OK;
}

// Safe to repeat: freeing a null value does nothing, and the pointer is reset afterwards. It runs
// before a new row is loaded, before a new scan and on close, so a value from an earlier row can't
// show up in a later one.
void clear_row(ChangesCursor* cur) {
  sqlite3_value_free(cur->val);
  cur->val = nullptr;
  cur->pk.clear();
  cur->table.clear();
}

int changes_close(sqlite3_vtab_cursor* c) {
  auto* cur = reinterpret_cast<ChangesCursor*>(c);
  // val is a raw SQLite allocation that deleting the cursor would not release, so it is freed
  // first.
  clear_row(cur);
  delete cur;
  return SQLITE_OK;
}

// Fills the packed key and current value of the row the scan statement is on.
int load_row(ChangesCursor* cur) {
  clear_row(cur);
  ConnectionState& ext = *cur->ext;
  sqlite3_stmt* scan = cur->stmt.get();
  // The scan's first two columns are internal: the table's position in ext.tables and the row's
  // key within that table. What the query shows starts at scan column 2.
  const auto idx = sqlite3_column_int64(scan, 0);
  const auto key = sqlite3_column_int64(scan, 1);
  // The position is checked before it is used as an index; a negative one would turn into a huge
  // unsigned number in the cast.
  if (idx < 0 || idx >= static_cast<sqlite3_int64>(ext.tables.size())) return SQLITE_ABORT;
  TableInfo& t = *ext.tables[static_cast<std::size_t>(idx)];
  cur->table = t.name;
  // Combines table and key into one number: table position 2 with key 57 gives 20000000000057,
  // while key 57 of table 0 is just 57.
  cur->rowid = idx * 10000000000000LL + key % 10000000000000LL;
  Failure f;
  sqlite3_stmt* pks = prepared(ext, t.pk_values, f);
  if (pks == nullptr) return f.code;
  StmtScope pks_scope(pks);
  sqlite3_bind_int64(pks, 1, key);
  int rc = sqlite3_step(pks);
  // A clock row whose key has no stored primary key values ends the query with SQLITE_ABORT, since
  // its pk column could not be filled. Other step errors pass through unchanged.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ABORT : rc;
  const int n = static_cast<int>(t.pks.size());
  // The packed key starts with one byte holding the number of key columns, followed by each
  // encoded value; a two-column key starts with byte 2. decode_pk reads the same layout.
  cur->pk.push_back(static_cast<char>(n));
  for (int i = 0; i < n; ++i) encode_column(cur->pk, pks, i);

  const auto* cid = reinterpret_cast<const char*>(sqlite3_column_text(scan, 2));
  const std::string_view column(cid != nullptr ? cid : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(scan, 2)));
  const int col = t.non_pk_index(column);
  if (col < 0) return SQLITE_OK;  // the sentinel, or a clock of a dropped column: no value
  sqlite3_stmt* v = prepared(ext, t.col_value[static_cast<std::size_t>(col)], f);
  if (v == nullptr) return f.code;
  StmtScope v_scope(v);
  // pks is still on its row, so its columns serve directly as the lookup's parameters. Columns
  // count from 0 and parameters from 1, hence the shift.
  for (int i = 0; i < n; ++i) sqlite3_bind_value(v, i + 1, sqlite3_column_value(pks, i));
  rc = sqlite3_step(v);
  if (rc == SQLITE_ROW) {
    // The column's value is valid only until the statement moves on or is reset, while
    // changes_column reads it later, so the cursor keeps a duplicate.
    cur->val = sqlite3_value_dup(sqlite3_column_value(v, 0));
    if (cur->val == nullptr) return SQLITE_NOMEM;
  } else if (rc != SQLITE_DONE) {
    // SQLITE_DONE is not an error here: the base row is gone, val stays null and the change is
    // still listed, with a NULL value.
    return rc;
  }
  return SQLITE_OK;
}

// Shared by xFilter, for the first row, and xNext. Both the end of the scan and a step error set
// eof, but only the error is returned to SQLite.
int advance(ChangesCursor* cur) {
  const int rc = sqlite3_step(cur->stmt.get());
  if (rc == SQLITE_DONE) {
    cur->eof = true;
    return SQLITE_OK;
  }
  if (rc != SQLITE_ROW) {
    cur->eof = true;
    return rc;
  }
  cur->eof = false;
  return load_row(cur);
}

int filter_body(sqlite3_vtab_cursor* c) {
  auto* cur = reinterpret_cast<ChangesCursor*>(c);
  ConnectionState& ext = *cur->ext;
  // SQLite may restart the same cursor many times, for example as the inner side of a join, so the
  // old scan is dropped first. With eof set up front, each early return below leaves an empty
  // cursor.
  cur->stmt.finalize();
  cur->eof = true;
  clear_row(cur);
  Failure f;
  // The values are read from the base rows: a row held by grouped merging is written first.
  if (!ext.grouping.before_observing(ext, f)) {
    set_vtab_error(c->pVtab, f.message);
    return f.code;
  }
  if (!ensure_schema(ext, false, f)) {
    set_vtab_error(c->pVtab, f.message);
    return f.code;
  }
  // With no scan text there is nothing to read, so the query succeeds with zero rows.
  if (ext.changes_sql.empty()) return SQLITE_OK;
  const int rc = cur->stmt.prepare(ext.db, ext.changes_sql);
  if (rc != SQLITE_OK) {
    set_vtab_error(c->pVtab, sqlite3_errmsg(ext.db));
    return rc;
  }
  return advance(cur);
}

int changes_filter(sqlite3_vtab_cursor* c, int, const char*, int, sqlite3_value**) {
  return guarded(c->pVtab, [&] { return filter_body(c); });
}

int changes_next(sqlite3_vtab_cursor* c) {
  return guarded(c->pVtab, [&] { return advance(reinterpret_cast<ChangesCursor*>(c)); });
}

int changes_eof(sqlite3_vtab_cursor* c) {
  return reinterpret_cast<ChangesCursor*>(c)->eof ? 1 : 0;
}

// Table, pk and val come from what load_row stored; the rest is read from the scan. Since val is
// not a scan column and the scan starts with two internal ones, the numbers shift: column 2 is
// scan column 2, but columns 4 to 8 are scan columns 3 to 7.
int changes_column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int i) {
  auto* cur = reinterpret_cast<ChangesCursor*>(c);
  sqlite3_stmt* s = cur->stmt.get();
  switch (i) {
    case 0:
      sqlite3_result_text(ctx, cur->table.data(), static_cast<int>(cur->table.size()),
                          SQLITE_TRANSIENT);
      break;
    case 1:
      sqlite3_result_blob(ctx, cur->pk.data(), static_cast<int>(cur->pk.size()), SQLITE_TRANSIENT);
      break;
    case 2:
      sqlite3_result_value(ctx, sqlite3_column_value(s, 2));
      break;
    case 3:
      if (cur->val != nullptr) {
        sqlite3_result_value(ctx, cur->val);
      } else {
        sqlite3_result_null(ctx);
      }
      break;
    case 4:
      sqlite3_result_value(ctx, sqlite3_column_value(s, 3));
      break;
    case 5:
      sqlite3_result_value(ctx, sqlite3_column_value(s, 4));
      break;
    case 6:
      sqlite3_result_value(ctx, sqlite3_column_value(s, 5));
      break;
    case 7:
      sqlite3_result_value(ctx, sqlite3_column_value(s, 6));
      break;
    case 8:
      sqlite3_result_value(ctx, sqlite3_column_value(s, 7));
      break;
    default:
      sqlite3_result_null(ctx);
      break;
  }
  return SQLITE_OK;
}

int changes_rowid(sqlite3_vtab_cursor* c, sqlite3_int64* out) {
  *out = reinterpret_cast<ChangesCursor*>(c)->rowid;
  return SQLITE_OK;
}

int changes_update(sqlite3_vtab* vt, int argc, sqlite3_value** argv, sqlite3_int64*) {
  // SQLite encodes the operation in the arguments: a DELETE passes just one, and an UPDATE passes
  // the old rowid in argv[0]. Only an INSERT has more than one argument and a NULL there.
  if (argc <= 1 || sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    set_vtab_error(vt, MISUSE);
    return SQLITE_MISUSE;
  }
  // An INSERT brings the old rowid, the new rowid and nine column values, 11 in all. The merge
  // skips the two rowids with argv + 2.
  if (argc != 11) return SQLITE_MISUSE;
  ConnectionState& ext = *reinterpret_cast<ChangesVtab*>(vt)->ext;
  return guarded(vt, [&] {
    Failure f;
    if (merge_change(ext, incoming_of(argv + 2), f)) return SQLITE_OK;
    // Grouping is told of the failure before the error goes back to SQLite; merge_entry_call does
    // the same, so both paths leave it informed.
    ext.grouping.change_failed();
    set_vtab_error(vt, f.message);
    // A failed merge must not look like success, so a failure that carries no code is returned as
    // SQLITE_ERROR.
    return f.code == SQLITE_OK ? SQLITE_ERROR : f.code;
  });
}

// merge_entry_call reads this flag to know whether the table has already joined the transaction.
// Commit and rollback clear it, so the next transaction has to join again.
int changes_begin(sqlite3_vtab* vt) {
  reinterpret_cast<ChangesVtab*>(vt)->ext->changes_in_transaction = true;
  return SQLITE_OK;
}
int changes_sync(sqlite3_vtab*) {
  return SQLITE_OK;
}
// SQLite calls xCommit only once the commit has succeeded (the commit hook runs before a
// commit that can still fail and leave the transaction open).
int changes_commit(sqlite3_vtab* vt) {
  ConnectionState& ext = *reinterpret_cast<ChangesVtab*>(vt)->ext;
  // The impacted-row count covers one transaction, so it starts again from zero after each commit.
  ext.rows_impacted = 0;
  ext.changes_in_transaction = false;
  sites_committed(ext);
  return SQLITE_OK;
}
int changes_rollback(sqlite3_vtab* vt) {
  reinterpret_cast<ChangesVtab*>(vt)->ext->changes_in_transaction = false;
  return SQLITE_OK;
}
// Present so that SQLite tells this table of the savepoints already open when it joins a
// transaction; without it, a ROLLBACK TO such a savepoint would not reach changes_rollback_to.
int changes_savepoint(sqlite3_vtab*, int) {
  return SQLITE_OK;
}
// A statement that fails or a ROLLBACK TO undoes the site rows inserted since its savepoint
// without the rollback hook firing.
int changes_rollback_to(sqlite3_vtab* vt, int) {
  forget_uncommitted_sites(*reinterpret_cast<ChangesVtab*>(vt)->ext);
  return SQLITE_OK;
}

// The direct merge entry (crsqlite/merge_entry.h): what an INSERT INTO crsql_changes of the
// change does, without the statement around it. Its caller is the reconstruction's changeset
// applier, while grouped writes are on; every other host merges through changes_update.
int merge_entry_call(void* state, const crsql_change* ch, const char** message) noexcept {
  ConnectionState& ext = *static_cast<ConnectionState*>(state);
  *message = nullptr;
  try {
    Failure f;
    // A nonzero autocommit state means no BEGIN is in effect. This test comes first, because the
    // joining statement below would otherwise run in a transaction of its own.
    if (sqlite3_get_autocommit(ext.db) != 0) {
      f = {SQLITE_MISUSE, "crsql_merge_entry: no transaction is open"};
    } else if (!ext.changes_in_transaction && !exec(ext, "DELETE FROM crsql_changes WHERE 0", f)) {
      // (That statement merges nothing: it makes the changes table take part in the
      // transaction, as the first INSERT would, so that its commit, rollback and savepoint
      // bookkeeping follows.)
    } else {
      // Names, key, site and value are views into the caller's change, not copies, so its buffers
      // have to stay unchanged during the call. A null table or cid pointer becomes an empty
      // literal, which is valid only with a length of 0.
      Incoming in;
      in.table = std::string_view(ch->table != nullptr ? ch->table : "",
                                  static_cast<std::size_t>(ch->table_bytes));
      in.pk = ch->pk;
      in.pk_bytes = ch->pk_bytes;
      in.cid = std::string_view(ch->cid != nullptr ? ch->cid : "",
                                static_cast<std::size_t>(ch->cid_bytes));
      in.val.type = ch->val_type;
      in.val.i = ch->val_integer;
      in.val.d = ch->val_real;
      in.val.data = ch->val_bytes;
      in.val.size = ch->val_size;
      in.cv = ch->col_version;
      in.dv = ch->db_version;
      in.site = ch->site;
      in.site_bytes = ch->site_bytes;
      in.cl = ch->cl;
      in.seq = ch->seq;
      if (merge_change(ext, in, f)) return SQLITE_OK;
      ext.grouping.change_failed();
    }
    // The text moves into the connection state because f ends with this call, while the host reads
    // the message after it returns. An empty text leaves *message null.
    ext.entry_message = std::move(f.message);
    if (!ext.entry_message.empty()) *message = ext.entry_message.c_str();
    return f.code == SQLITE_OK ? SQLITE_ERROR : f.code;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    *message = "crsql - internal error";
    return SQLITE_ERROR;
  }
}

// crsql_merge_entry(pointer): fills the host's crsql_merge_entry (bound with
// sqlite3_bind_pointer) and returns 1.
void fn_merge_entry(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The pointer comes back only if it was bound under the same type string. An ordinary integer,
  // blob or NULL from SQL yields null and ends in the error below, so SQL text cannot supply an
  // address.
  auto* entry =
      static_cast<crsql_merge_entry*>(sqlite3_value_pointer(argv[0], CRSQL_MERGE_ENTRY_TYPE));
  if (entry == nullptr) {
    sqlite3_result_error(ctx, "crsql_merge_entry takes a pointer bound by the host", -1);
    return;
  }
  // The user data is the ConnectionState given at registration, the type merge_entry_call casts
  // state back to. The entry is therefore usable only as long as that connection state exists.
  entry->state = sqlite3_user_data(ctx);
  entry->merge = merge_entry_call;
  sqlite3_result_int(ctx, 1);
}

sqlite3_module changes_module() {
  sqlite3_module m{};
  // Version 2 is what makes SQLite look at the savepoint callbacks; with version 1 it would ignore
  // xSavepoint and xRollbackTo.
  m.iVersion = 2;
  m.xCreate = nullptr;  // eponymous only
  m.xConnect = changes_connect;
  m.xBestIndex = changes_best_index;
  m.xDisconnect = changes_disconnect;
  m.xDestroy = changes_disconnect;
  m.xOpen = changes_open;
  m.xClose = changes_close;
  m.xFilter = changes_filter;
  m.xNext = changes_next;
  m.xEof = changes_eof;
  m.xColumn = changes_column;
  m.xRowid = changes_rowid;
  m.xUpdate = changes_update;
  m.xBegin = changes_begin;
  m.xSync = changes_sync;
  m.xCommit = changes_commit;
  m.xRollback = changes_rollback;
  m.xSavepoint = changes_savepoint;
  m.xRollbackTo = changes_rollback_to;
  return m;
}

// crsql_unpack_columns(blob): one row per packed value, in column `cell`.
struct UnpackCursor {
  sqlite3_vtab_cursor base{};
  // The cursor's own copy of the argument. Decoded text and blob values point into it, so it must
  // not change while values is in use.
  std::string bytes;
  std::vector<PkValue> values;
  std::size_t pos = 0;
};

int unpack_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(cell ANY, package BLOB HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  // This table needs no state beyond the base struct, so it is allocated with sqlite3_malloc and
  // must be released with sqlite3_free, unlike ChangesVtab, which uses new and delete.
  auto* vt = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vt == nullptr) return SQLITE_NOMEM;
  *vt = sqlite3_vtab{};
  *out = vt;
  return SQLITE_OK;
}

int unpack_disconnect(sqlite3_vtab* vt) {
  sqlite3_free(vt->zErrMsg);
  sqlite3_free(vt);
  return SQLITE_OK;
}

// SQLite turns the argument of crsql_unpack_columns(x) into an equality on the hidden column
// package, column 1. That value is requested as the first filter argument, and idxNum 1 tells
// unpack_filter_body that it is there.
int unpack_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == 1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // The blob is not available in this join order; SQLITE_CONSTRAINT rejects the plan so that
      // SQLite tries another.
      if (!c.usable) return SQLITE_CONSTRAINT;
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 10;
      return SQLITE_OK;
    }
  }
  // Without an argument the plan is still accepted, at a very high cost, and the filter step then
  // reports the missing blob.
  info->idxNum = 0;
  info->estimatedCost = 1e12;
  return SQLITE_OK;
}

int unpack_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cur = new (std::nothrow) UnpackCursor();
  if (cur == nullptr) return SQLITE_NOMEM;
  *out = &cur->base;
  return SQLITE_OK;
}

int unpack_close(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<UnpackCursor*>(c);
  return SQLITE_OK;
}

int unpack_filter_body(sqlite3_vtab_cursor* c, int idx_num, int argc, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<UnpackCursor*>(c);
  cur->values.clear();
  cur->pos = 0;
  if (idx_num != 1 || argc < 1) {
    set_vtab_error(c->pVtab, "crsql_unpack_columns needs a packed blob argument");
    return SQLITE_ERROR;
  }
  // The blob is fetched before its length, so the length matches the converted value. An empty
  // blob or NULL gives a null pointer, replaced by an empty literal of length 0.
  const auto* p = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  cur->bytes.assign(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  PkDecodeError err;
  if (!decode_pk(reinterpret_cast<const unsigned char*>(cur->bytes.data()), cur->bytes.size(),
                 cur->values, err)) {
    set_vtab_error(c->pVtab, err.message);
    return err.code;
  }
  return SQLITE_OK;
}

int unpack_filter(sqlite3_vtab_cursor* c, int idx_num, const char*, int argc,
                  sqlite3_value** argv) {
  return guarded(c->pVtab, [&] { return unpack_filter_body(c, idx_num, argc, argv); });
}

int unpack_next(sqlite3_vtab_cursor* c) {
  ++reinterpret_cast<UnpackCursor*>(c)->pos;
  return SQLITE_OK;
}

int unpack_eof(sqlite3_vtab_cursor* c) {
  auto* cur = reinterpret_cast<UnpackCursor*>(c);
  return cur->pos >= cur->values.size() ? 1 : 0;
}

int unpack_column(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int i) {
  auto* cur = reinterpret_cast<UnpackCursor*>(c);
  // Any column other than cell is the hidden package, returned as the whole original blob on every
  // row.
  if (i != 0) {
    sqlite3_result_blob(ctx, cur->bytes.data(), static_cast<int>(cur->bytes.size()),
                        SQLITE_TRANSIENT);
    return SQLITE_OK;
  }
  const PkValue& v = cur->values[cur->pos];
  switch (v.type) {
    case SQLITE_INTEGER:
      sqlite3_result_int64(ctx, v.i);
      break;
    case SQLITE_FLOAT:
      sqlite3_result_double(ctx, v.d);
      break;
    case SQLITE_TEXT:
      sqlite3_result_text64(ctx, reinterpret_cast<const char*>(v.data), v.size, SQLITE_TRANSIENT,
                            SQLITE_UTF8);
      break;
    case SQLITE_BLOB:
      // A null data pointer would make SQLite return NULL, so an empty blob is produced explicitly
      // to keep its type.
      if (v.size == 0) {
        sqlite3_result_zeroblob(ctx, 0);
      } else {
        sqlite3_result_blob64(ctx, v.data, v.size, SQLITE_TRANSIENT);
      }
      break;
    default:
      sqlite3_result_null(ctx);
      break;
  }
  return SQLITE_OK;
}

int unpack_rowid(sqlite3_vtab_cursor* c, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<UnpackCursor*>(c)->pos);
  return SQLITE_OK;
}

sqlite3_module unpack_module() {
  sqlite3_module m{};
  m.iVersion = 1;
  // With no xCreate the function exists without CREATE VIRTUAL TABLE, and with no xUpdate it is
  // read-only.
  m.xConnect = unpack_connect;
  m.xBestIndex = unpack_best_index;
  m.xDisconnect = unpack_disconnect;
  m.xOpen = unpack_open;
  m.xClose = unpack_close;
  m.xFilter = unpack_filter;
  m.xNext = unpack_next;
  m.xEof = unpack_eof;
  m.xColumn = unpack_column;
  m.xRowid = unpack_rowid;
  return m;
}

// SQLite keeps the pointer to a registered module instead of copying it, so both need static
// lifetime.
const sqlite3_module CHANGES_MODULE = changes_module();
const sqlite3_module UNPACK_MODULE = unpack_module();

}  // namespace

// Stops at the first failure and returns its code. ext is passed with no destructor, so SQLite
// never frees it and it has to outlive these registrations. SQLITE_DIRECTONLY keeps
// crsql_merge_entry out of triggers and views.
int register_vtabs(ConnectionState& ext) {
  int rc = sqlite3_create_module_v2(ext.db, "crsql_changes", &CHANGES_MODULE, &ext, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_module_v2(ext.db, "crsql_unpack_columns", &UNPACK_MODULE, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(ext.db, "crsql_merge_entry", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                    &ext, fn_merge_entry, nullptr, nullptr, nullptr);
  }
  return rc;
}

}  // namespace crsql
