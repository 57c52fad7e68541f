// The contact-email SQL functions as the schema's triggers see them: results, NULL
// handling, refused arguments, exact argument counts and the registration flags.
#include "kestrove_core/message_recipients/message_recipients.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kestrove_core/channel_normalization/channel_normalization.hpp"
#include "kestrove_core/sqlite/sqlite.hpp"

// This test program's allocator can be told to fail, as it does when memory runs out.
// SQLite allocates with malloc, so only the C++ code inside the functions sees it.
namespace {
bool g_fail_allocations = false;
}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The matching replacement; GCC cannot tell that it pairs with the one above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
// The library's own nothrow forms allocate too; they must pair with the replacements.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return g_fail_allocations ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using kestrove_core::message_recipients::register_sql_functions;
namespace sqlite = kestrove_core::sqlite;

sqlite::Connection open_memory() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  return sqlite::Connection(db);
}

// The single value of a one-row query: its text, nullopt for NULL, or the error message
// prefixed with "error: ".
std::optional<std::string> scalar(sqlite3* db, const std::string& sql) {
  auto stmt = sqlite::Statement::prepare(db, sql);
  if (!stmt) return "error: " + stmt.error().message;
  auto row = stmt->step();
  if (!row) return "error: " + row.error().message;
  if (!*row) return "error: no row";
  if (stmt->column_type(0) == SQLITE_NULL) return std::nullopt;
  return std::string(stmt->column_text(0));
}

class MessageRecipients : public testing::Test {
 protected:
  void SetUp() override {
    db_ = open_memory();
    ASSERT_TRUE(register_sql_functions(db_.get()).has_value());
  }
  sqlite::Connection db_;
};

TEST_F(MessageRecipients, ContactEmail) {
  const std::string webmail(kestrove_core::channel_normalization::DOT_INSENSITIVE_DOMAIN);
  const std::string alias(kestrove_core::channel_normalization::DOT_INSENSITIVE_DOMAIN_ALIAS);
  struct Case {
    std::string argument_sql;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"NULL", std::nullopt},
      {"''", std::nullopt},
      {"'   '", std::nullopt},
      {"'no at sign'", std::nullopt},
      {"char(9) || 'ALICE@Example.COM' || char(10)", "alice@example.com"},
      {"'Alice Smith <Alice.Smith+news@Example.com>'", "alice.smith@example.com"},
      {"'\"Smith, Alice\" <J.Doe@" + alias + ">'", "jdoe@" + webmail},
      {"'Bob <bob@example.com'", "bob <bob@example.com"},
      {"'Bob <bob'", std::nullopt},
      {"'<+tag@example.com>'", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar(db_.get(), "SELECT kestrove_contact_email(" + c.argument_sql + ")"),
              c.expected)
        << c.argument_sql;
  }
}

TEST_F(MessageRecipients, MessageContactEmails) {
  struct Case {
    std::string sender_sql;
    std::string metadata_sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"NULL", "NULL", "[]"},
      {"'nobody'", "'not json'", "[]"},
      // Sender, a "to" header with two others, a "cc" array repeating the sender.
      {"'Sender <Sender@Example.com>'",
       R"('{"to": "\"Bee, B\" <b@example.com>, c@example.com", "cc": ["SENDER@example.com"]}')",
       R"(["b@example.com","c@example.com","sender@example.com"])"},
      // The sender is one candidate, never split.
      {"'a@x.com, b@y.com'", "NULL", R"(["a@x.com, b@y.com"])"},
      // Array elements are taken whole; non-strings contribute nothing.
      {"NULL", R"('{"to": ["A@x.com", 5, null, {"x": "c@y.com"}], "cc": "d@y.com, e@y.com"}')",
       R"(["a@x.com","d@y.com","e@y.com"])"},
      {"NULL", R"('{"to": ["a@x.com, b@y.com"]}')", R"(["a@x.com, b@y.com"])"},
      // "bcc" and other members never count; other value types contribute nothing.
      {"NULL", R"('{"bcc": "hidden@x.com", "from": "f@x.com", "to": 7, "cc": true}')", "[]"},
      // Not an object, or not one JSON document: only the sender counts.
      {"'s@x.com'", R"('["a@x.com"]')", R"(["s@x.com"])"},
      {"'s@x.com'", R"('{"to": "a@x.com"} trailing')", R"(["s@x.com"])"},
      {"'s@x.com'", R"('{"to": "a@x.com"')", R"(["s@x.com"])"},
      {"NULL", "' {\"to\": \"a@x.com\"}' || char(10)", R"(["a@x.com"])"},
      // Escaping of the output: quote and backslash escaped, non-ASCII as is.
      {"'a\"b\\c@x.com'", "NULL", R"(["a\"b\\c@x.com"])"},
      {"'Jos\u00c9@X.com'", "NULL", "[\"jos\u00e9@x.com\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar(db_.get(), "SELECT kestrove_message_contact_emails(" + c.sender_sql + ", " +
                                    c.metadata_sql + ")"),
              c.expected)
        << c.sender_sql << " / " << c.metadata_sql;
  }
}

TEST_F(MessageRecipients, UnsuitableArgumentsFailTheStatement) {
  const std::vector<std::string> calls = {
      "kestrove_contact_email(42)",
      "kestrove_contact_email(1.5)",
      "kestrove_contact_email(X'61406240632E636F6D')",
      "kestrove_contact_email(CAST(X'FF40782E636F6D' AS TEXT))",  // invalid UTF-8
      "kestrove_message_contact_emails(7, NULL)",
      "kestrove_message_contact_emails(NULL, 7)",
      "kestrove_message_contact_emails('a@x.com', X'7B7D')",
      "kestrove_message_contact_emails('a@x.com', CAST(X'22FF22' AS TEXT))",
      // Exact argument counts.
      "kestrove_contact_email()",
      "kestrove_contact_email('a@x.com', NULL)",
      "kestrove_message_contact_emails('a@x.com')",
      "kestrove_message_contact_emails('a@x.com', NULL, NULL)",
  };
  for (const std::string& call : calls) {
    std::optional<std::string> result = scalar(db_.get(), "SELECT " + call);
    ASSERT_TRUE(result.has_value()) << call;
    EXPECT_TRUE(result->starts_with("error: ")) << call << " gave " << *result;
  }
}

TEST_F(MessageRecipients, ErrorInsideATriggerAbortsTheWrite) {
  ASSERT_TRUE(sqlite::exec(db_.get(),
                           "CREATE TABLE m (sender); CREATE TABLE link (email);"
                           "CREATE TRIGGER m_ai AFTER INSERT ON m BEGIN "
                           "  INSERT INTO link VALUES (kestrove_contact_email(NEW.sender)); END;")
                  .has_value());
  EXPECT_FALSE(sqlite::exec(db_.get(), "INSERT INTO m VALUES (12)").has_value());
  EXPECT_EQ(scalar(db_.get(), "SELECT count(*) FROM m"), "0");
  ASSERT_TRUE(sqlite::exec(db_.get(), "INSERT INTO m VALUES ('X@Y.com')").has_value());
  EXPECT_EQ(scalar(db_.get(), "SELECT email FROM link"), "x@y.com");
}

// Deterministic functions may index expressions; innocuous ones may run from triggers and
// views of an untrusted schema.
TEST_F(MessageRecipients, RegisteredDeterministicAndInnocuous) {
  ASSERT_TRUE(sqlite::exec(db_.get(),
                           "PRAGMA trusted_schema = OFF;"
                           "CREATE TABLE m (sender, metadata);"
                           "CREATE INDEX m_email ON m (kestrove_contact_email(sender));"
                           "CREATE VIEW v AS SELECT kestrove_contact_email(sender) AS e,"
                           "  kestrove_message_contact_emails(sender, metadata) AS all_e FROM m;"
                           "INSERT INTO m VALUES ('A@x.com', '{\"to\": \"b@x.com\"}');")
                  .has_value());
  EXPECT_EQ(scalar(db_.get(), "SELECT e || ' ' || all_e FROM v"),
            R"(a@x.com ["a@x.com","b@x.com"])");

  // A function registered without the flags is refused in the same places.
  ASSERT_EQ(sqlite3_create_function_v2(
                db_.get(), "plain_function", 1, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); },
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(sqlite::exec(db_.get(), "CREATE INDEX m_plain ON m (plain_function(sender))"));
  ASSERT_TRUE(
      sqlite::exec(db_.get(), "CREATE VIEW v_plain AS SELECT plain_function(sender) FROM m"));
  EXPECT_EQ(scalar(db_.get(), "SELECT count(*) FROM v_plain"),
            "error: unsafe use of plain_function()");
}

}  // namespace

TEST_F(MessageRecipients, AllocationFailureIsTheStatementsError) {
  // Prepared first: only the functions' own work may meet the failing allocator.
  for (const char* sql : {"SELECT kestrove_contact_email('Alice <alice@example.com>')",
                          "SELECT kestrove_message_contact_emails('a@example.com', "
                          "'{\"to\": [\"b@example.com\"]}')"}) {
    SCOPED_TRACE(sql);
    // Once normally first: libraries' one-time set-up (simdjson picks its implementation on
    // first use, inside a noexcept function) is not what is tested here.
    ASSERT_TRUE(scalar(db_.get(), sql).has_value());
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr), SQLITE_OK);
    g_fail_allocations = true;
    int rc = sqlite3_step(stmt);
    g_fail_allocations = false;
    EXPECT_EQ(rc, SQLITE_NOMEM);
    sqlite3_finalize(stmt);
    // The connection is still usable afterwards.
    EXPECT_EQ(scalar(db_.get(), sql), scalar(db_.get(), sql));
    EXPECT_FALSE(scalar(db_.get(), sql)->starts_with("error"));
  }
}
