#pragma once

#include <cstdint>

#include "control/manual_session.h"
#include "fan/fan_engine.h"

namespace tavrin::control {

// What this process may do to the fans of this machine, in one place. Without root no write
// takes: nothing is owed, retried or asked of the system. On machines with "Ftst" the system's
// thermal service holds the fans in its own mode until asked to yield; a fan whose mode write
// fails, or whose mode does not read back manual a tick later, makes the controller ask, once
// per control session; every return of all fans to automatic gives them back to it.
class FanAccess {
 public:
  FanAccess(const fan::FanEngine& engine, bool root);

  // Whether a failed hand-back is owed: only a write that could have taken.
  bool writesTake() const { return root_; }

  // The forcing of fan `i`, asking the system to yield when its mode write did not take.
  fan::BoostWrites force(std::int64_t i, float rpm);
  // On a tick in control: asks the system to yield when a desired fan is not in manual mode.
  void unlockUnlessTaken(const DesiredMap& desired);
  // Every fan is back with the firmware: the system takes its hold back.
  void lock();

 private:
  // The one guard of the hold: there is a hold, and a write to it can take.
  bool canUnlock() const { return root_ && engine_.hasFtst() && !unlocked_; }
  void unlock();

  const fan::FanEngine& engine_;
  const bool root_;
  bool unlocked_ = false;  // "Ftst" was written 1 in this control session
};

}  // namespace tavrin::control
