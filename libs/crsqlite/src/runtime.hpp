// Registration of the runtime's SQL surface on one connection, split by theme.
#pragma once

#include <string_view>

#include "state.hpp"

namespace crsql {

// The eponymous crsql_changes table and the table-valued crsql_unpack_columns.
int register_vtabs(ConnectionState& ext);
// Scalar functions: bookkeeping, packing, settings and the local write tracking.
int register_functions(ConnectionState& ext, void (*destroy)(void*));
// crsql_as_crr, crsql_as_table, crsql_begin_alter, crsql_commit_alter.
int register_crr_functions(ConnectionState& ext);
// crsql_fract_as_ordered and crsql_fract_key_between.
int register_fract_functions(ConnectionState& ext);

// The setting crsql_config_set / crsql_config_get and crsql_master's 'config.' rows name,
// or nullptr.
std::int64_t* setting(ConnectionState& ext, std::string_view name);

// Makes `table` a CRR; `commit_alter` rebuilds after a schema change (no early return for an
// existing CRR, backfill at the committed db_version).
bool create_crr(ConnectionState& ext, const std::string& table, bool commit_alter, Failure& f);

}  // namespace crsql
