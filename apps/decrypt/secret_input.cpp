/*
 * Collects the secret in a SecretBuffer by one of two routes and checks it as UTF-8 on both. A
 * file is read in chunks up to a size limit and loses its trailing line ends. At the prompt,
 * /dev/tty is switched to raw mode and each byte goes through PromptLineEditor::feed, which does
 * the editing the kernel no longer does and reports when the line is over. TerminalMode must be in
 * place before the first byte is read, because it undoes the raw mode on return or on a signal.
 */
#include "secret_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kestrove_shared/util/signal_cleanup.hpp"
#include "kestrove_shared/util/text.hpp"
#include "kestrove_shared/util/unique_fd.hpp"

namespace kestrove_decrypt {

using kestrove_shared::IoError;
using kestrove_shared::SecretBuffer;
using kestrove_shared::UniqueFd;

namespace {

// Carries on after a short write and retries when a signal interrupts. On a failed write errno is
// left for the caller to report.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Far beyond any passphrase; it stops a device or a wrong file from being read forever.
constexpr std::size_t MAX_SECRET_FILE_BYTES = 1 << 20;

IoError secret_file_too_large() {
  return IoError::message(IoError::Kind::InvalidData, "secret file is larger than 1 MiB");
}

std::expected<SecretBuffer, IoError> read_secret_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st;
  // Refuses an oversized regular file before any of it is read. If fstat fails, the limit inside
  // the loop still applies.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > MAX_SECRET_FILE_BYTES) {
    return std::unexpected(secret_file_too_large());
  }
  SecretBuffer secret;
  // This stack copy lies outside the SecretBuffer and its wiping, so each way out of the loop has
  // to cleanse it.
  unsigned char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied first, so that nothing called before the return can change the error reported.
      int err = errno;
      OPENSSL_cleanse(chunk, sizeof chunk);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    // Devices and pipes have no size to check beforehand.
    if (secret.size() + static_cast<std::size_t>(n) > MAX_SECRET_FILE_BYTES) {
      OPENSSL_cleanse(chunk, sizeof chunk);
      return std::unexpected(secret_file_too_large());
    }
    secret.append(std::span(chunk, static_cast<std::size_t>(n)));
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (!kestrove_shared::text::is_valid_utf8(secret.view())) {
    return std::unexpected(
        IoError::message(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // Drops all trailing CR and LF bytes: "abc\r\n\n" becomes "abc". Trailing spaces and inner line
  // breaks stay, and a file of line ends alone gives an empty secret, not an error.
  std::size_t len = secret.size();
  while (len > 0 && (secret[len - 1] == '\r' || secret[len - 1] == '\n')) --len;
  secret.resize(len);
  return secret;
}

// Puts the terminal back as it was, on every path out of the prompt, and on a signal.
class TerminalMode {
 public:
  TerminalMode(int fd, const termios& saved) : fd_(fd), saved_(saved), on_signal_(fd, saved) {}
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;
  // The body runs before on_signal_ is destroyed, so a signal arriving during the restore is still
  // covered.
  ~TerminalMode() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }

 private:
  int fd_;
  termios saved_;
  kestrove_shared::signal_cleanup::TerminalRestore on_signal_;
};

}  // namespace

// Steps back over continuation bytes (10xxxxxx), then over the lead byte. For "é" (C3 A9) the
// length goes from 2 to 1 to 0; an empty buffer stays empty.
void PromptLineEditor::erase_last_char() {
  std::size_t len = secret_.size();
  while (len > 0 && (secret_[len - 1] & 0xC0) == 0x80) --len;
  if (len > 0) --len;
  secret_.resize(len);
}

// With "my pass  " the trimmed text is "my pass", its last space is at index 2, and 3 bytes
// remain: "my ". Trimming accepts any white space, but only an ASCII space marks where the word
// starts.
void PromptLineEditor::erase_word() {
  std::string_view s = secret_.view();
  // Trailing white space first, then everything after the last remaining space.
  std::string_view trimmed = s;
  while (!trimmed.empty()) {
    std::size_t start = trimmed.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) --start;
    // Decoding gets its own position, so `start` still marks the character's first byte for the
    // cut below.
    std::size_t probe = start;
    if (!kestrove_shared::text::is_white_space(
            kestrove_shared::text::next_code_point(trimmed, probe))) {
      break;
    }
    trimmed = trimmed.substr(0, start);
  }
  std::size_t space = trimmed.rfind(' ');
  secret_.resize(space == std::string_view::npos ? 0 : space + 1);
}

// State carries over between calls, and at most one of escape_ and pending_need_ is active: ESC
// inside a multi-byte character is invalid, and an escape sequence swallows its own bytes.
PromptLineEditor::Outcome PromptLineEditor::feed(unsigned char b) {
  if (escape_ == Escape::AfterEsc) {
    // Up-arrow sends ESC [ A: '[' opens the sequence and 'A' closes it. Any other byte after ESC
    // is swallowed alone, so Alt-x adds nothing.
    escape_ = (b == '[' || b == 'O') ? Escape::InSequence : Escape::None;
    return Outcome::Continue;
  }
  if (escape_ == Escape::InSequence) {
    if (b >= 0x40 && b <= 0x7E) escape_ = Escape::None;
    return Outcome::Continue;
  }
  if (pending_need_ > 0) {
    if ((b & 0xC0) != 0x80) return Outcome::InvalidUtf8;
    pending_[pending_len_++] = b;
    if (pending_len_ < pending_need_) return Outcome::Continue;
    std::string_view seq(reinterpret_cast<const char*>(pending_),
                         static_cast<std::size_t>(pending_len_));
    // Cleared before the checks so the next byte starts a new character; pending_len_ keeps the
    // length for the append.
    pending_need_ = 0;
    // The bit patterns alone would let through overlong forms such as C0 80.
    if (!kestrove_shared::text::is_valid_utf8(seq)) return Outcome::InvalidUtf8;
    std::size_t pos = 0;
    char32_t c = kestrove_shared::text::next_code_point(seq, pos);
    if (c >= 0x80 && c <= 0x9F) return Outcome::Continue;  // C1 controls are ignored
    secret_.append(std::span(pending_, static_cast<std::size_t>(pending_len_)));
    return Outcome::Continue;
  }
  switch (b) {
    case '\r':
    case '\n':
      return Outcome::Done;
    case 0x08:
    case 0x7F:
      erase_last_char();
      return Outcome::Continue;
    case 0x15:
      secret_.clear();
      return Outcome::Continue;
    case 0x17:
      erase_word();
      return Outcome::Continue;
    case 0x1B:
      escape_ = Escape::AfterEsc;
      return Outcome::Continue;
    case 0x03:
      return Outcome::Interrupted;
    // Ends the prompt even when text has already been typed.
    case 0x04:
      return Outcome::EndOfFile;
    default:
      break;
  }
  // The remaining control bytes, Tab among them, are dropped without a message.
  if (b < 0x20) return Outcome::Continue;
  if (b < 0x80) {
    secret_.push_back(b);
    return Outcome::Continue;
  }
  // The lead byte gives the sequence length: E2 & F0 is E0, so 3 bytes. A stray continuation byte
  // or F8 and above gives 0.
  int need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (need == 0) return Outcome::InvalidUtf8;
  pending_[0] = b;
  pending_len_ = 1;
  pending_need_ = need;
  return Outcome::Continue;
}

std::expected<SecretBuffer, IoError> read_unlock_secret(
    std::string_view prompt, const std::optional<std::filesystem::path>& secret_file) {
  if (secret_file) return read_secret_file(*secret_file);

  // Opening the terminal itself keeps the prompt working when the standard streams are redirected.
  UniqueFd out(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (out.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (!write_all(out.get(), prompt)) return std::unexpected(IoError::from_errno(errno));

  UniqueFd in(::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return std::unexpected(IoError::from_errno(errno));
  termios saved{};
  if (::tcgetattr(in.get(), &saved) != 0) return std::unexpected(IoError::from_errno(errno));
  termios raw = saved;
  // No echo, no line buffering, and Ctrl-C / Ctrl-D / Ctrl-V arrive as plain bytes.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Each read waits for at least one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Declared after `in`, so it is destroyed first, while the descriptor is still open. It is
  // optional so that it can be filled inside the deferral block and outlive it.
  std::optional<TerminalMode> restore;
  {
    // A signal between switching the mode and registering the way back would leave echo off.
    kestrove_shared::signal_cleanup::Deferral defer;
    // TCSAFLUSH also discards input typed before the switch, while echo was still on.
    if (::tcsetattr(in.get(), TCSAFLUSH, &raw) != 0)
      return std::unexpected(IoError::from_errno(errno));
    restore.emplace(in.get(), saved);
  }

  PromptLineEditor editor;
  while (true) {
    unsigned char b = 0;
    ssize_t n = ::read(in.get(), &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    auto outcome = n == 0 ? PromptLineEditor::Outcome::EndOfFile : editor.feed(b);
    b = 0;
    switch (outcome) {
      case PromptLineEditor::Outcome::Continue:
        continue;
      case PromptLineEditor::Outcome::Done:
        // With echo off the user's Enter moved nothing, so the line break is written here. Its
        // result is ignored, as the secret is already complete.
        write_all(out.get(), "\n");
        return std::move(editor.secret());
      case PromptLineEditor::Outcome::Interrupted:
        write_all(out.get(), "\n");
        return std::unexpected(IoError::message(IoError::Kind::Interrupted, "interrupted"));
      case PromptLineEditor::Outcome::EndOfFile:
        write_all(out.get(), "\n");
        return std::unexpected(
            IoError::message(IoError::Kind::UnexpectedEof, "unexpected end of file"));
      case PromptLineEditor::Outcome::InvalidUtf8:
        write_all(out.get(), "\n");
        return std::unexpected(
            IoError::message(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
    }
  }
}

}  // namespace kestrove_decrypt
