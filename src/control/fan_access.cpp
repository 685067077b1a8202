#include "control/fan_access.h"

namespace tavrin::control {

FanAccess::FanAccess(const fan::FanEngine& engine, bool root) : engine_(engine), root_(root) {}

fan::BoostWrites FanAccess::force(std::int64_t i, float rpm) {
  const fan::BoostWrites w = engine_.boostWrites(i, rpm);
  if (w.made && !w.mode) unlock();
  return w;
}

void FanAccess::unlockUnlessTaken(const DesiredMap& desired) {
  if (!canUnlock()) return;
  for (const auto& [i, rpm] : desired) {
    if (i < engine_.count() && engine_.mode(i) != fan::MODE_MANUAL) {
      unlock();
      return;
    }
  }
}

void FanAccess::unlock() {
  // A refusal without root says nothing about the system's hold.
  if (!canUnlock()) return;
  unlocked_ = true;
  engine_.unlock();
}

void FanAccess::lock() {
  if (engine_.hasFtst()) engine_.lock();
  unlocked_ = false;
}

}  // namespace tavrin::control
