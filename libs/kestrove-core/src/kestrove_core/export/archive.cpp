// Archive container on libzip: opening under the size and count limits, the entry scan,
// bounded entry reads, and the comparison of the entry set with the signed manifest.
// libzip's own error codes are turned into the reader texts users see.
#include "kestrove_core/export/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/progress.hpp"
#include "kestrove_shared/util/unique_fd.hpp"

namespace kestrove_core::export_ {

namespace ex = kestrove_shared::export_;
using kestrove_shared::IoError;
using kestrove_shared::UniqueFd;

namespace {

// Unix file-type bits of a mode; a regular file's type (0o100000) has none of them.
constexpr std::uint32_t FILE_TYPE_BITS = 0070000;
constexpr std::uint32_t UNIX_DIRECTORY_MODE = 0040000;
constexpr std::uint32_t DOS_READ_ONLY = 0x01;
constexpr std::uint32_t DOS_DIRECTORY = 0x10;

constexpr std::uint64_t MAX_DIRECTORY_RECORDS = 2 * MAX_ARCHIVE_ENTRIES;

constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;

ExportError zip_failure(std::string text) {
  return ExportError::zip(ZipError{std::move(text)});
}

std::string system_text(int err) {
  return IoError::from_errno(err).text();
}

bool is_system_error(int code) {
  return code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_TELL || code == ZIP_ER_OPEN;
}

// Reading the end records and the central directory.
ExportError directory_failure(const zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  switch (code) {
    case ZIP_ER_NOZIP:
      return zip_failure("invalid Zip archive: Could not find EOCD");
    case ZIP_ER_INCONS:
      return zip_failure("invalid Zip archive: Invalid central directory");
    case ZIP_ER_MULTIDISK:
      return zip_failure("unsupported Zip archive: Multi-disk ZIP files are not supported");
    case ZIP_ER_MEMORY:
      return zip_failure("i/o error: " + system_text(ENOMEM));
    default:
      if (is_system_error(code) && zip_error_code_system(error) != 0) {
        return zip_failure("i/o error: " + system_text(zip_error_code_system(error)));
      }
      return zip_failure(zip_error_strerror(const_cast<zip_error_t*>(error)));
  }
}

// A read of the file that failed with `err`, whatever libzip made of it.
ExportError read_failure(int err) {
  return zip_failure("i/o error: " + system_text(err));
}

// An open that failed with `code`, errno still that failure's.
ExportError failure_with_errno(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  auto failure = directory_failure(&error);
  zip_error_fini(&error);
  return failure;
}

// Opening one entry: its local header, then what the reader cannot decode.
ExportError entry_failure(const zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      return zip_failure("invalid Zip archive: Invalid local file header");
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return zip_failure("unsupported Zip archive: Password required to decrypt file");
    case ZIP_ER_COMPNOTSUPP:
      return zip_failure("unsupported Zip archive: Compression method not supported");
    default:
      return directory_failure(error);
  }
}

// Reading an entry's data: the error is an I/O error of the entry.
ExportError data_failure(const zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  switch (code) {
    case ZIP_ER_CRC:
      return ExportError::io(IoError::message(IoError::Kind::InvalidData, "Invalid checksum"));
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return ExportError::io(
          IoError::message(IoError::Kind::InvalidData, "corrupt deflate stream"));
    default:
      if (is_system_error(code) && zip_error_code_system(error) != 0) {
        return ExportError::io(IoError::from_errno(zip_error_code_system(error)));
      }
      return ExportError::io(IoError::message(IoError::Kind::Other,
                                              zip_error_strerror(const_cast<zip_error_t*>(error))));
  }
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

// What the reader refuses to decode when an entry is opened: encryption and compression
// methods other than stored and deflate (libzip would also accept bzip2, xz, zstd).
std::expected<zip_stat_t, ExportError> open_entry_checks(zip_t* z, std::uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0)
    return std::unexpected(entry_failure(zip_get_error(z)));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(
        zip_failure("unsupported Zip archive: Password required to decrypt file"));
  }
  if (st.comp_method != METHOD_STORED && st.comp_method != METHOD_DEFLATE) {
    return std::unexpected(
        zip_failure("unsupported Zip archive: Compression method not supported"));
  }
  return st;
}

// Whether the entry's mode, from its external attributes, is anything but a regular file.
// Only Unix and MS-DOS entries have a mode, and attributes of 0 mean none.
bool has_non_regular_mode(zip_t* z, std::uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0) return false;
  if (attributes == 0) return false;
  std::uint32_t mode = 0;
  if (system == ZIP_OPSYS_UNIX) {
    mode = attributes >> 16;
  } else if (system == ZIP_OPSYS_DOS) {
    // A read-only MS-DOS directory loses its type along with its write bits.
    if ((attributes & DOS_DIRECTORY) != 0 && (attributes & DOS_READ_ONLY) == 0) {
      mode = UNIX_DIRECTORY_MODE;
    }
  } else {
    return false;
  }
  return (mode & FILE_TYPE_BITS) != 0;
}

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t END64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
constexpr std::size_t END_BYTES = 22;
constexpr std::size_t END64_LOCATOR_BYTES = 20;
constexpr std::size_t END64_BYTES = 56;
// The end record sits in the last 64 KiB + 22 bytes (its comment is at most 65535 bytes),
// with the ZIP64 locator right before it.
constexpr std::size_t TAIL_BYTES = END_BYTES + 65535 + END64_LOCATOR_BYTES;

std::uint64_t le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The largest entry count that any end record in the file's tail claims, its ZIP64 form
// included. libzip reads every candidate end record it finds there and allocates its index
// from the claimed count before looking at a single entry, so the limit must hold for all
// of them before libzip sees the file. Anything unreadable claims nothing: libzip reports it.
std::uint64_t claimed_entry_count(int fd, std::uint64_t file_size) {
  const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, TAIL_BYTES));
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_offset = file_size - tail_size;
  if (tail_size < END_BYTES || !read_at(fd, tail.data(), tail_size, tail_offset)) return 0;
  std::uint64_t most = 0;
  for (std::size_t at = 0; at + END_BYTES <= tail_size; ++at) {
    if (tail[at] != 'P' || le(&tail[at], 4) != END_SIGNATURE) continue;
    most = std::max(most, le(&tail[at + 10], 2));
    if (at < END64_LOCATOR_BYTES) continue;
    const std::uint8_t* locator = &tail[at - END64_LOCATOR_BYTES];
    if (le(locator, 4) != END64_LOCATOR_SIGNATURE) continue;
    const std::uint64_t end64_offset = le(locator + 8, 8);
    std::array<std::uint8_t, END64_BYTES> end64;
    if (file_size < END64_BYTES || end64_offset > file_size - END64_BYTES ||
        !read_at(fd, end64.data(), end64.size(), end64_offset) ||
        le(end64.data(), 4) != END64_SIGNATURE) {
      continue;
    }
    most = std::max({most, le(&end64[24], 8), le(&end64[32], 8)});
  }
  return most;
}

// Bytes of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// An entry's name as UTF-8. A name without the UTF-8 flag is code page 437, but its bytes
// below 0x80 are meant as ASCII: libzip's table would turn control bytes (allowed in blob
// paths) into graphic symbols, 0x01 into U+263A. Those bytes are kept as they are; each
// byte from 0x80 keeps libzip's translation, one code point per byte.
std::optional<std::string> entry_name(zip_t* z, std::uint64_t index) {
  const char* decoded = zip_get_name(z, index, ZIP_FL_ENC_STRICT);
  if (decoded == nullptr) return std::nullopt;
  std::string strict(decoded);
  const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return std::nullopt;
  std::string_view bytes(raw);
  // Flagged UTF-8 names and printable ASCII come back unchanged.
  if (bytes == strict) return strict;
  std::string name;
  name.reserve(strict.size());
  std::size_t at = 0;
  for (unsigned char c : bytes) {
    if (at >= strict.size()) return strict;  // not a per-byte translation: keep libzip's
    const std::size_t length = utf8_length(static_cast<unsigned char>(strict[at]));
    if (c < 0x80) {
      name.push_back(static_cast<char>(c));
    } else {
      name.append(strict, at, length);
    }
    at += length;
  }
  return at == strict.size() ? name : strict;
}

bool injected_read_fault(std::uint64_t offset, std::size_t bytes) {
  const ArchiveFaults& faults = archive_faults();
  if (faults.read_errno == 0 || offset >= faults.read_fails_to ||
      offset + bytes <= faults.read_fails_from) {
    return false;
  }
  errno = faults.read_errno;
  return true;
}

// A source for libzip over a regular file that serves its reads from a window of the file
// filled by one pread at a time. libzip's own file source makes a seek and a read for every
// few KiB it inflates, and here a system call costs far more than copying the bytes. The
// window starts small where a read jumps elsewhere (the next entry's local header) and
// doubles while the reads run on, so jumping costs little and long entries few calls.
class ReadAheadSource {
 public:
  // Takes the descriptor over; libzip frees the source, and the descriptor with it. A failed
  // read's errno goes to `read_errno`.
  static zip_source_t* create(UniqueFd fd, std::uint64_t size, std::shared_ptr<int> read_errno,
                              zip_error_t* error) {
    auto* self = new ReadAheadSource(std::move(fd), size, std::move(read_errno));
    zip_source_t* source = zip_source_function_create(&ReadAheadSource::call, self, error);
    if (source == nullptr) delete self;
    return source;
  }

 private:
  static constexpr std::size_t FIRST_FILL = std::size_t{16} << 10;
  static constexpr std::size_t MAX_FILL = std::size_t{4} << 20;

  ReadAheadSource(UniqueFd fd, std::uint64_t size, std::shared_ptr<int> read_errno)
      : fd_(std::move(fd)),
        size_(size),
        read_errno_(std::move(read_errno)),
        window_(std::make_unique_for_overwrite<std::uint8_t[]>(MAX_FILL)) {
    zip_error_init(&error_);
  }
  ~ReadAheadSource() { zip_error_fini(&error_); }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ReadAheadSource*>(self)->handle(data, len, cmd);
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<std::uint8_t*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(offset_, size_, data, len, &error_);
        if (to < 0) return -1;
        offset_ = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset_);
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) {
          zip_error_set(&error_, ZIP_ER_INVAL, 0);
          return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->comp_size = size_;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid =
            ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ACCEPT_EMPTY:
        // As libzip's file source: an empty file is no archive.
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                              ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t read(std::uint8_t* out, zip_uint64_t len) {
    std::uint64_t done = 0;
    while (done < len && offset_ < size_) {
      if (offset_ >= window_start_ && offset_ < window_start_ + window_bytes_) {
        const std::size_t at = static_cast<std::size_t>(offset_ - window_start_);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes_ - at, len - done));
        std::memcpy(out + done, window_.get() + at, n);
        offset_ += n;
        done += n;
        continue;
      }
      const bool runs_on = offset_ == window_start_ + window_bytes_;
      fill_ = runs_on ? std::min(fill_ * 2, MAX_FILL) : FIRST_FILL;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(fill_, size_ - offset_));
      ssize_t n;
      do {
        n = injected_read_fault(offset_, want)
                ? -1
                : ::pread(fd_.get(), window_.get(), want, static_cast<off_t>(offset_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        *read_errno_ = errno;
        zip_error_set(&error_, ZIP_ER_READ, errno);
        window_bytes_ = 0;
        return -1;
      }
      window_start_ = offset_;
      window_bytes_ = static_cast<std::size_t>(n);
      if (n == 0) break;  // the file has become shorter: its end is here
    }
    return static_cast<zip_int64_t>(done);
  }

  UniqueFd fd_;
  std::uint64_t size_;
  std::shared_ptr<int> read_errno_;
  std::uint64_t offset_ = 0;
  // Pages are touched only as far as the largest fill reaches.
  std::unique_ptr<std::uint8_t[]> window_;
  std::uint64_t window_start_ = 0;
  std::size_t window_bytes_ = 0;
  std::size_t fill_ = FIRST_FILL;
  zip_error_t error_;
};

// Opens the archive on `fd`, which libzip takes over only when it opens; nullptr with
// `code` (and errno, for a system error) set when it refuses the archive. A failed read of a
// regular file sets `read_errno`.
zip_t* open_zip(UniqueFd fd, int flags, int* code, const std::shared_ptr<int>& read_errno) {
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    zip_t* z = zip_fdopen(fd.get(), flags, code);
    if (z != nullptr) (void)fd.release();
    return z;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = ReadAheadSource::create(
      std::move(fd), static_cast<std::uint64_t>(info.st_size), read_errno, &error);
  zip_t* z = source != nullptr ? zip_open_from_source(source, flags, &error) : nullptr;
  if (z == nullptr) {
    if (source != nullptr) zip_source_free(source);
    *code = zip_error_code_zip(&error);
    if (zip_error_system_type(&error) == ZIP_ET_SYS) errno = zip_error_code_system(&error);
  }
  zip_error_fini(&error);
  return z;
}

}  // namespace

ArchiveFaults& archive_faults() {
  static ArchiveFaults faults;
  return faults;
}

void ExportArchive::Closer::operator()(::zip* z) const {
  zip_discard(z);
}

ExportArchive::ExportArchive(ExportArchive&&) noexcept = default;
ExportArchive& ExportArchive::operator=(ExportArchive&&) noexcept = default;
ExportArchive::~ExportArchive() = default;

bool is_container_safe_name(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/') {
    return false;
  }
  if (name == "." || name.starts_with("./")) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<ExportArchive, ExportError> open_export_archive(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(ExportError::io(IoError::from_errno(errno)));
  if (static_cast<std::uint64_t>(info.st_size) > MAX_ARCHIVE_BYTES) {
    return std::unexpected(ExportError::size_limit());
  }
  // A directory opens for reading too, but cannot be read as a file.
  if (S_ISDIR(info.st_mode)) return std::unexpected(ExportError::io(IoError::from_errno(EISDIR)));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(ExportError::io(IoError::from_errno(errno)));
  // libzip holds a few hundred bytes per record it indexes, so a directory that claims
  // millions would take gigabytes before the name count below could refuse it. The limit
  // counts distinct names, and a name may repeat; records beyond twice the limit cannot
  // be a sound export, so such a claim is refused before libzip sees the file.
  if (claimed_entry_count(fd.get(), static_cast<std::uint64_t>(info.st_size)) >
      MAX_DIRECTORY_RECORDS) {
    return std::unexpected(ExportError::size_limit());
  }

  // libzip reads a local header only for the lengths that locate the data; its
  // consistency check reads every local header and compares it with its central record.
  // The check refuses repeated names, which are allowed here, and its failures cannot be
  // told from a missing directory, so a refused archive is opened again without it.
  UniqueFd check_fd(::dup(fd.get()));
  if (!check_fd) return std::unexpected(ExportError::io(IoError::from_errno(errno)));
  // A read that failed while checking is reported as itself, not as a bad local header.
  ExportArchive archive;
  int& read_errno = *archive.read_errno_;
  int code = 0;
  zip_t* z = open_zip(std::move(check_fd), ZIP_RDONLY | ZIP_CHECKCONS, &code, archive.read_errno_);
  std::optional<ExportError> check_failure;
  if (z == nullptr) {
    if (read_errno != 0) {
      check_failure = read_failure(std::exchange(read_errno, 0));
    } else if (code != ZIP_ER_EXISTS) {
      check_failure = is_system_error(code) || code == ZIP_ER_MEMORY
                          ? failure_with_errno(code)
                          : zip_failure("invalid Zip archive: Invalid local file header");
    }
    z = open_zip(std::move(fd), ZIP_RDONLY, &code, archive.read_errno_);
    if (z == nullptr) {
      return std::unexpected(read_errno != 0 ? read_failure(read_errno) : failure_with_errno(code));
    }
  }
  archive.zip_.reset(z);

  // The index: libzip's own lookup finds the first record of a repeated name, but the
  // last one is the entry, so names are indexed here; the scan keeps the order in which
  // names first appear.
  const zip_int64_t records = zip_get_num_entries(z, 0);
  std::vector<std::string_view> first_seen;
  for (zip_int64_t i = 0; i < records; ++i) {
    auto name = entry_name(z, static_cast<zip_uint64_t>(i));
    if (!name) return std::unexpected(entry_failure(zip_get_error(z)));
    auto [it, fresh] =
        archive.records_.insert_or_assign(std::move(*name), static_cast<std::uint64_t>(i));
    if (fresh) first_seen.push_back(it->first);
  }
  if (archive.records_.size() > MAX_ARCHIVE_ENTRIES) {
    return std::unexpected(ExportError::size_limit());
  }
  if (check_failure) return std::unexpected(std::move(*check_failure));

  for (std::string_view name : first_seen) {
    auto checked = open_entry_checks(z, archive.records_.find(name)->second);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!is_container_safe_name(name))
      return std::unexpected(ExportError::unsafe_entry(std::string(name)));
    archive.entry_names_.emplace(name);
  }
  return archive;
}

std::expected<EntryBytes, ExportError> read_entry_bounded(
    ExportArchive& archive, std::string_view name, std::uint64_t cap, std::uint64_t stop_after,
    kestrove_shared::json::PaddedArena* arena) {
  const std::uint64_t limit = std::min(cap + 1, stop_after);
  EntryBytes bytes = arena != nullptr && limit <= MAX_BLOB_BYTES + 1
                         ? arena->take(static_cast<std::size_t>(limit))
                         : EntryBytes();
  RETURN_IF_ERROR(read_entry_into(archive, name, cap, stop_after, bytes));
  // The declared size was far too large: keep only what arrived.
  if (bytes.room() > bytes.size() + (std::uint64_t{1} << 20)) bytes.shrink_to_fit();
  return bytes;
}

std::expected<void, ExportError> read_entry_into(ExportArchive& archive, std::string_view name,
                                                 std::uint64_t cap, std::uint64_t stop_after,
                                                 EntryBytes& bytes) {
  bytes.clear();
  auto record = archive.records_.find(name);
  if (record == archive.records_.end()) {
    return std::unexpected(zip_failure("specified file not found in archive"));
  }
  zip_t* z = archive.zip_.get();
  const std::uint64_t index = record->second;
  auto st = open_entry_checks(z, index);
  if (!st) return std::unexpected(std::move(st.error()));
  int& read_errno = *archive.read_errno_;
  read_errno = 0;
  ZipFile file(zip_fopen_index(z, index, 0));
  if (!file) {
    return std::unexpected(read_errno != 0 ? read_failure(read_errno)
                                           : entry_failure(zip_get_error(z)));
  }
  // Reading the data, libzip may report a failed read as the data ending early.
  auto data_read_failure = [&] {
    return read_errno != 0 ? ExportError::io(IoError::from_errno(read_errno))
                           : data_failure(zip_file_get_error(file.get()));
  };

  const std::uint64_t declared = st->size;
  if (declared > cap) return std::unexpected(ExportError::size_limit());
  if (st->comp_size != 0 && declared / st->comp_size > MAX_COMPRESSION_RATIO) {
    return std::unexpected(ExportError::size_limit());
  }
  if (has_non_regular_mode(z, index))
    return std::unexpected(ExportError::unsafe_entry(std::string(name)));

  // Read at most cap + 1 bytes: one byte more than allowed shows that the declared size
  // lied. The buffer is allocated at the declared size (unless no compressed data backs
  // it) without being filled, so a declared size that lies makes no more memory resident
  // than the data fills; past it, the buffer grows only as data arrives.
  const std::uint64_t limit = std::min(cap + 1, stop_after);
  bytes.resize(st->comp_size == 0 ? 0 : std::min(declared, limit));
  std::uint64_t total = 0;
  while (total < limit) {
    if (total == bytes.size()) {
      // The buffer is full: at the declared size the data should end here. Probe for
      // more (which also lets libzip reach the end of the data and check the CRC)
      // before growing the buffer.
      std::array<std::uint8_t, 16384> probe;
      const std::uint64_t want = std::min<std::uint64_t>(probe.size(), limit - total);
      zip_int64_t n = zip_fread(file.get(), probe.data(), want);
      if (n < 0) return std::unexpected(data_read_failure());
      if (n == 0) break;
      const std::uint64_t grown =
          std::min(limit, std::max(total + (std::uint64_t{64} << 10), total + total / 2));
      bytes.resize(grown);
      std::memcpy(bytes.data() + total, probe.data(), static_cast<std::size_t>(n));
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    zip_int64_t n = zip_fread(file.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) return std::unexpected(data_read_failure());
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (total > cap) return std::unexpected(ExportError::size_limit());
  bytes.resize(total);
  return {};
}

std::expected<void, ExportError> check_signed_byte_limit(const ex::ExportManifest& manifest) {
  if (manifest.counts.ciphertext_bytes > MAX_SIGNED_CIPHERTEXT_BYTES) {
    return std::unexpected(ExportError::size_limit());
  }
  return {};
}

std::set<std::string_view> expected_entry_names(const ex::ExportManifest& manifest) {
  std::set<std::string_view> names{MANIFEST_ENTRY, SIGNATURE_ENTRY};
  for (const auto& c : manifest.changesets) names.insert(c.blob_path);
  for (const auto& d : manifest.datasets) {
    names.insert(d.blob_path);
    if (d.metadata_path) names.insert(*d.metadata_path);
  }
  for (const auto& w : manifest.wrapped_keys) names.insert(w.blob_path);
  if (manifest.checkpoint) names.insert(manifest.checkpoint->blob_path);
  return names;
}

std::expected<void, ExportError> check_entry_set(const ExportArchive& archive,
                                                 const ex::ExportManifest& manifest) {
  const auto expected = expected_entry_names(manifest);
  const auto& actual = archive.entry_names();
  if (expected.size() != actual.size() ||
      !std::equal(expected.begin(), expected.end(), actual.begin(),
                  [](std::string_view a, const std::string& b) { return a == b; })) {
    return std::unexpected(ExportError::unsafe_entry("entry set does not match signed manifest"));
  }
  return {};
}

SignedReadLimits::SignedReadLimits(const ex::ExportManifest& manifest) {
  // Paths are unique across the manifest's records, each with its signed length.
  for (const auto& c : manifest.changesets) signed_bytes_[c.blob_path] = c.ciphertext_bytes;
  for (const auto& d : manifest.datasets) {
    signed_bytes_[d.blob_path] = d.ciphertext_bytes;
    if (d.metadata_path && d.metadata_bytes) signed_bytes_[*d.metadata_path] = *d.metadata_bytes;
  }
  for (const auto& w : manifest.wrapped_keys) signed_bytes_[w.blob_path] = w.blob_bytes;
  if (manifest.checkpoint) {
    signed_bytes_[manifest.checkpoint->blob_path] = manifest.checkpoint->ciphertext_bytes;
  }
}

std::uint64_t SignedReadLimits::stop_after(std::string_view name) const {
  auto known = signed_bytes_.find(name);
  return known == signed_bytes_.end() || known->second >= MAX_BLOB_BYTES
             ? std::numeric_limits<std::uint64_t>::max()
             : known->second + 1;
}

namespace {

// What the arena for `replayed` (or for the other blobs) must hold.
std::size_t arena_bytes(const ex::ExportManifest& manifest, const SignedReadLimits& limits,
                        const std::set<std::string_view, std::less<>>& replayed, bool of_replayed) {
  std::size_t bytes = 0;
  for (std::string_view name : expected_entry_names(manifest)) {
    const std::uint64_t stop = limits.stop_after(name);
    if (stop > MAX_BLOB_BYTES || replayed.contains(name) != of_replayed) continue;
    bytes += kestrove_shared::json::PaddedArena::slot_bytes(static_cast<std::size_t>(stop));
  }
  return bytes;
}

std::set<std::string_view, std::less<>> replayed_entries(const ex::ExportManifest& manifest) {
  std::set<std::string_view, std::less<>> replayed;
  for (const auto& c : manifest.changesets) replayed.insert(c.blob_path);
  if (manifest.checkpoint) replayed.insert(manifest.checkpoint->blob_path);
  return replayed;
}

}  // namespace

BlobArenas::BlobArenas(const ex::ExportManifest& manifest, const SignedReadLimits& limits)
    : replayed_(replayed_entries(manifest)),
      replayed_arena_(arena_bytes(manifest, limits, replayed_, true)),
      kept_arena_(arena_bytes(manifest, limits, replayed_, false)) {}

kestrove_shared::json::PaddedArena* BlobArenas::arena_for(std::string_view name) {
  return replayed_.contains(name) ? &replayed_arena_ : &kept_arena_;
}

std::expected<BlobMap, ExportError> read_blob_map(ExportArchive& archive,
                                                  const ex::ExportManifest& manifest) {
  const SignedReadLimits limits(manifest);
  BlobArenas arenas(manifest, limits);
  BlobMap blobs;
  for (std::string_view name : expected_entry_names(manifest)) {
    if (name == MANIFEST_ENTRY || name == SIGNATURE_ENTRY) continue;
    auto bytes = read_entry_bounded(archive, name, MAX_BLOB_BYTES, limits.stop_after(name),
                                    arenas.arena_for(name));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    kestrove_shared::progress::advance(bytes->size());
    blobs.emplace_hint(blobs.end(), name, std::move(*bytes));
  }
  return blobs;
}

}  // namespace kestrove_core::export_
