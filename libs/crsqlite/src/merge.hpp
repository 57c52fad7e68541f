// INSERT INTO crsql_changes: merging one change row into its CRR.
#pragma once

#include "state.hpp"
#include "value_compare.hpp"

namespace crsql {

// One incoming change: the nine columns as the merge reads them (table, pk, cid, val,
// col_version, db_version, site_id, cl, seq).
struct Incoming {
  std::string_view table;
  const void* pk = nullptr;
  int pk_bytes = 0;
  std::string_view cid;
  ValueView val;
  std::int64_t cv = 0;
  std::int64_t dv = 0;
  const void* site = nullptr;
  int site_bytes = 0;
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};

// The columns of an INSERT INTO crsql_changes in declared order, read as text, blob or
// integer as the merge needs them.
Incoming incoming_of(sqlite3_value** cols);

// Returns false with `f` set when the change fails.
bool merge_change(ConnectionState& ext, const Incoming& in, Failure& f);

}  // namespace crsql
