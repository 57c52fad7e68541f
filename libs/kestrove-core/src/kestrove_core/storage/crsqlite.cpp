// Loading the cr-sqlite runtime, registering the synchronised tables as CRRs, and replaying
// a decrypted changeset (a JSON array of change rows) through crsql_changes in one
// transaction.
#include "kestrove_core/storage/crsqlite.hpp"

#include <dlfcn.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/progress.hpp"

namespace kestrove_core::storage::crsqlite {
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
  std::string_view text;  // String: unescaped, in the parser's string buffer
  std::int64_t integer = 0;
  double number = 0;  // Integer and Number
};

struct Row {
  Member tbl, pk, cid, sid, cv, dv, cl, seq, vt, val;
};

using simdjson::ondemand::json_type;
using simdjson::ondemand::value;

// Checks that a value is well-formed JSON throughout (On-Demand parses lazily).
simdjson::error_code validate(value v) {
  json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case json_type::array: {
      simdjson::ondemand::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto element : a) {
        value x;
        if (auto e = element.get(x)) return e;
        if (auto e = validate(x)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::object: {
      simdjson::ondemand::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto field : o) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        value x;
        if (auto e = field.value().get(x)) return e;
        if (auto e = validate(x)) return e;
      }
      return simdjson::SUCCESS;
    }
    case json_type::number: {
      double d;
      return v.get_double().get(d);
    }
    case json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

simdjson::error_code extract(value v, Member& m) {
  json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type == json_type::string) {
    m.kind = Member::Kind::String;
    return v.get_string().get(m.text);
  }
  if (type == json_type::number) {
    // An integer is written without fraction or exponent and fits 64 signed bits.
    std::int64_t i;
    if (v.get_int64().get(i) == simdjson::SUCCESS) {
      m.kind = Member::Kind::Integer;
      m.integer = i;
      m.number = static_cast<double>(i);
      return simdjson::SUCCESS;
    }
    m.kind = Member::Kind::Number;
    return v.get_double().get(m.number);
  }
  m.kind = Member::Kind::Other;
  return validate(v);
}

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

// Reads one element of the changeset array into `row` (every value checked; member values
// stay in the parser's buffers). A later repeated member replaces an earlier one.
simdjson::error_code parse_row(value v, Row& row) {
  row = Row{};
  json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type != json_type::object) {
    // Not an object: every member counts as missing.
    return validate(v);
  }
  simdjson::ondemand::object object;
  if (auto e = v.get_object().get(object)) return e;
  for (auto field : object) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    value fv;
    if (auto e = field.value().get(fv)) return e;
    if (Member* m = member_slot(row, key)) {
      *m = Member{};
      if (auto e = extract(fv, *m)) return e;
    } else if (auto e = validate(fv)) {
      return e;
    }
  }
  return simdjson::SUCCESS;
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
  std::vector<std::uint8_t> bytes;

  bool decode(std::string_view t) {
    if (valid && t == text) return true;
    auto r = kestrove_shared::base64::decode_lenient(t);
    valid = r.has_value();
    if (!valid) return false;
    text = t;
    bytes = std::move(*r);
    return true;
  }
};

struct Decoders {
  std::string_view last_table;  // already in the outcome's table set
  DecodeCache pk;
  DecodeCache sid;
  std::vector<std::uint8_t> blob;
};

void bind_bytes_static(sqlite3_stmt* s, int index, const std::vector<std::uint8_t>& bytes) {
  // An empty blob stays a blob (a null data pointer would bind NULL).
  if (bytes.empty()) {
    sqlite3_bind_zeroblob(s, index, 0);
  } else {
    sqlite3_bind_blob64(s, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  }
}

// Validates one row in the documented member order and binds it; the error names the
// first problem. Bound bytes live in `dec` until the next row.
std::expected<void, SqliteError> bind_row(sqlite3_stmt* s, const Row& row,
                                          std::set<std::string>& tables, Decoders& dec) {
  if (!is_string(row.tbl) || row.tbl.text.empty()) {
    return std::unexpected(malformed("missing/empty 'tbl'"));
  }
  if (row.tbl.text != dec.last_table) {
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

  bind_text(s, 1, row.tbl.text);
  bind_bytes_static(s, 2, dec.pk.bytes);
  bind_text(s, 3, row.cid.text);
  switch (vt[0]) {
    case 'b': {
      if (!is_string(row.val)) return std::unexpected(malformed("val:b"));
      auto bytes = kestrove_shared::base64::decode_lenient(row.val.text);
      if (!bytes) return std::unexpected(malformed("val:b base64"));
      dec.blob = std::move(*bytes);
      bind_bytes_static(s, 4, dec.blob);
      break;
    }
    case 'f':
      if (row.val.kind != Member::Kind::Integer && row.val.kind != Member::Kind::Number) {
        return std::unexpected(malformed("val:f"));
      }
      sqlite3_bind_double(s, 4, row.val.number);
      break;
    case 'i':
      if (!is_integer(row.val)) return std::unexpected(malformed("val:i"));
      sqlite3_bind_int64(s, 4, row.val.integer);
      break;
    case 't':
      if (!is_string(row.val)) return std::unexpected(malformed("val:t"));
      bind_text(s, 4, row.val.text);
      break;
    default:
      sqlite3_bind_null(s, 4);
      break;
  }
  sqlite3_bind_int64(s, 5, row.cv.integer);
  sqlite3_bind_int64(s, 6, row.dv.integer);
  bind_bytes_static(s, 7, dec.sid.bytes);
  sqlite3_bind_int64(s, 8, row.cl.integer);
  sqlite3_bind_int64(s, 9, row.seq.integer);
  return {};
}

// Our runtime can write each base row once for a run of change rows to it instead of once
// per change row (crsql_defer_writes); any other runtime merges row by row through the
// standard crsql_changes surface. True when grouping is on for the open transaction.
bool begin_grouped_writes(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT crsql_defer_writes(1)", -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return false;
  }
  const bool on = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
  sqlite3_finalize(s);
  return on;
}

void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

std::expected<void, CrSqliteError> load_extension(sqlite3* db,
                                                  const std::filesystem::path& library) {
  const std::string path = library.string();
  // Only the C interface is enabled, never the SQL function load_extension().
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  if (rc != SQLITE_OK)
    return std::unexpected(CrSqliteError::load_extension(path, db_error(db, rc)));
  // SQLite retries a failed name with ".so" appended and reports only that retry, which
  // hides why the file itself did not load; the loader's own answer names it once.
  void* probe = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (probe == nullptr) {
    const char* why = ::dlerror();
    std::string text = why != nullptr ? why : "cannot be loaded";
    if (text.starts_with(path + ": ")) text.erase(0, path.size() + 2);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    return std::unexpected(CrSqliteError::load_extension(path, SqliteError{SQLITE_ERROR, text}));
  }
  char* message = nullptr;
  rc = sqlite3_load_extension(db, path.c_str(), nullptr, &message);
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

std::expected<ApplyOutcome, SqliteError> apply_changeset(sqlite3* db,
                                                         std::span<const std::uint8_t> changeset,
                                                         std::size_t readable) {
  // The parser (and the buffers the rows point into) is reused across changesets. Rows are
  // applied as they are read, so memory does not grow with the number of rows; a document
  // found malformed part-way is rolled back like any other failure.
  thread_local simdjson::ondemand::parser parser;
  const char* text = reinterpret_cast<const char*>(changeset.data());
  std::optional<simdjson::padded_string> copy;
  simdjson::padded_string_view json;
  if (readable >= changeset.size() + simdjson::SIMDJSON_PADDING) {
    json = simdjson::padded_string_view(text, changeset.size(), readable);
  } else {
    copy.emplace(text, changeset.size());
    json = *copy;
  }
  ApplyOutcome outcome;
  sqlite3_stmt* s = nullptr;
  bool grouped = false;
  const auto fail = [&](SqliteError e) {
    sqlite3_finalize(s);
    rollback_if_open(db);
    return std::unexpected(std::move(e));
  };
  const auto json_fail = [&](simdjson::error_code e) {
    return fail(SqliteError::conversion(simdjson::error_message(e)));
  };
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(json).get(doc)) return json_fail(e);
  simdjson::ondemand::array array;
  if (auto e = doc.get_array().get(array)) return json_fail(e);
  Decoders decoders;
  Row row;
  std::size_t row_count = 0;
  int rc = SQLITE_OK;
  for (auto element : array) {
    value v;
    if (auto e = element.get(v)) return json_fail(e);
    if (auto e = parse_row(v, row)) return json_fail(e);
    if (s == nullptr) {
      // The first row opens the transaction: an empty array opens none.
      rc = sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return fail(db_error(db, rc));
      grouped = begin_grouped_writes(db);
      rc = sqlite3_prepare_v2(db,
                              "INSERT INTO crsql_changes ([table], [pk], [cid], [val], "
                              "[col_version], [db_version], [site_id], [cl], [seq]) VALUES (?, ?, "
                              "?, ?, ?, ?, ?, ?, ?)",
                              -1, &s, nullptr);
      if (rc != SQLITE_OK) return fail(db_error(db, rc));
    }
    if (auto bound = bind_row(s, row, outcome.tables, decoders); !bound) {
      return fail(std::move(bound.error()));
    }
    rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
      return fail(rc == SQLITE_ROW ? SqliteError{SQLITE_MISUSE, "the change insert returned rows"}
                                   : db_error(db, rc));
    }
    sqlite3_reset(s);
    ++row_count;
  }
  // Anything after the array (the iterator is not at the end) is trailing content.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return json_fail(simdjson::TRAILING_CONTENT);
  }
  if (s == nullptr) return outcome;
  sqlite3_finalize(s);
  s = nullptr;
  if (grouped) {
    rc = sqlite3_exec(db, "SELECT crsql_defer_writes(0)", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(db_error(db, rc));
  }
  rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  kestrove_shared::progress::add_rows(row_count);
  outcome.applied = true;
  return outcome;
}

}  // namespace kestrove_core::storage::crsqlite
