// Fractional indexing: order keys that sort as text and always have room between two of
// them, the key generator behind crsql_fract_key_between, and crsql_fract_as_ordered, which
// makes a column of a table such a key within each group of rows and installs the triggers
// and the <table>_fractindex view that write the keys.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace crsql {
namespace {

// Digits are the 95 printable ASCII characters, in their byte order, so keys compare as
// plain text. A key is an integer part (a head letter that gives the part's length, then
// its digits) followed by an optional fraction without a trailing zero digit.
constexpr char ZERO = ' ';
constexpr char LAST = '~';
constexpr int BASE = LAST - ZERO + 1;

int digit_value(char c) {
  return c - ZERO;
}
char digit(int v) {
  return static_cast<char>(ZERO + v);
}

// The length of the integer part that starts with `head` ('a'..'z': 2..27, 'A'..'Z': 27..2);
// 0 for any other head.
std::size_t integer_length(char head) {
  if (head >= 'a' && head <= 'z') return static_cast<std::size_t>(head - 'a' + 2);
  if (head >= 'A' && head <= 'Z') return static_cast<std::size_t>('Z' - head + 2);
  return 0;
}

// The smallest integer part. It has no predecessor, so a key equal to it leaves no room
// before itself and is not a valid key.
const std::string& smallest_integer() {
  static const std::string s = 'A' + std::string(26, ZERO);
  return s;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  const std::size_t n = integer_length(key[0]);
  if (n == 0 || key.size() < n || key == smallest_integer()) return false;
  for (std::size_t i = 1; i < key.size(); ++i) {
    if (key[i] < ZERO || key[i] > LAST) return false;
  }
  return key.size() == n || key.back() != ZERO;
}

// A fraction strictly between fractions `a` and `b` (nullopt: above every fraction), both
// without trailing zeros and a < b. Mid-digits round half up.
std::string midpoint(std::string_view a, std::optional<std::string_view> b) {
  std::string prefix;
  if (b) {
    // Drop the common prefix, reading `a` as padded with zeros.
    std::size_t n = 0;
    while (n < b->size() && (n < a.size() ? a[n] : ZERO) == (*b)[n]) ++n;
    prefix.assign(b->substr(0, n));
    a = a.substr(std::min(n, a.size()));
    b = b->substr(n);
  }
  const int da = a.empty() ? 0 : digit_value(a[0]);
  const int db = b && !b->empty() ? digit_value((*b)[0]) : BASE;
  if (db - da > 1) return prefix + digit((da + db + 1) / 2);
  // The first digits are adjacent: a longer `b` can be cut to its first digit; otherwise
  // keep `a`'s first digit and go above the rest of `a`.
  if (b && b->size() > 1) return prefix + std::string(b->substr(0, 1));
  return prefix + digit(da) + midpoint(a.empty() ? a : a.substr(1), std::nullopt);
}

// The next integer part, or nullopt after the largest ('z' and 26 of the last digit).
std::optional<std::string> increment_integer(std::string_view x) {
  std::string digits(x.substr(1));
  char head = x[0];
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != LAST) {
      ++digits[i];
      return head + digits;
    }
    digits[i] = ZERO;
  }
  // Every digit carried: the head moves on and the part grows (or, below zero, shrinks).
  if (head == 'Z') return std::string("a") + ZERO;
  if (head == 'z') return std::nullopt;
  ++head;
  if (head > 'a') {
    digits.push_back(ZERO);
  } else {
    digits.pop_back();
  }
  return head + digits;
}

// The previous integer part, or nullopt before the smallest.
std::optional<std::string> decrement_integer(std::string_view x) {
  std::string digits(x.substr(1));
  char head = x[0];
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != ZERO) {
      --digits[i];
      return head + digits;
    }
    digits[i] = LAST;
  }
  if (head == 'a') return std::string("Z") + LAST;
  if (head == 'A') return std::nullopt;
  --head;
  if (head < 'Z') {
    digits.push_back(LAST);
  } else {
    digits.pop_back();
  }
  return head + digits;
}

// A key strictly between `a` and `b` (nullopt: open end); both valid and a < b.
std::optional<std::string> key_between(std::optional<std::string_view> a,
                                       std::optional<std::string_view> b) {
  if (!a && !b) return std::string("a") + ZERO;
  if (!a) {
    const std::string_view ib = b->substr(0, integer_length((*b)[0]));
    const std::string_view fb = b->substr(ib.size());
    if (ib == smallest_integer()) return std::string(ib) + midpoint({}, fb);
    if (!fb.empty()) return std::string(ib);
    return decrement_integer(ib);
  }
  const std::string_view ia = a->substr(0, integer_length((*a)[0]));
  const std::string_view fa = a->substr(ia.size());
  if (!b) {
    auto next = increment_integer(ia);
    return next ? next : std::string(ia) + midpoint(fa, std::nullopt);
  }
  const std::string_view ib = b->substr(0, integer_length((*b)[0]));
  const std::string_view fb = b->substr(ib.size());
  if (ia == ib) return std::string(ia) + midpoint(fa, fb);
  auto next = increment_integer(ia);
  if (!next) return std::nullopt;  // unreachable: a < b leaves a larger integer part
  if (*next < *b) return next;
  return std::string(ia) + midpoint(fa, std::nullopt);
}

void fn_key_between(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::optional<std::string_view> bounds[2];
  for (int i = 0; i < 2; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    const std::string_view key(p != nullptr ? p : "",
                               static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
    if (!valid_key(key)) {
      sqlite3_result_error(ctx, "crsql_fract_key_between: not a fractional index key", -1);
      return;
    }
    bounds[i] = key;
  }
  if (bounds[0] && bounds[1] && *bounds[0] >= *bounds[1]) {
    sqlite3_result_error(ctx, "crsql_fract_key_between: the first key must sort before the second",
                         -1);
    return;
  }
  const auto key = key_between(bounds[0], bounds[1]);
  if (!key) {
    sqlite3_result_error(ctx, "crsql_fract_key_between: no key left before the first", -1);
    return;
  }
  sqlite3_result_text(ctx, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
}

// --- crsql_fract_as_ordered -------------------------------------------------------------

std::string text_of(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v)))
                      : std::string();
}

// The SQL of one ordered table. `x` in the comments is the order column.
struct Ordered {
  std::string table;                  // as stored
  std::string T;                      // quoted table
  std::string X;                      // quoted order column
  std::vector<std::string> pks;       // quoted, in key order
  std::vector<std::string> pk_names;  // the same, as named
  std::vector<std::string> groups;    // quoted grouping columns
  std::vector<std::string> others;    // quoted columns that are neither key nor x

  // `AND n.g IS <row>.g ...` for every grouping column.
  std::string same_group(std::string_view n, std::string_view row) const {
    std::string out;
    for (const auto& g : groups)
      out += " AND " + std::string(n) + "." + g + " IS " + std::string(row) + "." + g;
    return out;
  }
  // `n.k = <row>.<prefix>k AND ...`: row `n` is the one whose key `row` names.
  std::string is_row(std::string_view n, std::string_view row, std::string_view prefix = {},
                     std::string_view op = " = ") const {
    std::string out;
    for (std::size_t i = 0; i < pks.size(); ++i) {
      if (i > 0) out += " AND ";
      out += std::string(n) + "." + pks[i] + std::string(op) + std::string(row) + "." +
             quote_ident(std::string(prefix) + pk_names[i]);
    }
    return out;
  }
  // `NOT (n.k IS <row>.k AND ...)`: any other row, also when `row` has no key yet (an insert
  // that leaves the key to SQLite).
  std::string not_row(std::string_view n, std::string_view row) const {
    return "NOT (" + is_row(n, row, {}, " IS ") + ")";
  }
  // The first of the group's keys in `dir` order (above `above` unless empty), leaving out
  // the row named by `self`: the neighbour a placement goes before or after. Read from the
  // index on (groups..., x) one entry at a time, not by scanning the group.
  std::string neighbour_key(std::string_view row, std::string_view self, std::string_view above,
                            std::string_view dir = "ASC") const {
    std::string sql = "(SELECT n." + X + " FROM " + T + " AS n WHERE n." + X + " IS NOT NULL AND " +
                      not_row("n", self) + same_group("n", row);
    if (!above.empty()) sql += " AND n." + X + " > " + std::string(above);
    return sql + " ORDER BY n." + X + " " + std::string(dir) + " LIMIT 1)";
  }
  // The key for a row written at the front (-1) or the back (1) of its group.
  std::string end_key(std::string_view row) const {
    return "CASE WHEN " + std::string(row) + "." + X +
           " IN (-1, '-1') THEN crsql_fract_key_between(NULL, " + neighbour_key(row, row, {}) +
           ") ELSE crsql_fract_key_between(" + neighbour_key(row, row, {}, "DESC") + ", NULL) END";
  }
};

bool read_ordered(ConnectionState& ext, const std::string& given, const std::string& order_col,
                  const std::vector<std::string>& group_cols, Ordered& o, Failure& f) {
  Stmt s;
  int rc = s.prepare(
      ext.db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s.get(), 1, given.data(), static_cast<int>(given.size()), SQLITE_STATIC);
    rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
      o.table = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      f = {SQLITE_ERROR, "crsql_fract_as_ordered: no table named " + given};
      return false;
    }
  }
  if (rc == SQLITE_OK) {
    rc = s.prepare(ext.db, "SELECT name, pk FROM pragma_table_info(?1) ORDER BY pk, cid");
  }
  std::vector<std::string> columns;
  bool order_found = false;
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s.get(), 1, o.table.data(), static_cast<int>(o.table.size()), SQLITE_STATIC);
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      std::string name(p != nullptr ? p : "");
      const bool pk = sqlite3_column_int64(s.get(), 1) > 0;
      if (name == order_col && !pk) order_found = true;
      columns.push_back(name);
      if (pk) {
        o.pks.push_back(quote_ident(name));
        o.pk_names.push_back(name);
      } else if (name != order_col) {
        o.others.push_back(quote_ident(name));
      }
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    set_db_failure(ext, rc, f);
    return false;
  }
  if (o.pks.empty()) {
    f = {SQLITE_ERROR, "crsql_fract_as_ordered: table " + o.table + " has no primary key"};
    return false;
  }
  if (!order_found) {
    f = {SQLITE_ERROR, "crsql_fract_as_ordered: table " + o.table +
                           " has no column to order by named " + order_col};
    return false;
  }
  for (const auto& g : group_cols) {
    if (std::find(columns.begin(), columns.end(), g) == columns.end() || g == order_col) {
      f = {SQLITE_ERROR,
           "crsql_fract_as_ordered: table " + o.table + " has no column to group by named " + g};
      return false;
    }
    o.groups.push_back(quote_ident(g));
  }
  o.T = quote_ident(o.table);
  o.X = quote_ident(order_col);
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view prefix = {}) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::string(prefix) + items[i];
  }
  return out;
}

// The view, its triggers and the base-table triggers, replacing any made before (so a call
// after an ALTER TABLE picks up the new columns).
std::string ordered_ddl(const Ordered& o) {
  const std::string view = quote_ident(o.table + "_fractindex");
  std::vector<std::string> after;
  for (const auto& k : o.pk_names) after.push_back(quote_ident("after_" + k));
  std::string after_is_null;
  for (std::size_t i = 0; i < after.size(); ++i)
    after_is_null += (i > 0 ? " AND NEW." : "NEW.") + after[i] + " IS NULL";
  const std::string names[] = {quote_ident(o.table + "__crsql_fract_itrig"),
                               quote_ident(o.table + "__crsql_fract_utrig"),
                               quote_ident(o.table + "_fractindex__crsql_itrig"),
                               quote_ident(o.table + "_fractindex__crsql_utrig")};
  std::string sql;
  for (const auto& n : names) sql += "DROP TRIGGER IF EXISTS " + n + ";";
  sql += "DROP VIEW IF EXISTS " + view + ";";

  // Lookups of a group's neighbours read (groups..., x).
  std::string index_cols = join(o.groups);
  index_cols += (index_cols.empty() ? "" : ", ") + o.X;
  sql += "CREATE INDEX IF NOT EXISTS " + quote_ident(o.table + "__crsql_fract_idx") + " ON " + o.T +
         " (" + index_cols + ");";

  // -1 and 1 written by the application stand for the front and the back of the group;
  // merged values are keys already and are stored as they come. NEW has no affinity here, so
  // a TEXT column's '-1' is matched as text. Two IN lists of two: a longer list would build
  // a lookup table on every firing.
  const std::string end_guard = " WHEN crsql_internal_sync_bit() = 0 AND (NEW." + o.X +
                                " IN (-1, '-1') OR NEW." + o.X + " IN (1, '1'))";
  const std::string set_end_key = " BEGIN UPDATE " + o.T + " SET " + o.X + " = " +
                                  o.end_key("NEW") + " WHERE " + o.is_row(o.T, "NEW") + "; END;";
  sql += "CREATE TRIGGER " + names[0] + " AFTER INSERT ON " + o.T + end_guard + set_end_key;
  sql += "CREATE TRIGGER " + names[1] + " AFTER UPDATE OF " + o.X + " ON " + o.T + end_guard +
         set_end_key;

  std::string view_cols;
  for (const auto& a : after) view_cols += ", NULL AS " + a;
  sql += "CREATE VIEW " + view + " AS SELECT *" + view_cols + " FROM " + o.T + ";";

  // The row to go after must exist and be in the row's group.
  const std::string check_after =
      "SELECT RAISE(ABORT, " + quote_literal("no row to place after in that group of " + o.table) +
      ") WHERE NOT (" + after_is_null + ") AND NOT EXISTS (SELECT 1 FROM " + o.T + " AS n WHERE " +
      o.is_row("n", "NEW", "after_") + o.same_group("n", "NEW") + ");";
  // Another row of the group sharing the key of the row to go after (concurrent writers
  // picked the same key) would leave the new position ambiguous: that row moves up past its
  // twins first.
  const std::string after_key =
      "(SELECT a." + o.X + " FROM " + o.T + " AS a WHERE " + o.is_row("a", "NEW", "after_") + ")";
  const auto untie_after = [&](std::string_view self) {
    return "UPDATE " + o.T + " SET " + o.X + " = crsql_fract_key_between(" + o.X + ", " +
           o.neighbour_key("NEW", self, o.T + "." + o.X) + ") WHERE " +
           o.is_row(o.T, "NEW", "after_") + " AND EXISTS (SELECT 1 FROM " + o.T + " AS d WHERE d." +
           o.X + " = " + o.T + "." + o.X + " AND NOT (" + o.is_row("d", "NEW", "after_") +
           ") AND " + o.not_row("d", self) + o.same_group("d", "NEW") + ");";
  };
  const auto placed_key = [&](std::string_view self) {
    return "CASE WHEN " + after_is_null + " THEN crsql_fract_key_between(NULL, " +
           o.neighbour_key("NEW", self, {}) + ") ELSE crsql_fract_key_between(" + after_key + ", " +
           o.neighbour_key("NEW", self, after_key) + ") END";
  };

  std::vector<std::string> written = o.pks;
  written.insert(written.end(), o.others.begin(), o.others.end());
  sql += "CREATE TRIGGER " + names[2] + " INSTEAD OF INSERT ON " + view + " BEGIN " + check_after +
         untie_after("NEW") + "INSERT INTO " + o.T + " (" + join(written) + ", " + o.X +
         ") VALUES (" + join(written, "NEW.") + ", " + placed_key("NEW") + "); END;";

  // Setting after_<key> moves the row; the other columns set in the same statement are
  // written with it.
  std::string assignments;
  for (const auto& c : written) assignments += c + " = NEW." + c + ", ";
  sql += "CREATE TRIGGER " + names[3] + " INSTEAD OF UPDATE OF " + join(after) + " ON " + view +
         " BEGIN " + check_after + untie_after("OLD") + "UPDATE " + o.T + " SET " + assignments +
         o.X + " = " + placed_key("OLD") + " WHERE " + o.is_row(o.T, "OLD") + "; END;";
  return sql;
}

void fn_as_ordered(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  ConnectionState& ext = *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  if (argc < 2) {
    sqlite3_result_error(ctx,
                         "crsql_fract_as_ordered takes a table name, the column to order by and "
                         "the columns that group the rows into lists",
                         -1);
    return;
  }
  std::vector<std::string> groups;
  for (int i = 2; i < argc; ++i) groups.push_back(text_of(argv[i]));
  Ordered o;
  Failure f;
  bool ok = read_ordered(ext, text_of(argv[0]), text_of(argv[1]), groups, o, f);
  if (ok) {
    Savepoint savepoint(ext, "fract_as_ordered");
    ok = savepoint.begin(f) && exec(ext, ordered_ddl(o), f) && savepoint.release(f);
  }
  if (!ok) {
    sqlite3_result_error(ctx, f.message.c_str(), -1);
    return;
  }
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// No exception may cross SQLite's C frames.
template <void (*Fn)(sqlite3_context*, int, sqlite3_value**)>
void guarded(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  try {
    Fn(ctx, argc, argv);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

int register_fract_functions(ConnectionState& ext) {
  int rc = sqlite3_create_function_v2(ext.db, "crsql_fract_key_between", 2,
                                      SQLITE_UTF8 | SQLITE_INNOCUOUS | SQLITE_DETERMINISTIC,
                                      nullptr, guarded<fn_key_between>, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(ext.db, "crsql_fract_as_ordered", -1,
                                    SQLITE_UTF8 | SQLITE_DIRECTONLY, &ext, guarded<fn_as_ordered>,
                                    nullptr, nullptr, nullptr);
  }
  return rc;
}

}  // namespace crsql
