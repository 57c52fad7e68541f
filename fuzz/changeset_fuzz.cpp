// apply_changeset on arbitrary decrypted changeset bytes, against a database with the full
// application schema and the runtime loaded, opened once per process (opening runs every
// migration). An input may fail, but it must fail as a value and leave no transaction open.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>

#include "fuzz_check.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/database.hpp"
#include "temp_dir.hpp"

namespace storage = kestrove_core::storage;

namespace {

std::filesystem::path runtime_library() {
  if (const char* env = std::getenv("CRSQLITE_PATH"); env != nullptr && *env != '\0') return env;
  return KESTROVE_CRSQLITE_PATH;
}

storage::database::Database& database() {
  static std::optional<storage::database::Database> db = [] {
    auto opened =
        storage::database::open(kestrove_fuzz::scratch_dir() / "replay.sqlite", runtime_library());
    if (!opened) {
      std::fprintf(stderr, "cannot open the fuzz database: %s\n", opened.error().display().c_str());
      std::abort();
    }
    return std::optional<storage::database::Database>(std::move(*opened));
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto guard = database().lock_write();
  auto outcome = storage::crsqlite::apply_changeset(guard.connection(), std::span(data, size));
  if (!outcome) {
    FUZZ_CHECK(!outcome.error().display().empty());
  } else {
    for (const auto& table : outcome->tables) FUZZ_CHECK(storage::is_synced_table(table));
  }
  FUZZ_CHECK(sqlite3_get_autocommit(guard.connection()) != 0);
  return 0;
}
