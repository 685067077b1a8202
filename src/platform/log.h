#pragma once

#include <functional>
#include <string_view>

namespace tavrin::platform {

// Hands one complete line to the system log, never as a format template. On standard error
// it is one write of "YYYY-MM-DD HH:MM:SS.mmm <process>[<pid>] <line>\n"; on macOS the line
// also goes, as it is, to the unified log: subsystem "com.tavrin.fanhelper", category "daemon".
void log(std::string_view line);

using Log = std::function<void(std::string_view line)>;
inline Log systemLog() {
  return &log;
}

}  // namespace tavrin::platform
