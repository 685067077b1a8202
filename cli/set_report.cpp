#include "set_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/number_text.h"

namespace tavrin::cli {
namespace {

using Kind = FanOutcome::Kind;

FanOutcome judgeFan(std::size_t index, const Status& after) {
  const FanRow& fan = after.fans[index];
  if (fan.mode == "manual") return {Kind::Forced, index, ""};
  // The daemon marks the set it refused before a sleep as a session the sleep ended.
  if (!after.controlling && after.endedBy == "sleep") return {Kind::Asleep, index, ""};
  if (!after.root) return {Kind::NotRoot, index, ""};
  // The system's thermal control holds the fan (its mode 3) and refuses writes for a while as
  // a rule: the daemon retries every second until they take.
  if (after.controlling && fan.mode == "system") return {Kind::Held, index, ""};
  if (fan.error) return {Kind::Refused, index, *fan.error};
  if (!after.controlling) {
    return {Kind::Ended, index, after.endedBy ? endedText(*after.endedBy) : "for no reason given"};
  }
  return {Kind::Held, index, ""};
}

// Why a fan is not forced, after "fan N not forced: ".
std::string whyNot(const FanOutcome& o) {
  switch (o.kind) {
    case Kind::Refused:  // with "tavrin-fan: fan N not forced: ", within 80 columns
      return printable(o.error, 47);
    case Kind::NotRoot:
      return "the daemon is not running as root";
    case Kind::Asleep:
      return "the Mac is going to sleep";
    case Kind::Ended:
      return "manual control ended (" + o.error + ")";
    default:
      return "";
  }
}

// The one line of a set that forced nothing: the reason that holds for every fan first.
std::string nothingForced(const std::vector<FanOutcome>& fans) {
  auto any = [&](Kind k) {
    for (const FanOutcome& o : fans) {
      if (o.kind == k) return true;
    }
    return false;
  };
  if (any(Kind::Asleep))
    return "no fan forced: the Mac is going to sleep; set again after the wake";
  if (any(Kind::NotRoot)) return "no fan forced: the daemon is not running as root";
  if (any(Kind::Refused)) return "no fan forced: the Mac refused manual control of each fan";
  return "no fan forced: manual control ended at once (" + fans.front().error + ")";
}

}  // namespace

std::string rpmText(float rpm) {
  // Below 2^24 a float holds every integer: round. Above, every float is an integer, written
  // with the fewest digits that read back as the same float.
  if (std::fabs(rpm) < 16777216.0F) return std::to_string(std::lround(rpm));
  std::string shortest = platform::shortestText(rpm);  // "1e+14", "1.5e+14"
  const std::size_t e = shortest.find('e');
  if (e == std::string::npos) return shortest;  // inf, nan
  std::string digits;
  for (char c : shortest.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(shortest.data() + e + 2, shortest.data() + shortest.size(), exponent);
  const int zeros = exponent + 1 - static_cast<int>(digits.size() - (digits[0] == '-' ? 1 : 0));
  return digits + std::string(static_cast<std::size_t>(std::max(zeros, 0)), '0');
}

SetReport judgeSet(const std::vector<FanSpeed>& speeds, const Status& after) {
  SetReport report;
  std::vector<std::string> notes;
  for (const auto& [index, rpm] :
       speedsByFan(speeds, static_cast<std::int64_t>(after.fans.size()))) {
    if (rpm <= 0) continue;
    const FanOutcome o = judgeFan(index, after);
    report.fans.push_back(o);
    const FanRow& fan = after.fans[index];
    const std::string name = "fan " + std::to_string(index) + ": ";
    if (o.kind == Kind::Forced || o.kind == Kind::Held) {
      const std::string asked = name + rpmText(rpm) + " RPM is ";
      if (fan.max >= 0 && static_cast<double>(rpm) > static_cast<double>(fan.max)) {
        notes.push_back(asked + "above its maximum; the daemon set " + std::to_string(fan.max));
      } else if (fan.min >= 0 && static_cast<double>(rpm) < static_cast<double>(fan.min)) {
        notes.push_back(asked + "below its minimum; the daemon set " + std::to_string(fan.min));
      }
    }
    if (o.kind == Kind::Held && fan.mode == "system") {
      notes.push_back(name + "the system still holds it; the daemon retries every second");
    } else if (o.kind != Kind::Forced && o.kind != Kind::Held) {
      notes.push_back("fan " + std::to_string(index) + " not forced: " + whyNot(o));
    }
  }
  bool forcedSome = false;
  for (const FanOutcome& o : report.fans) {
    forcedSome = forcedSome || o.kind == Kind::Forced || o.kind == Kind::Held;
  }
  report.forcedNone = !report.fans.empty() && !forcedSome;
  if (report.forcedNone) {
    report.notes = {nothingForced(report.fans)};
    return report;
  }
  report.notes = std::move(notes);
  const bool notedNotRoot =
      std::any_of(report.fans.begin(), report.fans.end(),
                  [](const FanOutcome& o) { return o.kind == Kind::NotRoot; });
  if (!after.root && !notedNotRoot) {
    report.notes.emplace_back("the daemon is not running as root: its fan writes fail");
  }
  return report;
}

bool SetReport::asleep() const {
  return std::any_of(fans.begin(), fans.end(),
                     [](const FanOutcome& o) { return o.kind == Kind::Asleep; });
}

}  // namespace tavrin::cli
