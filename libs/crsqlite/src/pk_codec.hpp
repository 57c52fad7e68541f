// The packed primary key: a count byte, then per value a header byte (width << 3 | type),
// a big-endian width-sized integer or length, and the payload. Changesets carry keys in
// this form, so the byte layout is fixed by the histories already written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace crsql {

// One decoded key value. Text and blob payloads point into the packed bytes.
struct PkValue {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

struct PkDecodeError {
  int code = SQLITE_ERROR;
  std::string message;  // starts with "malformed packed primary key"
};

// Decodes `bytes` into `out` (cleared first). Integers and lengths are zero-extended;
// bytes after the last value are ignored; non-minimal widths are accepted. Returns false
// with `err` set on an empty key, a truncated value, a width above 8 or an unknown type.
bool decode_pk(const unsigned char* bytes, std::size_t size, std::vector<PkValue>& out,
               PkDecodeError& err);

// Appends the encoding of one value to `out`.
void encode_int(std::string& out, std::int64_t v);
void encode_real(std::string& out, double v);
void encode_bytes(std::string& out, int type, const void* data, std::size_t size);
inline void encode_null(std::string& out) {
  out.push_back(0x05);
}
// Appends one value read from a protected value or a statement column.
void encode_value(std::string& out, sqlite3_value* v);
void encode_column(std::string& out, sqlite3_stmt* stmt, int col);

// Binds a decoded value to a statement parameter (text and blobs are not copied).
int bind_pk_value(sqlite3_stmt* stmt, int idx, const PkValue& v);

}  // namespace crsql
