// Cost of the application schema: building it on a fresh database (target: under 150 ms),
// and what its triggers add to plain inserts of messages and contacts, the figure that
// changeset merging is measured against. "no_triggers" runs the same tables and indexes
// with every trigger dropped.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/migration.hpp"
#include "kestrove_shared/util/temp_dir.hpp"

namespace {

namespace sqlite = kestrove_core::sqlite;
using kestrove_core::storage::migration::run_all;

constexpr int ROWS = 100000;

// SkipWithError neither throws nor leaves the caller, so code after a failed check still runs.
void must(bool ok, benchmark::State& state, const std::string& what) {
  if (!ok) state.SkipWithError(what.c_str());
}

// A database configured like the application's write connection.
sqlite::Connection open_configured(const std::string& path, benchmark::State& state) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked, because SQLite usually hands back a handle even when opening
  // fails.
  sqlite::Connection db(raw);
  must(rc == SQLITE_OK, state, "open failed");
  // auto_vacuum comes first: switching to WAL writes the database header, after which the setting
  // no longer takes effect without a VACUUM. A negative cache_size is in KiB, here 8000.
  must(sqlite::exec(db.get(),
                    "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; "
                    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
                    "PRAGMA cache_size = -8000;")
           .has_value(),
       state, "pragmas failed");
  return db;
}

class TempDir {
 public:
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  kestrove_shared::TempDir dir_ = kestrove_shared::TempDir::create("schema_bench").value();
};

void BM_FreshSchema(benchmark::State& state) {
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name each time keeps run_all starting from an empty database rather than one already
    // migrated.
    auto db = open_configured(dir.file("fresh" + std::to_string(n++) + ".sqlite"), state);
    state.ResumeTiming();
    // db leaves scope with the timer running, so the cost of its destruction is part of the
    // figure.
    auto done = run_all(db.get());
    if (!done) state.SkipWithError(done.error().display().c_str());
  }
}
BENCHMARK(BM_FreshSchema)->Unit(benchmark::kMillisecond)->Iterations(10);

void drop_triggers(sqlite3* db) {
  std::vector<std::string> names;
  {
    // Names are collected first and the statement's scope ends before the drops, so sqlite_schema
    // is not changed under an open read. A failed step ends the loop like the last row does.
    auto stmt = sqlite::Statement::prepare(db,
                                           "SELECT name FROM sqlite_schema WHERE type = "
                                           "'trigger'");
    while (stmt && stmt->step().value_or(false)) names.emplace_back(stmt->column_text(0));
  }
  for (const std::string& name : names) {
    (void)sqlite::exec(db, ("DROP TRIGGER " + name).c_str());
  }
}

// Inserts ROWS rows in one transaction through one prepared statement; `bind` fills row i.
template <typename Bind>
void insert_rows(benchmark::State& state, const char* sql, Bind bind) {
  // Declared outside the loop so the directory outlives every database opened in it.
  TempDir dir;
  const bool with_triggers = state.range(0) != 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = open_configured(dir.file("rows" + std::to_string(n++) + ".sqlite"), state);
    auto done = run_all(db.get());
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      break;
    }
    // Must precede the prepare: SQLite compiles triggers into the INSERT, and a later drop would
    // force a recompile inside the timed part.
    if (!with_triggers) drop_triggers(db.get());
    auto stmt = sqlite::Statement::prepare(db.get(), sql);
    if (!stmt) {
      state.SkipWithError(stmt.error().message.c_str());
      break;
    }
    state.ResumeTiming();

    (void)sqlite::exec(db.get(), "BEGIN");
    for (int i = 0; i < ROWS; ++i) {
      // SQLite refuses new bindings on a stepped statement until it is reset.
      stmt->reset();
      bind(*stmt, i);
      // Tests for an error, not for the bool inside: a successful INSERT yields no row.
      if (!stmt->step()) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    (void)sqlite::exec(db.get(), "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
  state.SetLabel(with_triggers ? "full_schema" : "no_triggers");
}

void BM_InsertMessages(benchmark::State& state) {
  const double now = 1.7e9;
  // Parameter 7 fills all three time columns, one minute earlier per row. Row 9 lands in thread-2
  // (9 / 4) with Label_2 (9 % 7); threads hold four messages, and senders cycle through 500
  // addresses.
  insert_rows(state,
              "INSERT INTO message (id, channel_id, key, title, preview, data, metadata, type, "
              "timestamp, status, created_at, updated_at, sender, thread_id) "
              "VALUES (?1, 'channel-1', ?2, ?3, ?4, ?5, ?6, 'email', ?7, 'pending', ?7, ?7, ?8, "
              "?9)",
              [now](sqlite::Statement& s, int i) {
                const std::string n = std::to_string(i);
                (void)s.bind_text(1, "message-" + n);
                (void)s.bind_text(2, "mail:thread-" + std::to_string(i / 4));
                (void)s.bind_text(3, "Quarterly planning notes " + n);
                (void)s.bind_text(4, "Here are the notes from today's planning session " + n);
                (void)s.bind_text(5, "Full body of message " + n + " with some more words");
                (void)s.bind_text(6, R"({"label_ids":["INBOX","Label_)" + std::to_string(i % 7) +
                                         R"("],"to":"Team <team@example.com>, bob@example.com",)"
                                         R"("cc":["carol@example.com"]})");
                (void)s.bind_double(7, now - i * 60.0);
                (void)s.bind_text(
                    8, "Sender " + n + " <sender" + std::to_string(i % 500) + "@example.com>");
                (void)s.bind_text(9, "thread-" + std::to_string(i / 4));
              });
}
BENCHMARK(BM_InsertMessages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_InsertContacts(benchmark::State& state) {
  // Companies repeat every 300 rows, while names and emails are unique: row 301 gets Company 1 and
  // person301.
  insert_rows(state,
              "INSERT INTO contact (id, first_name, last_name, company, job_title, email, phone, "
              "notes, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'Engineer', ?5, ?6, ?7, "
              "1.7e9, 1.7e9)",
              [](sqlite::Statement& s, int i) {
                const std::string n = std::to_string(i);
                (void)s.bind_text(1, "contact-" + n);
                (void)s.bind_text(2, "First" + n);
                (void)s.bind_text(3, "Last" + n);
                (void)s.bind_text(4, "Company " + std::to_string(i % 300));
                (void)s.bind_text(5, "person" + n + "@example.com");
                (void)s.bind_text(6, "+1 555 " + n);
                (void)s.bind_text(7, "Met at the conference, follow up about the project " + n);
              });
}
BENCHMARK(BM_InsertContacts)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Defines main, so it stays outside the unnamed namespace.
BENCHMARK_MAIN();
