// Hand-built ZIP layouts (local headers, central directory, end records, optional ZIP64)
// and a thin libzip writer for ordinary archives.
#include "zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "kestrove_shared/util/unique_fd.hpp"

namespace kestrove_core::testing {

namespace {

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
constexpr std::uint32_t END64_LOCATOR_SIGNATURE = 0x07064b50;

// Appends ZIP fields in little-endian order. The integer writers take 64 bits and keep just the
// low bytes that fit, so u16(70000) stores 4464 without complaint. size() is the position in this
// buffer, to which build_raw_zip adds base_offset.
class Out {
 public:
  void u16(std::uint64_t v) { le(v, 2); }
  void u32(std::uint64_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void bytes(const ZipBytes& b) { data.insert(data.end(), b.begin(), b.end()); }
  void text(std::string_view s) { data.insert(data.end(), s.begin(), s.end()); }
  std::uint64_t size() const { return data.size(); }
  ZipBytes data;

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

std::uint32_t crc_of(const ZipBytes& b) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), b.data(), static_cast<uInt>(b.size())));
}

}  // namespace

ZipBytes to_bytes(std::string_view text) {
  return ZipBytes(text.begin(), text.end());
}

// One deflate call is enough, because the output buffer is larger than deflateBound asks for and
// Z_FINISH then completes the stream in one go. The negative window bits leave out the zlib header
// and trailer; total_out gives the true length to trim to.
ZipBytes deflate_raw(const ZipBytes& content, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  ZipBytes out(deflateBound(&zs, static_cast<uLong>(content.size())) + 16);
  zs.next_in = const_cast<Bytef*>(content.data());
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::optional<ExactDeflate> deflate_to_exact_size(std::size_t size, std::size_t compressed_size) {
  // Some noisy bytes followed by zeros: the compressed size grows by about one byte per
  // few noisy bytes, so some count of them lands on the target exactly.
  for (int level = 9; level >= 1; --level) {
    for (std::size_t noisy = 0; noisy <= size; ++noisy) {
      ZipBytes content(size, 0);
      // Reseeded on each try, so a try with one more noisy byte keeps the earlier ones and changes
      // a single position, and the search gives the same answer on every run.
      std::uint32_t state = 12345;
      for (std::size_t i = 0; i < noisy; ++i) {
        state = state * 1103515245u + 12345u;
        content[i] = static_cast<std::uint8_t>('a' + (state >> 16) % 16);
      }
      ZipBytes compressed = deflate_raw(content, level);
      if (compressed.size() == compressed_size) return ExactDeflate{content, compressed};
      // The size can dip again as noise is added, so the search runs up to 8 bytes past the target
      // before it gives up on this level. A lower level compresses the same content differently
      // and may land where this one skipped.
      if (compressed.size() > compressed_size + 8) break;
    }
  }
  return std::nullopt;
}

// Lays out the local headers with their data first and notes where each starts, then the central
// directory that points back at them, then the end records. The returned bytes begin at the first
// header; base_offset shifts just the offsets written into them, so the caller must place the
// bytes there.
ZipBytes build_raw_zip(const std::vector<RawZipEntry>& entries, RawZipOptions options) {
  Out out;
  std::vector<std::uint64_t> offsets;
  std::vector<ZipBytes> stored;
  for (const RawZipEntry& e : entries) {
    // Ready-made bytes win over the method, so method 8 with stored set is not compressed again.
    ZipBytes data = e.stored ? *e.stored : (e.method == 8 ? deflate_raw(e.content) : e.content);
    offsets.push_back(options.base_offset + out.size());
    // Taken from content even when stored replaces the data, so a caller that leaves content empty
    // has to override the CRC and the size as well.
    std::uint32_t crc = e.crc32.value_or(crc_of(e.content));
    std::uint64_t size = e.declared_size.value_or(e.content.size());
    std::uint64_t csize = e.declared_compressed_size.value_or(data.size());
    out.u32(e.bad_local_signature ? 0x04034b51 : LOCAL_HEADER_SIGNATURE);
    out.u16(20);
    out.u16(e.flags);
    out.u16(e.method);
    out.u16(0);     // time
    out.u16(0x21);  // date: 1980-01-01
    out.u32(crc);
    out.u32(csize);
    out.u32(size);
    out.u16(e.name.size());
    out.u16(0);
    out.text(e.name);
    out.bytes(data);
    stored.push_back(std::move(data));
  }
  const std::uint64_t cd_offset = options.base_offset + out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawZipEntry& e = entries[i];
    std::uint32_t crc = e.crc32.value_or(crc_of(e.content));
    std::uint64_t size = e.declared_size.value_or(e.content.size());
    std::uint64_t csize = e.declared_compressed_size.value_or(stored[i].size());
    out.u32(CENTRAL_HEADER_SIGNATURE);
    out.u16((std::uint16_t{e.creator_system} << 8) | 20);
    out.u16(20);
    out.u16(e.flags);
    out.u16(e.method);
    out.u16(0);
    out.u16(0x21);
    out.u32(crc);
    out.u32(csize);
    out.u32(size);
    out.u16(e.name.size());
    out.u16(0);  // extra
    out.u16(0);  // comment
    out.u16(0);  // disk
    out.u16(0);  // internal attributes
    out.u32(e.external_attributes);
    out.u32(offsets[i]);
    out.text(e.name);
  }
  const std::uint64_t cd_size = options.base_offset + out.size() - cd_offset;
  const std::uint64_t count = entries.size();
  if (options.zip64) {
    const std::uint64_t end64_offset = options.base_offset + out.size();
    out.u32(END64_SIGNATURE);
    // Counts what follows this field: the record is 56 bytes, less 4 for the signature and 8 for
    // the field itself.
    out.u64(44);
    out.u16((3 << 8) | 45);
    out.u16(45);
    out.u32(options.disk_number);
    out.u32(options.disk_number);
    out.u64(count);
    out.u64(count);
    out.u64(cd_size);
    out.u64(cd_offset);
    out.u32(END64_LOCATOR_SIGNATURE);
    out.u32(options.disk_number);
    out.u64(end64_offset);
    out.u32(1);
  }
  out.u32(END_SIGNATURE);
  out.u16(options.disk_number);
  out.u16(options.disk_number);
  // All-ones fields tell a reader to take the values from the ZIP64 record instead.
  out.u16(options.zip64 ? 0xFFFF : count);
  out.u16(options.zip64 ? 0xFFFF : count);
  out.u32(options.zip64 ? 0xFFFFFFFF : cd_size);
  out.u32(options.zip64 ? 0xFFFFFFFF : cd_offset);
  out.u16(0);
  return std::move(out.data);
}

std::expected<void, std::string> write_libzip_archive(const std::filesystem::path& path,
                                                      const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr)
    return std::unexpected("zip_open failed with libzip error " + std::to_string(err));
  for (const ZipEntry& e : entries) {
    // The final 0 keeps libzip from freeing the buffer. The source refers to the entry's own
    // memory, which is read as late as zip_close, so entries must stay alive and unchanged until
    // then.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    if (src == nullptr) {
      zip_discard(z);
      return std::unexpected("zip_source_buffer failed");
    }
    zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Copied first, because the text belongs to the archive that zip_discard frees. The source
      // passes to the archive just on success, so here it still has to be freed.
      std::string message = zip_strerror(z);
      zip_source_free(src);
      zip_discard(z);
      return std::unexpected("zip_file_add failed: " + message);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index),
                             e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) {
    std::string message = zip_strerror(z);
    zip_discard(z);
    return std::unexpected("zip_close failed: " + message);
  }
  return {};
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            const ZipBytes& bytes) {
  kestrove_shared::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::string("open failed: ") + std::strerror(errno));
  std::size_t done = 0;
  // write may take less than asked, so the loop goes on from where it stopped. Empty input skips
  // the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) return std::unexpected(std::string("write failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_padded_archive(const std::filesystem::path& path,
                                                      const std::vector<RawZipEntry>& entries,
                                                      std::uint64_t total_size) {
  // Offsets are fixed-width fields, so the layout's length does not depend on where it sits.
  const std::uint64_t length = build_raw_zip(entries).size();
  // One stored entry manifest.json holding 4 bytes takes 47 + 59 + 22 = 128 bytes; for a total of
  // 1000 the archive then starts at 872 and ends at the last byte.
  if (length > total_size) return std::unexpected("archive longer than the requested size");
  RawZipOptions options;
  options.base_offset = total_size - length;
  ZipBytes bytes = build_raw_zip(entries, options);
  kestrove_shared::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::string("open failed: ") + std::strerror(errno));
  // ftruncate sets the full length first and leaves a hole; pwrite then fills the tail. A short
  // write counts as a failure.
  const bool ok =
      ::ftruncate(fd.get(), static_cast<off_t>(total_size)) == 0 &&
      ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(options.base_offset)) ==
          static_cast<ssize_t>(bytes.size());
  if (!ok) return std::unexpected(std::string("writing failed: ") + std::strerror(errno));
  return {};
}

}  // namespace kestrove_core::testing
