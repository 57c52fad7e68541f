// Packed primary key encoder and decoder (see pk_codec.hpp for the layout).
#include "pk_codec.hpp"

#include <bit>
#include <cstring>

namespace crsql {
namespace {

// Bytes needed to hold `v` as an unsigned number: 0 for 0, else index of the top non-zero byte.
int unsigned_width(std::uint64_t v) {
  int w = 0;
  // Each pass drops one byte: 300 (0x012C) takes two passes and gives 2. A negative int64 cast to
  // unsigned has its top bit set, so it gives 8.
  while (v != 0) {
    ++w;
    v >>= 8;
  }
  return w;
}

// Appends the low `width` bytes of `v`, most significant first: 300 with width 2 becomes 01 2C.
// Width 0 appends nothing.
void put_be(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must have checked that `width` bytes are readable. Width 0 returns 0 without touching
// `p`.
std::uint64_t read_be(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Zero is the header 0x01 alone; 300 becomes 11 01 2C. A negative value takes all eight bytes, so
// the decoder's zero-extension still restores its sign.
void encode_int(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  const int w = unsigned_width(u);
  out.push_back(static_cast<char>((w << 3) | SQLITE_INTEGER));
  put_be(out, u, w);
}

// Stores the bit pattern, so every double survives the round trip exactly. The header's width bits
// stay 0 because the payload is fixed at eight bytes.
void encode_real(std::string& out, double v) {
  out.push_back(static_cast<char>(SQLITE_FLOAT));
  put_be(out, std::bit_cast<std::uint64_t>(v), 8);
}

// Here the width describes the length, not the payload: the text "abc" becomes 0B 03 61 62 63.
// With size 0 only the header is written and `data` is not read, so it may be null.
void encode_bytes(std::string& out, int type, const void* data, std::size_t size) {
  const int w = unsigned_width(static_cast<std::uint64_t>(size));
  out.push_back(static_cast<char>((w << 3) | type));
  put_be(out, size, w);
  if (size > 0) out.append(static_cast<const char*>(data), size);
}

void encode_value(std::string& out, sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      encode_int(out, sqlite3_value_int64(v));
      break;
    case SQLITE_FLOAT:
      encode_real(out, sqlite3_value_double(v));
      break;
    case SQLITE_TEXT: {
      // The text is fetched in its own statement because that call may convert the value to UTF-8;
      // the byte count must be taken afterwards to match it.
      const unsigned char* p = sqlite3_value_text(v);
      encode_bytes(out, SQLITE_TEXT, p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      encode_bytes(out, SQLITE_BLOB, p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    }
    default:
      encode_null(out);
      break;
  }
}

void encode_column(std::string& out, sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      encode_int(out, sqlite3_column_int64(stmt, col));
      break;
    case SQLITE_FLOAT:
      encode_real(out, sqlite3_column_double(stmt, col));
      break;
    case SQLITE_TEXT: {
      // As in encode_value, the pointer is fetched before the byte count, since the conversion to
      // UTF-8 can change the length.
      const unsigned char* p = sqlite3_column_text(stmt, col);
      encode_bytes(out, SQLITE_TEXT, p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      break;
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, col);
      encode_bytes(out, SQLITE_BLOB, p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      break;
    }
    default:
      encode_null(out);
      break;
  }
}

// Text and blob results point into `bytes`, which must outlive them. On failure `out` keeps the
// values decoded before the bad one.
bool decode_pk(const unsigned char* bytes, std::size_t size, std::vector<PkValue>& out,
               PkDecodeError& err) {
  out.clear();
  if (bytes == nullptr || size == 0) {
    err = {SQLITE_ERROR, "malformed packed primary key: empty"};
    return false;
  }
  // A count of 0 is accepted and yields an empty `out`.
  const unsigned count = bytes[0];
  std::size_t pos = 1;
  const auto truncated = [&err] {
    err = {SQLITE_ABORT, "malformed packed primary key: truncated value"};
    return false;
  };
  for (unsigned n = 0; n < count; ++n) {
    // `pos` stays at or below `size` throughout, so the `size - pos` checks below cannot wrap.
    if (pos >= size) return truncated();
    const unsigned header = bytes[pos++];
    const int type = static_cast<int>(header & 0x07);
    const int width = static_cast<int>(header >> 3);
    PkValue v;
    v.type = type;
    switch (type) {
      case SQLITE_INTEGER:
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        // The header leaves five bits for the width, so up to 31 can arrive, while read_be holds
        // only eight bytes.
        if (width > 8) {
          err = {SQLITE_ERROR,
                 "malformed packed primary key: width " + std::to_string(width) + " above 8"};
          return false;
        }
        if (size - pos < static_cast<std::size_t>(width)) return truncated();
        const std::uint64_t raw = read_be(bytes + pos, width);
        pos += static_cast<std::size_t>(width);
        if (type == SQLITE_INTEGER) {
          v.i = static_cast<std::int64_t>(raw);
        } else {
          // The length is compared with what remains rather than added to `pos`, because a huge
          // 64-bit length could wrap the sum.
          if (raw > size - pos) return truncated();
          v.data = bytes + pos;
          v.size = static_cast<std::size_t>(raw);
          pos += v.size;
        }
        break;
      }
      // The width bits are ignored here; eight bytes are read whatever they say.
      case SQLITE_FLOAT:
        if (size - pos < 8) return truncated();
        v.d = std::bit_cast<double>(read_be(bytes + pos, 8));
        pos += 8;
        break;
      case SQLITE_NULL:
        break;
      default:
        err = {SQLITE_MISUSE,
               "malformed packed primary key: unknown type code " + std::to_string(type)};
        return false;
    }
    out.push_back(v);
  }
  return true;
}

// Text and non-empty blobs are bound as SQLITE_STATIC, so the packed key's buffer must stay
// unchanged until the statement has finished with them or is rebound.
int bind_pk_value(sqlite3_stmt* stmt, int idx, const PkValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER:
      return sqlite3_bind_int64(stmt, idx, v.i);
    case SQLITE_FLOAT:
      return sqlite3_bind_double(stmt, idx, v.d);
    case SQLITE_TEXT:
      return sqlite3_bind_text64(stmt, idx, reinterpret_cast<const char*>(v.data), v.size,
                                 SQLITE_STATIC, SQLITE_UTF8);
    case SQLITE_BLOB:
      // A zero-length blob must stay a blob, not become NULL.
      if (v.size == 0) return sqlite3_bind_zeroblob(stmt, idx, 0);
      return sqlite3_bind_blob64(stmt, idx, v.data, v.size, SQLITE_STATIC);
    default:
      return sqlite3_bind_null(stmt, idx);
  }
}

}  // namespace crsql
