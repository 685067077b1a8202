#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/fan_error.h"
#include "control/life.h"
#include "control/manual_session.h"
#include "fan/fan_engine.h"
#include "platform/clock.h"

namespace tavrin::control {

// Every fan write of this process, both ways, and what it may do to the fans of this machine.
// Without root no write takes: nothing is owed, retried or asked of the system. On machines
// with "Ftst" the system's thermal service holds the fans in its own mode until asked to
// yield ("Ftst" 1); every return of all fans to automatic gives them back to it ("Ftst" 0).
//
// A fan is handed back once a read of its mode says automatic, whatever its writes answered,
// and its hand-back is owed until then: read, and handed back again, on each tick. An owed fan
// is still a forced fan (the override covers it, a sleep hands it back first).
class FanAccess {
 public:
  FanAccess(fan::FanEngine engine, bool root, platform::Clock clock);

  // The engine, to read: every write goes through this type.
  const fan::FanEngine& engine() const { return engine_; }

  // Whether a failed write is owed: only one that could have taken.
  bool writesTake() const { return root_; }

  // --- forcing ---------------------------------------------------------------------------
  // The forcing of fan `i`; a mode write that did not take asks the system to yield, once per
  // control session. The first of its writes that did not take is kept as the fan's refusal,
  // and writes that both take clear it.
  fan::BoostWrites force(std::int64_t i, float rpm);
  // Fan `i`, to be forced, was not written: it could not be clamped to its limits.
  void unforced(std::int64_t i);
  // What this session's forcing of fan `i` met, for its error.
  ForcingFacts facts(std::int64_t i) const;
  // On each tick in control: a desired fan that does not read manual asks the system to yield,
  // when it has not been asked in this session, or when "Ftst" reads 0 again (or the last ask
  // failed) and the last ask is 5 s old.
  void unlockUnlessTaken(const DesiredMap& desired);

  // --- handing back ----------------------------------------------------------------------
  // Fan `i` back to the firmware; writes that did not take are followed by a read of its
  // mode. False when it is owed after writes that did not take.
  bool handBack(std::int64_t i);
  // Every fan but `except` back to the firmware, and the system's hold given back to it (no
  // refusal stands then): the fans owed after writes that did not take, in ascending order.
  std::vector<std::int64_t> handBackEvery(const std::set<std::int64_t>& except = {});
  // Fan `i` is forced and watched again: a hand-back still owed to it is dropped.
  void watch(std::int64_t i) { owed_.erase(i); }
  bool owed(std::int64_t i) const { return owed_.contains(i); }
  // A hand-back or "Ftst" lock not known to have taken.
  bool owes() const { return !owed_.empty() || lockOwed_; }
  // Why an owed fan, just read in `mode`, is not back; nothing for another fan.
  std::optional<std::string> handBackError(std::int64_t i, std::int64_t mode) const;

  // --- the ticks and the sleep -----------------------------------------------------------
  // A tick begins: hand-backs made from now on are settled by the next one.
  void beginTick() { ++ticks_; }
  // The tick's settling of what is owed: each fan read and, unless automatic, handed back
  // again. Out of control (`!inControl`), at the ceiling, an owed fan's target goes to its
  // maximum too (in control the override forces every fan), and a failed lock is written
  // again.
  void settle(bool inControl);
  // Before the system sleeps, out of control: every owed fan handed back and read, the lock
  // written again if owed.
  void settleBeforeSleep();
  // The hand-backs whose writes answered, read now rather than by the next tick.
  void readBackNow();
  // The next tick reads every fan's mode again.
  void lookAgainAtEveryFan();

 private:
  struct Owed {
    std::uint64_t since;  // the tick count when it was handed back: later ticks settle it
    std::optional<RefusedWrite> refused;  // the hand-back's write that did not take, if any
  };

  bool holds() const { return root_ && engine_.hasFtst(); }  // the one guard of the hold
  bool yielded() const;
  bool anyNotManual(const DesiredMap& desired) const;
  void unlock();
  void lock();
  // The hand-back's writes; those that did not take are followed by a read when
  // `readIfRefused`.
  bool writeBack(std::int64_t i, bool readIfRefused);
  bool settleOne(std::int64_t i);  // true while still owed
  bool readBack(std::int64_t i);   // true, and no longer owed, when automatic
  void atMaximum(std::int64_t i);

  fan::FanEngine engine_;
  const bool root_;
  platform::Clock clock_;
  bool asked_ = false;      // "Ftst" 1 was written in this control session
  bool askFailed_ = false;  // and its last write failed
  double askedAt_ = 0.0;    // on the boot clock
  bool lockOwed_ = false;   // the last "Ftst" 0 write failed
  std::map<std::int64_t, RefusedWrite> refused_;
  std::set<std::int64_t> unwritten_;   // the last forcing wrote nothing
  std::map<std::int64_t, Owed> owed_;  // fans whose hand-back is not known to have taken
  std::uint64_t ticks_ = 0;
};

}  // namespace tavrin::control
