#include <chrono>
#include <string>

#include "control/fan_controller.h"
#include "fan/temperature.h"
#include "platform/number_text.h"

namespace tavrin::control {

namespace {

// A reading below the ceiling never reads as 100.0, one at or above it never as less.
std::string celsius(float t) {
  return platform::tenthsOnItsSide(static_cast<double>(t),
                                   static_cast<double>(fan::TEMP_CEILING_C)) +
         " \u00b0C";
}

}  // namespace

void FanController::start() {
  using namespace std::chrono_literals;
  timer_ = platform_.timers(q_, 1s, 1s, [weak = self_] {
    if (auto self = weak.lock()) self->tick();
  });
}

void FanController::tick() {
  if (!controlling_) {
    // The firmware is in charge; only a hand-back that has not taken yet is owed.
    retryPending();
    return;
  }
  // Read before the heartbeat test, even when that test ends the tick.
  const float hottest = engine_.maxTempC();
  const double sinceBeat = platform_.clock() - lastBeat_;
  if (sinceBeat > heartbeatTimeout_) {
    const auto failed = revertAll();
    platform_.log("TavrinFanHelper: heartbeat lost \u2014 reverted to Auto");
    logNotReturned(failed, "retrying");
    return;
  }
  if (hottest == fan::NO_SENSOR_C) {
    // Sensors that answered earlier and no longer do: the override could never fire.
    if (sensorSeen_) {
      const auto failed = revertAll();
      platform_.log("TavrinFanHelper: temperature lost \u2014 reverted to Auto");
      logNotReturned(failed, "retrying");
      return;
    }
  } else {
    sensorSeen_ = true;
  }
  // What the last set or tick forced has had a second to take.
  unlockUnlessTaken();
  if (hottest >= fan::TEMP_CEILING_C) {
    if (!overriding_)
      platform_.log("TavrinFanHelper: thermal override \u2014 every fan at maximum (" +
                    celsius(hottest) + ")");
    overriding_ = true;
    for (std::int64_t i = 0; i < engine_.count(); ++i) {
      const float max = engine_.maxRPM(i);
      // A fan that cannot be clamped to its own limits is handed to the firmware, which
      // cools better than a guess.
      bool handBack = !(max > 0.0f);
      if (!handBack) {
        const fan::BoostWrites w = force(i, max);
        handBack = !(w.mode && w.target) && !fan::usableLimits(engine_.minRPM(i), max);
      }
      if (handBack) engine_.auto_(i);
    }
    return;
  }
  if (overriding_)
    platform_.log("TavrinFanHelper: thermal override over (" + celsius(hottest) + ")");
  overriding_ = false;
  for (const auto& [i, rpm] : desired_) {
    if (i < engine_.count()) force(i, rpm);
  }
  for (const std::int64_t i : autoFans_) {
    // A fan still owed its hand-back is tried below without asking its mode first.
    if (i < engine_.count() && !pendingAuto_.contains(i) &&
        !fan::isAutomatic(engine_.reading(i).mode))
      engine_.auto_(i);
  }
  retryPending();
}

}  // namespace tavrin::control
