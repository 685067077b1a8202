#include "control/fan_controller.h"

#include <algorithm>
#include <utility>

namespace tavrin::control {

namespace {

// What shutdownToAuto still tries for a fan that did not go back, before the process exits.
constexpr int SHUTDOWN_RETRIES = 3;
constexpr std::chrono::milliseconds SHUTDOWN_RETRY_PAUSE{100};

}  // namespace

FanController::FanController(fan::FanEngine e, ControllerPlatform p)
    : engine_(std::move(e)), platform_(std::move(p)), fanCount_(engine_.count()) {}

std::shared_ptr<FanController> FanController::create(platform::IOKit io, ControllerPlatform p) {
  auto c = open(std::move(io), std::move(p));
  auto* made = std::get_if<std::shared_ptr<FanController>>(&c);
  return made != nullptr ? std::move(*made) : nullptr;
}

std::variant<std::shared_ptr<FanController>, FanController::Refusal> FanController::open(
    platform::IOKit io, ControllerPlatform p) {
  auto opened = fan::FanEngine::open(std::move(io), {p.clock, p.sleep});
  if (!opened)
    return opened.failure() == fan::OpenFailure::KeysUnread ? Refusal::KeysUnread : Refusal::NoFans;
  if (opened->count() < 1) return Refusal::NoFans;  // dropping the engine closes the connection
  std::shared_ptr<FanController> c(new FanController(std::move(*opened), std::move(p)));
  c->self_ = c;
  c->q_.sync([&c] {
    const auto failed = c->handBackAll();
    // This also takes back an unlock that a daemon killed while in control left behind.
    c->lockFans();
    c->logNotReturned(failed, "retrying");
  });
  return c;
}

bool FanController::handBack(std::int64_t i) {
  const bool back = engine_.auto_(i).ok();
  if (back || !platform_.root)
    pendingAuto_.erase(i);
  else
    pendingAuto_.insert(i);
  return back;
}

std::vector<std::int64_t> FanController::handBackAll() {
  auto failed = engine_.autoAll();
  pendingAuto_.clear();
  if (platform_.root) pendingAuto_.insert(failed.begin(), failed.end());
  return failed;
}

void FanController::retryPending() {
  const std::vector<std::int64_t> fans(pendingAuto_.begin(), pendingAuto_.end());
  for (const std::int64_t i : fans) {
    // A fan that the system has taken back is automatic, whatever the writes answered.
    if (engine_.hasFtst() && engine_.mode(i) == fan::MODE_SYSTEM)
      pendingAuto_.erase(i);
    else
      handBack(i);
  }
}

fan::BoostWrites FanController::force(std::int64_t i, float rpm) {
  const fan::BoostWrites w = engine_.boostWrites(i, rpm);
  if (w.made && !w.mode) unlockOnce();
  return w;
}

void FanController::unlockOnce() {
  // Without root no write takes, and a refusal says nothing about the system's hold.
  if (!engine_.hasFtst() || unlocked_ || !platform_.root) return;
  unlocked_ = true;
  engine_.unlock();
}

void FanController::unlockUnlessTaken() {
  if (!engine_.hasFtst() || unlocked_ || !platform_.root) return;
  for (const auto& [i, rpm] : desired_) {
    if (i < engine_.count() && engine_.mode(i) != fan::MODE_MANUAL) {
      unlockOnce();
      return;
    }
  }
}

void FanController::lockFans() {
  if (engine_.hasFtst()) engine_.lock();
  unlocked_ = false;
}

void FanController::logNotReturned(const std::vector<std::int64_t>& fans,
                                   std::string_view outcome) {
  // Without root no write can take; the start-up warning has said so already.
  if (fans.empty() || !platform_.root) return;
  std::string line = "TavrinFanHelper: fans ";
  for (std::size_t n = 0; n < fans.size(); ++n) {
    if (n > 0) line += ", ";
    line += std::to_string(fans[n]);
  }
  line += " did not return to Auto \u2014 ";
  line += outcome;
  platform_.log(line);
}

std::vector<std::int64_t> FanController::revertAll() {
  auto failed = handBackAll();
  lockFans();
  controlling_ = false;
  desired_.clear();
  autoFans_.clear();
  overriding_ = false;
  return failed;
}

void FanController::set(const DesiredMap& request) {
  q_.sync([&] {
    if (shutDown_) return;
    const bool wasControlling = controlling_;
    DesiredMap newDesired;
    std::set<std::int64_t> newAuto;
    std::vector<std::int64_t> failed;
    for (const auto& [i, rpm] : request) {
      if (i < 0 || i >= engine_.count()) continue;
      if (rpm <= 0.0f) {
        if (!handBack(i)) failed.push_back(i);
        newAuto.insert(i);
      } else {
        // Not-a-number lands here too; the engine decides what that writes. A boosted fan
        // is watched again, whether or not its hand-back was still owed.
        force(i, rpm);
        pendingAuto_.erase(i);
        newDesired[i] = rpm;
      }
    }
    desired_ = std::move(newDesired);
    autoFans_ = std::move(newAuto);
    controlling_ = !desired_.empty();
    if (wasControlling && !controlling_) {
      // Nothing watches the fans any more: what the earlier request forced goes back too.
      overriding_ = false;
      for (std::int64_t i = 0; i < engine_.count(); ++i)
        if (!autoFans_.contains(i) && !handBack(i)) failed.push_back(i);
      lockFans();
    }
    if (!wasControlling && controlling_) sensorSeen_ = false;
    lastBeat_ = platform_.clock();
    std::sort(failed.begin(), failed.end());
    logNotReturned(failed, "retrying");
  });
}

void FanController::heartbeat() {
  q_.sync([this] {
    if (shutDown_ || !controlling_) return;
    lastBeat_ = platform_.clock();
  });
}

void FanController::auto_() {
  q_.sync([this] {
    if (shutDown_) return;
    logNotReturned(revertAll(), "retrying");
  });
}

void FanController::shutdownToAuto() {
  q_.sync([this] {
    auto failed = revertAll();
    // The process exits next: a few quick tries are all that is left.
    for (int attempt = 0; attempt < SHUTDOWN_RETRIES && platform_.root && !failed.empty();
         ++attempt) {
      platform_.sleep(SHUTDOWN_RETRY_PAUSE);
      std::vector<std::int64_t> still;
      for (const std::int64_t i : failed)
        if (!handBack(i)) still.push_back(i);
      failed = std::move(still);
    }
    logNotReturned(failed, "could not return them");
    // A command slipping in now would leave a fan forced with nobody watching it, and no
    // tick runs again: the controller is done.
    shutDown_ = true;
    timer_.reset();
  });
}

}  // namespace tavrin::control
