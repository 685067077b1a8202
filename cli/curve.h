#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::cli {

// A point's speed: RPM, a percentage of each fan's own range, the fan's minimum or maximum, or
// the firmware's automatic control.
struct CurveSpeed {
  enum class Kind { Rpm, Percent, Min, Max, Auto } kind = Kind::Min;
  double value = 0;  // RPM, or percent from 0 to 100
};

struct CurvePoint {
  double tempC = 0;
  CurveSpeed speed;
  std::string text;  // as the user wrote it, for messages
};

// Points in rising temperature; only the first may be automatic.
struct Curve {
  std::vector<CurvePoint> points;
};

struct CurveError {
  std::string message;  // names the point, without the program name
};

// One POINT, "TEMP:SPEED": "62:2900", "70:40%", "45:min", "90:max", "40:auto".
std::variant<CurvePoint, CurveError> parsePoint(std::string_view text);

// A curve from its points, or the name of a preset alone; checked as a whole.
std::variant<Curve, CurveError> parseCurve(std::span<const std::string_view> args);

// A curve file: one point a line; blank lines and everything from a '#' are ignored. A bad
// line is named by `name` and its number ("curve.conf:3: ...").
std::variant<Curve, CurveError> parseCurveFile(std::string_view content, std::string_view name);

struct CurvePreset {
  std::string_view name;
  std::string_view points;  // as a command line would give them, blank between
  std::string_view what;    // a few words for the help
};
std::span<const CurvePreset> curvePresets();

// A fan's limits, in RPM.
struct FanRange {
  double min = 0, max = 0;
};

// The speed a point asks of a fan with `range`; absent for automatic.
std::optional<double> pointSpeed(const CurveSpeed& speed, FanRange range);

// The curve at `tempC` for a fan with `range`: linear between points, the first point's speed
// below it and the last's above it; absent for automatic (at or below an `auto` first point).
// Between an `auto` point and the next one the speed rises from the fan's minimum.
std::optional<double> curveSpeed(const Curve& curve, double tempC, FanRange range);

// How the curve follows the temperature without being heard hunting.
struct Quietness {
  // A speed goes down only once the temperature has fallen this far below where it went up.
  double hysteresisC = 3.0;
  // The speed moves towards the curve at most this fast: up quickly, down gently.
  double upRpmPerS = 300.0;
  double downRpmPerS = 100.0;
  // A new speed is sent only when it differs from the one sent by at least this much.
  double stepRpm = 150.0;
};

// One fan as a poll finds it.
struct FanNow {
  FanRange range;
  double actual = 0;  // where the rate limit starts from when the curve takes over
};

// What the curve chose at a poll: each fan's speed (absent: automatic), and whether it is a
// change worth a "/set" (else a heartbeat keeps what was sent).
struct CurveChoice {
  std::vector<std::optional<double>> speeds;
  bool changed = false;
};

// The curve over time: the temperature through a play of `hysteresisC` (it follows a rise at
// once and a fall only beyond the margin), then each fan's speed rate-limited from where it
// was, and a change only in steps worth hearing. No sensor reading (0 °C or less) leaves the
// fans to the firmware. Pure: the caller passes the seconds since its last poll.
class CurveFollower {
 public:
  CurveFollower(Curve curve, Quietness quiet);

  CurveChoice follow(double tempC, std::span<const FanNow> fans, double seconds);

  // The fans were the firmware's meanwhile (a sleep, a daemon restart): start afresh from
  // their actual speeds at the next poll.
  void restart();

 private:
  Curve curve_;
  Quietness quiet_;
  bool started_ = false;
  double held_ = 0;
  std::vector<std::optional<double>> speeds_;  // rate-limited, per fan
  std::vector<std::optional<double>> sent_;    // as last chosen with `changed`
};

// "62.4 °C → 2,900 RPM (fans 0 and 1)", "62.4 °C → 2,900 RPM (fan 0), 3,100 RPM (fan 1)",
// "45.0 °C → automatic (fans 0 and 1)".
std::string changeLine(double tempC, const std::vector<std::optional<double>>& speeds);

// The same as one JSON object: {"tempC":62.4,"fans":[{"index":0,"rpm":2900},...]}, "rpm"
// null for automatic.
std::string changeJson(double tempC, const std::vector<std::optional<double>>& speeds);

// "2,900": whole RPM with thousands separated.
std::string groupedRpm(double rpm);

// The "/set" target for the speeds: every fan, 0 for automatic.
std::string curveSetTarget(const std::vector<std::optional<double>>& speeds);

}  // namespace tavrin::cli
