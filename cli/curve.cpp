/*
 * Turns the text of a fan curve into checked points, works out the speed those points ask of a
 * fan, and follows the curve from poll to poll. Arguments and file lines both go through
 * parsePoint, and the finished list through checkCurve, whose guarantee of rising temperatures and
 * no later automatic point curveSpeed depends on. CurveFollower holds the state between polls: the
 * temperature it acts on, the rate-limited speeds and the speeds last announced. The functions at
 * the end put a list of chosen speeds into a message, JSON or a request target.
 */
#include "curve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/number_text.h"
#include "status_view.h"

namespace tavrin::cli {
namespace {

// The window in which the daemon believes a sensor: a point outside it is never reached.
constexpr double LOWEST_C = 0, HIGHEST_C = 150;

// Balanced, quiet and cool for the machines the project knows: `quiet` settles below the
// daemon's 100 °C override even under full load and turns every fan fully on at 97 °C as a
// last resort; `cool` runs every fan at its maximum from 75 °C, earlier than the firmware.
constexpr std::array<CurvePreset, 3> PRESETS{{
    {"quiet", "55:min 75:35% 90:60% 97:max", "slow fans as long as the machine allows"},
    {"balanced", "45:min 65:35% 80:70% 90:max", "about as loud as the firmware, steadier"},
    {"cool", "40:25% 60:60% 75:max", "cooler than the firmware, and louder"},
}};

// Infinity and NaN count as unparsable, so the range checks of the callers see finite numbers
// alone.
std::optional<double> number(std::string_view text) {
  auto value = platform::parseDouble(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::string inQuotes(std::string_view text) {
  return "'" + std::string(text) + "'";
}

std::string degrees(double c) {
  return platform::shortestText(c) + " \u00b0C";
}

// The first point that breaks the curve, and why.
std::optional<std::pair<std::size_t, std::string>> checkCurve(const std::vector<CurvePoint>& pts) {
  // The index returned is that of the later point of a pair; parseCurveFile turns it into a line
  // number. An empty list or a single point has no pair to check and passes.
  for (std::size_t i = 1; i < pts.size(); ++i) {
    if (pts[i].speed.kind == CurveSpeed::Kind::Auto) {
      return std::pair{i, inQuotes(pts[i].text) +
                              ": only the first point can be auto (the fans are automatic at "
                              "and below it)"};
    }
    // Equal temperatures are refused too: curveSpeed divides by the difference between neighbours,
    // which must not be zero.
    if (!(pts[i].tempC > pts[i - 1].tempC)) {
      return std::pair{i, inQuotes(pts[i].text) +
                              ": the temperatures must rise from point to "
                              "point (" +
                              degrees(pts[i].tempC) + " after " + degrees(pts[i - 1].tempC) + ")"};
    }
  }
  return std::nullopt;
}

std::string presetNames() {
  std::string names;
  for (std::size_t i = 0; i < PRESETS.size(); ++i) {
    names += (i == 0 ? "" : i + 1 == PRESETS.size() ? " or " : ", ");
    names += PRESETS[i].name;
  }
  return names;
}

// The pieces are views into `text`, so they are valid only while its characters live. A newline is
// not a separator here; parseCurveFile cuts the lines first.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
    // With blanks at the end, the second scan starts at the end of the text and finds nothing; the
    // test keeps that empty piece out.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::variant<CurvePoint, CurveError> parsePoint(std::string_view text) {
  const auto colon = text.find(':');
  // Exactly one colon may appear, so "60:70:80" is refused as a whole instead of being split at a
  // guess.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return CurveError{"malformed point " + inQuotes(text) +
                      ": expected TEMP:SPEED, e.g. 60:2500, 70:40%, 80:max or 45:auto"};
  }
  CurvePoint point;
  point.text = std::string(text);
  const std::string_view tempText = text.substr(0, colon);
  const std::string_view speedText = text.substr(colon + 1);
  auto temp = number(tempText);
  if (!temp) {
    return CurveError{inQuotes(text) + ": temperature " + inQuotes(tempText) +
                      " is not a number of \u00b0C"};
  }
  // Both bounds are exclusive: 0 and 150 themselves are refused, 0.5 and 149.5 are accepted.
  if (!(*temp > LOWEST_C && *temp < HIGHEST_C)) {
    return CurveError{inQuotes(text) + ": temperature must lie between 0 and 150 \u00b0C"};
  }
  point.tempC = *temp;
  using Kind = CurveSpeed::Kind;
  if (speedText == "min") {
    point.speed = {Kind::Min, 0};
  } else if (speedText == "max") {
    point.speed = {Kind::Max, 0};
  } else if (speedText == "auto") {
    point.speed = {Kind::Auto, 0};
  } else if (speedText.ends_with('%')) {
    // The sign is cut off before parsing, so "40%" is stored as 40, not 0.4; pointSpeed does the
    // division by 100.
    auto pct = number(speedText.substr(0, speedText.size() - 1));
    if (!pct || *pct < 0 || *pct > 100) {
      return CurveError{inQuotes(text) + ": " + inQuotes(speedText) +
                        " is not a percentage from 0 to 100"};
    }
    point.speed = {Kind::Percent, *pct};
  } else {
    auto rpm = number(speedText);
    if (!rpm) {
      return CurveError{inQuotes(text) + ": speed " + inQuotes(speedText) +
                        " is not RPM, a percentage, min, max or auto"};
    }
    // Zero RPM cannot be asked for because a 0 in the "/set" target means automatic. "0%" is
    // accepted, since it means the fan's own minimum.
    if (*rpm <= 0) {
      return CurveError{inQuotes(text) +
                        ": a speed in RPM must be above 0 (auto hands the fans "
                        "back)"};
    }
    point.speed = {Kind::Rpm, *rpm};
  }
  return point;
}

std::variant<Curve, CurveError> parseCurve(std::span<const std::string_view> args) {
  if (args.empty()) {
    return CurveError{"the curve needs points (TEMP:SPEED ...) or a preset (" + presetNames() +
                      ")"};
  }
  // A lone word without a colon is taken as a preset name. The preset's points go back through
  // this function as separate words, each with a colon, so the recursion is one level deep and
  // presets pass the same checks as typed points.
  if (args.size() == 1 && args[0].find(':') == std::string_view::npos) {
    for (const CurvePreset& p : PRESETS) {
      if (p.name == args[0]) return parseCurve(words(p.points));
    }
    return CurveError{"unknown curve " + inQuotes(args[0]) + ": the presets are " + presetNames() +
                      ", or give points as TEMP:SPEED"};
  }
  Curve curve;
  for (std::string_view a : args) {
    auto point = parsePoint(a);
    if (auto* err = std::get_if<CurveError>(&point)) return *err;
    curve.points.push_back(std::get<CurvePoint>(std::move(point)));
  }
  // The index is dropped here because the message already quotes the offending point.
  if (auto bad = checkCurve(curve.points)) return CurveError{bad->second};
  return curve;
}

std::variant<Curve, CurveError> parseCurveFile(std::string_view content, std::string_view name) {
  Curve curve;
  // Runs parallel to curve.points: entry i is the file line of point i. Blank and comment lines
  // make the two numberings differ, so both lists must be appended to together.
  std::vector<std::size_t> lineOf;
  std::size_t lineNo = 0, start = 0;
  // A newline at the very end adds no extra line, and a last line without one is still read.
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    // The comment is cut off before the line is split, so "60:2500 # warm" counts as one word and
    // not as several points.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto found = words(line);
    if (found.empty()) continue;
    const std::string where = std::string(name) + ":" + std::to_string(lineNo) + ": ";
    if (found.size() > 1) return CurveError{where + "one point a line, e.g. 60:2500"};
    auto point = parsePoint(found[0]);
    if (auto* err = std::get_if<CurveError>(&point)) return CurveError{where + err->message};
    curve.points.push_back(std::get<CurvePoint>(std::move(point)));
    lineOf.push_back(lineNo);
  }
  if (curve.points.empty()) {
    return CurveError{std::string(name) + ": no points (one TEMP:SPEED a line)"};
  }
  if (auto bad = checkCurve(curve.points)) {
    return CurveError{std::string(name) + ":" + std::to_string(lineOf[bad->first]) + ": " +
                      bad->second};
  }
  return curve;
}

std::span<const CurvePreset> curvePresets() {
  return PRESETS;
}

std::optional<double> pointSpeed(const CurveSpeed& speed, FanRange range) {
  // A maximum below the minimum collapses the range to the minimum. std::clamp below requires that
  // its upper bound is not under its lower one.
  const double hi = std::max(range.min, range.max);
  switch (speed.kind) {
    case CurveSpeed::Kind::Auto:
      return std::nullopt;
    case CurveSpeed::Kind::Min:
      return range.min;
    case CurveSpeed::Kind::Max:
      return hi;
    case CurveSpeed::Kind::Percent:
      // The percentage is of the span above the minimum, not of the maximum: 40% of a 2000 to 6000
      // RPM fan is 2000 + 0.4 * 4000 = 3600.
      return range.min + speed.value / 100.0 * (hi - range.min);
    case CurveSpeed::Kind::Rpm:
      return std::clamp(speed.value, range.min, hi);  // as the daemon clamps it
  }
  return std::nullopt;
}

std::optional<double> curveSpeed(const Curve& curve, double tempC, FanRange range) {
  const auto& pts = curve.points;
  if (pts.empty()) return std::nullopt;
  // The comparison includes equality, so a temperature exactly at an `auto` first point is still
  // automatic.
  if (tempC <= pts.front().tempC) return pointSpeed(pts.front().speed, range);
  if (tempC >= pts.back().tempC) return pointSpeed(pts.back().speed, range);
  // The two returns above leave a temperature strictly inside the curve, so the search stops at
  // the latest at the last point, with pts[i - 1] at or below tempC and pts[i] above it.
  std::size_t i = 1;
  while (pts[i].tempC <= tempC) ++i;
  const CurvePoint& lo = pts[i - 1];
  const CurvePoint& hi = pts[i];
  const double from = pointSpeed(lo.speed, range).value_or(range.min);
  const double to = *pointSpeed(hi.speed, range);  // only the first point is automatic
  // For 60:2000 and 70:3000 at 65 °C, on a fan whose range holds both: 2000 + 1000 * 5 / 10 =
  // 2500.
  return from + (to - from) * (tempC - lo.tempC) / (hi.tempC - lo.tempC);
}

CurveFollower::CurveFollower(Curve curve, Quietness quiet)
    : curve_(std::move(curve)), quiet_(quiet) {}

// held_ may keep its old value, because with started_ false the next sensed temperature replaces
// it. With sent_ empty, any fan that then gets a speed counts as changed, whatever the step.
void CurveFollower::restart() {
  started_ = false;
  speeds_.clear();
  sent_.clear();
}

// Works in three stages: the held temperature, a rate-limited speed for each fan, then the
// comparison with what was last announced.
CurveChoice CurveFollower::follow(double tempC, std::span<const FanNow> fans, double seconds) {
  const bool sensed = tempC > 0;
  if (sensed) {
    // With 70 held and a margin of 3, a reading of 68 keeps 70, a reading of 65 lowers the held
    // value to 68, and 72 raises it to 72 at once. On a long fall the held value trails the
    // reading by the margin.
    held_ = started_ ? std::max(tempC, std::min(held_, tempC + quiet_.hysteresisC)) : tempC;
    started_ = true;
  }
  // Existing entries survive the resize and new fans start absent, so a fan that appears later is
  // announced as soon as it has a speed.
  speeds_.resize(fans.size());
  sent_.resize(fans.size());
  bool changed = false;
  for (std::size_t i = 0; i < fans.size(); ++i) {
    const FanRange range = fans[i].range;
    auto target = sensed ? curveSpeed(curve_, held_, range) : std::nullopt;
    if (!target) {
      speeds_[i].reset();
    } else {
      const double hi = std::max(range.min, range.max);
      // A fan without a speed of its own, at the start or after automatic control, begins from its
      // actual speed brought into its range, so taking over does not make it jump.
      const double from = speeds_[i].value_or(std::clamp(fans[i].actual, range.min, hi));
      // The limits scale with the time passed: at 300 up and 100 down, a poll after 2 seconds may
      // add at most 600 RPM or take off 200. `seconds` must not be negative, or the bounds would
      // cross.
      const double step =
          std::clamp(*target - from, -quiet_.downRpmPerS * seconds, quiet_.upRpmPerS * seconds);
      speeds_[i] = from + step;
    }
    // The comparison is with the speed last announced, not with that of the previous poll, so
    // small moves add up: with a step of 150, drifts of 60 and 120 stay quiet and 180 is
    // announced. The first test also ensures that both values exist when they are subtracted.
    if (speeds_[i].has_value() != sent_[i].has_value() ||
        (speeds_[i] && std::abs(*speeds_[i] - *sent_[i]) >= quiet_.stepRpm)) {
      changed = true;
    }
  }
  // One fan's change renews the baseline of all, since a "/set" names every fan. Without a change
  // the caller gets the earlier speeds back, not the internal ones still on their way.
  if (changed) sent_ = speeds_;
  return {sent_, changed};
}

std::string groupedRpm(double rpm) {
  std::string digits = std::to_string(static_cast<long long>(std::llround(std::max(rpm, 0.0))));
  // Commas go in from the right, so positions further left stay valid: "1234567" becomes
  // "1234,567", then "1,234,567". The index is signed because a number of one or two digits makes
  // it negative.
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return digits;
}

namespace {

std::string speedText(const std::optional<double>& rpm) {
  return rpm ? groupedRpm(*rpm) + " RPM" : std::string("automatic");
}

std::string fanList(const std::vector<std::size_t>& fans) {
  if (fans.size() == 1) return "fan " + std::to_string(fans[0]);
  std::string out = "fans ";
  for (std::size_t i = 0; i < fans.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == fans.size() ? " and " : ", ") + std::to_string(fans[i]);
  }
  return out;
}

}  // namespace

std::string changeLine(double tempC, const std::vector<std::optional<double>>& speeds) {
  std::string out = temperatureText(tempC) + " \u2192 ";
  std::vector<std::size_t> all;
  bool same = true;
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    all.push_back(i);
    // The printed texts are compared, not the numbers, so speeds that differ by a fraction but
    // round alike share one entry.
    same = same && speedText(speeds[i]) == speedText(speeds[0]);
  }
  if (speeds.empty()) return out + "no fans";
  if (same) return out + speedText(speeds[0]) + " (" + fanList(all) + ")";
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    out += (i == 0 ? "" : ", ") + speedText(speeds[i]) + " (" + fanList({i}) + ")";
  }
  return out;
}

std::string changeJson(double tempC, const std::vector<std::optional<double>>& speeds) {
  nlohmann::json fans = nlohmann::json::array();
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    fans.push_back(
        {{"index", i}, {"rpm", speeds[i] ? nlohmann::json(std::llround(*speeds[i])) : nullptr}});
  }
  // The temperature is rounded to a tenth: 62.44 becomes 624.4, then 624, then 62.4.
  nlohmann::json doc = {{"tempC", std::round(tempC * 10) / 10}, {"fans", fans}};
  return doc.dump();
}

std::string curveSetTarget(const std::vector<std::optional<double>>& speeds) {
  std::string target = "/set";
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    // A speed that rounds to 0 is sent as 1, because 0 would hand the fan back to the firmware.
    // Two fans, the second automatic, give "/set?f0=2900&f1=0".
    target += (i == 0 ? "?f" : "&f") + std::to_string(i) + "=" +
              std::to_string(speeds[i] ? std::max(1LL, std::llround(*speeds[i])) : 0LL);
  }
  return target;
}

}  // namespace tavrin::cli
