/*
 * Writes a document so that the output path gains either the complete file or nothing.
 * write_output_atomically creates the parent directory if needed, opens an exclusively created
 * temporary file there, lets the caller fill it through a JSON writer, syncs it and renames it
 * into place. TempFile owns the descriptor and the name throughout, so each early error return
 * also deletes the partial file.
 */
#include "export/output.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrove_core::export_ {

using kestrove_shared::IoError;

namespace {

constexpr int kMaxNameAttempts = 128;

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // sizeof counts the terminating NUL, so the modulus is 62; a byte of 200 gives index 14, the
  // letter O.
  for (unsigned char c : raw) out.push_back(kChars[c % (sizeof kChars - 1)]);
  return out;
}

// A rename that fails with EEXIST instead of replacing what is at `to`. File systems
// without RENAME_NOREPLACE get link + unlink, which refuses to replace just the same.
int rename_no_replace(const char* from, const char* to) {
  long rc = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (rc == 0) return 0;
  // These three errors lead to the fallback; any other, EEXIST included, is the real outcome and
  // is returned.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

// Removes the temporary file on every path that does not move it into place.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marking the descriptor closed keeps the destructor from closing the number again after an
    // explicit close().
    fd_ = -1;
  }
  // An empty path is what tells the destructor to leave the file alone.
  void release() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

std::expected<void, ExportError> write_output_atomically(const std::filesystem::path& output,
                                                         const DocumentWriter& document) {
  std::filesystem::path dir = output.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ExportError::io(IoError::from_errno(ec.value())));

  int fd = -1;
  std::string temp_path;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // The temporary file shares the output's directory because a rename cannot cross file systems.
    temp_path = (dir / (".tmp" + random_suffix())).string();
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name collision is worth another try; any other error ends the loop with errno intact
    // for the report below.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(ExportError::io(IoError::from_errno(errno, temp_path)));
  TempFile temp(temp_path, fd);
  // The mode must not depend on the caller's umask being kind.
  ::fchmod(fd, 0600);

  kestrove_shared::json::Writer writer(fd);
  document(writer);
  if (auto r = writer.finish(); !r) return std::unexpected(ExportError::json(r.error()));
  if (auto r = writer.write_raw("\n"); !r) return std::unexpected(ExportError::io(r.error()));
  // The data must reach storage before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return std::unexpected(ExportError::io(IoError::from_errno(errno)));
  temp.close();

  struct stat st;
  // This check gives a clear message early. A file that appears after it is still caught by
  // rename_no_replace, which returns EEXIST.
  if (::stat(output.c_str(), &st) == 0) {
    return std::unexpected(ExportError::io(
        IoError::message(IoError::Kind::AlreadyExists, "refusing to overwrite output")));
  }
  if (int err = rename_no_replace(temp.path().c_str(), output.c_str()); err != 0) {
    return std::unexpected(ExportError::io(IoError::from_errno(err)));
  }
  temp.release();
  return {};
}

}  // namespace kestrove_core::export_
