// The merge tie-break order of two values: different storage classes rank by class alone
// (INTEGER > REAL > TEXT > BLOB > NULL); equal classes compare numerically or byte by byte,
// a proper prefix ranking below the longer value. Collations play no part.
#pragma once

#include <cstdint>
#include <cstring>

#include "api.hpp"

namespace crsql {

struct ValueView {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  const void* data = nullptr;
  int size = 0;
};

inline ValueView view_of(sqlite3_value* v) {
  ValueView out;
  out.type = sqlite3_value_type(v);
  switch (out.type) {
    case SQLITE_INTEGER:
      out.i = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      out.d = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT:
      out.data = sqlite3_value_text(v);
      out.size = sqlite3_value_bytes(v);
      break;
    case SQLITE_BLOB:
      out.data = sqlite3_value_blob(v);
      out.size = sqlite3_value_bytes(v);
      break;
    default:
      break;
  }
  return out;
}

// Binds `v` as binding the value it views would (an empty blob stays a blob, not NULL).
// With SQLITE_STATIC the viewed bytes must outlive the statement's step.
inline int bind_view(sqlite3_stmt* s, int param, const ValueView& v,
                     sqlite3_destructor_type lifetime) {
  switch (v.type) {
    case SQLITE_INTEGER:
      return sqlite3_bind_int64(s, param, v.i);
    case SQLITE_FLOAT:
      return sqlite3_bind_double(s, param, v.d);
    case SQLITE_TEXT:
      return sqlite3_bind_text64(s, param,
                                 v.data != nullptr ? static_cast<const char*>(v.data) : "",
                                 static_cast<sqlite3_uint64>(v.size), lifetime, SQLITE_UTF8);
    case SQLITE_BLOB:
      if (v.size == 0) return sqlite3_bind_zeroblob(s, param, 0);
      return sqlite3_bind_blob64(s, param, v.data, static_cast<sqlite3_uint64>(v.size), lifetime);
    default:
      return sqlite3_bind_null(s, param);
  }
}

inline ValueView view_of_column(sqlite3_stmt* stmt, int col) {
  ValueView out;
  out.type = sqlite3_column_type(stmt, col);
  switch (out.type) {
    case SQLITE_INTEGER:
      out.i = sqlite3_column_int64(stmt, col);
      break;
    case SQLITE_FLOAT:
      out.d = sqlite3_column_double(stmt, col);
      break;
    case SQLITE_TEXT:
      out.data = sqlite3_column_text(stmt, col);
      out.size = sqlite3_column_bytes(stmt, col);
      break;
    case SQLITE_BLOB:
      out.data = sqlite3_column_blob(stmt, col);
      out.size = sqlite3_column_bytes(stmt, col);
      break;
    default:
      break;
  }
  return out;
}

// Byte order with a proper prefix below the longer sequence.
inline int compare_bytes(const void* a, int na, const void* b, int nb) {
  const int n = na < nb ? na : nb;
  if (n > 0) {
    const int c = std::memcmp(a, b, static_cast<std::size_t>(n));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

// > 0 when `a` ranks above `b`.
inline int compare_values(const ValueView& a, const ValueView& b) {
  if (a.type != b.type) return a.type < b.type ? 1 : -1;
  switch (a.type) {
    case SQLITE_INTEGER:
      return a.i == b.i ? 0 : (a.i < b.i ? -1 : 1);
    case SQLITE_FLOAT:
      // NaN compares equal to everything, and -0.0 equals 0.0.
      if (a.d < b.d) return -1;
      if (a.d > b.d) return 1;
      return 0;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return compare_bytes(a.data, a.size, b.data, b.size);
    default:
      return 0;
  }
}

}  // namespace crsql
