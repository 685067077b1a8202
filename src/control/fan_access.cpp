#include "control/fan_access.h"

#include <utility>

namespace tavrin::control {

namespace {

// How often the system is asked again to yield the fans it has taken back.
constexpr double UNLOCK_INTERVAL_S = 5.0;

}  // namespace

FanAccess::FanAccess(const fan::FanEngine& engine, bool root, platform::Clock clock)
    : engine_(engine), root_(root), clock_(std::move(clock)) {}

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
  return {refused(i), unwritten_.contains(i)};
}

std::optional<RefusedWrite> FanAccess::refused(std::int64_t i) const {
  const auto it = refused_.find(i);
  if (it == refused_.end()) return std::nullopt;
  return it->second;
}

void FanAccess::unlockUnlessTaken(const DesiredMap& desired) {
  if (!holds()) return;
  if (!asked_) {
    // What the last set or tick forced has had a second to take.
    if (anyNotManual(desired)) unlock();
    return;
  }
  // Asked already: only a system that has taken the fans back is asked again.
  if (clock_() - askedAt_ < UNLOCK_INTERVAL_S || yielded()) return;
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

void FanAccess::lock() {
  asked_ = false;
  askFailed_ = false;
  refused_.clear();
  unwritten_.clear();
  if (!engine_.hasFtst()) return;
  // Without root the write fails and nothing was unlocked: nothing is owed.
  lockOwed_ = !engine_.lock() && root_;
}

void FanAccess::retryLock() {
  if (lockOwed_) lockOwed_ = !engine_.lock();
}

}  // namespace tavrin::control
