// INSERT INTO crsql_changes: merging one change row into its CRR.
#pragma once

#include "state.hpp"

namespace crsql {

// `cols` are the nine column values in declared order (table, pk, cid, val, col_version,
// db_version, site_id, cl, seq). Returns false with `f` set when the change fails.
bool merge_change(ConnectionState& ext, sqlite3_value** cols, Failure& f);

// Writes the base row held back by grouped merging, if any. Anything that reads or writes
// base tables behind the merge (the SELECT side, the end of grouping) calls it first.
bool flush_pending(ConnectionState& ext, Failure& f);

}  // namespace crsql
