// The status line a long run shows on a terminal: the stage and its counts, redrawn in
// place a few times a second on standard error and erased before anything else is
// printed there. When standard error is not a terminal nothing is installed and nothing
// is written, so scripts see exactly the same bytes as without it.
#pragma once

#include <chrono>
#include <string>

#include "kestrove_shared/util/progress.hpp"

namespace kestrove_decrypt {

class ProgressLine final : public kestrove_shared::progress::Sink {
 public:
  using Clock = std::chrono::steady_clock;

  // Installs itself as the progress sink when standard error is a terminal that can
  // move its cursor (TERM is not "dumb").
  ProgressLine();
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Clears the line if one is showing and stops drawing.
  void erase();

  void update(const kestrove_shared::progress::Status& status, bool began) override;

  // The line's text for `status`, `stage_elapsed` after its stage began.
  static std::string describe(const kestrove_shared::progress::Status& status,
                              Clock::duration stage_elapsed);

 private:
  bool installed_ = false;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point stage_start_;
  Clock::time_point last_draw_;
};

}  // namespace kestrove_decrypt
