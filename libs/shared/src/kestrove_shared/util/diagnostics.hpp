// Levelled diagnostic events (warnings, informational notes) with a module path as
// target. The default has no sink, so nothing is printed; tests or embedders may
// install one.
#pragma once

#include <functional>
#include <string_view>

namespace kestrove_shared::diag {

enum class Level { Warn, Info };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs a sink (an empty function removes it). Not thread-safe: call at start-up.
void set_sink(Sink sink);

void warn(std::string_view target, std::string_view message);
void info(std::string_view target, std::string_view message);

}  // namespace kestrove_shared::diag
