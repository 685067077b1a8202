#pragma once

#include <optional>
#include <vector>

#include "curve.h"
#include "session.h"

namespace tavrin::cli {

// The curve as a hold's decision at each poll: a "/set" with every fan's speed when the curve
// moved by a step worth hearing (or control is to be taken), "/auto" when it leaves every fan
// to the firmware, else a heartbeat. Whenever the hold does not hold the fans (before its first
// set, after a sleep or a daemon restart, after its own hand-back), the curve starts afresh
// from the fans' actual speeds.
class CurveHold {
 public:
  CurveHold(Curve curve, Quietness quiet, double intervalS);

  struct Decision {
    HoldAction action;
    // The speeds of a set or hand-back, for the line that says so; absent for a heartbeat.
    std::optional<std::vector<std::optional<double>>> change;
    double tempC = 0;
  };
  Decision decide(const HoldPoll& poll);

 private:
  CurveFollower follower_;
  double intervalS_;
  std::vector<FanRange> ranges_;  // the last readable limits of each fan
};

}  // namespace tavrin::cli
