#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/log.h"
#include "platform/main_loop.h"

namespace tavrin::app {

using MakeSignalSource = std::function<std::optional<platform::SignalSource>(int signo)>;

// A source from `make` for each of `signals`, appended to `sources`; each refusal logs one
// line. False when SIGTERM or SIGINT was refused: launchd's stop and Ctrl-C would then not hand
// the fans back, so the daemon must not run. A refused other signal stays blocked and ends
// nothing.
bool handleTerminating(std::span<const int> signals, const MakeSignalSource& make,
                       std::vector<platform::SignalSource>& sources, const platform::Log& log);

}  // namespace tavrin::app
