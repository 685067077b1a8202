#include "control/fan_controller.h"

#include <algorithm>
#include <utility>

#include "fan/temperature.h"

namespace tavrin::control {

namespace {

// A requested speed of 0 or less hands the fan back; any other, not-a-number too, forces it.
bool handsBack(float rpm) {
  return rpm <= 0.0f;
}

}  // namespace

FanController::FanController(fan::FanEngine e, ControllerPlatform p)
    : platform_(std::move(p)),
      access_(std::move(e), platform_.root(), platform_.clock),
      engine_(access_.engine()) {}

FanController::~FanController() {
  q_.sync([this] { timer_.reset(); });
}

std::variant<std::unique_ptr<FanController>, FanController::Refusal> FanController::open(
    platform::IOKit io, ControllerPlatform p) {
  auto opened = fan::FanEngine::open(std::move(io), {p.clock, p.sleep});
  if (!opened)
    return opened.failure() == fan::OpenFailure::KeysUnread ? Refusal::KeysUnread
                                                            : Refusal::NoDriver;
  if (opened->count() < 1) return Refusal::NoFans;  // dropping the engine closes the connection
  std::unique_ptr<FanController> c(new FanController(std::move(*opened), std::move(p)));
  // This also takes back an unlock that a daemon killed while in control left behind.
  c->command([&c] { c->leaveManual(EndReason::Start); });
  return c;
}

void FanController::set(const DesiredMap& request) {
  command([&] {
    if (life_.shutDown()) return;
    const bool forces = std::any_of(request.begin(), request.end(), [this](const auto& r) {
      return r.first >= 0 && r.first < engine_.count() && !handsBack(r.second);
    });
    if (forces && life_.asleep(platform_.clock())) {
      if (life_.refuseAsleep())
        platform_.log("TavrinFanHelper: system going to sleep \u2014 no control until it wakes");
      return;
    }
    ManualSession next;
    std::vector<std::int64_t> failed;
    for (const auto& [i, rpm] : request) {
      if (i < 0 || i >= engine_.count()) continue;
      if (handsBack(rpm)) {
        if (!access_.handBack(i)) failed.push_back(i);
        next.autoFans.insert(i);
      } else {
        // Not-a-number lands here too; the engine decides what that writes. A boosted fan
        // is watched again, whether or not its hand-back was still owed.
        access_.force(i, rpm);
        access_.watch(i);
        next.desired[i] = rpm;
      }
    }
    const ManualSession* current = life_.session();
    if (next.desired.empty() && current != nullptr) {
      // Nothing watches the fans any more: what the earlier request forced goes back too.
      leaveManual(EndReason::Set, next.autoFans, std::move(failed));
      return;
    }
    if (!next.desired.empty()) {
      if (current != nullptr) {
        // A session that goes on keeps what it has learnt of the sensors and the override.
        next.sensorSeen = current->sensorSeen;
        next.overriding = current->overriding;
      } else {
        // Taking control: a session whose sensors fail from its first tick on has seen one.
        next.sensorSeen = engine_.maxTempC() != fan::NO_SENSOR_C;
      }
      next.lastBeat = platform_.clock();
      life_.take(std::move(next));
    }
    std::sort(failed.begin(), failed.end());
    logNotReturned(failed, "retrying");
  });
}

void FanController::heartbeat() {
  command([this] {
    if (ManualSession* s = life_.session()) s->lastBeat = platform_.clock();
  });
}

void FanController::auto_() {
  command([this] {
    if (life_.shutDown()) return;
    leaveManual(EndReason::Auto);
  });
}

void FanController::shutdownToAuto() {
  command([this] {
    if (life_.shutDown()) {
      // A second terminating signal: one more try each, everything said already.
      for (std::int64_t i = 0; i < engine_.count(); ++i) access_.handBack(i);
      return;
    }
    // A command slipping in afterwards would leave a fan forced with nobody watching it, and
    // no tick is owed again: the controller is done.
    leaveManual(EndReason::Shutdown);
  });
}

void FanController::willSleep() {
  command([this] {
    // Without root nothing was forced and no write could take.
    if (life_.shutDown() || !access_.writesTake()) return;
    const bool inControl = life_.session() != nullptr;
    const bool handsBackFans = inControl || access_.owes();
    life_.sleepSaid(platform_.clock(), handsBackFans);
    // Every fan forced or owed goes back and is read before the system may sleep: one try
    // each, since the system waits for the answer; what is still not back stays owed for the
    // first tick after the wake. Only a session's end says so and is named.
    if (inControl) {
      leaveManual(EndReason::Sleep);
      access_.readBackNow();
    } else if (handsBackFans) {
      access_.settleBeforeSleep();
    }
  });
}

void FanController::hasWoken() {
  command([this] {
    const bool handedBack = life_.woken();
    if (life_.shutDown() || !access_.writesTake() || life_.session() || !handedBack) return;
    // A tick may have run between the notification and the sleep: look again at every fan.
    access_.lookAgainAtEveryFan();
  });
}

}  // namespace tavrin::control
