#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "arguments.h"
#include "status_view.h"

namespace tavrin::cli {

// The exit status of a set that forced no fan it asked to force.
inline constexpr int EXIT_NOT_FORCED = 4;

// What became of one fan that a set asked to force, judged from the status right after it.
struct FanOutcome {
  enum class Kind {
    Forced,   // it reads manual
    Held,     // in control, not yet manual, nothing refused: the system still holds it and
              // the daemon retries every second
    Refused,  // the Mac refused a write (`error` says which)
    NotRoot,  // the daemon does not run as root, so its writes fail
    Asleep,   // the daemon refused the set: the Mac is going to sleep
    Ended,    // control ended at once for another reason (`error`: the words for it)
  } kind = Kind::Forced;
  std::size_t fan = 0;
  std::string error;
};

// What `set` says after the table it prints, from the speeds sent and the status right after.
struct SetReport {
  std::vector<FanOutcome> fans;  // each fan asked to be forced, by index
  // Messages for standard error, one a line, without the program name: when no fan was
  // forced, one line saying why; otherwise each forced speed the daemon clamped to the fan's
  // limits, each fan the system still holds and each fan that was not forced, and why.
  std::vector<std::string> notes;
  // A fan was asked to be forced and none is or will be: no lapse to warn of, and the exit
  // status is EXIT_NOT_FORCED.
  bool forcedNone = false;

  // The daemon refused the set because the Mac is going to sleep.
  bool asleep() const;
};
SetReport judgeSet(const std::vector<FanSpeed>& speeds, const Status& after);

// "2500", "100000000000000": a requested speed in messages, as a plain integer.
std::string rpmText(float rpm);

}  // namespace tavrin::cli
