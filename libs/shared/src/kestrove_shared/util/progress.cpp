/*
 * Keeps the one process-wide sink and status; entering a stage or changing the sink overwrites
 * earlier counts, rows included.
 */
#include "kestrove_shared/util/progress.hpp"

namespace kestrove_shared::progress {

namespace detail {
Sink* sink = nullptr;
Status status;

void begin(Stage stage, std::uint64_t total) {
  status = Status{stage, 0, total, 0};
  sink->update(status, true);
}
}  // namespace detail

void set_sink(Sink* sink) {
  detail::sink = sink;
  detail::status = Status{};
}

}  // namespace kestrove_shared::progress
