#include "control/fan_controller.h"

#include <algorithm>
#include <utility>

#include "fan/temperature.h"

namespace tavrin::control {

namespace {

// What shutdownToAuto still tries for a fan that did not go back, before the process exits.
constexpr int SHUTDOWN_RETRIES = 3;
constexpr std::chrono::milliseconds SHUTDOWN_RETRY_PAUSE{100};
// Should the wake go unsaid (a lost notice), sets take control again this long after "will
// sleep" on the boot clock: the system waits at most 30 s for its clients before it sleeps.
constexpr double SLEEP_WAKE_LIMIT_S = 30.0;

// A requested speed of 0 or less hands the fan back; any other, not-a-number too, forces it.
bool handsBack(float rpm) {
  return rpm <= 0.0f;
}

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

FanController::FanController(fan::FanEngine e, ControllerPlatform p)
    : engine_(std::move(e)),
      platform_(std::move(p)),
      access_(engine_, platform_.root, platform_.clock) {}

FanController::~FanController() {
  q_.sync([this] { timer_.reset(); });
}

std::unique_ptr<FanController> FanController::create(platform::IOKit io, ControllerPlatform p) {
  auto c = open(std::move(io), std::move(p));
  auto* made = std::get_if<std::unique_ptr<FanController>>(&c);
  return made != nullptr ? std::move(*made) : nullptr;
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

bool FanController::handBack(std::int64_t i) {
  const bool back = engine_.auto_(i).ok();
  if (access_.writesTake())
    pendingAuto_[i] = {back ? Owed::Verify : Owed::Retry, ticks_};
  else
    pendingAuto_.erase(i);
  return back;
}

void FanController::settleHandBacks() {
  for (auto it = pendingAuto_.begin(); it != pendingAuto_.end();) {
    const auto [i, owed] = *it;
    ++it;  // handBack(i) replaces i's entry, leaving the others in place
    if (owed.since == ticks_) continue;  // handed back in this tick: the next one looks
    if (owed.kind == Owed::Verify) {
      if (fan::isAutomatic(engine_.mode(i)))
        pendingAuto_.erase(i);
      else
        handBack(i);  // the writes answered, but the fan did not go back
    } else if (engine_.hasFtst() && engine_.mode(i) == fan::MODE_SYSTEM) {
      // A fan that the system has taken back is automatic, whatever the writes answered.
      pendingAuto_.erase(i);
    } else {
      handBack(i);
    }
  }
  if (!session_) access_.retryLock();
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

void FanController::leaveManual(EndReason why, const std::set<std::int64_t>& back,
                                std::vector<std::int64_t> failed) {
  for (std::int64_t i = 0; i < engine_.count(); ++i)
    if (!back.contains(i) && !handBack(i)) failed.push_back(i);
  access_.lock();
  session_.reset();
  // The status names the ends a client can meet; the process ends after a shutdown.
  if (why != EndReason::Shutdown) endedBy_ = why;
  if (const auto line = endLine(why); !line.empty()) platform_.log(std::string(line));
  if (why == EndReason::Shutdown) {
    // The process exits next: a few quick tries are all that is left.
    for (int attempt = 0; attempt < SHUTDOWN_RETRIES && access_.writesTake() && !failed.empty();
         ++attempt) {
      platform_.sleep(SHUTDOWN_RETRY_PAUSE);
      std::erase_if(failed, [this](std::int64_t i) { return handBack(i); });
    }
    logNotReturned(failed, "could not return them");
    return;
  }
  std::sort(failed.begin(), failed.end());
  logNotReturned(failed, "retrying");
}

void FanController::set(const DesiredMap& request) {
  command([&] {
    if (shutDown_) return;
    const bool forces = std::any_of(request.begin(), request.end(), [this](const auto& r) {
      return r.first >= 0 && r.first < engine_.count() && !handsBack(r.second);
    });
    if (forces && goingToSleep()) {
      if (!std::exchange(refusedAsleep_, true))
        platform_.log("TavrinFanHelper: system going to sleep \u2014 no control until it wakes");
      return;
    }
    ManualSession next;
    std::vector<std::int64_t> failed;
    for (const auto& [i, rpm] : request) {
      if (i < 0 || i >= engine_.count()) continue;
      if (handsBack(rpm)) {
        if (!handBack(i)) failed.push_back(i);
        next.autoFans.insert(i);
      } else {
        // Not-a-number lands here too; the engine decides what that writes. A boosted fan
        // is watched again, whether or not its hand-back was still owed.
        access_.force(i, rpm);
        pendingAuto_.erase(i);
        next.desired[i] = rpm;
      }
    }
    if (next.desired.empty() && session_) {
      // Nothing watches the fans any more: what the earlier request forced goes back too.
      leaveManual(EndReason::Set, next.autoFans, std::move(failed));
      return;
    }
    if (!next.desired.empty()) {
      if (session_) {
        // A session that goes on keeps what it has learnt of the sensors and the override.
        next.sensorSeen = session_->sensorSeen;
        next.overriding = session_->overriding;
      } else {
        // Taking control: a session whose sensors fail from its first tick on has seen one.
        next.sensorSeen = engine_.maxTempC() != fan::NO_SENSOR_C;
      }
      next.lastBeat = platform_.clock();
      session_ = std::move(next);
      endedBy_.reset();
    }
    std::sort(failed.begin(), failed.end());
    logNotReturned(failed, "retrying");
  });
}

void FanController::heartbeat() {
  command([this] {
    if (shutDown_ || !session_) return;
    session_->lastBeat = platform_.clock();
  });
}

void FanController::auto_() {
  command([this] {
    if (shutDown_) return;
    leaveManual(EndReason::Auto);
  });
}

void FanController::shutdownToAuto() {
  command([this] {
    leaveManual(EndReason::Shutdown);
    // A command slipping in now would leave a fan forced with nobody watching it, and no
    // tick is owed again: the controller is done.
    shutDown_ = true;
  });
}

void FanController::willSleep() {
  command([this] {
    // Without root nothing was forced and no write could take.
    if (shutDown_ || !access_.writesTake()) return;
    sleepSaid_ = platform_.clock();
    refusedAsleep_ = false;
    // A hand-back whose writes answered is only to be verified: the first tick after the
    // wake does that.
    const bool owed = std::any_of(pendingAuto_.begin(), pendingAuto_.end(),
                                  [](const auto& p) { return p.second.kind == Owed::Retry; });
    if (!session_ && !owed && !access_.lockOwed()) return;
    // One try each: the system waits for the answer, and what fails stays owed for the first
    // tick after the wake.
    leaveManual(EndReason::Sleep);
  });
}

void FanController::hasWoken() {
  command([this] {
    sleepSaid_.reset();
    if (shutDown_ || !access_.writesTake() || session_ || endedBy_ != EndReason::Sleep) return;
    // A tick may have run between the notification and the sleep: look again at every fan.
    for (std::int64_t i = 0; i < engine_.count(); ++i)
      pendingAuto_.try_emplace(i, Owed{Owed::Verify, ticks_});
  });
}

bool FanController::goingToSleep() const {
  return sleepSaid_ && platform_.clock() - *sleepSaid_ < SLEEP_WAKE_LIMIT_S;
}

}  // namespace tavrin::control
