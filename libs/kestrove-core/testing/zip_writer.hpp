// ZIP archives for the container tests: ordinary archives written by libzip, and archives
// laid out byte by byte for what libzip will not write (a name repeated in the central
// directory, sizes that lie, an encrypted flag without encryption, arbitrary creator
// systems and external attributes, ZIP64 records). Never linked into the decryptor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove_core::testing {

using ZipBytes = std::vector<std::uint8_t>;

ZipBytes to_bytes(std::string_view text);

// Unix file modes as stored in the upper 16 bits of the external attributes.
inline constexpr std::uint32_t UNIX_REGULAR_FILE = 0100644u << 16;
inline constexpr std::uint32_t UNIX_DIRECTORY = 0040755u << 16;
inline constexpr std::uint32_t UNIX_SYMLINK = 0120777u << 16;
inline constexpr std::uint8_t SYSTEM_MS_DOS = 0;
inline constexpr std::uint8_t SYSTEM_UNIX = 3;

// One entry as it will stand in a hand-built archive.
struct RawZipEntry {
  std::string name;
  ZipBytes content;          // the uncompressed data
  std::uint16_t method = 0;  // 0 stored, 8 deflate (compressed here), anything else: as is
  std::uint16_t flags = 0;   // general-purpose bits (bit 0 encrypted, bit 11 UTF-8 name)
  std::uint8_t creator_system = SYSTEM_UNIX;
  std::uint32_t external_attributes = UNIX_REGULAR_FILE;
  // Overrides of what the headers declare and of the stored bytes.
  std::optional<std::uint32_t> crc32;
  std::optional<std::uint64_t> declared_size;
  std::optional<std::uint64_t> declared_compressed_size;
  std::optional<ZipBytes> stored;  // the bytes written as the entry's data
  bool bad_local_signature = false;
};

struct RawZipOptions {
  bool zip64 = false;             // ZIP64 end records (needed beyond 65535 entries)
  std::uint16_t disk_number = 0;  // non-zero claims a multi-disk archive
  std::uint64_t base_offset = 0;  // where the archive starts inside its file
};

ZipBytes build_raw_zip(const std::vector<RawZipEntry>& entries, RawZipOptions options = {});

// Raw DEFLATE (no zlib header), as stored in ZIP entries.
ZipBytes deflate_raw(const ZipBytes& content, int level = 9);

// Content of `size` bytes whose raw DEFLATE form is exactly `compressed_size` bytes long,
// found by search; nothing when the search fails.
struct ExactDeflate {
  ZipBytes content;
  ZipBytes compressed;
};
std::optional<ExactDeflate> deflate_to_exact_size(std::size_t size, std::size_t compressed_size);

// An ordinary archive written by libzip: each entry stored or deflated.
struct ZipEntry {
  std::string name;
  ZipBytes content;
  bool deflate = false;
};
std::expected<void, std::string> write_libzip_archive(const std::filesystem::path& path,
                                                      const std::vector<ZipEntry>& entries);

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            const ZipBytes& bytes);

// A valid archive of exactly `total_size` bytes whose entries sit at the end of a sparse
// file: unused space before the first entry is allowed, so nothing of the bulk is written.
std::expected<void, std::string> write_padded_archive(const std::filesystem::path& path,
                                                      const std::vector<RawZipEntry>& entries,
                                                      std::uint64_t total_size);

}  // namespace kestrove_core::testing
