// Archives an attacker can make without any key, for the tests and benchmarks that measure
// how the decryptor copes: a signed export whose blobs inflate far past what they declare,
// and a central directory of a great many records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zip_writer.hpp"

namespace kestrove_core::testing {

// Raw DEFLATE of `size` zero bytes, compressed piecewise (never held whole); `crc` is the
// CRC-32 of those bytes.
ZipBytes deflated_zeros(std::uint64_t size, std::uint32_t& crc);

// The archive of `entries` (name to bytes, as a built export has them) with every entry
// but manifest.json and signature.json replaced by one deflate stream that declares
// `declared` bytes and inflates to `inflated` zero bytes (with the matching CRC-32).
ZipBytes with_inflating_blobs(const std::map<std::string, std::vector<std::uint8_t>>& entries,
                              std::uint64_t inflated, std::uint64_t declared);

// An archive of one local header and `records` central records with distinct names, all
// pointing at it, behind ZIP64 end records that state the count. Written as it is laid out.
std::expected<void, std::string> write_large_directory(const std::filesystem::path& path,
                                                       std::uint64_t records);

}  // namespace kestrove_core::testing
