#include <algorithm>
#include <chrono>
#include <string>

#include "control/fan_controller.h"
#include "fan/temperature.h"

namespace tavrin::control {

namespace {

// A lapse is strictly more than this since the last heartbeat.
constexpr Seconds HEARTBEAT_TIMEOUT{6.0};
// What shutdownToAuto still tries for a fan that did not go back, before the process exits.
constexpr int SHUTDOWN_RETRIES = 3;
constexpr std::chrono::milliseconds SHUTDOWN_RETRY_PAUSE{100};

// The line that says why control ended, for the ends that no client asked for.
std::string_view endLine(EndReason why) {
  switch (why) {
    case EndReason::Heartbeat:
      return "TavrinFanHelper: heartbeat lost \u2014 reverted to Auto";
    case EndReason::Temperature:
      return "TavrinFanHelper: temperature lost \u2014 reverted to Auto";
    case EndReason::Sleep:
      return "TavrinFanHelper: system going to sleep \u2014 reverted to Auto";
    default:
      return {};
  }
}

}  // namespace

void FanController::start() {
  command([this] { life_.start(); });
}

void FanController::command(const std::function<void()>& body) {
  q_.sync([&] {
    body();
    timeTicks();
  });
}

bool FanController::owesTick() const {
  return life_.ticking() && (life_.session() != nullptr || access_.owes());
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
  access_.beginTick();
  ManualSession* s = life_.session();
  if (s == nullptr) {
    // The firmware is in charge; only a hand-back not known to have taken is owed.
    access_.settle(false);
    return;
  }
  // Read before the heartbeat test, even when that test ends the tick.
  const float hottest = engine_.maxTempC();
  if (lapsed(*s)) return leaveManual(EndReason::Heartbeat);
  if (temperatureLost(*s, hottest)) return leaveManual(EndReason::Temperature);
  access_.unlockUnlessTaken(s->desired);
  if (hottest >= fan::TEMP_CEILING_C) return applyOverride(*s);
  endOverride(*s);
  applyDesired(*s);
  reassertHandedBack(*s);
  access_.settle(true);
}

bool FanController::lapsed(const ManualSession& s) const {
  return Seconds(platform_.clock() - s.lastBeat) > HEARTBEAT_TIMEOUT;
}

bool FanController::temperatureLost(ManualSession& s, float hottest) {
  // Sensors that answered earlier and no longer do: the override could never fire.
  if (hottest == fan::NO_SENSOR_C) return s.sensorSeen;
  s.sensorSeen = true;
  return false;
}

void FanController::applyOverride(ManualSession& s) {
  // Said by the status document ("overriding"), not by the log.
  s.overriding = true;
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
    if (unclampable) access_.handBack(i);
  }
}

void FanController::endOverride(ManualSession& s) {
  if (!s.overriding) return;
  s.overriding = false;
  // What the override forced and no request asks for goes back to the firmware.
  for (std::int64_t i = 0; i < engine_.count(); ++i)
    if (!s.desired.contains(i)) access_.handBack(i);
}

void FanController::applyDesired(const ManualSession& s) {
  // A fan forced again is watched again: a hand-back still owed to it is dropped.
  for (const auto& [i, rpm] : s.desired)
    if (i < engine_.count() && access_.force(i, rpm).made) access_.watch(i);
}

void FanController::reassertHandedBack(const ManualSession& s) {
  for (const std::int64_t i : s.autoFans) {
    // An owed fan is settled with the others; for the rest this reading is their check.
    if (i >= engine_.count() || access_.owed(i)) continue;
    if (!fan::isAutomatic(engine_.reading(i).mode)) access_.handBack(i);
  }
}

// The end of control, from a command or from a tick.

void FanController::leaveManual(EndReason why, const std::set<std::int64_t>& back,
                                std::vector<std::int64_t> failed) {
  const std::vector<std::int64_t> alsoFailed = access_.handBackEvery(back);
  failed.insert(failed.end(), alsoFailed.begin(), alsoFailed.end());
  life_.end(why);
  if (const auto line = endLine(why); !line.empty()) platform_.log(std::string(line));
  if (why == EndReason::Shutdown) {
    // The process exits next: a few quick tries are all that is left.
    for (int attempt = 0; attempt < SHUTDOWN_RETRIES && access_.writesTake() && !failed.empty();
         ++attempt) {
      platform_.sleep(SHUTDOWN_RETRY_PAUSE);
      std::erase_if(failed, [this](std::int64_t i) { return access_.handBack(i); });
    }
    logNotReturned(failed, "could not return them");
    return;
  }
  std::sort(failed.begin(), failed.end());
  logNotReturned(failed, "retrying");
}

void FanController::logNotReturned(const std::vector<std::int64_t>& fans,
                                   std::string_view outcome) {
  // Without root no write can take; the start-up warning has said so already.
  if (fans.empty() || !access_.writesTake()) return;
  std::string line = "TavrinFanHelper: fans ";
  for (std::size_t n = 0; n < fans.size(); ++n) {
    if (n > 0) line += ", ";
    line += std::to_string(fans[n]);
  }
  line += " did not return to Auto \u2014 ";
  line += outcome;
  platform_.log(line);
}

}  // namespace tavrin::control
