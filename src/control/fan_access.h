#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "control/fan_error.h"
#include "control/manual_session.h"
#include "fan/fan_engine.h"
#include "platform/clock.h"

namespace tavrin::control {

// What this process may do to the fans of this machine, in one place. Without root no write
// takes: nothing is owed, retried or asked of the system. On machines with "Ftst" the system's
// thermal service holds the fans in its own mode until asked to yield ("Ftst" 1); every return
// of all fans to automatic gives them back to it ("Ftst" 0).
class FanAccess {
 public:
  FanAccess(const fan::FanEngine& engine, bool root, platform::Clock clock);

  // Whether a failed write is owed: only one that could have taken.
  bool writesTake() const { return root_; }

  // The forcing of fan `i`; a mode write that did not take asks the system to yield, once per
  // control session. The first of its writes that did not take is kept as the fan's refusal,
  // and writes that both take clear it.
  fan::BoostWrites force(std::int64_t i, float rpm);
  // The last forcing write of fan `i` that did not take in this control session, unless one
  // has taken since.
  std::optional<RefusedWrite> refused(std::int64_t i) const;
  // Fan `i`, to be forced, was not written: it could not be clamped to its limits.
  void unforced(std::int64_t i);
  // What this session's forcing of fan `i` met, for its error.
  ForcingFacts facts(std::int64_t i) const;
  // On each tick in control: a desired fan that does not read manual asks the system to yield,
  // when it has not been asked in this session, or when "Ftst" reads 0 again (or the last ask
  // failed) and the last ask is 5 s old.
  void unlockUnlessTaken(const DesiredMap& desired);
  // Every fan is back with the firmware: the system takes its hold back, and no refusal
  // stands.
  void lock();
  // On each tick out of control: a lock that did not take is written again.
  void retryLock();
  bool lockOwed() const { return lockOwed_; }

 private:
  bool holds() const { return root_ && engine_.hasFtst(); }  // the one guard of the hold
  bool yielded() const;
  bool anyNotManual(const DesiredMap& desired) const;
  void unlock();

  const fan::FanEngine& engine_;
  const bool root_;
  platform::Clock clock_;
  bool asked_ = false;      // "Ftst" 1 was written in this control session
  bool askFailed_ = false;  // and its last write failed
  double askedAt_ = 0.0;    // on the boot clock
  bool lockOwed_ = false;   // the last "Ftst" 0 write failed
  std::map<std::int64_t, RefusedWrite> refused_;
  std::set<std::int64_t> unwritten_;  // the last forcing wrote nothing
};

}  // namespace tavrin::control
