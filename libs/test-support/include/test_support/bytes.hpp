// Byte strings for test vectors and inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrove_test {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a hexadecimal text ("00ff..."), upper or lower case. A vector written in a
// test is trusted: a malformed text is a broken test, so it aborts rather than guessing.
Bytes from_hex(std::string_view text);

// `count` bytes counting up from `first` (wrapping at 256): distinct, recognisable keys
// and nonces.
Bytes byte_range(std::uint8_t first, std::size_t count);

// The characters of `text` as bytes.
Bytes bytes_of(std::string_view text);

}  // namespace kestrove_test
