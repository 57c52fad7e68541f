// Loading the cr-sqlite runtime, registering the synchronised tables as CRRs, and replaying
// a decrypted changeset (a JSON array of change rows) through crsql_changes in one
// transaction.
#include "kestrove_core/storage/crsqlite.hpp"

#include <dlfcn.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "crsqlite/merge_entry.h"
#include "kestrove_core/sqlite/transaction.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/progress.hpp"

namespace kestrove_core::storage::crsqlite {

namespace json = kestrove_shared::json;

namespace {

SqliteError db_error(sqlite3* db, int rc) {
  return SqliteError{rc, sqlite3_errmsg(db)};
}

SqliteError malformed(std::string detail) {
  return SqliteError::conversion("malformed changeset row: " + std::move(detail));
}

// One member of a change row as found in the JSON: only the forms the rules distinguish.
struct Member {
  enum class Kind : std::uint8_t { Absent, String, Integer, Number, Other };
  Kind kind = Kind::Absent;
  std::string_view text;  // String: unescaped, in the parsed tree
  std::int64_t integer = 0;
  double number = 0;  // Integer and Number
};

struct Row {
  Member tbl, pk, cid, sid, cv, dv, cl, seq, vt, val;
};

Member* member_slot(Row& row, std::string_view key) {
  if (key == "tbl") return &row.tbl;
  if (key == "pk") return &row.pk;
  if (key == "cid") return &row.cid;
  if (key == "sid") return &row.sid;
  if (key == "cv") return &row.cv;
  if (key == "dv") return &row.dv;
  if (key == "cl") return &row.cl;
  if (key == "seq") return &row.seq;
  if (key == "vt") return &row.vt;
  if (key == "val") return &row.val;
  return nullptr;
}

// An integer is written without fraction or exponent and fits 64 signed bits; any other
// number (a larger one included) is only a number.
Member member_of(simdjson::dom::element v) {
  Member m;
  switch (v.type()) {
    case simdjson::dom::element_type::STRING:
      m.kind = Member::Kind::String;
      m.text = v.get_string().value_unsafe();
      break;
    case simdjson::dom::element_type::INT64:
      m.kind = Member::Kind::Integer;
      m.integer = v.get_int64().value_unsafe();
      m.number = static_cast<double>(m.integer);
      break;
    case simdjson::dom::element_type::UINT64:
      m.kind = Member::Kind::Number;
      m.number = static_cast<double>(v.get_uint64().value_unsafe());
      break;
    case simdjson::dom::element_type::DOUBLE:
      m.kind = Member::Kind::Number;
      m.number = v.get_double().value_unsafe();
      break;
    default:
      m.kind = Member::Kind::Other;
  }
  return m;
}

// The full reader keeps non-negative integers unsigned, and reads "-0" as the double -0.0
// (so there, and only in a document that needed that reader, "-0" is not an integer).
Member member_of(const json::Value& v) {
  Member m;
  std::visit(
      [&m]<typename T>(const T& x) {
        if constexpr (std::is_same_v<T, std::string>) {
          m.kind = Member::Kind::String;
          m.text = x;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          m.kind = Member::Kind::Integer;
          m.integer = x;
          m.number = static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          const bool fits = x <= static_cast<std::uint64_t>(INT64_MAX);
          m.kind = fits ? Member::Kind::Integer : Member::Kind::Number;
          m.integer = fits ? static_cast<std::int64_t>(x) : 0;
          m.number = static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          m.kind = Member::Kind::Number;
          m.number = x;
        } else {
          m.kind = Member::Kind::Other;
        }
      },
      v.storage());
  return m;
}

// Reads one element of the changeset array; an element that is not an object has every
// member missing. A later repeated member replaces an earlier one.
Row row_of(simdjson::dom::element v) {
  Row row;
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return row;
  for (auto field : object) {
    if (Member* m = member_slot(row, field.key)) *m = member_of(field.value);
  }
  return row;
}

Row row_of(const json::Value& v) {
  Row row;
  if (!v.is<json::Object>()) return row;
  for (const auto& [key, value] : v.get<json::Object>()) {
    if (Member* m = member_slot(row, key)) *m = member_of(value);
  }
  return row;
}

bool is_string(const Member& m) {
  return m.kind == Member::Kind::String;
}
bool is_integer(const Member& m) {
  return m.kind == Member::Kind::Integer;
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Decoded Base64 of the last text seen: consecutive rows usually repeat the key (one row per
// column) and always the site id, so most rows decode nothing.
struct DecodeCache {
  std::string_view text;
  bool valid = false;
  bool repeated = false;  // the last decode() was of the text before it
  std::vector<std::uint8_t> bytes;

  bool decode(std::string_view t) {
    repeated = valid && t == text;
    if (repeated) return true;
    // Into the same buffer: rows from many sites decode a new site id on almost every row.
    valid = kestrove_shared::base64::decode_lenient_into(t, bytes);
    if (!valid) return false;
    text = t;
    return true;
  }
};

struct Decoders {
  std::string_view last_table;  // already in the outcome's table set
  DecodeCache pk;
  DecodeCache sid;
  std::vector<std::uint8_t> blob;

  // The remembered texts point into a tree that is about to go.
  void forget() {
    last_table = {};
    pk.valid = false;
    sid.valid = false;
  }
};

void bind_bytes_static(sqlite3_stmt* s, int index, const std::vector<std::uint8_t>& bytes) {
  // An empty blob stays a blob (a null data pointer would bind NULL).
  if (bytes.empty()) {
    sqlite3_bind_zeroblob(s, index, 0);
  } else {
    sqlite3_bind_blob64(s, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  }
}

// One row, validated: what the change insert binds (bytes live in the tree or in `dec` until
// the next row).
struct CheckedRow {
  std::string_view table;
  bool same_table = false;  // as the previous row's, whose binding stays
  std::string_view cid;
  char vt = 'n';
  const Member* val = nullptr;
  std::int64_t cv = 0, dv = 0, cl = 0, seq = 0;
};

// Validates one row in the documented member order; the error names the first problem.
std::expected<CheckedRow, SqliteError> check_row(const Row& row, std::set<std::string>& tables,
                                                 Decoders& dec) {
  if (!is_string(row.tbl) || row.tbl.text.empty()) {
    return std::unexpected(malformed("missing/empty 'tbl'"));
  }
  CheckedRow out;
  out.same_table = row.tbl.text == dec.last_table;
  if (!out.same_table) {
    tables.emplace(row.tbl.text);
    dec.last_table = row.tbl.text;
  }
  if (!is_string(row.cid)) return std::unexpected(malformed("missing/non-string 'cid'"));
  if (!is_string(row.pk)) return std::unexpected(malformed("missing 'pk'"));
  if (!dec.pk.decode(row.pk.text)) return std::unexpected(malformed("'pk' not valid base64"));
  if (!is_string(row.sid)) return std::unexpected(malformed("missing 'sid'"));
  if (!dec.sid.decode(row.sid.text)) return std::unexpected(malformed("'sid' not valid base64"));
  const std::pair<const Member*, const char*> ints[] = {
      {&row.cv, "cv"}, {&row.dv, "dv"}, {&row.cl, "cl"}, {&row.seq, "seq"}};
  for (const auto& [m, name] : ints) {
    if (!is_integer(*m)) {
      return std::unexpected(malformed(std::string("missing/non-int '") + name + "'"));
    }
  }
  if (!is_string(row.vt) || row.vt.text.empty()) {
    return std::unexpected(malformed("missing/empty 'vt'"));
  }
  const std::string_view vt = row.vt.text;
  if (vt.size() != 1 || std::string_view("bfint").find(vt[0]) == std::string_view::npos) {
    return std::unexpected(malformed("unknown vt '" + std::string(vt) + "'"));
  }
  switch (vt[0]) {
    case 'b': {
      if (!is_string(row.val)) return std::unexpected(malformed("val:b"));
      auto bytes = kestrove_shared::base64::decode_lenient(row.val.text);
      if (!bytes) return std::unexpected(malformed("val:b base64"));
      dec.blob = std::move(*bytes);
      break;
    }
    case 'f':
      if (row.val.kind != Member::Kind::Integer && row.val.kind != Member::Kind::Number) {
        return std::unexpected(malformed("val:f"));
      }
      break;
    case 'i':
      if (!is_integer(row.val)) return std::unexpected(malformed("val:i"));
      break;
    case 't':
      if (!is_string(row.val)) return std::unexpected(malformed("val:t"));
      break;
    default:
      break;
  }
  out.table = row.tbl.text;
  out.cid = row.cid.text;
  out.vt = vt[0];
  out.val = &row.val;
  out.cv = row.cv.integer;
  out.dv = row.dv.integer;
  out.cl = row.cl.integer;
  out.seq = row.seq.integer;
  return out;
}

// Binds a checked row to the change insert. The insert keeps its bindings from row to row: a
// table name, key or site id equal to the previous row's (bound from the same tree or the same
// decoded bytes) is not bound again.
void bind_row(sqlite3_stmt* s, const CheckedRow& row, const Decoders& dec) {
  if (!row.same_table) bind_text(s, 1, row.table);
  if (!dec.pk.repeated) bind_bytes_static(s, 2, dec.pk.bytes);
  bind_text(s, 3, row.cid);
  switch (row.vt) {
    case 'b':
      bind_bytes_static(s, 4, dec.blob);
      break;
    case 'f':
      sqlite3_bind_double(s, 4, row.val->number);
      break;
    case 'i':
      sqlite3_bind_int64(s, 4, row.val->integer);
      break;
    case 't':
      bind_text(s, 4, row.val->text);
      break;
    default:
      sqlite3_bind_null(s, 4);
      break;
  }
  sqlite3_bind_int64(s, 5, row.cv);
  sqlite3_bind_int64(s, 6, row.dv);
  if (!dec.sid.repeated) bind_bytes_static(s, 7, dec.sid.bytes);
  sqlite3_bind_int64(s, 8, row.cl);
  sqlite3_bind_int64(s, 9, row.seq);
}

// The same values for our runtime's direct merge entry, as the insert would bind them.
crsql_change change_of(const CheckedRow& row, const Decoders& dec) {
  const auto length = [](std::size_t n) { return static_cast<int>(n); };
  crsql_change c{};
  c.table = row.table.data();
  c.table_bytes = length(row.table.size());
  c.pk = dec.pk.bytes.data();
  c.pk_bytes = length(dec.pk.bytes.size());
  c.cid = row.cid.data();
  c.cid_bytes = length(row.cid.size());
  switch (row.vt) {
    case 'b':
      c.val_type = SQLITE_BLOB;
      c.val_bytes = dec.blob.data();
      c.val_size = length(dec.blob.size());
      break;
    case 'f':
      c.val_type = SQLITE_FLOAT;
      c.val_real = row.val->number;
      break;
    case 'i':
      c.val_type = SQLITE_INTEGER;
      c.val_integer = row.val->integer;
      break;
    case 't':
      c.val_type = SQLITE_TEXT;
      c.val_bytes = row.val->text.data();
      c.val_size = length(row.val->text.size());
      break;
    default:
      c.val_type = SQLITE_NULL;
      break;
  }
  c.col_version = row.cv;
  c.db_version = row.dv;
  c.site = dec.sid.bytes.data();
  c.site_bytes = length(dec.sid.bytes.size());
  c.cl = row.cl;
  c.seq = row.seq;
  return c;
}

}  // namespace

std::expected<void, CrSqliteError> load_extension(sqlite3* db,
                                                  const std::filesystem::path& library) {
  // Messages name the path as given; the loader gets it absolute, since it searches the
  // library path for a name without a slash instead of taking the file named.
  const std::string path = library.string();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(library, ec);
  if (ec) absolute = library.is_relative() ? std::filesystem::path(".") / library : library;
  const std::string load_path = absolute.string();
  // Only the C interface is enabled, never the SQL function load_extension().
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  if (rc != SQLITE_OK)
    return std::unexpected(CrSqliteError::load_extension(path, db_error(db, rc)));
  // SQLite retries a failed name with ".so" appended and reports only that retry, which
  // hides why the file itself did not load; the loader's own answer names it once.
  void* probe = ::dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (probe == nullptr) {
    const char* why = ::dlerror();
    std::string text = why != nullptr ? why : "cannot be loaded";
    if (text.starts_with(load_path + ": ")) text.erase(0, load_path.size() + 2);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    return std::unexpected(CrSqliteError::load_extension(path, SqliteError{SQLITE_ERROR, text}));
  }
  char* message = nullptr;
  rc = sqlite3_load_extension(db, load_path.c_str(), nullptr, &message);
  ::dlclose(probe);
  std::optional<SqliteError> failure;
  if (rc != SQLITE_OK) {
    failure = SqliteError{rc, message != nullptr ? message : sqlite3_errmsg(db)};
  }
  sqlite3_free(message);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (failure) return std::unexpected(CrSqliteError::load_extension(path, *failure));
  return {};
}

std::expected<void, CrSqliteError> register_all_crrs(sqlite3* db) {
  constexpr const char* PRAGMA = "<pragma>";
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA foreign_keys", -1, &s, nullptr);
  std::int64_t foreign_keys = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      foreign_keys = sqlite3_column_int64(s, 0);
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) {
    SqliteError e = db_error(db, rc);
    sqlite3_finalize(s);
    return std::unexpected(CrSqliteError::as_crr(PRAGMA, std::move(e)));
  }
  sqlite3_finalize(s);
  rc = sqlite3_exec(db, "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(CrSqliteError::as_crr(PRAGMA, db_error(db, rc)));

  std::optional<CrSqliteError> failure;
  rc = sqlite3_prepare_v2(db, "SELECT crsql_as_crr(?1)", -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    failure = CrSqliteError::as_crr(std::string(SYNCED_TABLES.front().name), db_error(db, rc));
  } else {
    for (const SyncedTable& synced : SYNCED_TABLES) {
      const std::string_view table = synced.name;
      sqlite3_bind_text(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
      rc = sqlite3_step(s);
      if (rc != SQLITE_ROW) {
        failure = CrSqliteError::as_crr(std::string(table),
                                        db_error(db, rc == SQLITE_DONE ? SQLITE_ERROR : rc));
        break;
      }
      sqlite3_reset(s);
    }
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, foreign_keys != 0 ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF",
               nullptr, nullptr, nullptr);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

void skip_clock_version_index(sqlite3* db) {
  // A runtime without the setting refuses it ("Unknown setting name"), and keeps the index.
  (void)sqlite3_exec(db, "SELECT crsql_config_set('clock-version-index', 0)", nullptr, nullptr,
                     nullptr);
}

// Above this a parser's buffers are given back after a document rather than kept for the
// next one: the tree of a large changeset costs a few times its text. 4 MiB keeps them for
// every changeset the reconstruction walks whole (larger ones go in slices): given back,
// they came again as fresh memory, whose first touches are costly, for each such changeset.
constexpr std::size_t KEPT_PARSER_CAPACITY = std::size_t{4} << 20;

std::expected<ChangesetParser::Root, simdjson::error_code> ChangesetParser::parse(
    std::string_view text, std::size_t readable) {
  full_.reset();
  // Parsed into a document of our own, so that the parser's working buffers (about four
  // bytes per token) can be given back before the tree is walked.
  const bool in_place = readable >= text.size() + simdjson::SIMDJSON_PADDING;
  simdjson::dom::element root;
  // An empty span may carry no pointer at all; the parser copies from it even when empty.
  const char* data = text.data() != nullptr ? text.data() : "";
  auto error = parser_.parse_into_document(document_, data, text.size(), !in_place).get(root);
  if (parser_.capacity() > KEPT_PARSER_CAPACITY) parser_ = simdjson::dom::parser();
  if (error == simdjson::SUCCESS) return Root{root, nullptr};
  // Memory the parser cannot get ends the run as running out of memory does anywhere, not
  // as a changeset that is not JSON.
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  // Integers beyond 64 bits are still JSON; only then is the verdict left to the full reader.
  if (error == simdjson::NUMBER_ERROR) full_ = json::parse(text, readable);
  if (!full_) return std::unexpected(error);
  return Root{std::nullopt, &*full_};
}

void ChangesetParser::release() {
  full_.reset();
  if (document_.capacity() > KEPT_PARSER_CAPACITY) document_ = simdjson::dom::document();
}

std::expected<void, SqliteError> ChangesetApplier::prepare() {
  auto insert = sqlite::Statement::prepare(
      db_,
      "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], "
      "[site_id], [cl], [seq]) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  insert_ = std::move(*insert);
  // Our runtime can write each base row once for a run of change rows to it instead of once
  // per change row; any other runtime merges row by row through the standard surface.
  auto on = sqlite::Statement::prepare(db_, "SELECT crsql_defer_writes(1)");
  auto off = sqlite::Statement::prepare(db_, "SELECT crsql_defer_writes(0)");
  if (on && off) {
    group_on_ = std::move(*on);
    group_off_ = std::move(*off);
    // It also merges a change through a C call, without a statement per change row (the
    // contract, and when each path is taken: crsqlite/merge_entry.h).
    if (auto probe = sqlite::Statement::prepare(db_, "SELECT crsql_merge_entry(?1)")) {
      auto entry = std::make_shared<crsql_merge_entry>();
      sqlite3_bind_pointer(probe->get(), 1, entry.get(), CRSQL_MERGE_ENTRY_TYPE, nullptr);
      auto row = probe->step();
      if (row && *row && probe->column_int64(0) == 1 && entry->merge != nullptr) {
        entry_ = std::move(entry);
      }
    }
  }
  return {};
}

std::expected<ApplyOutcome, SqliteError> ChangesetApplier::apply(const ChangeRows& rows) {
  return std::visit(
      [this]<typename T>(const T& r) {
        const auto* all = [&r] {
          if constexpr (std::is_pointer_v<T>) {
            return r;
          } else {
            return &r;
          }
        }();
        // One batch: every row of the tree.
        return apply_batches([all]() mutable {
          return std::expected<decltype(all), SqliteError>(std::exchange(all, nullptr));
        });
      },
      rows);
}

std::expected<ApplyOutcome, SqliteError> ChangesetApplier::apply(ChangesetSlices& slices) {
  simdjson::dom::array current;
  return apply_batches(
      [&slices, &current]() -> std::expected<const simdjson::dom::array*, SqliteError> {
        auto slice = slices.next();
        if (!slice)
          return std::unexpected(SqliteError::conversion(simdjson::error_message(slice.error())));
        if (!*slice) return nullptr;
        current = **slice;
        return &current;
      });
}

template <typename Next>
std::expected<ApplyOutcome, SqliteError> ChangesetApplier::apply_batches(Next next) {
  ApplyOutcome outcome;
  std::optional<sqlite::Transaction> transaction;
  bool grouped = false;
  // The insert is reset before the transaction ends, and its bindings, which point into the
  // tree and the decoders, are cleared.
  struct Clear {
    sqlite3_stmt* s;
    ~Clear() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  };
  std::optional<Clear> clear;
  Decoders decoders;
  std::size_t row_count = 0;
  // While grouping, the runtime's direct entry takes the rows, if it offers one.
  const crsql_merge_entry* entry = nullptr;
  while (true) {
    auto batch = next();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (*batch == nullptr) break;
    decoders.forget();
    for (const auto& element : **batch) {
      if (!transaction) {
        // The first row opens the transaction: an empty array opens none.
        auto begun = sqlite::Transaction::begin(db_);
        if (!begun) return std::unexpected(std::move(begun.error()));
        transaction.emplace(std::move(*begun));
        if (!insert_) {
          if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
        }
        clear.emplace(Clear{insert_->get()});
        if (group_on_) {
          auto on = group_on_->step();
          grouped = on && *on && group_on_->column_int64(0) == 1;
          group_on_->reset();
        }
        if (grouped) entry = entry_.get();
      }
      const Row row = row_of(element);
      auto checked = check_row(row, outcome.tables, decoders);
      if (!checked) return std::unexpected(std::move(checked.error()));
      if (entry != nullptr) {
        // The error is what the insert's statement would report.
        const crsql_change change = change_of(*checked, decoders);
        const char* message = nullptr;
        if (const int rc = entry->merge(entry->state, &change, &message); rc != SQLITE_OK) {
          return std::unexpected(
              SqliteError{rc, message != nullptr ? message : sqlite3_errstr(rc)});
        }
      } else {
        bind_row(insert_->get(), *checked, decoders);
        auto stepped = insert_->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (*stepped)
          return std::unexpected(SqliteError{SQLITE_MISUSE, "the change insert returned rows"});
        insert_->reset();
      }
      ++row_count;
    }
  }
  if (!transaction) return outcome;
  if (grouped) {
    // The row still held is written now; its error, if any, is this call's.
    auto off = group_off_->step();
    group_off_->reset();
    if (!off) return std::unexpected(std::move(off.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  kestrove_shared::progress::add_rows(row_count);
  outcome.applied = true;
  return outcome;
}

std::expected<ApplyOutcome, SqliteError> apply_changeset(sqlite3* db,
                                                         std::span<const std::uint8_t> changeset,
                                                         std::size_t readable) {
  ChangesetApplier applier(db);
  return apply_changeset(applier, changeset, readable);
}

std::expected<ApplyOutcome, SqliteError> apply_changeset(ChangesetApplier& applier,
                                                         std::span<const std::uint8_t> changeset,
                                                         std::size_t readable) {
  thread_local ChangesetParser parser;
  const std::string_view text(reinterpret_cast<const char*>(changeset.data()), changeset.size());
  auto root = parser.parse(text, readable);
  if (!root) return std::unexpected(SqliteError::conversion(simdjson::error_message(root.error())));
  std::optional<ChangeRows> rows;
  if (root->full != nullptr) {
    if (root->full->is<json::Array>()) rows.emplace(&root->full->get<json::Array>());
  } else if (simdjson::dom::array array; root->fast->get_array().get(array) == simdjson::SUCCESS) {
    rows.emplace(array);
  }
  if (!rows) {
    parser.release();
    return std::unexpected(
        SqliteError::conversion(simdjson::error_message(simdjson::INCORRECT_TYPE)));
  }
  auto outcome = applier.apply(*rows);
  parser.release();
  return outcome;
}

}  // namespace kestrove_core::storage::crsqlite
