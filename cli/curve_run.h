#pragma once

#include <optional>
#include <string>
#include <vector>

#include "curve.h"
#include "session.h"

namespace tavrin::cli {

// The curve as a hold's decision at each poll: a "/set" with every fan's speed when the curve
// moved by a step worth hearing (or control is to be taken), "/auto" when it leaves every fan
// to the firmware, else a heartbeat. Whenever the hold does not hold the fans (before its first
// set, after a sleep or a daemon restart, after its own hand-back), the curve starts afresh
// from the fans' actual speeds. While the daemon's thermal override holds every fan at its
// maximum (as a version 2 status says), the curve goes on and says so once.
class CurveHold {
 public:
  CurveHold(Curve curve, Quietness quiet, double intervalS);

  struct Decision {
    HoldAction action;
    // The speeds of a set or hand-back, for the line that says so; absent for a heartbeat.
    std::optional<std::vector<std::optional<double>>> change;
    double tempC = 0;
    // Said once when the daemon's thermal override starts to hold the fans, and when it ends.
    std::optional<std::string> note;
  };
  Decision decide(const HoldPoll& poll);

 private:
  CurveFollower follower_;
  double intervalS_;
  std::vector<FanRange> ranges_;  // the last readable limits of each fan
  bool overriding_ = false;
};

}  // namespace tavrin::cli
