// The tables the application synchronises between devices: the only tables a changeset may
// touch, the ones registered with the CRDT runtime, and the ones an export's document lists.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrove_core::storage {

struct SyncedTable {
  std::string_view name;      // the table in the schema
  std::string_view family;    // its key among the document's entity families
  std::string_view order_by;  // quoted key columns: the order the document lists rows in
};

// In the order the application registers them with the CRDT runtime.
inline constexpr std::array<SyncedTable, 11> SYNCED_TABLES = {{
    {"activity", "activities", R"("id")"},
    {"activity_group", "activity_groups", R"("id")"},
    {"activity_history", "activity_history", R"("id")"},
    {"activity_resource", "activity_resources", R"("id")"},
    {"activity_item", "activity_items", R"("id")"},
    {"contact", "contacts", R"("id")"},
    {"contact_note", "contact_notes", R"("id")"},
    {"contact_channel", "contact_channels", R"("id")"},
    {"focus_session", "focus_sessions", R"("id")"},
    // synced_pref has no `id` column; its key is the pair.
    {"synced_pref", "synced_pref", R"("namespace", "key")"},
    {"work_log", "work_logs", R"("id")"},
}};

// The same tables in byte order of the family names: the order the document lists them in.
inline constexpr std::array<SyncedTable, 11> SYNCED_TABLES_BY_FAMILY = [] {
  auto sorted = SYNCED_TABLES;
  std::ranges::sort(sorted, {}, &SyncedTable::family);
  return sorted;
}();

inline bool is_synced_table(std::string_view name) {
  return std::ranges::find(SYNCED_TABLES, name, &SyncedTable::name) != SYNCED_TABLES.end();
}

}  // namespace kestrove_core::storage
