#include <chrono>
#include <string>

#include "control/fan_controller.h"
#include "fan/temperature.h"
#include "platform/number_text.h"

namespace tavrin::control {

namespace {

constexpr double HEARTBEAT_TIMEOUT_S = 6.0;

// A reading below the ceiling never reads as 100.0, one at or above it never as less.
std::string celsius(float t) {
  return platform::tenthsOnItsSide(static_cast<double>(t),
                                   static_cast<double>(fan::TEMP_CEILING_C)) +
         " \u00b0C";
}

}  // namespace

void FanController::start() {
  command([this] { started_ = true; });
}

void FanController::command(const std::function<void()>& body) {
  q_.sync([&] {
    body();
    timeTicks();
  });
}

bool FanController::owesTick() const {
  return started_ && !shutDown_ && (session_ || !pendingAuto_.empty() || access_.lockOwed());
}

void FanController::timeTicks() {
  using namespace std::chrono_literals;
  if (!owesTick()) {
    timer_.reset();
  } else if (!timer_.active()) {
    // Counted from the command that owes it, so that its first tick comes 1 s later, as
    // the first re-apply of a set always did. The controller owns the timer and drops it, on
    // q_, before anything the tick uses.
    timer_ = platform_.timers(q_, 1s, 1s, [this] {
      tick();
      timeTicks();
    });
  }
}

void FanController::tick() {
  ++ticks_;
  if (!session_) {
    // The firmware is in charge; only a hand-back not known to have taken is owed.
    settleHandBacks();
    return;
  }
  // Read before the heartbeat test, even when that test ends the tick.
  const float hottest = engine_.maxTempC();
  if (lapsed()) return leaveManual(EndReason::Heartbeat);
  if (temperatureLost(hottest)) return leaveManual(EndReason::Temperature);
  access_.unlockUnlessTaken(session_->desired);
  if (hottest >= fan::TEMP_CEILING_C) return applyOverride(hottest);
  endOverride(hottest);
  applyDesired();
  reassertHandedBack();
  settleHandBacks();
}

bool FanController::lapsed() const {
  return platform_.clock() - session_->lastBeat > HEARTBEAT_TIMEOUT_S;
}

bool FanController::temperatureLost(float hottest) {
  // Sensors that answered earlier and no longer do: the override could never fire.
  if (hottest == fan::NO_SENSOR_C) return session_->sensorSeen;
  session_->sensorSeen = true;
  return false;
}

void FanController::applyOverride(float hottest) {
  if (!session_->overriding)
    platform_.log("TavrinFanHelper: thermal override \u2014 every fan at maximum (" +
                  celsius(hottest) + ")");
  session_->overriding = true;
  for (std::int64_t i = 0; i < engine_.count(); ++i) {
    const float max = engine_.maxRPM(i);
    // A fan that cannot be clamped to its own limits is handed to the firmware, which cools
    // better than a guess.
    bool unclampable = !(max > 0.0f);
    if (unclampable) {
      access_.unforced(i);
    } else {
      const fan::BoostWrites w = access_.force(i, max);
      unclampable = !(w.mode && w.target) && !fan::usableLimits(engine_.minRPM(i), max);
    }
    if (unclampable) handBack(i);
  }
}

void FanController::endOverride(float hottest) {
  if (!session_->overriding) return;
  platform_.log("TavrinFanHelper: thermal override over (" + celsius(hottest) + ")");
  session_->overriding = false;
  // What the override forced and no request asks for goes back to the firmware.
  for (std::int64_t i = 0; i < engine_.count(); ++i)
    if (!session_->desired.contains(i)) handBack(i);
}

void FanController::applyDesired() {
  // A fan forced again is watched again: a hand-back still owed to it is dropped.
  for (const auto& [i, rpm] : session_->desired)
    if (i < engine_.count() && access_.force(i, rpm).made) pendingAuto_.erase(i);
}

void FanController::reassertHandedBack() {
  for (const std::int64_t i : session_->autoFans) {
    // An owed fan is settled with the others; for the rest this reading is their check.
    if (i >= engine_.count() || pendingAuto_.contains(i)) continue;
    if (!fan::isAutomatic(engine_.reading(i).mode)) handBack(i);
  }
}

}  // namespace tavrin::control
