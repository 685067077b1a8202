/*
 * Compares the speeds sent by a `set` with the status read back and puts the differences into
 * words. Requests are first resolved to one speed per fan, then each speed is held against that
 * fan's limits and mode, and the root check adds its line last.
 */
#include "set_report.h"

#include <cstdint>
#include <map>

#include "platform/number_text.h"

namespace tavrin::cli {

std::vector<std::string> setNotes(const std::vector<FanSpeed>& speeds, const Status& after) {
  // The speed each fan was given, as the daemon reads the request: later ones win.
  std::map<std::size_t, float> given;
  // On two fans, 3000 for all followed by 2000 for fan 1 leaves 3000 and 2000; in the reverse
  // order both end at 3000.
  for (const FanSpeed& s : speeds) {
    if (!s.fan) {
      for (std::size_t i = 0; i < after.fans.size(); ++i) given[i] = s.rpm;
    } else if (*s.fan >= 0 && static_cast<std::uint64_t>(*s.fan) < after.fans.size()) {
      given[static_cast<std::size_t>(*s.fan)] = s.rpm;
    }
  }
  std::vector<std::string> notes;
  for (const auto& [index, rpm] : given) {
    if (rpm <= 0) continue;
    const FanRow& fan = after.fans[index];
    const std::string which =
        "fan " + std::to_string(index) + ": " + platform::shortestText(rpm) + " RPM is ";
    // A negative limit is unreadable, so nothing is compared with it.
    if (fan.max >= 0 && static_cast<double>(rpm) > static_cast<double>(fan.max)) {
      notes.push_back(which + "above its maximum; the daemon set " + std::to_string(fan.max));
    } else if (fan.min >= 0 && static_cast<double>(rpm) < static_cast<double>(fan.min)) {
      notes.push_back(which + "below its minimum; the daemon set " + std::to_string(fan.min));
    }
    if (fan.mode == "system") {
      notes.push_back("fan " + std::to_string(index) +
                      " is still held by the system's thermal control; the daemon retries "
                      "every second");
    }
  }
  if (!after.root) notes.emplace_back("the daemon is not running as root: its fan writes fail");
  return notes;
}

}  // namespace tavrin::cli
