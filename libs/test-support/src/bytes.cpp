/*
 * Builds byte vectors for tests from hex text, counting runs and plain strings. Malformed hex is a
 * mistake in the test itself, so it aborts the process instead of returning an error.
 */
#include "test_support/bytes.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrove_test {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes from_hex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    // An odd digit count leaves the last low nibble at -1 and aborts like a bad digit; empty text
    // gives no bytes.
    const int lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      std::fprintf(stderr, "malformed hex test vector: %.*s\n", static_cast<int>(text.size()),
                   text.data());
      std::abort();
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

Bytes byte_range(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  // Values wrap at 256: first 250 with count 10 gives 250 to 255, then 0 to 3.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace kestrove_test
