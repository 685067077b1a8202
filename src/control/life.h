#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "control/manual_session.h"

namespace tavrin::control {

// A span of the boot clock, which counts seconds as a double.
using Seconds = std::chrono::duration<double>;

// Where the controller is in its life, with the system's sleep beside it. Every change is one
// of the transitions below, each made in one place of the controller; nothing else writes it.
class Life {
 public:
  // The firmware is in charge; how the last control ended (the start-up's hand-back before
  // any session has).
  struct Automatic {
    EndReason endedBy;
  };
  // A client is in control.
  struct Manual {
    ManualSession session;
  };
  // After shutdownToAuto the process exits: no command changes anything, no tick runs. The
  // end the status named before (none when a session was in control).
  struct ShutDown {
    std::optional<EndReason> endedBy;
  };
  // From "will sleep" until "has woken", or until SLEEP_WAKE_LIMIT after it should the wake
  // go unsaid: a set then would force fans that nothing watches while the system sleeps.
  struct SleepWindow {
    double since;      // on the boot clock
    bool refusalSaid;  // a set was refused in it and the log said so
    bool handedBack;   // its "will sleep" handed a fan back: the wake looks again
  };
  // The system waits at most 30 s for its clients before it sleeps.
  static constexpr Seconds SLEEP_WAKE_LIMIT{30.0};

  const ManualSession* session() const;
  ManualSession* session();
  bool shutDown() const { return std::holds_alternative<ShutDown>(phase_); }
  // Ticks may be timed: start() has run and the controller is not shut down.
  bool ticking() const { return started_ && !shutDown(); }
  std::optional<EndReason> endedBy() const;  // none while in control
  // Within the sleep window at `now`.
  bool asleep(double now) const;

  void start() { started_ = true; }
  // A set that forces a fan: into control, or on in it with the new session.
  void take(ManualSession session) { phase_ = Manual{std::move(session)}; }
  // Control ends (or, out of control, a hand-back of every fan is named): the firmware is in
  // charge. A shutdown ends the controller's life.
  void end(EndReason why);
  // The system will sleep; `handedBack`, a fan went back to the firmware for it.
  void sleepSaid(double now, bool handedBack) { sleep_ = SleepWindow{now, false, handedBack}; }
  // The system has woken: whether its "will sleep" had handed a fan back.
  bool woken();
  // A set that would force a fan in the sleep window is refused, and named as the sleep's:
  // true the first time in the window, when the log says so.
  bool refuseAsleep();

 private:
  std::variant<Automatic, Manual, ShutDown> phase_{Automatic{EndReason::Start}};
  std::optional<SleepWindow> sleep_;
  bool started_ = false;
};

}  // namespace tavrin::control
