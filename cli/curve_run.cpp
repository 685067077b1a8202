/*
 * Joins the curve to a hold: each poll's status becomes fan ranges and speeds for the follower,
 * and its choice becomes a set, a hand-back or the default action. Ranges and the override flag
 * last from one poll to the next.
 */
#include "curve_run.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tavrin::cli {

CurveHold::CurveHold(Curve curve, Quietness quiet, double intervalS)
    : follower_(std::move(curve), quiet), intervalS_(intervalS) {}

CurveHold::Decision CurveHold::decide(const HoldPoll& poll) {
  const Status& status = poll.status;
  if (!poll.holding) follower_.restart();  // the fans are the firmware's now
  std::vector<FanNow> fans;
  ranges_.resize(status.fans.size());
  for (std::size_t i = 0; i < status.fans.size(); ++i) {
    const FanRow& row = status.fans[i];
    // Limits that fail this test leave the fan's earlier range in place; a fan that never had
    // readable ones keeps 0 to 0.
    if (row.min >= 0 && row.max > 0 && row.max >= row.min) {
      ranges_[i] = {static_cast<double>(row.min), static_cast<double>(row.max)};
    }
    fans.push_back({ranges_[i], static_cast<double>(std::max<std::int64_t>(row.actual, 0))});
  }
  const CurveChoice choice = follower_.follow(status.maxTempC, fans, intervalS_);
  Decision d;
  d.tempC = status.maxTempC;
  if (status.overriding != overriding_) {
    overriding_ = status.overriding;
    d.note = overriding_ ? "thermal override: the daemon runs every fan at its maximum"
                         : "thermal override over: the fans follow the curve again";
  }
  if (!choice.changed) return d;
  d.change = choice.speeds;
  // One fan with a speed is enough for a set, in which the automatic ones appear as 0. The
  // hand-back is for the case where no fan has a speed.
  const bool forces = std::any_of(choice.speeds.begin(), choice.speeds.end(),
                                  [](const auto& s) { return s.has_value(); });
  d.action = forces ? HoldAction::set(curveSetTarget(choice.speeds)) : HoldAction::handBack();
  return d;
}

}  // namespace tavrin::cli
