#include "set_report.h"

#include <cstdint>

#include "platform/number_text.h"

namespace tavrin::cli {

std::vector<std::string> setNotes(const std::vector<FanSpeed>& speeds, const Status& after) {
  std::vector<std::string> notes;
  for (const auto& [index, rpm] :
       speedsByFan(speeds, static_cast<std::int64_t>(after.fans.size()))) {
    if (rpm <= 0) continue;
    const FanRow& fan = after.fans[index];
    const std::string which =
        "fan " + std::to_string(index) + ": " + platform::shortestText(rpm) + " RPM is ";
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
