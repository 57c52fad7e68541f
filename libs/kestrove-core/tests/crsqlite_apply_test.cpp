// Changeset application: the row validation order and texts, the lenient Base64 rule,
// integer rules, atomicity of a failing changeset, and CRR registration with foreign keys.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "test_support/golden.hpp"

namespace {

namespace cr = kestrove_core::storage::crsqlite;

// Changeset JSON runs against real in-memory SQLite databases with the cr-sqlite extension loaded,
// and the checks read back both the data and the clock rows. Db owns a connection, ApplyTest adds
// one small CRR to it, and apply_json passes the text to apply_changeset as bytes. Further down,
// the synced tables are registered as CRRs, two databases exchange exported changes, and golden
// histories are replayed and compared cell by cell. The last two tests walk ChangesetSlices over
// plain text without a database. The extension must be loaded before any crsql call, and
// crsql_finalize must run before the connection closes.
const std::string LIBRARY = std::string(KESTROVE_CRSQLITE_PATH);

// Sole owner of one connection. The destructor closes the handle, so a copy would close it a
// second time; helpers take Db by reference.
class Db {
 public:
  Db() {
    // EXPECT rather than ASSERT: the ASSERT macros return from the function, which a constructor
    // does not allow. A failed open or load is recorded and the test body still runs.
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    auto loaded = cr::load_extension(db_, LIBRARY);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().display());
  }
  ~Db() {
    // cr-sqlite keeps prepared statements on the connection. sqlite3_close refuses with
    // SQLITE_BUSY while a statement is unfinalized, so this call must come first, and the check on
    // the close also catches a statement leaked by the code under test.
    sqlite3_exec(db_, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
    EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
  }
  sqlite3* get() const { return db_; }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err != nullptr ? err : "") << " in " << sql;
    // sqlite3_exec allocates the message on failure and the caller frees it. On success err stays
    // null, which sqlite3_free accepts.
    sqlite3_free(err);
  }
  // Rows as quote() texts joined with '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    // After a failed prepare s is null: the loop is skipped, the finalize does nothing, and the
    // result is empty.
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i > 0) row += "|";
        const auto* t = sqlite3_column_text(s, i);
        // SQL NULL becomes the bare word NULL, so a row of 'a' and NULL reads a|NULL. Text is not
        // quoted here; a query that must tell the text 'NULL' from a real NULL, or a blob from
        // text, wraps the column in quote() itself.
        row += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::expected<cr::ApplyOutcome, kestrove_core::storage::SqliteError> apply_json(
    Db& db, std::string_view json) {
  // The span only views the caller's characters, with no terminator or padding promised after
  // them. A temporary string as argument is fine, since it lives until the call has returned.
  return cr::apply_changeset(
      db.get(), std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// A small CRR; packed key of TEXT 'a' is 01 0B 01 61 ("AQsBYQ==").
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changes arrive one column at a time, so a row can come into being with a single column set.
    // The default on n lets such a row satisfy NOT NULL. Column b has no declared type and
    // therefore keeps the storage class of whatever is bound to it, which the typeof checks rely
    // on.
    db.exec(
        "CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT, b, n INTEGER NOT NULL DEFAULT 0)");
    db.exec("SELECT crsql_as_crr('t')");
  }
  // Snapshot of the data together with the clock rows. Comparing both shows that a rollback also
  // undid the versions, which a look at t alone would miss.
  std::vector<std::string> state() {
    auto rows = db.rows("SELECT id, quote(a), quote(b), quote(n) FROM t ORDER BY id");
    for (auto& r : db.rows("SELECT key, col_name, col_version FROM t__crsql_clock ORDER BY 1, 2")) {
      rows.push_back("clock " + r);
    }
    return rows;
  }
  Db db;
};

std::string row(const std::string& pk, const std::string& cid, const std::string& val_members,
                int cv = 1, int cl = 1, int seq = 0) {
  // val_members is pasted in as raw JSON, so the caller decides on vt and val, their order, and
  // whether val is there at all. Nothing is escaped. The db version and site id are fixed, so the
  // rows built here look like changes of one site.
  return R"({"tbl":"t","pk":")" + pk + R"(","cid":")" + cid + R"(",)" + val_members + R"(,"cv":)" +
         std::to_string(cv) + R"(,"dv":1,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":)" +
         std::to_string(cl) + R"(,"seq":)" + std::to_string(seq) + "}";
}

TEST_F(ApplyTest, EmptyArrayOpensNoTransaction) {
  db.exec("BEGIN");  // a BEGIN inside would fail
  auto r = apply_json(db, "  [ ]\n");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->applied);
  EXPECT_TRUE(r->tables.empty());
  // This doubles as a check: ROLLBACK fails when no transaction is open, so it would expose an
  // apply that had ended the caller's transaction.
  db.exec("ROLLBACK");
}

TEST_F(ApplyTest, BindsEachValueTypeAndReportsTables) {
  // Five changes for three keys. The integer 3 under vt f must be bound as a double, vt n must
  // ignore its val even when that is an array, and the keys come with no padding, the right
  // padding and too much. The last value is the smallest 64-bit integer.
  const std::string json = "[" + row("AQsBYQ==", "a", R"("val":"x","vt":"t")") + "," +
                           row("AQsBYQ==", "b", R"("val":3,"vt":"f")") + "," +
                           row("AQsBYg", "b", R"("val":"AAH/","vt":"b")") + "," +
                           row("AQsBYw=====", "b", R"("vt":"n","val":[1,{"x":2}])") + "," +
                           row("AQsBYw", "n", R"("val":-9223372036854775808,"vt":"i")", -5) + "]";
  auto r = apply_json(db, json);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->tables, (std::set<std::string>{"t"}));
  // Columns that no change touched show their defaults: row a has n = 0, row b has a NULL. Row b
  // holds the three bytes 00 01 FF decoded from AAH/.
  EXPECT_EQ(db.rows("SELECT id, quote(a), quote(b), typeof(b), quote(n) FROM t ORDER BY id"),
            (std::vector<std::string>{"a|'x'|3.0|real|0", "b|NULL|X'0001FF'|blob|0",
                                      "c|NULL|NULL|null|-9223372036854775808"}));
  // A negative column version is an integer like any other.
  EXPECT_EQ(db.rows("SELECT col_version FROM t__crsql_clock WHERE col_name = 'n'"),
            (std::vector<std::string>{"-5"}));
}

TEST_F(ApplyTest, LenientBase64AcceptsAnyTrailingPadding) {
  // AQsBYQ== / AQsBYQ / AQsBYQ===== are one key; the later versions win each time.
  const std::string json = "[" + row("AQsBYQ==", "a", R"("val":"1","vt":"t")", 1) + "," +
                           row("AQsBYQ", "a", R"("val":"2","vt":"t")", 2) + "," +
                           row("AQsBYQ=====", "a", R"("val":"3","vt":"t")", 3) + "]";
  auto r = apply_json(db, json);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(db.rows("SELECT id, a FROM t"), (std::vector<std::string>{"a|3"}));
  // The pks table has one row for each distinct key, so a count of 1 shows that the three
  // spellings decoded to the same bytes.
  EXPECT_EQ(db.rows("SELECT count(*) FROM t__crsql_pks"), (std::vector<std::string>{"1"}));
}

// row is a complete JSON element, braces included where it is an object; detail is the text
// expected after the common "malformed changeset row: " prefix.
struct BadRow {
  const char* row;
  const char* detail;
};

// The third row is malformed; the first two are valid and must not survive.
TEST_F(ApplyTest, MalformedThirdRowLeavesDatabaseUntouched) {
  const std::string base = R"("dv":1,"sid":"qqqqqqqqqqqqqqqqqqqqqg==","cl":1,"seq":0)";
  const std::string good = R"("tbl":"t","pk":"AQsBYQ==","cid":"a","val":"v","vt":"t","cv":1,)";
  // The cases follow the order of validation: tbl, cid, pk, sid, cv, dv, cl, seq, vt, then val. A
  // row with several faults reports the first in that order: the one with vt "zz" and no seq is
  // reported for seq. An empty sid passes. Integers must be written as such and fit 64 bits
  // signed, so 1.0, 1e0 and 9223372036854775808 count as non-int. Reordering the checks changes
  // these texts.
  const BadRow cases[] = {
      {R"({})", "missing/empty 'tbl'"},
      {R"(42)", "missing/empty 'tbl'"},
      {R"({"tbl":"","pk":"AQ=="})", "missing/empty 'tbl'"},
      {R"({"tbl":5})", "missing/empty 'tbl'"},
      {R"({"cid":"a"})", "missing/empty 'tbl'"},
      {R"({"tbl":"t"})", "missing/non-string 'cid'"},
      {R"({"tbl":"t","cid":1,"pk":"AQ=="})", "missing/non-string 'cid'"},
      {R"({"tbl":"t","cid":"a"})", "missing 'pk'"},
      {R"({"tbl":"t","cid":"a","pk":5})", "missing 'pk'"},
      {R"({"tbl":"t","cid":"a","pk":"A"})", "'pk' not valid base64"},
      {R"({"tbl":"t","cid":"a","pk":"AQ=A"})", "'pk' not valid base64"},
      {R"({"tbl":"t","cid":"a","pk":"AQ Q="})", "'pk' not valid base64"},
      {R"({"tbl":"t","cid":"a","pk":"AQ-_"})", "'pk' not valid base64"},
      {R"({"tbl":"t","cid":"a","pk":"AQ=="})", "missing 'sid'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"q"})", "'sid' not valid base64"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1.0})", "missing/non-int 'cv'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":"1"})", "missing/non-int 'cv'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":9223372036854775808})",
       "missing/non-int 'cv'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":123456789012345678901234567890})",
       "missing/non-int 'cv'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1})", "missing/non-int 'dv'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1e0})",
       "missing/non-int 'cl'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"vt":"zz"})",
       "missing/non-int 'seq'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0})",
       "missing/empty 'vt'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":""})",
       "missing/empty 'vt'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"text"})",
       "unknown vt 'text'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"x"})",
       "unknown vt 'x'"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"b"})",
       "val:b"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"b","val":"A"})",
       "val:b base64"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"f","val":"1"})",
       "val:f"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"i","val":3.5})",
       "val:i"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"i","val":1e3})",
       "val:i"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"t","val":3})",
       "val:t"},
      {R"({"tbl":"t","cid":"a","pk":"AQ==","sid":"","cv":1,"dv":1,"cl":1,"seq":0,"vt":"t"})",
       "val:t"},
  };
  const auto before = state();
  for (const auto& c : cases) {
    // Two valid rows precede the bad one, so there is work to undo. The second carries cv twice, 1
    // and 2; both are integers, so it passes whichever is read.
    const std::string json =
        "[{" + good + base + "},{" + good + R"("cv":2,)" + base + "}," + c.row + "]";
    auto r = apply_json(db, json);
    ASSERT_FALSE(r.has_value()) << c.row;
    EXPECT_EQ(r.error().display(), std::string("malformed changeset row: ") + c.detail) << c.row;
    EXPECT_EQ(state(), before) << c.row;
    // A nonzero autocommit flag means no transaction is open. The cases share one database, so a
    // transaction left behind by one case would spoil the next.
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0) << c.row;
  }
}

TEST_F(ApplyTest, JsonErrorsAndRuntimeErrorsRollBack) {
  const std::string ok = row("AQsBYQ==", "a", R"("val":"x","vt":"t")");
  // Apart from the first three, each text starts with a row that would apply by itself. The faults
  // after it are content behind the array, a trailing comma, a broken literal, a number too large
  // for a double, and rows that are well formed but refused by the extension: an unknown table, an
  // empty packed key, an unknown column.
  const std::string cases[] = {
      "",
      "not json",
      "{}",
      "[" + ok + "] x",
      "[" + ok + "] [1]",
      "[" + ok + ",]",
      "[" + ok + ", {\"tbl\": tru}]",
      "[" + ok + ", 1e999]",
      // Errors raised by the runtime for a row.
      "[" + ok +
          R"(,{"tbl":"nope","pk":"AQsBYQ==","cid":"a","vt":"n","cv":1,"dv":1,"sid":"","cl":1,"seq":0}])",
      "[" + ok +
          R"(,{"tbl":"t","pk":"","cid":"a","vt":"n","cv":1,"dv":1,"sid":"","cl":1,"seq":0}])",
      "[" + ok +
          R"(,{"tbl":"t","pk":"AQsBYQ==","cid":"zz","vt":"n","cv":9,"dv":1,"sid":"","cl":1,"seq":0}])",
  };
  const auto before = state();
  for (const auto& json : cases) {
    auto r = apply_json(db, json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_FALSE(r.error().display().empty()) << json;
    EXPECT_EQ(state(), before) << json;
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0) << json;
  }
  // An empty pk is valid Base64 for zero bytes, so it passes row validation and it is the
  // extension that rejects it. The text is checked to show that its own message reaches the
  // caller.
  auto r = apply_json(
      db, "[" + ok +
              R"(,{"tbl":"t","pk":"","cid":"a","vt":"n","cv":1,"dv":1,"sid":"","cl":1,"seq":0}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("malformed packed primary key"), std::string::npos)
      << r.error().display();
}

// The whole document is read before any row is applied, so a changeset with a row the
// runtime refuses and a later syntax error reports the syntax error (when rows were applied
// as they were read, the runtime's error came first).
TEST_F(ApplyTest, JsonErrorWinsOverAnEarlierRowFault) {
  // The column zz does not exist in t, so applying this row would fail; the misspelled literal
  // comes after it in the text.
  const std::string refused =
      R"({"tbl":"t","pk":"AQsBYQ==","cid":"zz","vt":"n","cv":9,"dv":1,"sid":"","cl":1,"seq":0})";
  auto r = apply_json(db, "[" + refused + R"(, {"tbl": tru}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), simdjson::error_message(simdjson::T_ATOM_ERROR));
}

// One applier, its statements prepared once, serves changeset after changeset: each failure
// (a malformed row after applied ones, a row the runtime refuses, a COMMIT refused by a
// deferred constraint that leaves the transaction open) is rolled back whole, and the next
// changeset applies on the same statements.
TEST_F(ApplyTest, OneApplierRollsBackEachFailedChangesetAndGoesOn) {
  db.exec("CREATE TABLE parent (id TEXT PRIMARY KEY)");
  // A deferred foreign key is checked at COMMIT, not at the insert. That is how a changeset whose
  // rows all apply can still fail at its very last statement.
  db.exec("CREATE TABLE child (p TEXT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  db.exec("PRAGMA foreign_keys = ON");
  const std::string a = row("AQsBYQ==", "a", R"("val":"1","vt":"t")");
  const std::string b = row("AQsBYg==", "a", R"("val":"2","vt":"t")", 1, 1, 1);
  // Same key and column as a, but column version 2, so it wins over the value a wrote.
  const std::string a2 = row("AQsBYQ==", "a", R"("val":"3","vt":"t")", 2, 1, 2);
  struct Step {
    std::string changeset;
    std::string error;  // empty: applies
    const char* setup = nullptr;
  };
  // Only the first and last steps apply. The first leaves a = 1. In the fourth, inserting key b
  // fires the trigger, which adds a child without a parent, and COMMIT fails. The fifth sends the
  // same changeset once the trigger is gone and gives a = 3, b = 2.
  const Step steps[] = {
      {"[" + a + "]", ""},
      {"[" + a2 + "," + b + R"(,{"tbl":"t"}])",
       "malformed changeset row: missing/non-string 'cid'"},
      {"[" + b + "," + row("AQsBYg==", "zz", R"("vt":"n")", 2) + "]",
       "no non-primary-key column zz"},
      {"[" + a2 + "," + b + "]", "FOREIGN KEY constraint failed",
       "CREATE TRIGGER orphan AFTER INSERT ON t BEGIN INSERT INTO child VALUES ('none'); END"},
      {"[" + a2 + "," + b + "]", "", "DROP TRIGGER orphan"},
  };
  {
    cr::ChangesetParser parser;
    cr::ChangesetApplier applier(db.get());
    for (const Step& step : steps) {
      SCOPED_TRACE(step.changeset);
      // The setup runs in autocommit mode, before the snapshot. The rollback of the failed
      // changeset therefore leaves the trigger in place, and the next step has to drop it.
      if (step.setup != nullptr) db.exec(step.setup);
      const auto before = state();
      auto root = parser.parse(step.changeset);
      // Each changeset in the table is well-formed JSON, so parsing must succeed and the expected
      // errors can only come from apply.
      ASSERT_TRUE(root.has_value() && root->fast.has_value());
      auto r = applier.apply(root->fast->get_array().value());
      EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
      if (step.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(r->applied);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().display().find(step.error), std::string::npos) << r.error().display();
        EXPECT_EQ(state(), before);
      }
    }
  }
  EXPECT_EQ(db.rows("SELECT id, a FROM t ORDER BY id"), (std::vector<std::string>{"a|3", "b|2"}));
  // The applier is gone, its statements with it: the fixture's plain close must succeed.
}

TEST(CrSqliteLoad, MissingLibraryIsLoadExtensionError) {
  // A bare handle instead of Db, because the constructor of Db loads the real extension and
  // expects that to work.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto r = cr::load_extension(db, "/nonexistent/libcrsqlite.so");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kestrove_core::storage::CrSqliteError::Kind::LoadExtension);
  // Only the prefix is compared; what follows the path is the reason given by the system's loader,
  // which differs between platforms.
  EXPECT_TRUE(r.error().display().starts_with(
      "failed to load cr-sqlite extension at /nonexistent/libcrsqlite.so: "))
      << r.error().display();
  // The SQL function stays unavailable.
  EXPECT_NE(sqlite3_exec(db, "SELECT load_extension('x')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The eleven tables, minimal but compatible; `bad` makes one of them incompatible.
void create_tables(Db& db, const std::string& bad) {
  for (const auto& synced : kestrove_core::storage::SYNCED_TABLES) {
    const std::string_view t = synced.name;
    // synced_pref is keyed by the pair of namespace and key and has no id column, so it needs its
    // own definition.
    if (t == "synced_pref") {
      db.exec(
          "CREATE TABLE synced_pref (namespace TEXT NOT NULL, key TEXT NOT NULL, value TEXT, "
          "PRIMARY KEY (namespace, key))");
    } else {
      db.exec("CREATE TABLE " + std::string(t) + " (id TEXT NOT NULL PRIMARY KEY, x TEXT)");
    }
    // A unique index besides the primary key is what crsql_as_crr refuses. With an empty bad no
    // table gets one.
    if (t == bad) db.exec("CREATE UNIQUE INDEX u_" + bad + " ON " + bad + " (x)");
  }
}

TEST(CrSqliteRegister, RegistersAllAndRestoresForeignKeys) {
  // Both settings are tried because registration must put back the value it found, not simply
  // switch enforcement on.
  for (const char* fk : {"ON", "OFF"}) {
    Db db;
    create_tables(db, "");
    db.exec(std::string("PRAGMA foreign_keys = ") + fk);
    auto r = cr::register_all_crrs(db.get());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(db.rows("PRAGMA foreign_keys"),
              (std::vector<std::string>{std::string(fk) == "ON" ? "1" : "0"}));
    // An underscore in LIKE matches any one character, hence the escapes. Each CRR has one clock
    // table, so eleven tables give 11.
    EXPECT_EQ(db.rows("SELECT count(*) FROM sqlite_master WHERE name LIKE '%\\_\\_crsql\\_clock' "
                      "ESCAPE '\\'"),
              (std::vector<std::string>{"11"}));
  }
}

TEST(CrSqliteRegister, FailureNamesTableAndRestoresForeignKeys) {
  Db db;
  // The bad table sits between contact and work_log in the registration order, which lets the
  // checks at the end look at one table on either side of it.
  create_tables(db, "contact_note");
  db.exec("PRAGMA foreign_keys = ON");
  auto r = cr::register_all_crrs(db.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kestrove_core::storage::CrSqliteError::Kind::AsCrr);
  EXPECT_EQ(r.error().subject(), "contact_note");
  // The part after "failed: " is the extension's message passed through unchanged, so the
  // comparison is byte for byte, down to "besidesthe" as one word.
  EXPECT_EQ(r.error().display(),
            "crsql_as_crr('contact_note') failed: Table contact_note has unique indices "
            "besidesthe primary key. This is not allowed for CRRs");
  EXPECT_EQ(db.rows("PRAGMA foreign_keys"), (std::vector<std::string>{"1"}));
  // Tables before the failing one are CRRs, the rest are not.
  EXPECT_EQ(db.rows("SELECT count(*) FROM sqlite_master WHERE name = 'contact__crsql_clock'"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(db.rows("SELECT count(*) FROM sqlite_master WHERE name = 'work_log__crsql_clock'"),
            (std::vector<std::string>{"0"}));
}

// Ordinary writes on two databases, exchanged as changeset JSON, converge.
std::string export_changes(Db& db, std::int64_t since) {
  sqlite3_stmt* s = nullptr;
  // The site_id filter keeps to changes written on this database, so rows received from the other
  // side are not sent back. The bound is exclusive: since = 0 exports all local changes, and a
  // stored db version exports only what came after it.
  const std::string sql =
      "SELECT [table], pk, cid, val, col_version, db_version, site_id, cl, seq FROM crsql_changes "
      "WHERE db_version > " +
      std::to_string(since) + " AND site_id = crsql_site_id()";
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK);
  std::string json = "[";
  const auto b64 = [&](int col) {
    // For an empty blob SQLite returns a null pointer and a length of 0, which makes a valid empty
    // span; the X'' in the data below goes this way.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
    return kestrove_shared::base64::encode(
        std::span(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))));
  };
  // The text goes into the JSON without escaping, so test data must not contain quotes,
  // backslashes or control characters.
  const auto text = [&](int col) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)));
  };
  while (sqlite3_step(s) == SQLITE_ROW) {
    // The string starts out as "[", so a length above 1 means an element has been written and a
    // comma is due.
    if (json.size() > 1) json += ",";
    json += R"({"tbl":")" + text(0) + R"(","pk":")" + b64(1) + R"(","cid":")" + text(2) + "\",";
    // The type is read before text(3) or b64(3) touches the column, because SQLite leaves the
    // reported type undefined after a conversion.
    switch (sqlite3_column_type(s, 3)) {
      case SQLITE_INTEGER:
        json += R"("vt":"i","val":)" + text(3);
        break;
      case SQLITE_FLOAT:
        json +=
            R"("vt":"f","val":)" + text(3) + (text(3).find('.') == std::string::npos ? ".0" : "");
        break;
      case SQLITE_TEXT:
        json += R"("vt":"t","val":")" + text(3) + "\"";
        break;
      case SQLITE_BLOB:
        json += R"("vt":"b","val":")" + b64(3) + "\"";
        break;
      default:
        json += R"("vt":"n")";
        break;
    }
    json += ",\"cv\":" + text(4) + ",\"dv\":" + text(5) + ",\"sid\":\"" + b64(6) +
            "\",\"cl\":" + text(7) + ",\"seq\":" + text(8) + "}";
  }
  sqlite3_finalize(s);
  return json + "]";
}

TEST(CrSqliteRoundTrip, TwoDatabasesConverge) {
  Db a;
  Db b;
  for (Db* db : {&a, &b}) {
    db->exec(
        "CREATE TABLE t (id TEXT NOT NULL PRIMARY KEY, a TEXT, b INTEGER DEFAULT 0, c REAL, d "
        "BLOB)");
    db->exec("SELECT crsql_as_crr('t')");
  }
  a.exec(
      "INSERT INTO t VALUES ('1', 'one', 1, 1.5, X'01'), ('2', 'two', 2, NULL, NULL), "
      "('3', 'three', 3, 3.25, X'')");
  b.exec("INSERT INTO t VALUES ('4', 'four', 4, 4.0, NULL)");
  // b gets a's three rows, then a gets the one row b wrote itself. Both now hold the same four
  // rows, the common starting point for the concurrent edits.
  auto r = apply_json(b, export_changes(a, 0));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  r = apply_json(a, export_changes(b, 0));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const std::int64_t mark_b = std::stoll(b.rows("SELECT crsql_db_version()").front());
  // Concurrent edits: a deletes 2 and updates 1; b updates 2 and 1 (twice) and re-keys 4.
  a.exec("DELETE FROM t WHERE id = '2'");
  a.exec("UPDATE t SET a = 'uno', c = 1.75 WHERE id = '1'");
  b.exec("UPDATE t SET a = 'dos' WHERE id = '2'");
  b.exec("UPDATE t SET b = 10 WHERE id = '1'");
  b.exec("UPDATE t SET b = 11, d = X'FF' WHERE id = '1'");
  b.exec("UPDATE t SET id = '5' WHERE id = '4'");
  // A key change moves the clocks with their old db_version, so an export since the mark
  // would miss the moved columns: exchange everything each side wrote.
  EXPECT_EQ(export_changes(b, mark_b).find("\"cid\":\"a\",\"vt\":\"t\",\"val\":\"four\""),
            std::string::npos);
  // Exporting from 0 sends the first exchange again. Applying a change a second time must leave
  // the result as it is.
  const std::string from_a = export_changes(a, 0);
  const std::string from_b = export_changes(b, 0);
  r = apply_json(b, from_a);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  r = apply_json(a, from_b);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const std::string read = "SELECT id, quote(a), quote(b), quote(c), quote(d) FROM t ORDER BY id";
  EXPECT_EQ(a.rows(read), b.rows(read));
  // Row 1 merges column by column: a and c come from database a, b and d from database b. Row 2 is
  // gone, as the delete beats the concurrent update. Row 4 lives on under its new key 5 with its
  // values intact.
  EXPECT_EQ(a.rows(read), (std::vector<std::string>{"1|'uno'|11|1.75|X'FF'", "3|'three'|3|3.25|X''",
                                                    "5|'four'|4|4.0|NULL"}));
}

// The golden histories through the JSON path the tool uses: each changeset serialised back
// to compact JSON and applied with apply_changeset on the eleven tables.
std::string render_cell(sqlite3_stmt* s, int i) {
  char buf[64];
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return "i:" + std::to_string(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT:
      // 17 significant digits identify a double exactly. render_json uses the same format, so
      // equal texts mean equal values.
      std::snprintf(buf, sizeof buf, "f:%.17g", sqlite3_column_double(s, i));
      return buf;
    case SQLITE_TEXT:
      // The length comes from SQLite rather than from a terminator, so text with an embedded zero
      // byte is kept whole.
      return "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
      return "b:" + kestrove_shared::base64::encode(
                        std::span(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
    }
    default:
      return "n";
  }
}

// Counterpart of render_cell for the expected files, with the same type prefixes, so that an
// integer 1 and a float 1 stay different ("i:1" and "f:1"). A blob is stored there as an object
// whose data member holds the Base64 text; null falls to the default.
std::string render_json(simdjson::dom::element v) {
  char buf[64];
  switch (v.type()) {
    case simdjson::dom::element_type::INT64:
      return "i:" + std::to_string(v.get_int64().value());
    case simdjson::dom::element_type::DOUBLE:
      std::snprintf(buf, sizeof buf, "f:%.17g", v.get_double().value());
      return buf;
    case simdjson::dom::element_type::STRING:
      return "t:" + std::string(v.get_string().value());
    case simdjson::dom::element_type::OBJECT:
      return "b:" + std::string(v["data"].get_string().value());
    default:
      return "n";
  }
}

TEST(CrSqliteGolden, HistoriesReplayThroughApplyChangeset) {
  const std::filesystem::path& root = kestrove_test::golden_dir();
  const auto& families = kestrove_test::golden_families();
  // Missing golden data has to fail the test; otherwise the loops below would run zero times and
  // pass. The check for an empty scenario list does the same.
  ASSERT_TRUE(std::filesystem::is_directory(root)) << "golden histories missing: " << root;
  std::ifstream ddl_in(std::string(KESTROVE_SOURCE_DIR) +
                       "/libs/crsqlite/tests/support/eleven_tables.sql");
  std::stringstream ddl;
  ddl << ddl_in.rdbuf();
  const std::vector<std::string> scenarios = kestrove_test::golden_scenarios();
  ASSERT_FALSE(scenarios.empty()) << "golden histories missing: " << root;
  for (const std::string& scenario : scenarios) {
    SCOPED_TRACE(scenario);
    ASSERT_TRUE(std::filesystem::is_regular_file(root / scenario / "changesets.json")) << scenario;
    // A new database for each scenario, since changesets build on the state left by those before
    // them. The tables must exist before they can be registered.
    Db db;
    db.exec(ddl.str());
    ASSERT_TRUE(cr::register_all_crrs(db.get()).has_value());
    simdjson::dom::parser parser;
    simdjson::dom::element changesets = parser.load((root / scenario / "changesets.json").string());
    for (simdjson::dom::element cs : changesets.get_array()) {
      const std::string text = simdjson::minify(cs);
      auto r = apply_json(db, text);
      ASSERT_TRUE(r.has_value()) << scenario << ": " << r.error().display();
      ASSERT_TRUE(r->applied);
    }
    // simdjson elements point into the document held by their parser, and the next load replaces
    // it, so the second file gets a parser of its own.
    simdjson::dom::parser expected_parser;
    simdjson::dom::element expected =
        expected_parser.load((root / scenario / "expected.json").string());
    for (const auto& [family, table] : families) {
      const bool pref = std::string(table) == "synced_pref";
      std::vector<std::string> want;
      for (simdjson::dom::element row : expected[family].get_array()) {
        std::string line;
        for (auto [key, value] : row.get_object()) {
          line += std::string(key) + "=" + render_json(value) + ";";
        }
        want.push_back(line);
      }
      std::vector<std::string> got;
      sqlite3_stmt* s = nullptr;
      const std::string sql =
          std::string("SELECT * FROM ") + table + " ORDER BY " + (pref ? "namespace, key" : "id");
      ASSERT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK);
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::pair<std::string, std::string>> cells;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          cells.emplace_back(sqlite3_column_name(s, i), render_cell(s, i));
        }
        // The expected line keeps the member order of the file, while columns come in table order.
        // Sorting the cells by name matches the two as long as the file lists its members in name
        // order.
        std::sort(cells.begin(), cells.end());
        std::string line;
        for (const auto& [k, v] : cells) line += k + "=" + v + ";";
        got.push_back(line);
      }
      sqlite3_finalize(s);
      // Rows of synced_pref are compared as sorted texts, independent of row order; the other
      // tables must match in id order. The comma operator puts both sorts under the if.
      if (pref) std::sort(want.begin(), want.end()), std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << scenario << " " << table;
    }
  }
}

}  // namespace

// The sliced walk cuts only between whole elements: strings holding brackets, commas and
// escaped quotes are skipped whole, and a valid array is taken whole (never refused, which
// would quietly send every large changeset back to the one-tree parse). Each slice holds
// whole elements; rewinding gives the same slices again.
TEST(ChangesetSlices, CutsBetweenWholeElements) {
  // Six elements. In the string x followed by two backslashes, the quote after them closes it; in
  // the next string the third backslash escapes the quote, so the bracket behind it is still text.
  const std::string text =
      " \n[ {\"a\": \"],[{\\\"}\", \"b\": [1, {\"c\": \",\"}]},\r\n"
      "  \"x\\\\\", \"\\\\\\\"]\" , [[],{}] , -75, null\t]\n ";
  // Element count of each slice, by slice size.
  struct Case {
    std::size_t slice_bytes;
    std::vector<std::size_t> counts;
  };
  // A slice ends with the element that brings it to slice_bytes, so size 0 gives one element each.
  // With 20, the first element is 38 bytes and stands alone; the two strings after it span 14
  // bytes and [[],{}] brings them to 24; -75 and null are left over.
  for (const Case& c :
       std::vector<Case>{{0, {1, 1, 1, 1, 1, 1}}, {20, {1, 3, 2}}, {std::size_t{1} << 20, {6}}}) {
    SCOPED_TRACE(c.slice_bytes);
    // Copied, and (when the text is followed by the parser's padding) read in place.
    const std::string padded = text + std::string(simdjson::SIMDJSON_PADDING, ' ');
    for (std::size_t readable : {std::size_t{0}, padded.size()}) {
      // The view starts where padded starts but stops before the padding, and readable counts from
      // that same start. padded is declared outside the loop, so it outlives the slices that read
      // it.
      cr::ChangesetSlices slices(std::string_view(padded).substr(0, text.size()), c.slice_bytes,
                                 readable);
      for (int walk = 0; walk < 2; ++walk) {
        std::vector<std::size_t> counts;
        std::vector<std::string> elements;
        while (true) {
          auto slice = slices.next();
          ASSERT_TRUE(slice.has_value()) << simdjson::error_message(slice.error());
          // There are three outcomes: an error, an empty optional at the end of the array, or a
          // slice with its elements.
          if (!*slice) break;
          counts.push_back((*slice)->size());
          for (auto e : **slice) elements.push_back(simdjson::minify(e));
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(elements,
                  (std::vector<std::string>{R"({"a":"],[{\"}","b":[1,{"c":","}]})", R"("x\\")",
                                            R"("\\\"]")", "[[],{}]", "-75", "null"}));
        slices.rewind();
      }
    }
  }
}

// Anything but a plain array of elements with only whitespace around it is refused, for the
// whole-document parse to judge; so is an empty array or an empty slot.
TEST(ChangesetSlices, RefusesWhatIsNotAPlainArray) {
  // In the last text the backslash escapes the second quote, so the string never closes. The one
  // before it is a complete array followed by a stray comma.
  for (const std::string text :
       {"", "  ", "{}", "5", "[]", " [ ] ", "[1,]", "[,1]", "[1,,2]", "[1] x", "[1][2]", "[1",
        "[\"a]", "[1}", "[{]", "\xEF\xBB\xBF[1]", "[1, 2] ,", "[\"a\\\"]"}) {
    SCOPED_TRACE(text);
    for (std::size_t slice_bytes : {std::size_t{0}, std::size_t{1} << 20}) {
      cr::ChangesetSlices slices(text, slice_bytes);
      bool refused = false;
      while (true) {
        // With small slices the refusal may come only after good ones, as in "[1, 2] ,", so the
        // walk goes on until it is refused or reaches the end. A good first slice says nothing
        // about the rest of the text.
        auto slice = slices.next();
        if (!slice) {
          refused = true;
          break;
        }
        if (!*slice) break;
      }
      EXPECT_TRUE(refused);
    }
  }
}
