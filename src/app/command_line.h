#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavrin::app {

// What the daemon's command line asks for. Only `Run` goes on to the driver and the fans.
struct CommandLine {
  enum Action { Run, Help, Version, Misuse };

  Action action = Run;
  std::string text;  // Help and Version: for standard output; Misuse: for standard error
  int status = 0;    // the exit status when the action is not Run
};

// BSD's EX_USAGE: the command was used incorrectly.
inline constexpr int EXIT_USAGE = 64;

// `arguments` are the process's arguments after the program name. None: Run (launchd starts
// the daemon so); "-h"/"--help" or "-V"/"--version" alone: print and exit 0; anything else:
// Misuse.
CommandLine parseCommandLine(std::span<const std::string_view> arguments);

std::string usage();

}  // namespace tavrin::app
