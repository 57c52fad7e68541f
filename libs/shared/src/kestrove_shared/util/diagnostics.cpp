/*
 * Routes warnings and notes to one process-wide sink, dropping them while none is set.
 */
#include "kestrove_shared/util/diagnostics.hpp"

#include <utility>

namespace kestrove_shared::diag {
namespace {
// Built on first use, so even calls during static initialisation find it constructed.
Sink& sink() {
  static Sink s;
  return s;
}
void emit(Level level, std::string_view target, std::string_view message) {
  if (sink()) sink()(level, target, message);
}
}  // namespace

void set_sink(Sink s) {
  sink() = std::move(s);
}
void warn(std::string_view target, std::string_view message) {
  emit(Level::Warn, target, message);
}
void info(std::string_view target, std::string_view message) {
  emit(Level::Info, target, message);
}

}  // namespace kestrove_shared::diag
