#include "kestrove_core/export/reconstruct.hpp"

#include <simdjson.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/database.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/progress.hpp"
#include "kestrove_shared/util/temp_dir.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::export_ {

namespace json = kestrove_shared::json;
namespace fs = std::filesystem;

namespace {

std::string describe_found(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT:
      return "map";
    case simdjson::dom::element_type::STRING: {
      std::string out = "string ";
      json::append_quoted(out, std::string_view(e.get_string().value_unsafe()));
      return out;
    }
    case simdjson::dom::element_type::INT64:
      return "integer `" + std::to_string(int64_t(e)) + "`";
    case simdjson::dom::element_type::UINT64:
      return "integer `" + std::to_string(uint64_t(e)) + "`";
    case simdjson::dom::element_type::DOUBLE:
      return "floating point `" + json::format_number(double(e)) + "`";
    case simdjson::dom::element_type::BOOL:
      return bool(e) ? "boolean `true`" : "boolean `false`";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    case simdjson::dom::element_type::ARRAY:
      return "sequence";
  }
  return "value";
}

// The fault of a row whose table is missing or not synchronised, as its item reports it.
std::optional<std::string> table_fault(simdjson::dom::element row, const std::string& prefix) {
  simdjson::dom::object obj;
  std::string_view tbl;
  bool found = false;
  if (row.get_object().get(obj) == simdjson::SUCCESS) {
    // The last occurrence of a repeated member is the one a JSON map keeps.
    for (auto field : obj) {
      if (field.key == "tbl") {
        found = field.value.get_string().get(tbl) == simdjson::SUCCESS;
      }
    }
  }
  if (!found) return prefix + " has a row without a table";
  if (!storage::is_synced_table(tbl))
    return prefix + " references unexpected table " + std::string(tbl);
  return std::nullopt;
}

// An item whose rows the database refused, as its item reports it.
std::string apply_fault(const std::string& prefix, const sqlite::SqliteError& error) {
  return prefix + " could not be applied: " + error.display();
}

// The item's rows once it has passed every check, still unapplied. The rows point into the
// parser's tree.
std::expected<storage::crsqlite::ChangeRows, std::string> check_item(
    storage::crsqlite::ChangesetParser& parser, const ReplayItem& item) {
  std::string_view text = item.plaintext.text();
  const std::string prefix = "changeset " + item.id;
  if (!kestrove_shared::text::is_valid_utf8(text))
    return std::unexpected(prefix + " is not UTF-8 JSON");

  auto root = parser.parse(text, item.plaintext.padded_size());
  if (!root) {
    return std::unexpected(prefix + " is invalid JSON: " + simdjson::error_message(root.error()));
  }
  if (root->full != nullptr) {
    // A document with integers beyond 64 bits, as the full reader holds it.
    if (!root->full->is<json::Array>()) {
      return std::unexpected(prefix + " is invalid JSON: invalid type: expected a sequence");
    }
    const auto& rows = root->full->get<json::Array>();
    if (rows.empty()) return std::unexpected(prefix + " contains no change rows");
    for (const auto& row : rows) {
      const json::Value* tbl = nullptr;
      if (row.is<json::Object>()) {
        for (const auto& [k, v] : row.get<json::Object>()) {
          if (k == "tbl") tbl = &v;
        }
      }
      if (tbl == nullptr || !tbl->is<std::string>())
        return std::unexpected(prefix + " has a row without a table");
      if (!storage::is_synced_table(tbl->get<std::string>())) {
        return std::unexpected(prefix + " references unexpected table " + tbl->get<std::string>());
      }
    }
    return &rows;
  }
  simdjson::dom::array rows;
  if (root->fast->get_array().get(rows) != simdjson::SUCCESS) {
    return std::unexpected(prefix + " is invalid JSON: invalid type: " +
                           describe_found(*root->fast) + ", expected a sequence");
  }
  if (rows.size() == 0) return std::unexpected(prefix + " contains no change rows");
  for (simdjson::dom::element row : rows) {
    if (auto fault = table_fault(row, prefix)) return std::unexpected(std::move(*fault));
  }
  return rows;
}

// The checks of the next item, run on a second thread while the current one is applied:
// they need nothing of the database. The thread reads only that item's text and writes only
// the parser it was given, which the caller leaves alone until take().
class CheckAhead {
 public:
  CheckAhead() = default;
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;

  void start(storage::crsqlite::ChangesetParser& parser, const ReplayItem& item) {
    item_ = &item;
    result_.reset();
    try {
      thread_ = std::jthread([this, &parser, &item] {
        try {
          result_ = check_item(parser, item);
        } catch (...) {
          // Out of memory: take() checks the item again and fails the way it always has.
          result_.reset();
        }
      });
    } catch (...) {
      // No thread to be had: take() checks the item itself.
    }
  }

  // The outcome of check_item(parser, item), from the thread when it was started for it.
  std::expected<storage::crsqlite::ChangeRows, std::string> take(
      storage::crsqlite::ChangesetParser& parser, const ReplayItem& item) {
    if (thread_.joinable()) thread_.join();
    const bool started = std::exchange(item_, nullptr) == &item;
    if (started && result_) return *std::exchange(result_, std::nullopt);
    return check_item(parser, item);
  }

 private:
  const ReplayItem* item_ = nullptr;
  std::optional<std::expected<storage::crsqlite::ChangeRows, std::string>> result_;
  // Last: joined before the result it writes goes away.
  std::jthread thread_;
};

// A large item checked and applied slice by slice. nullopt: the sliced walk could not take
// the item whole, and nothing of it was applied; it is then judged as one document.
std::optional<std::expected<void, std::string>> replay_in_slices(
    storage::crsqlite::ChangesetApplier& applier, const ReplayItem& item,
    const ReplayLimits& limits) {
  const std::string_view text = item.plaintext.text();
  if (!kestrove_shared::text::is_valid_utf8(text)) return std::nullopt;
  const std::string prefix = "changeset " + item.id;
  storage::crsqlite::ChangesetSlices slices(text, limits.slice_bytes, item.plaintext.padded_size());
  // Every slice is parsed before a table fault counts: a syntax error anywhere outranks it,
  // as it does for a document parsed whole.
  std::optional<std::string> fault;
  while (true) {
    auto slice = slices.next();
    if (!slice) return std::nullopt;
    if (!*slice) break;
    if (fault) continue;
    for (simdjson::dom::element row : **slice) {
      fault = table_fault(row, prefix);
      if (fault) break;
    }
  }
  if (fault) return std::unexpected(std::move(*fault));
  slices.rewind();
  auto outcome = applier.apply(slices);
  if (!outcome) {
    return std::unexpected(apply_fault(prefix, outcome.error()));
  }
  return std::expected<void, std::string>();
}

void write_fallback(json::Writer& w, std::span<const std::uint8_t> bytes, const char* sqlite_type) {
  w.begin_object();
  w.key("data");
  w.base64_string(bytes);
  w.key("encoding");
  w.string("base64");
  w.key("sqlite_type");
  w.string(sqlite_type);
  w.end_object();
}

void write_column(json::Writer& w, const sqlite::Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_INTEGER:
      w.integer(stmt.column_int64(column));
      return;
    case SQLITE_FLOAT: {
      double d = stmt.column_double(column);
      if (std::isfinite(d)) {
        w.number(d);
      } else {
        w.null();
      }
      return;
    }
    case SQLITE_TEXT: {
      std::string_view t = stmt.column_text(column);
      if (kestrove_shared::text::is_valid_utf8(t)) {
        w.string(t);
      } else {
        write_fallback(w, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()),
                       "text");
      }
      return;
    }
    case SQLITE_BLOB:
      write_fallback(w, stmt.column_blob(column), "blob");
      return;
    default:
      w.null();
  }
}

// Streams one table as an array of row objects, members in byte order of the column names.
std::expected<void, std::string> write_table(json::Writer& w, sqlite3* db,
                                             const storage::SyncedTable& table) {
  // Names and key columns come from the fixed table list, never from the archive.
  const std::string query = std::string("SELECT * FROM \"")
                                .append(table.name)
                                .append("\" ORDER BY ")
                                .append(table.order_by);
  auto stmt = sqlite::Statement::prepare(db, query);
  if (!stmt) return std::unexpected(stmt.error().display());
  struct Column {
    std::string_view name;
    int index;
  };
  std::vector<Column> columns;
  for (int c = 0; c < stmt->column_count(); ++c)
    columns.push_back({sqlite3_column_name(stmt->get(), c), c});
  std::ranges::sort(columns, {}, &Column::name);
  w.begin_array();
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error().display());
    if (!*has_row) break;
    w.begin_object();
    for (const Column& c : columns) {
      w.key(c.name);
      write_column(w, *stmt, c.index);
    }
    w.end_object();
  }
  w.end_array();
  return {};
}

}  // namespace

struct ReconstructedState::Impl {
  // Declared first so it goes last: the database is closed before its directory is removed.
  kestrove_shared::TempDir dir;
  storage::database::Database db;
};

ReconstructedState::ReconstructedState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReconstructedState::ReconstructedState(ReconstructedState&&) noexcept = default;
ReconstructedState& ReconstructedState::operator=(ReconstructedState&&) noexcept = default;
ReconstructedState::~ReconstructedState() = default;

std::expected<void, ExportError> ReconstructedState::write_entity_families(json::Writer& w) const {
  auto guard = impl_->db.lock_write();
  w.begin_object();
  for (const storage::SyncedTable& table : storage::SYNCED_TABLES_BY_FAMILY) {
    w.key(table.family);
    if (auto ok = write_table(w, guard.connection(), table); !ok) {
      return std::unexpected(ExportError::reconstruction(ok.error()));
    }
  }
  w.end_object();
  return {};
}

std::expected<ReconstructedState, ExportError> reconstruct_entity_state(
    ReplaySource& items, const std::filesystem::path& crsqlite, const ReplayLimits& limits) {
  auto dir = kestrove_shared::TempDir::create("kestrove-reconstruct");
  if (!dir) return std::unexpected(ExportError::io(dir.error()));

  // The database is private to this step and deleted after the read-back: a scratch
  // database, which does no disk work that could only serve another reader or a recovery.
  // Its file stays in memory, so that commits and reads cost copies, not system calls. The
  // reconstruction of a history takes about half its text (20 MB of a 45 MB history, 80 MB of
  // 180 MB), and the texts are released as the database grows, so the peak stays within
  // twice the archive.
  const storage::database::OpenOptions options{
      .scratch = true,
      .scratch_memory_bytes =
          std::max(storage::database::OpenOptions{}.scratch_memory_bytes, items.text_bytes() / 2)};
  auto db = storage::database::open(dir->path() / "reconstructed.sqlite", crsqlite, options);
  if (!db) return std::unexpected(ExportError::reconstruction(db.error().display()));

  const std::size_t count = items.size();
  kestrove_shared::progress::begin(kestrove_shared::progress::Stage::Replaying, count);
  {
    // One parse per item serves its checks and its apply; the insert is prepared once for
    // all items and finalized at the end of this block, before the database can close.
    // Items alternate between two parsers, so that the next one is parsed and checked while
    // this one is applied; a large item is walked in slices instead, and never ahead.
    // Item i is held in held[i % 2] from when it is taken until it is parsed.
    std::array<storage::crsqlite::ChangesetParser, 2> parsers;
    std::array<ReplayItem, 2> held;
    CheckAhead ahead;
    const auto sliced = [&limits](const ReplayItem& item) {
      return item.plaintext.size() > limits.slice_above;
    };
    // Takes item i into its place.
    const auto take = [&](std::size_t i) -> std::expected<void, ExportError> {
      auto item = items.next();
      if (!item) return std::unexpected(std::move(item.error()));
      held[i % 2] = std::move(*item);
      return {};
    };
    auto guard = db->lock_write();
    storage::crsqlite::ChangesetApplier applier(guard.connection());
    if (count > 0) RETURN_IF_ERROR(take(0));
    for (std::size_t i = 0; i < count; ++i) {
      ReplayItem& item = held[i % 2];
      storage::crsqlite::ChangesetParser& parser = parsers[i % 2];
      if (sliced(item)) {
        if (auto replayed = replay_in_slices(applier, item, limits)) {
          if (!*replayed) return std::unexpected(ExportError::reconstruction(replayed->error()));
          item.plaintext = Plaintext();
          kestrove_shared::progress::advance();
          if (i + 1 < count) RETURN_IF_ERROR(take(i + 1));
          continue;
        }
      }
      auto rows = ahead.take(parser, item);
      if (!rows) return std::unexpected(ExportError::reconstruction(rows.error()));
      // The tree holds every value the rows need: the text can go before they are applied.
      item.plaintext = Plaintext();
      if (i + 1 < count) {
        RETURN_IF_ERROR(take(i + 1));
        if (!sliced(held[(i + 1) % 2])) ahead.start(parsers[(i + 1) % 2], held[(i + 1) % 2]);
      }
      auto outcome = applier.apply(*rows);
      parser.release();
      if (!outcome) {
        return std::unexpected(
            ExportError::reconstruction(apply_fault("changeset " + item.id, outcome.error())));
      }
      if (!outcome->applied) {
        return std::unexpected(
            ExportError::reconstruction("changeset " + item.id + " contains no change rows"));
      }
      kestrove_shared::progress::advance();
    }
  }

  return ReconstructedState(std::make_unique<ReconstructedState::Impl>(
      ReconstructedState::Impl{std::move(*dir), std::move(*db)}));
}

}  // namespace kestrove_core::export_
