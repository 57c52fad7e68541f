// Each golden history, replayed through INSERT INTO crsql_changes one transaction per
// changeset, must leave the eleven tables in its recorded state, value for value and
// storage class for storage class. A missing history fails: a checkout without the data
// must not pass by testing nothing.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrove_shared/util/base64.hpp"
#include "support/test_db.hpp"
#include "test_support/golden.hpp"

namespace {

using crsql_test::TestDb;
namespace fs = std::filesystem;

// Links the top-level member names of expected.json to table names. The replay test looks each
// family up here and compares the map's size with the number of families it met.
const std::map<std::string, std::string>& FAMILIES = kestrove_test::golden_families();

// Bad input records a non-fatal failure and yields empty bytes, so the caller carries on and the
// test still fails at the end.
std::vector<std::uint8_t> b64(std::string_view text) {
  auto r = kestrove_shared::base64::decode_lenient(text);
  EXPECT_TRUE(r.has_value()) << "bad base64 " << text;
  return r ? *r : std::vector<std::uint8_t>{};
}

void bind_bytes(sqlite3_stmt* s, int i, const std::vector<std::uint8_t>& v) {
  if (v.empty()) {
    // An empty vector may hand out a null data pointer, and sqlite3_bind_blob turns that into
    // NULL. The zero-length zeroblob keeps the storage class BLOB.
    sqlite3_bind_zeroblob(s, i, 0);
  } else {
    // SQLite has to copy the bytes, because callers pass temporaries that are gone before the
    // statement is stepped.
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
}

// Applies one changeset (a JSON array of change rows) in one transaction.
void apply(TestDb& db, simdjson::dom::array changeset, sqlite3_stmt* ins) {
  db.must("BEGIN");
  for (simdjson::dom::element row : changeset) {
    // The tag vt, not the JSON type, selects the storage class: text and base64 blobs are both
    // JSON strings. A tag other than i, f, t or b binds NULL without reading val.
    std::string_view vt = row["vt"].get_string().value();
    sqlite3_bind_text(ins, 1, std::string(row["tbl"].get_string().value()).c_str(), -1,
                      SQLITE_TRANSIENT);
    bind_bytes(ins, 2, b64(row["pk"].get_string().value()));
    std::string cid(row["cid"].get_string().value());
    sqlite3_bind_text(ins, 3, cid.c_str(), -1, SQLITE_TRANSIENT);
    if (vt == "i") {
      sqlite3_bind_int64(ins, 4, row["val"].get_int64().value());
    } else if (vt == "f") {
      // get_double also converts a JSON number written without a fraction, so 3 tagged "f" is
      // still bound as REAL 3.0.
      sqlite3_bind_double(ins, 4, row["val"].get_double().value());
    } else if (vt == "t") {
      std::string_view t = row["val"].get_string().value();
      // The explicit length keeps text with embedded NUL bytes whole.
      sqlite3_bind_text(ins, 4, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    } else if (vt == "b") {
      bind_bytes(ins, 4, b64(row["val"].get_string().value()));
    } else {
      sqlite3_bind_null(ins, 4);
    }
    sqlite3_bind_int64(ins, 5, row["cv"].get_int64().value());
    sqlite3_bind_int64(ins, 6, row["dv"].get_int64().value());
    bind_bytes(ins, 7, b64(row["sid"].get_string().value()));
    sqlite3_bind_int64(ins, 8, row["cl"].get_int64().value());
    sqlite3_bind_int64(ins, 9, row["seq"].get_int64().value());
    // A refused change is reported and the loop goes on, so the rest of the changeset is still
    // applied and committed.
    if (sqlite3_step(ins) != SQLITE_DONE) {
      ADD_FAILURE() << "change failed: " << sqlite3_errmsg(db.get()) << " row " << row;
    }
    // Needed after success and failure alike, since SQLite refuses new bindings on a statement
    // that was stepped but not reset. Old bindings survive a reset, but each row binds all nine
    // again.
    sqlite3_reset(ins);
  }
  db.must("COMMIT");
}

// One cell as the read-back renders it, compared with the expected JSON value.
std::string mismatch(sqlite3_stmt* s, int col, simdjson::dom::element want) {
  // Read before any column accessor, as a converting accessor could change the reported type.
  // Returns "" for a match; a stored REAL 1.0 against an expected 1 gives "expected integer".
  const int type = sqlite3_column_type(s, col);
  switch (want.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return type == SQLITE_NULL ? "" : "expected null";
    case simdjson::dom::element_type::INT64:
      if (type != SQLITE_INTEGER) return "expected integer";
      return sqlite3_column_int64(s, col) == want.get_int64().value() ? "" : "integer differs";
    case simdjson::dom::element_type::DOUBLE:
      if (type != SQLITE_FLOAT) return "expected real";
      return sqlite3_column_double(s, col) == want.get_double().value() ? "" : "real differs";
    case simdjson::dom::element_type::STRING: {
      if (type != SQLITE_TEXT) return "expected text";
      std::string_view got(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
      return got == want.get_string().value() ? "" : "text differs: " + std::string(got);
    }
    // An expected blob is an object whose "data" member holds base64, which sets it apart from
    // text. For an empty blob SQLite returns a null pointer with size 0, which makes an empty
    // vector.
    case simdjson::dom::element_type::OBJECT: {
      if (type != SQLITE_BLOB) return "expected blob";
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
      std::vector<std::uint8_t> got(p, p + sqlite3_column_bytes(s, col));
      return got == b64(want["data"].get_string().value()) ? "" : "blob differs";
    }
    default:
      return "unexpected JSON type";
  }
}

// The NUL between the parts makes the namespace decide first, as in ORDER BY namespace, key.
// Namespace "a" with key "z" must precede "ab" with "c"; joined without it, "az" would sort after
// "abc".
std::string sort_key(simdjson::dom::object row) {
  std::string ns(row["namespace"].get_string().value());
  std::string key(row["key"].get_string().value());
  return ns + std::string(1, '\0') + key;
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, ReplayReachesExpectedState) {
  const fs::path dir = kestrove_test::golden_scenario(GetParam());
  ASSERT_TRUE(fs::is_regular_file(dir / "changesets.json")) << "golden history missing: " << dir;
  ASSERT_TRUE(fs::is_regular_file(dir / "expected.json")) << "golden state missing: " << dir;
  // A simdjson parser owns the document it loaded, and its next load invalidates the elements of
  // the previous one. Both documents are in use at once, so each has its own parser, which must
  // outlive the loops below.
  simdjson::dom::parser cs_parser;
  simdjson::dom::parser ex_parser;
  simdjson::dom::element changesets = cs_parser.load((dir / "changesets.json").string());
  simdjson::dom::element expected = ex_parser.load((dir / "expected.json").string());

  TestDb db;
  db.must(crsql_test::eleven_tables_ddl());
  for (const auto& t : crsql_test::crr_tables()) {
    ASSERT_EQ(db.one("SELECT crsql_as_crr('" + t + "')"), "'OK'");
  }
  // Prepared once for the whole history; the column order here must match the parameter numbers 1
  // to 9 that apply binds.
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "INSERT INTO crsql_changes ([table], [pk], [cid], [val], "
                               "[col_version], [db_version], [site_id], [cl], [seq]) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               -1, &ins, nullptr),
            SQLITE_OK);
  for (simdjson::dom::element cs : changesets.get_array()) apply(db, cs.get_array(), ins);
  sqlite3_finalize(ins);

  std::size_t families = 0;
  for (auto [family, rows_el] : expected.get_object()) {
    ++families;
    const auto it = FAMILIES.find(std::string(family));
    ASSERT_NE(it, FAMILIES.end()) << family;
    const std::string& table = it->second;
    std::vector<simdjson::dom::object> want;
    for (simdjson::dom::element r : rows_el.get_array()) want.push_back(r.get_object());
    // Rows are compared by position. Expected synced_pref rows are sorted here to match the query;
    // those of other tables are taken in file order and so must already be ascending by id.
    const bool pref = table == "synced_pref";
    if (pref) {
      std::stable_sort(want.begin(), want.end(),
                       [](auto a, auto b) { return sort_key(a) < sort_key(b); });
    }
    const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY " +
                            (pref ? std::string("namespace, key") : std::string("id"));
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    std::size_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Stops before want is indexed past its end. With two rows expected and three stored, it
      // breaks at n = 2, so this failure is the only report and the count check below still
      // passes.
      if (n >= want.size()) {
        ADD_FAILURE() << table << ": more rows than expected";
        break;
      }
      simdjson::dom::object w = want[n];
      // Together with the lookup by column name, this also catches expected members that have no
      // column in the table.
      EXPECT_EQ(static_cast<std::size_t>(sqlite3_column_count(s)), w.size()) << table;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const char* name = sqlite3_column_name(s, c);
        simdjson::dom::element v;
        if (w[name].get(v) != simdjson::SUCCESS) {
          ADD_FAILURE() << table << " row " << n << ": no expected member " << name;
          continue;
        }
        const std::string m = mismatch(s, c, v);
        EXPECT_EQ(m, "") << table << " row " << n << " column " << name << " expected " << v;
      }
      ++n;
    }
    sqlite3_finalize(s);
    // Catches missing rows: with three expected and two stored, the loop ends at n = 2.
    EXPECT_EQ(n, want.size()) << table << ": row count";
  }
  // The lookup above rejects a family the map lacks; this catches one absent from expected.json,
  // whose table would otherwise go unchecked.
  EXPECT_EQ(families, FAMILIES.size());
}

// Every history folder there is, so that a new one is tested without being listed here.
INSTANTIATE_TEST_SUITE_P(Histories, GoldenTest,
                         ::testing::ValuesIn(kestrove_test::golden_scenarios()));

// An empty scenario list generates no replay case that could fail, so the presence of data is
// checked separately.
TEST(GoldenHistories, ArePresent) {
  EXPECT_FALSE(kestrove_test::golden_scenarios().empty())
      << "golden histories missing: " << kestrove_test::golden_dir();
}

}  // namespace
