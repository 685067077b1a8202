#pragma once

// `tavrin-fan doctor`'s gathering: the daemon over HTTP, the host's commands through a runner
// that tests replace, and the live check of --try.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "doctor.h"

namespace tavrin::cli {

struct CommandResult {
  bool ran = false;     // false: the program could not be started (not found, say)
  int exitStatus = -1;  // -1 when it ran but did not exit normally (killed, too slow)
  std::string output;   // standard output and error together
};

using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;

// Runs argv[0] found on PATH, its standard input empty, for at most `timeout`.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
CommandRunner systemRunner();

HostKind thisHost();

// What the host says: on macOS sw_vers, launchctl and log show; on Linux uname -a and the
// simulator `simulator` (a path or a name on PATH).
SystemInfo gatherSystem(HostKind host, const CommandRunner& run, const std::string& simulator);

// The whole command; its exit status.
int runDoctor(bool json, bool live);

}  // namespace tavrin::cli
