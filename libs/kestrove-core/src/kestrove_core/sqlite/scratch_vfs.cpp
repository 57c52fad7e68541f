// The scratch VFS (see scratch_vfs.hpp). The file's first `cap` bytes are a list of chunks,
// so growing it never moves what is written; the rest is an unnamed file, at the same
// offsets. Nothing here outlives or recovers a crash: syncs and locks do nothing
// (the database is opened with an exclusive lock and only by its owner).
#include "kestrove_core/sqlite/scratch_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_shared/util/unique_fd.hpp"

namespace kestrove_core::sqlite::scratch_vfs {

namespace {

using kestrove_shared::UniqueFd;

// Our own file-control opcodes, far above SQLite's.
constexpr int FCNTL_SET_MEMORY_CAP = 0x4b530001;
constexpr int FCNTL_PLACEMENT = 0x4b530002;

// The main database's chunks grow with the file: the first two are FIRST_CHUNK_BYTES and each
// later one doubles, so the chunks below n bytes hold at most about 2n, until they reach
// MAIN_CHUNK_BYTES, the size of every chunk after that. Those are huge-page sized and aligned,
// and asked for as huge pages: first touches of fresh memory are costly, and one huge page
// takes one fault instead of 512; a small database does not fault in (and hold) a whole huge
// page for its first pages. Journals and temporary files take fixed small chunks, which malloc
// serves from memory it reuses.
constexpr std::size_t FIRST_CHUNK_BYTES = std::size_t{64} << 10;
constexpr std::size_t MAIN_CHUNK_BYTES = std::size_t{2} << 20;
constexpr std::size_t OTHER_CHUNK_BYTES = std::size_t{64} << 10;

// A chunk: malloc's below the huge-page size, its own aligned mapping at that size.
struct ChunkRelease {
  std::size_t bytes = 0;
  void operator()(std::byte* chunk) const {
    if (bytes == MAIN_CHUNK_BYTES) {
      ::munmap(chunk, bytes);
    } else {
      std::free(chunk);
    }
  }
};
using Chunk = std::unique_ptr<std::byte[], ChunkRelease>;

// A mapping of `bytes` aligned to its own size (a power of two): a double-size mapping with
// its unaligned ends returned.
std::byte* map_aligned(std::size_t bytes) {
  void* raw =
      ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::byte*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  const std::size_t head = (bytes - address % bytes) % bytes;
  if (head > 0) ::munmap(start, head);
  ::munmap(start + head + bytes, bytes - head);
  // Only advice: without huge pages the chunk still works, in small pages.
  ::madvise(start + head, bytes, MADV_HUGEPAGE);
  return start + head;
}

Chunk new_chunk(std::size_t bytes) {
  auto* chunk =
      bytes == MAIN_CHUNK_BYTES ? map_aligned(bytes) : static_cast<std::byte*>(std::malloc(bytes));
  return Chunk(chunk, ChunkRelease{bytes});
}

// Where chunks lie in the file: chunks 0 and 1 are `first` bytes, each later one twice the
// one before, up to `last` (both powers of two); from offset `last` on, every chunk is `last`
// bytes. So chunk i in 1..doublings starts at first << (i - 1), and chunk doublings + j at
// last * j. Sizes are powers of two so that finding a chunk takes shifts, not divisions.
struct Layout {
  Layout(std::size_t first_bytes, std::size_t last_bytes)
      : first_shift(std::countr_zero(first_bytes)),
        last_shift(std::countr_zero(last_bytes)),
        doublings(static_cast<std::size_t>(last_shift - first_shift)) {}
  const int first_shift;
  const int last_shift;
  const std::size_t doublings;

  struct Place {
    std::size_t chunk;
    std::size_t within;
    std::size_t left;  // bytes from `within` to the chunk's end
  };
  Place place(std::size_t offset) const {
    const std::size_t last = std::size_t{1} << last_shift;
    if (offset >= last) {
      const std::size_t within = offset & (last - 1);
      return {doublings + (offset >> last_shift), within, last - within};
    }
    const std::size_t first = std::size_t{1} << first_shift;
    if (offset < first) return {0, offset, first - offset};
    const auto i = static_cast<std::size_t>(std::bit_width(offset >> first_shift));
    const std::size_t start = first << (i - 1);
    return {i, offset - start, 2 * start - offset};
  }
  std::size_t size_of(std::size_t chunk) const {
    if (chunk > doublings) return std::size_t{1} << last_shift;
    return std::size_t{1} << (first_shift + static_cast<int>(chunk == 0 ? 0 : chunk - 1));
  }
  // Where chunk `chunk` starts: the bytes the chunks before it cover.
  std::size_t start_of(std::size_t chunk) const {
    if (chunk > doublings) return (chunk - doublings) << last_shift;
    return chunk == 0 ? 0 : std::size_t{1} << (first_shift + static_cast<int>(chunk - 1));
  }
  // How many chunks cover the first `bytes` of the file.
  std::size_t chunks_for(std::size_t bytes) const {
    return bytes == 0 ? 0 : place(bytes - 1).chunk + 1;
  }
};

struct Store {
  Store(std::size_t first_chunk, std::size_t last_chunk) : layout(first_chunk, last_chunk) {}
  const Layout layout;
  std::vector<Chunk> chunks;
  std::size_t size = 0;
  std::size_t cap = std::size_t{32} << 20;  // bytes held in memory, the rest on disk
  std::string dir;                          // where the part past the cap goes
  UniqueFd fd;                              // set once something was written past the cap

  // Copies `n` bytes at `offset` out of (to == false) or into the chunks, which cover them.
  template <bool Into>
  void copy(std::size_t offset, std::byte* bytes, std::size_t n) {
    while (n > 0) {
      const Layout::Place at = layout.place(offset);
      std::byte* data = chunks[at.chunk].get() + at.within;
      const std::size_t part = std::min(n, at.left);
      if constexpr (Into) {
        std::memcpy(data, bytes, part);
      } else {
        std::memcpy(bytes, data, part);
      }
      offset += part;
      bytes += part;
      n -= part;
    }
  }
  // Zeroes [from, to) of the chunks.
  void zero(std::size_t from, std::size_t to) {
    while (from < to) {
      const Layout::Place at = layout.place(from);
      const std::size_t part = std::min(to - from, at.left);
      std::memset(chunks[at.chunk].get() + at.within, 0, part);
      from += part;
    }
  }
};

struct File {
  sqlite3_file base;  // first, so that SQLite's pointer is ours
  Store* store;
};

Store& store_of(sqlite3_file* file) {
  return *reinterpret_cast<File*>(file)->store;
}

sqlite3_vfs* default_vfs(sqlite3_vfs* ours) {
  return static_cast<sqlite3_vfs*>(ours->pAppData);
}

bool write_all(int fd, const std::byte* bytes, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t written = ::pwrite(fd, bytes, n, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    n -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

int write_error() {
  return errno == ENOSPC || errno == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

// An unnamed file of mode 0600 in `dir`: O_TMPFILE where the file system has it, else a
// named one removed at once.
UniqueFd open_unnamed(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = dir + "/scratch-XXXXXX";
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (fd) ::unlink(name.c_str());
  return fd;
}

int x_close(sqlite3_file* file) {
  delete reinterpret_cast<File*>(file)->store;
  reinterpret_cast<File*>(file)->store = nullptr;
  return SQLITE_OK;
}

bool read_all(int fd, std::byte* bytes, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, bytes, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {  // a hole at the end reads as zeros
      std::memset(bytes, 0, n);
      return true;
    }
    bytes += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// Bytes below the cap are in the chunks, the rest in the unnamed file (at the same offsets).
int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  Store& s = store_of(file);
  auto* out = static_cast<std::byte*>(buffer);
  const auto begin = static_cast<std::size_t>(offset);
  const std::size_t end = begin + static_cast<std::size_t>(amount);
  const std::size_t available = std::clamp(s.size, begin, end);
  const std::size_t in_memory = std::clamp(s.cap, begin, available);
  s.copy<false>(begin, out, in_memory - begin);
  if (available > in_memory && !read_all(s.fd.get(), out + (in_memory - begin),
                                         available - in_memory, static_cast<off_t>(in_memory))) {
    return SQLITE_IOERR_READ;
  }
  if (available == end) return SQLITE_OK;
  // A read past the end gives zeros for the missing part, as a file would.
  std::memset(out + (available - begin), 0, end - available);
  return SQLITE_IOERR_SHORT_READ;
}

int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  Store& s = store_of(file);
  const auto* in = static_cast<const std::byte*>(buffer);
  const auto begin = static_cast<std::size_t>(offset);
  const std::size_t end = begin + static_cast<std::size_t>(amount);
  const std::size_t in_memory = std::clamp(s.cap, begin, end);
  if (end > in_memory) {
    if (!s.fd) {
      s.fd = open_unnamed(s.dir);
      if (!s.fd) return SQLITE_CANTOPEN;
    }
    if (!write_all(s.fd.get(), in + (in_memory - begin), end - in_memory,
                   static_cast<off_t>(in_memory))) {
      return write_error();
    }
  }
  // The chunks cover everything below the cap up to the write's end, the gap included.
  const std::size_t covered = std::min(end, s.cap);
  try {
    while (s.layout.start_of(s.chunks.size()) < covered) {
      // Left uninitialised: only bytes below the size are read, and a gap is zeroed below.
      Chunk chunk = new_chunk(s.layout.size_of(s.chunks.size()));
      if (chunk == nullptr) return SQLITE_IOERR_NOMEM;
      s.chunks.push_back(std::move(chunk));
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  if (s.size < std::min(begin, s.cap)) s.zero(s.size, std::min(begin, s.cap));
  s.copy<true>(begin, const_cast<std::byte*>(in), in_memory - begin);
  s.size = std::max(s.size, end);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  Store& s = store_of(file);
  const auto target = static_cast<std::size_t>(size);
  if (target > s.size) {
    // Growing through truncate is a file's hole: zeros up to the new size.
    const char zero = 0;
    return x_write(file, &zero, 1, size - 1);
  }
  // The file keeps only what lies past the cap, so that a later hole there reads as zeros.
  if (s.fd && ::ftruncate(s.fd.get(), static_cast<off_t>(std::max(target, s.cap))) != 0) {
    return SQLITE_IOERR_TRUNCATE;
  }
  s.size = target;
  s.chunks.resize(s.layout.chunks_for(std::min(target, s.cap)));
  return SQLITE_OK;
}

int x_sync(sqlite3_file*, int) {
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(store_of(file).size);
  return SQLITE_OK;
}

int x_lock(sqlite3_file*, int) {
  return SQLITE_OK;
}

int x_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  Store& s = store_of(file);
  if (op == FCNTL_SET_MEMORY_CAP) {
    if (s.size > 0) return SQLITE_MISUSE;  // the split of what is written stays where it is
    s.cap = *static_cast<std::size_t*>(arg);
    return SQLITE_OK;
  }
  if (op == FCNTL_PLACEMENT) {
    *static_cast<Placement*>(arg) = Placement{s.size > s.cap, s.size};
    return SQLITE_OK;
  }
  return SQLITE_NOTFOUND;
}

int x_sector_size(sqlite3_file*) {
  return 4096;
}

int x_device_characteristics(sqlite3_file*) {
  return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

constexpr sqlite3_io_methods METHODS = {
    .iVersion = 1,
    .xClose = x_close,
    .xRead = x_read,
    .xWrite = x_write,
    .xTruncate = x_truncate,
    .xSync = x_sync,
    .xFileSize = x_file_size,
    .xLock = x_lock,
    .xUnlock = x_lock,
    .xCheckReservedLock = x_check_reserved_lock,
    .xFileControl = x_file_control,
    .xSectorSize = x_sector_size,
    .xDeviceCharacteristics = x_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// Every file is ours. Only the main database is capped: its journal holds at most the pages
// one transaction changed, and temporary files (statement journals, sorts) are as large as
// one statement needs, as they were when SQLite held them in memory itself.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr;
  try {
    auto* store = main_db ? new Store(FIRST_CHUNK_BYTES, MAIN_CHUNK_BYTES)
                          : new Store(OTHER_CHUNK_BYTES, OTHER_CHUNK_BYTES);
    if (main_db) {
      const char* slash = std::strrchr(name, '/');
      store->dir = slash != nullptr ? std::string(name, slash == name ? 1 : slash - name) : ".";
    } else {
      store->cap = SIZE_MAX;
    }
    reinterpret_cast<File*>(file)->store = store;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  file->pMethods = &METHODS;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

// The rest of the VFS is the default one's.
int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return default_vfs(vfs)->xDelete(default_vfs(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return default_vfs(vfs)->xAccess(default_vfs(vfs), name, flags, result);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return default_vfs(vfs)->xFullPathname(default_vfs(vfs), name, n, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return default_vfs(vfs)->xDlOpen(default_vfs(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int n, char* message) {
  default_vfs(vfs)->xDlError(default_vfs(vfs), n, message);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return default_vfs(vfs)->xDlSym(default_vfs(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) {
  default_vfs(vfs)->xDlClose(default_vfs(vfs), handle);
}
int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return default_vfs(vfs)->xRandomness(default_vfs(vfs), n, out);
}
int x_sleep(sqlite3_vfs* vfs, int microseconds) {
  return default_vfs(vfs)->xSleep(default_vfs(vfs), microseconds);
}
int x_current_time(sqlite3_vfs* vfs, double* now) {
  return default_vfs(vfs)->xCurrentTime(default_vfs(vfs), now);
}
int x_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return default_vfs(vfs)->xGetLastError(default_vfs(vfs), n, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return default_vfs(vfs)->xCurrentTimeInt64(default_vfs(vfs), now);
}

sqlite3_vfs VFS = {
    .iVersion = 2,
    .szOsFile = 0,  // set at registration
    .mxPathname = 0,
    .pNext = nullptr,
    .zName = NAME,
    .pAppData = nullptr,
    .xOpen = x_open,
    .xDelete = x_delete,
    .xAccess = x_access,
    .xFullPathname = x_full_pathname,
    .xDlOpen = x_dl_open,
    .xDlError = x_dl_error,
    .xDlSym = x_dl_sym,
    .xDlClose = x_dl_close,
    .xRandomness = x_randomness,
    .xSleep = x_sleep,
    .xCurrentTime = x_current_time,
    .xGetLastError = x_get_last_error,
    .xCurrentTimeInt64 = x_current_time_int64,
    .xSetSystemCall = nullptr,
    .xGetSystemCall = nullptr,
    .xNextSystemCall = nullptr,
};

int register_vfs() {
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) return rc;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || real->iVersion < 2) return SQLITE_ERROR;
  VFS.szOsFile = std::max(real->szOsFile, static_cast<int>(sizeof(File)));
  VFS.mxPathname = real->mxPathname;
  VFS.pAppData = real;
  return sqlite3_vfs_register(&VFS, 0);
}

template <typename T>
std::expected<void, SqliteError> file_control(sqlite3* db, int op, T* arg) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &METHODS) {
    return std::unexpected(error_from_code(SQLITE_NOTFOUND));
  }
  if (int rc = sqlite3_file_control(db, "main", op, arg); rc != SQLITE_OK) {
    return std::unexpected(error_from_code(rc));
  }
  return {};
}

}  // namespace

std::expected<void, SqliteError> ensure_registered() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] { rc = register_vfs(); });
  if (rc != SQLITE_OK) return std::unexpected(error_from_code(rc));
  return {};
}

std::expected<void, SqliteError> set_memory_cap(sqlite3* db, std::size_t bytes) {
  return file_control(db, FCNTL_SET_MEMORY_CAP, &bytes);
}

std::expected<Placement, SqliteError> placement(sqlite3* db) {
  Placement where;
  if (auto done = file_control(db, FCNTL_PLACEMENT, &where); !done) {
    return std::unexpected(done.error());
  }
  return where;
}

}  // namespace kestrove_core::sqlite::scratch_vfs
