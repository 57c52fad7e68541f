// Progress of a long run, for a front end that wants to show it. The pipeline says which
// stage it is in and how far it has come; a sink, when one is installed, decides what to
// show and how often. Without a sink every report is one well-predicted branch, so the
// calls may sit in loops that matter for speed.
#pragma once

#include <cstdint>

namespace kestrove_shared::progress {

enum class Stage : std::uint8_t { Verifying, Reading, Decrypting, Replaying, Writing };

// Where the run is. The unit of `done` and `total` depends on the stage: bytes for Reading
// and Writing, records for Decrypting, changesets for Replaying; `total` is 0 when unknown.
struct Status {
  Stage stage = Stage::Verifying;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t rows = 0;  // change rows applied so far (Replaying)
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on every report, with `began` set when the report enters a stage; rate
  // limiting is the sink's business.
  virtual void update(const Status& status, bool began) = 0;
};

// Installs a sink (nullptr removes it). Not thread-safe: call outside a run.
void set_sink(Sink* sink);

namespace detail {
extern Sink* sink;
extern Status status;
void begin(Stage stage, std::uint64_t total);
}  // namespace detail

// Enters a stage; its counts start at zero.
inline void begin(Stage stage, std::uint64_t total = 0) {
  if (detail::sink != nullptr) [[unlikely]]
    detail::begin(stage, total);
}

// `n` more bytes, records or changesets done in the current stage.
inline void advance(std::uint64_t n = 1) {
  if (detail::sink != nullptr) [[unlikely]] {
    detail::status.done += n;
    detail::sink->update(detail::status, false);
  }
}

// `n` more change rows applied; shown with the next advance.
inline void add_rows(std::uint64_t n) {
  if (detail::sink != nullptr) [[unlikely]]
    detail::status.rows += n;
}

}  // namespace kestrove_shared::progress
