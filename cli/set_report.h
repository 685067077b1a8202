#pragma once

#include <string>
#include <vector>

#include "arguments.h"
#include "status_view.h"

namespace tavrin::cli {

// What `set` adds to the table it prints, given the speeds sent and the status right after:
// each forced speed the daemon clamped to the fan's limits, each forced fan that the system
// still holds, and a daemon that cannot write. One message a line, without the program name.
std::vector<std::string> setNotes(const std::vector<FanSpeed>& speeds, const Status& after);

}  // namespace tavrin::cli
