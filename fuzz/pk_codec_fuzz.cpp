// The runtime's packed-key decoder on arbitrary key bytes from a changeset. Whatever it
// accepts must re-encode to a key that decodes to the same values, and every value must
// lie inside the input.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "api.hpp"
#include "fuzz_check.hpp"
#include "pk_codec.hpp"

// The decoder makes no SQLite call; the routine table only has to exist for the linker.
SQLITE_EXTENSION_INIT1

namespace {

bool same_value(const crsql::PkValue& a, const crsql::PkValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case SQLITE_INTEGER:
      return a.i == b.i;
    case SQLITE_FLOAT:
      return std::bit_cast<std::uint64_t>(a.d) == std::bit_cast<std::uint64_t>(b.d);
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return a.size == b.size && std::string(reinterpret_cast<const char*>(a.data), a.size) ==
                                     std::string(reinterpret_cast<const char*>(b.data), b.size);
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<crsql::PkValue> values{crsql::PkValue{}};
  crsql::PkDecodeError err;
  if (!crsql::decode_pk(data, size, values, err)) {
    FUZZ_CHECK(err.message.starts_with("malformed packed primary key"));
    return 0;
  }
  FUZZ_CHECK(size > 0 && values.size() == data[0]);

  std::string packed(1, static_cast<char>(values.size()));
  for (const auto& v : values) {
    switch (v.type) {
      case SQLITE_INTEGER:
        crsql::encode_int(packed, v.i);
        break;
      case SQLITE_FLOAT:
        crsql::encode_real(packed, v.d);
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        FUZZ_CHECK(v.size == 0 || (v.data >= data && v.data + v.size <= data + size));
        crsql::encode_bytes(packed, v.type, v.data, v.size);
        break;
      default:
        FUZZ_CHECK(v.type == SQLITE_NULL);
        crsql::encode_null(packed);
        break;
    }
  }
  // The re-encoding is minimal, so it is never longer than the input.
  FUZZ_CHECK(packed.size() <= size);

  std::vector<crsql::PkValue> again;
  const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
  FUZZ_CHECK(crsql::decode_pk(bytes, packed.size(), again, err));
  FUZZ_CHECK(again.size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) FUZZ_CHECK(same_value(values[i], again[i]));
  return 0;
}
