/*
 * Builds two kinds of ZIP test input that are costly to read, one in memory and one straight to a
 * file. The first path makes one deflate stream of zeros along with its CRC-32, then hands copies
 * of it to build_raw_zip as ready-made entry data under a declared size the caller picks. The
 * second path writes the ZIP fields by hand in blocks of about 1 MiB, so memory use does not grow
 * with the number of records. It counts the bytes written itself, because the closing records must
 * state offsets.
 */
#include "hostile_archives.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>

namespace kestrove_core::testing {

ZipBytes deflated_zeros(std::uint64_t size, std::uint32_t& crc) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::vector<std::uint8_t> chunk(1 << 16);
  ZipBytes out;
  crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::uint64_t left = size;
  int rc = Z_OK;
  // Z_FINISH goes out with the last input piece, and the loop ends when deflate reports the end of
  // the stream. For 2.5 MiB the pieces are 1, 1 and 0.5 MiB; for a size of 0 a single empty piece
  // still yields a complete stream.
  while (rc != Z_STREAM_END) {
    const auto take = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    crc = static_cast<std::uint32_t>(crc32(crc, zeros.data(), take));
    left -= take;
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&zs, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

ZipBytes with_inflating_blobs(const std::map<std::string, std::vector<std::uint8_t>>& entries,
                              std::uint64_t inflated, std::uint64_t declared) {
  std::uint32_t crc = 0;
  const ZipBytes stream = deflated_zeros(inflated, crc);
  std::vector<RawZipEntry> raw;
  for (const auto& [name, bytes] : entries) {
    RawZipEntry e;
    e.name = name;
    if (name == "manifest.json" || name == "signature.json") {
      e.content = bytes;
    } else {
      // content stays empty here, so both the CRC and the size have to be overridden; the
      // compressed size is the true length of the stream.
      e.method = 8;
      e.stored = stream;
      e.crc32 = crc;
      e.declared_size = declared;
    }
    raw.push_back(std::move(e));
  }
  return build_raw_zip(raw);
}

std::expected<void, std::string> write_large_directory(const std::filesystem::path& path,
                                                       std::uint64_t records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot create " + path.string());
  std::uint64_t written = 0;
  std::string block;
  auto le = [&block](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) block.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto flush = [&] {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    written += block.size();
    block.clear();
  };
  // The local header of "e0": stored, empty.
  le(0x04034b50, 4);
  for (std::uint64_t v : {20, 0, 0, 0, 0x21}) le(v, 2);
  for (int i = 0; i < 3; ++i) le(0, 4);
  le(2, 2);
  le(0, 2);
  block += "e0";
  flush();
  // written counts flushed bytes, so the flush above must come first. The local header takes 30
  // bytes plus 2 for the name, which puts the directory at 32; ten records of 48 bytes would then
  // end at 512.
  const std::uint64_t cd_offset = written;
  for (std::uint64_t i = 0; i < records; ++i) {
    const std::string name = "e" + std::to_string(i);
    le(0x02014b50, 4);
    for (std::uint64_t v : {(3 << 8) | 20, 20, 0, 0, 0, 0x21}) le(v, 2);
    for (int k = 0; k < 3; ++k) le(0, 4);  // CRC, sizes
    le(name.size(), 2);
    for (int k = 0; k < 4; ++k) le(0, 2);  // extra, comment, disk, internal attributes
    le(0100644u << 16, 4);
    le(0, 4);  // local header offset
    block += name;
    if (block.size() >= (1 << 20)) flush();
  }
  flush();
  const std::uint64_t cd_size = written - cd_offset;
  const std::uint64_t end64 = written;
  le(0x06064b50, 4);
  le(44, 8);
  le((3 << 8) | 45, 2);
  le(45, 2);
  le(0, 4);
  le(0, 4);
  le(records, 8);
  le(records, 8);
  le(cd_size, 8);
  le(cd_offset, 8);
  le(0x07064b50, 4);
  le(0, 4);
  le(end64, 8);
  le(1, 4);
  le(0x06054b50, 4);
  for (int k = 0; k < 4; ++k) le(k < 2 ? 0 : 0xFFFF, 2);
  le(0xFFFFFFFF, 4);
  le(0xFFFFFFFF, 4);
  le(0, 2);
  flush();
  out.close();
  // Stream errors stick, so this one test also covers the earlier writes.
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace kestrove_core::testing
