/*
 * Builds one source per signal through the caller's factory and tells the caller whether the
 * daemon may run.
 */
#include "app/terminating.h"

#include <csignal>
#include <string>

namespace tavrin::app {

bool handleTerminating(std::span<const int> signals, const MakeSignalSource& make,
                       std::vector<platform::SignalSource>& sources, const platform::Log& log) {
  for (int signo : signals) {
    if (auto source = make(signo)) {
      sources.push_back(std::move(*source));
    } else if (signo == SIGTERM || signo == SIGINT) {
      log(std::string("TavrinFanHelper: no handler for ") +
          (signo == SIGTERM ? "SIGTERM" : "SIGINT") + " \u2014 exiting");
      // Ends the loop at once: later signals are not tried, and sources already appended stay with
      // the caller.
      return false;
    } else {
      log("TavrinFanHelper: no handler for signal " + std::to_string(signo) +
          " \u2014 it is held back and ends nothing");
    }
  }
  return true;
}

}  // namespace tavrin::app
