#include "control/fan_access.h"

#include <cmath>
#include <utility>

#include "fan/temperature.h"

namespace tavrin::control {

namespace {

// How often the system is asked again to yield the fans it has taken back.
constexpr Seconds UNLOCK_INTERVAL{5.0};

}  // namespace

FanAccess::FanAccess(fan::FanEngine engine, bool root, platform::Clock clock)
    : engine_(std::move(engine)), root_(root), clock_(std::move(clock)) {}

// --- forcing -----------------------------------------------------------------------------

fan::BoostWrites FanAccess::force(std::int64_t i, float rpm) {
  const fan::BoostWrites w = engine_.boostWrites(i, rpm);
  if (!w.made) {
    // Nothing written: what the fan's last writes met still stands.
    unwritten_.insert(i);
    return w;
  }
  unwritten_.erase(i);
  if (!w.mode) {
    // The mode is what forces the fan: its refusal is named before the target's.
    refused_[i] = {engine_.modeKey(i), w.mode};
    if (holds() && !asked_) unlock();
  } else if (!w.target) {
    refused_[i] = {fan::FanEngine::targetKey(i), w.target};
  } else {
    refused_.erase(i);
  }
  return w;
}

void FanAccess::unforced(std::int64_t i) {
  unwritten_.insert(i);
}

ForcingFacts FanAccess::facts(std::int64_t i) const {
  const auto it = refused_.find(i);
  return {it == refused_.end() ? std::nullopt : std::optional(it->second), unwritten_.contains(i)};
}

void FanAccess::unlockUnlessTaken(const DesiredMap& desired) {
  if (!holds()) return;
  if (!asked_) {
    // What the last set or tick forced has had a second to take.
    if (anyNotManual(desired)) unlock();
    return;
  }
  // Asked already: only a system that has taken the fans back is asked again.
  if (Seconds(clock_() - askedAt_) < UNLOCK_INTERVAL || yielded()) return;
  if (anyNotManual(desired)) unlock();
}

bool FanAccess::yielded() const {
  return !askFailed_ && engine_.ftst() != 0;
}

bool FanAccess::anyNotManual(const DesiredMap& desired) const {
  for (const auto& [i, rpm] : desired)
    if (i < engine_.count() && engine_.mode(i) != fan::MODE_MANUAL) return true;
  return false;
}

void FanAccess::unlock() {
  asked_ = true;
  askedAt_ = clock_();
  askFailed_ = !engine_.unlock();
}

// --- handing back ------------------------------------------------------------------------

bool FanAccess::handBack(std::int64_t i) {
  return writeBack(i, true);
}

std::vector<std::int64_t> FanAccess::handBackEvery(const std::set<std::int64_t>& except) {
  std::vector<std::int64_t> failed;
  for (std::int64_t i = 0; i < engine_.count(); ++i)
    if (!except.contains(i) && !handBack(i)) failed.push_back(i);
  lock();
  return failed;
}

void FanAccess::lock() {
  asked_ = false;
  askFailed_ = false;
  refused_.clear();
  unwritten_.clear();
  if (!engine_.hasFtst()) return;
  // Without root the write fails and nothing was unlocked: nothing is owed.
  lockOwed_ = !engine_.lock() && root_;
}

bool FanAccess::writeBack(std::int64_t i, bool readIfRefused) {
  const fan::AutoWrites w = engine_.auto_(i);
  if (!root_) {
    owed_.erase(i);  // nothing was forced, and nothing can be written
    return true;
  }
  if (w.ok()) {
    owed_[i] = {ticks_, std::nullopt};
    return true;
  }
  // A fan that reads automatic is back, whatever its writes answered: a machine may refuse
  // every write of a fan that is already with the firmware.
  if (readIfRefused && fan::isAutomatic(engine_.mode(i))) {
    owed_.erase(i);
    return true;
  }
  // The mode is what hands the fan back: its refusal is named before the target's.
  owed_[i] = {ticks_, w.mode.ok() ? RefusedWrite{fan::FanEngine::targetKey(i), w.target}
                                  : RefusedWrite{engine_.modeKey(i), w.mode}};
  return false;
}

std::optional<std::string> FanAccess::handBackError(std::int64_t i, std::int64_t mode) const {
  const auto it = owed_.find(i);
  if (it == owed_.end()) return std::nullopt;
  return control::handBackError(it->second.refused, mode);
}

// --- the ticks and the sleep -------------------------------------------------------------

bool FanAccess::readBack(std::int64_t i) {
  if (!fan::isAutomatic(engine_.mode(i))) return false;
  owed_.erase(i);
  return true;
}

bool FanAccess::settleOne(std::int64_t i) {
  if (readBack(i)) return false;
  writeBack(i, false);  // just read: not automatic
  return owed_.contains(i);
}

void FanAccess::atMaximum(std::int64_t i) {
  // Its mode is left to the hand-back, which goes on.
  const float max = engine_.maxRPM(i);
  if (max > 0.0f && std::isfinite(max)) engine_.target(i, max);
}

void FanAccess::settle(bool inControl) {
  std::optional<bool> hot;  // read only once a fan is known to be owed still
  for (auto it = owed_.begin(); it != owed_.end();) {
    const auto [i, owed] = *it;
    ++it;  // settling i replaces or erases i's entry, leaving the others in place
    if (owed.since == ticks_) continue;  // handed back in this tick: the next one looks
    if (!settleOne(i) || inControl) continue;
    if (!hot) hot = engine_.maxTempC() >= fan::TEMP_CEILING_C;
    if (*hot && !readBack(i)) atMaximum(i);
  }
  if (!inControl && lockOwed_) lockOwed_ = !engine_.lock();
}

void FanAccess::settleBeforeSleep() {
  for (auto it = owed_.begin(); it != owed_.end();) {
    const std::int64_t i = it->first;
    ++it;
    if (settleOne(i)) readBack(i);
  }
  if (lockOwed_) lockOwed_ = !engine_.lock();
}

void FanAccess::readBackNow() {
  std::vector<std::int64_t> unread;  // the fans whose writes answered: not read yet
  for (const auto& [i, owed] : owed_)
    if (!owed.refused) unread.push_back(i);
  for (const std::int64_t i : unread) readBack(i);
}

void FanAccess::lookAgainAtEveryFan() {
  for (std::int64_t i = 0; i < engine_.count(); ++i)
    owed_.try_emplace(i, Owed{ticks_, std::nullopt});
}

}  // namespace tavrin::control
