#include "progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrove_decrypt {

namespace progress = kestrove_shared::progress;
using namespace std::chrono_literals;

namespace {

// Runs shorter than this show nothing; after it the line is redrawn at most this often.
constexpr auto QUIET_START = 1s;
constexpr auto REDRAW_EVERY = 250ms;

// Moves the cursor to the line's start and clears to its end.
constexpr std::string_view CLEAR = "\r\x1b[K";

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;  // a status line is not worth an error
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string mib(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

std::string duration_text(double seconds) {
  auto s = static_cast<std::uint64_t>(seconds + 0.5);
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

// The terminal's width, or 80 when it does not say.
std::size_t columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

ProgressLine::ProgressLine() {
  const char* term = std::getenv("TERM");
  if (!::isatty(STDERR_FILENO) || (term != nullptr && std::string_view(term) == "dumb")) return;
  start_ = stage_start_ = last_draw_ = Clock::now();
  progress::set_sink(this);
  installed_ = true;
}

ProgressLine::~ProgressLine() {
  erase();
}

void ProgressLine::erase() {
  if (!installed_) return;
  progress::set_sink(nullptr);
  installed_ = false;
  if (shown_) write_all(CLEAR);
  shown_ = false;
}

void ProgressLine::update(const progress::Status& status, bool began) {
  auto now = Clock::now();
  if (began) stage_start_ = now;
  if (now - start_ < QUIET_START) return;
  // A new stage is shown at once: the work it names may run for a while without reports.
  if (!began && shown_ && now - last_draw_ < REDRAW_EVERY) return;
  last_draw_ = now;
  std::string line = describe(status, now - stage_start_);
  std::size_t width = columns();
  // One column short of the width, so the cursor never wraps to a line it cannot clear.
  if (line.size() >= width) line.resize(width > 1 ? width - 1 : 0);
  write_all(std::string(CLEAR) + line);
  shown_ = true;
}

std::string ProgressLine::describe(const progress::Status& status, Clock::duration stage_elapsed) {
  double seconds = std::chrono::duration<double>(stage_elapsed).count();
  std::string n = std::to_string(status.done);
  std::string total = std::to_string(status.total);
  switch (status.stage) {
    case progress::Stage::Verifying:
      return "Verifying the archive...";
    case progress::Stage::Reading:
      return "Reading: " + mib(status.done) + " of " + mib(status.total) + " MiB";
    case progress::Stage::Decrypting:
      return "Decrypting: record " + n + " of " + total;
    case progress::Stage::Replaying: {
      std::string line = "Replaying: changeset " + n + " of " + total;
      if (seconds >= 1) {
        line +=
            ", " +
            std::to_string(static_cast<std::uint64_t>(static_cast<double>(status.rows) / seconds)) +
            " change rows/s";
      }
      if (status.done > 0 && status.done < status.total && seconds >= 1) {
        double left = seconds / static_cast<double>(status.done) *
                      static_cast<double>(status.total - status.done);
        line += left >= 1 ? ", about " + duration_text(left) + " left" : ", almost done";
      }
      return line;
    }
    case progress::Stage::Writing:
      return "Writing: " + mib(status.done) + " MiB written";
  }
  return {};
}

}  // namespace kestrove_decrypt
