#include "kestrove_core/export/output.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kestrove_shared/util/signal_cleanup.hpp"
#include "kestrove_shared/util/unique_fd.hpp"

namespace kestrove_core::export_ {

using kestrove_shared::IoError;
using kestrove_shared::UniqueFd;
namespace signal_cleanup = kestrove_shared::signal_cleanup;

namespace {

constexpr int MAX_NAME_ATTEMPTS = 128;

// Six random letters and digits; an error when the system has no randomness to give.
std::expected<std::string, int> random_suffix() {
  static constexpr char CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  std::size_t got = 0;
  while (got < sizeof raw) {
    if (int err = output_faults().getrandom_errno; err != 0) return std::unexpected(err);
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(CHARS[c % (sizeof CHARS - 1)]);
  return out;
}

int checked_unlink(const char* path) {
  if (int err = output_faults().unlink_errno; err != 0) return err;
  return ::unlink(path) == 0 ? 0 : errno;
}

// A rename that fails with EEXIST instead of replacing what is at `to`. File systems
// without RENAME_NOREPLACE get link + unlink, which refuses to replace just the same; if
// the old name cannot be removed, the new one goes again, so no second name of the
// plaintext is left behind.
int rename_no_replace(const char* from, const char* to) {
  if (!output_faults().no_rename_noreplace) {
    long rc = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (rc == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  }
  if (::link(from, to) != 0) return errno;
  if (int err = checked_unlink(from); err != 0) {
    ::unlink(to);
    return err;
  }
  return 0;
}

// A created temporary: its descriptor and, unless it is unnamed, its path and the
// registration that removes it on a signal.
struct Created {
  UniqueFd fd;
  std::string path;
  signal_cleanup::Registration registration;
};

// The file being written: unnamed, or named and then removed on every path that does not
// move it into place.
class TempFile {
 public:
  explicit TempFile(Created created)
      : fd_(std::move(created.fd)),
        path_(std::move(created.path)),
        registration_(std::move(created.registration)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  bool unnamed() const { return path_.empty(); }
  const std::string& path() const { return path_; }
  void close() { fd_.reset(); }
  void release() {
    path_.clear();
    registration_.reset();
  }

 private:
  UniqueFd fd_;
  std::string path_;
  signal_cleanup::Registration registration_;
};

// An unnamed file in `dir` that can later be linked through /proc; nullopt where the file
// system or the missing /proc cannot do that.
std::optional<UniqueFd> open_unnamed(const std::string& dir) {
  if (output_faults().no_unnamed_file) return std::nullopt;
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  struct stat st;
  if (::stat(proc, &st) != 0) return std::nullopt;
  return fd;
}

// A new file of mode 0600 with a random name in `dir`, removed on a signal.
std::expected<Created, IoError> create_named_temp_file(const std::filesystem::path& dir) {
  // No signal between creating the name and registering it for removal.
  signal_cleanup::Deferral defer;
  std::string temp_path;
  UniqueFd fd;
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::unexpected(IoError::from_errno(suffix.error()));
    temp_path = (dir / (".tmp" + *suffix)).string();
    fd.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(IoError::from_errno(errno, temp_path));
  signal_cleanup::Registration registration(signal_cleanup::Registration::Kind::File,
                                            temp_path.c_str());
  return Created{std::move(fd), std::move(temp_path), std::move(registration)};
}

// Gives the finished file the output's name, never replacing anything there.
int move_into_place(TempFile& temp, const std::filesystem::path& output) {
  if (temp.unnamed()) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", temp.fd());
    int rc = ::linkat(AT_FDCWD, proc, AT_FDCWD, output.c_str(), AT_SYMLINK_FOLLOW);
    return rc == 0 ? 0 : errno;
  }
  return rename_no_replace(temp.path().c_str(), output.c_str());
}

// The new directory entry is durable only once the directory itself is flushed. A file
// system that cannot flush directories (EINVAL) has nothing more to give.
int sync_directory(int dir_fd) {
  if (dir_fd < 0) return 0;
  if (int err = output_faults().fsync_dir_errno; err != 0) return err;
  if (::fsync(dir_fd) == 0 || errno == EINVAL) return 0;
  return errno;
}

// The missing folders above the output, made for the run: removed again, deepest first and
// only while empty, unless the document was put in place.
class MadeDirectories {
 public:
  explicit MadeDirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec) && !ec;
         p = p.parent_path()) {
      missing_.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;
  ~MadeDirectories() {
    for (const auto& p : missing_) {
      if (::rmdir(p.c_str()) != 0) break;
    }
  }
  void keep() { missing_.clear(); }

 private:
  std::vector<std::filesystem::path> missing_;  // deepest first
};

}  // namespace

OutputFaults& output_faults() {
  static OutputFaults faults;
  return faults;
}

std::expected<void, ExportError> write_output_atomically(const std::filesystem::path& output,
                                                         const DocumentWriter& document) {
  return write_output_atomically(
      output, FallibleDocumentWriter([&document](kestrove_shared::json::Writer& w) {
        document(w);
        return std::expected<void, ExportError>();
      }));
}

std::expected<void, ExportError> write_output_atomically(const std::filesystem::path& output,
                                                         const FallibleDocumentWriter& document) {
  std::filesystem::path dir = output.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  MadeDirectories made(dir);
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ExportError::io(IoError::from_errno(ec.value())));
  // Opened for the final flush; a directory we may write to but not read cannot be flushed.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd && errno != EACCES) {
    return std::unexpected(ExportError::io(IoError::from_errno(errno)));
  }

  std::optional<TempFile> temp;
  if (auto fd = open_unnamed(dir.string())) temp.emplace(Created{std::move(*fd), {}, {}});
  // A named file is left behind by SIGKILL, so it is made only once the first bytes of the
  // document go out, not while the records are still being decrypted into it.
  std::optional<IoError> open_failed;
  auto open_file = [&]() -> std::expected<int, IoError> {
    if (!temp) {
      auto created = create_named_temp_file(dir);
      if (!created) {
        open_failed = created.error();
        return std::unexpected(std::move(created.error()));
      }
      temp.emplace(std::move(*created));
    }
    // The mode must not depend on the caller's umask being kind.
    if (::fchmod(temp->fd(), 0600) != 0) {
      open_failed = IoError::from_errno(errno);
      return std::unexpected(*open_failed);
    }
    return temp->fd();
  };

  kestrove_shared::json::Writer writer{kestrove_shared::json::Writer::OpenFile(open_file)};
  writer.start_writeback_as_written();
  if (auto r = document(writer); !r) return std::unexpected(std::move(r.error()));
  auto finished = writer.finish();
  if (open_failed) return std::unexpected(ExportError::io(std::move(*open_failed)));
  if (!finished) return std::unexpected(ExportError::json(finished.error()));
  if (auto r = writer.write_raw("\n"); !r) return std::unexpected(ExportError::io(r.error()));
  if (auto r = writer.sync(); !r) return std::unexpected(ExportError::io(std::move(r.error())));

  struct stat st;
  if (::stat(output.c_str(), &st) == 0) {
    return std::unexpected(ExportError::io(
        IoError::message(IoError::Kind::AlreadyExists, "refusing to overwrite output")));
  }
  if (int err = move_into_place(*temp, output); err != 0) {
    return std::unexpected(ExportError::io(IoError::from_errno(err)));
  }
  temp->release();
  temp->close();
  if (int err = sync_directory(dir_fd.get()); err != 0) {
    // Not durable: take the name back so a failed run leaves no output.
    ::unlink(output.c_str());
    return std::unexpected(ExportError::io(IoError::from_errno(err)));
  }
  made.keep();
  return {};
}

}  // namespace kestrove_core::export_
